"""The ledger of kept state (src/bindings/common/kept_copies.hpp) against the
code and the README: every checking label the code passes names a row of the
ledger, every row names a label that some check passes, every name the ledger
gives is in the code, and the README quotes the table as it stands. Then, for the rows whose copy a test can make stale
behind its rule's back, checking mode catches it."""
import os
import pathlib
import re

import pytest

import tolvane.memory.backends.flat_store as F
from tolvane.graph.concept_graph import ConceptGraph
from memory.repository.test_search_host_code import Drifting
from reference.search_store import make_repository

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINDINGS = ROOT / "src" / "bindings"
LEDGER = BINDINGS / "common" / "kept_copies.hpp"


def ledger_table():
    """The table's lines, as the README quotes them."""
    lines = [line[3:] for line in LEDGER.read_text(encoding="utf-8").splitlines() if line.startswith("// |")]
    assert len(lines) > 2 and lines[1].startswith("|---")
    return lines


def ledger_rows():
    """(kept copy, its checking labels) for each row."""
    rows = []
    for line in ledger_table()[2:]:
        cells = [c.strip() for c in line.strip("|").split(" | ")]
        assert len(cells) == 6, line
        rows.append((cells[0], re.findall(r'"([^"]+)"', cells[5])))
    return rows


CALL = re.compile(r"\bcheck_mirror\(")
LABEL = re.compile(r'"((?:[^"\\]|\\.)*)"\s*\)\s*$')


def code_labels():
    """Every label passed to check_mirror in the bindings, with where."""
    found = []
    for path in sorted(BINDINGS.rglob("*.[ch]pp")):
        text = path.read_text(encoding="utf-8")
        for m in CALL.finditer(text):
            if text[max(0, m.start() - 5):m.start()] == "void ":
                continue  # the declaration and the definition
            call = text[m.start():text.index(";", m.start())]
            label = LABEL.search(call)
            where = f"{path.relative_to(ROOT)}:{text.count(chr(10), 0, m.start()) + 1}"
            assert label, f"{where}: check_mirror's label is not a text literal"
            found.append((label.group(1), where))
    assert found
    return found


def test_every_checking_label_names_a_row_of_the_ledger():
    listed = {label for _, labels in ledger_rows() for label in labels}
    unlisted = [f"{where}: {label!r}" for label, where in code_labels() if label not in listed]
    assert not unlisted, "checked copies missing from the ledger:\n" + "\n".join(unlisted)


@pytest.mark.parametrize("kept, labels", ledger_rows(), ids=[kept.replace("`", "") for kept, _ in ledger_rows()])
def test_checking_mode_covers_the_row(kept, labels):
    if not labels:
        pytest.xfail("no check yet")
    used = {label for label, _ in code_labels()}
    assert [label for label in labels if label not in used] == []


def test_every_name_the_ledger_gives_is_in_the_code():
    code = "".join(path.read_text(encoding="utf-8") for root in (BINDINGS, ROOT / "src" / "core" / "include")
                   for path in root.rglob("*.[ch]pp") if path != LEDGER)
    missing = [name for kept, _ in ledger_rows() for name in re.findall(r"`([^`]+)`", kept)
               if not re.search(rf"\b{re.escape(name)}\b", code)]
    assert missing == []


def test_the_readme_quotes_the_ledger():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "\n".join(ledger_table()) in readme


# ---------------------------------------------------------------- stale copies
# Each makes a kept copy stale where its rule cannot see it: an element whose
# float() changes at every reading stays the same element, and a cached
# subgraph changed from outside stays the graph the cache holds. Each returns
# a use of the copy; checking mode must refuse the copy by the time it is
# trusted.
def stored_vector(tmp_path):
    store = F.FileStorageBackend(str(tmp_path / "m.json"))
    store.memories.append({"id": "a", "user_id": "u", "embedding": [Drifting(), 1.0, 0.0]})
    return lambda: store.vector_search([1.0, 0.0, 0.0], top_k=5, threshold=-1.0, user_id="u")


def vector_index(tmp_path):
    if not F.FAISS_AVAILABLE:
        pytest.skip("FAISS is not available")
    store = F.FileStorageBackend(str(tmp_path / "m.json"))
    store.memories.append({"id": "a", "embedding": [Drifting(), 1.0, 0.0]})
    store._build_faiss_index()
    return lambda: store.vector_search([1.0, 0.0, 0.0], top_k=5, threshold=-1.0)


class Name:
    """An id whose equality follows a text that can change under it."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return isinstance(other, Name) and self.text == other.text


def positions_by_id(tmp_path):
    if not F.FAISS_AVAILABLE:
        pytest.skip("FAISS is not available")
    store = F.FileStorageBackend(str(tmp_path / "m.json"))
    later = Name("b")
    store.memories.extend([{"id": Name("a"), "embedding": [1.0, 0.0, 0.0]},
                           {"id": later, "embedding": [-1.0, 0.0, 0.0]},
                           {"id": Name("c"), "embedding": [0.0, 1.0, 0.0]}])
    store._build_faiss_index()
    store._faiss_search([1.0, 0.0, 0.0], -1.0, 1)
    later.text = "a"  # the later record now has the first one's id
    return lambda: store._faiss_search([1.0, 0.0, 0.0], -1.0, 1)


def graph_node_embedding(tmp_path):
    graph = ConceptGraph()
    graph.add_conversation({"id": "a", "summary": "a", "tags": ["x"], "embedding": [Drifting(), 1.0]})
    added = iter(range(10))
    return lambda: graph.add_conversation({"id": f"b{next(added)}", "summary": "b", "tags": ["x"],
                                           "embedding": [1.0, 0.0]})


def neighbour_weights(tmp_path):
    graph = ConceptGraph()
    for key in "ab":
        graph.add_conversation({"id": key, "summary": key, "tags": ["x"]})
    graph.nodes["a"].neighbors["b"]["weight"] = Drifting()
    return graph.calculate_densities


def search_node_features(tmp_path):
    repo = make_repository(tmp_path, [], vectors={"kafka": [0.0, 1.0, 0.0]})
    repo._backend.memories.extend([{"id": "a", "summary": "a", "tags": ["kafka"], "embedding": [Drifting(), 1.0, 0.0]},
                                   {"id": "b", "summary": "b", "tags": ["b"], "embedding": [1.0, 0.0, 0.0]}])
    assert repo._graph_dirty  # the search reads the records, not a built graph
    return lambda: repo._graph_search("kafka", -1.0, 10)


def subgraph_statistics(tmp_path):
    repo = make_repository(tmp_path, [{"id": "a", "summary": "a", "tags": ["kafka"], "tenant_id": "t"},
                                      {"id": "b", "summary": "b", "tags": ["kafka"], "tenant_id": "t"}],
                           enable_embeddings=False)
    repo.get_stats(tenant_id="t")
    [graph] = repo._subgraph_cache.values()
    graph.add_conversation({"id": "c", "summary": "c", "tags": ["kafka"]})
    return lambda: repo.get_stats(tenant_id="t")


STALE = {
    "a searched record's vector": stored_vector,
    "a store's vector index": vector_index,
    "a store's positions by id": positions_by_id,
    "a graph node's embedding": graph_node_embedding,
    "a graph node's neighbour weights": neighbour_weights,
    "a graph search node's features": search_node_features,
    "a cached subgraph's statistics": subgraph_statistics,
}


@pytest.mark.skipif(os.environ.get("TOLVANE_CHECK_MIRRORS") != "1", reason="needs checking mode")
@pytest.mark.parametrize("label", list(STALE))
def test_checking_mode_refuses_a_copy_made_stale_behind_its_rule(tmp_path, label):
    assert label in {label for _, labels in ledger_rows() for label in labels}
    use = STALE[label](tmp_path)
    with pytest.raises(RuntimeError, match=re.escape(f"stale native copy of {label}:")):
        for _ in range(4):  # noted, copied and held, then trusted
            use()
