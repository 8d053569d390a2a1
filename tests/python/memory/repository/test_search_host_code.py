"""Searches keep their native copies and walks sound while host code runs in
the middle of them: the normaliser, an element's __float__ or another search
may change the store, a record or the vector cache under the walk."""
import collections
import json
import os
import random
import sys

import pytest

import tolvane.memory.repository as R
import tolvane.utils.text as text
from tolvane.memory.repository import MemoryRepository
from tolvane.utils.embeddings import cosine_similarity
from memory.repository.test_search import ids, rec
from reference.search_store import assert_reads_follow_an_edit, make_repository, random_records


def meddling_normalizer(monkeypatch, act):
    """normalize_items that runs `act(items)` once, at its first call for which
    act returns True, before normalising as usual."""
    real = text.normalize_items
    done = []

    def normalize(items):
        if not done and act(items):
            done.append(True)
        return real(items)

    monkeypatch.setattr(text, "normalize_items", normalize)
    return done


def result(call, *args):
    try:
        return [(h["memoria"]["id"], h["similaridade"]) for h in call(*args)]
    except Exception as e:  # compared, not swallowed
        return ("raised", type(e), str(e))


# ---------------------------------------------------------------- graph search on a stale graph
# A record whose vector holds text is left to the graph's own node code.
@pytest.mark.parametrize("records_kind", ["plain", "one the nodes-only pass leaves to the graph"])
def test_a_stale_graph_search_walks_the_records_as_they_were(tmp_path, monkeypatch, records_kind):
    records = random_records(3, 40)
    if records_kind != "plain":
        records[30]["embedding"] = [1.0, "x", 0.0, 1.0]
    repos = []
    for name in ("twin", "meddled"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "store.json").write_text(json.dumps(records))
        repos.append(MemoryRepository(memory_file=str(tmp_path / name / "store.json"), enable_embeddings=False))
    twin, repo = repos
    want = result(twin._graph_search, "kafka redis gateway", -1.0, 100)
    store = repo.memories
    kept = list(store)

    def empty_the_store(items):
        del store[:]
        return True

    done = meddling_normalizer(monkeypatch, empty_the_store)
    assert result(repo._graph_search, "kafka redis gateway", -1.0, 100) == want
    assert done and not store
    store.extend(kept)
    monkeypatch.undo()
    assert result(repo._graph_search, "kafka redis gateway", -1.0, 100) == want


def test_an_edit_while_a_record_is_read_reaches_the_next_stale_graph_search(tmp_path, monkeypatch):
    records = [rec("a", tags=["kafka"], entities=["redis"], key_points=[]),
               rec("b", tags=["redis"], entities=["paris"], key_points=[])]
    repo = make_repository(tmp_path, records, enable_embeddings=False)
    a = repo.memories[0]

    def retag(items):
        if items is not a["entities"]:
            return False
        a["tags"] = ["eiffel"]  # the tags were already read for this search
        return True

    done = meddling_normalizer(monkeypatch, retag)
    repo._graph_search("kafka", -1.0, 10)
    assert done and repo._graph_dirty
    assert ids(repo._graph_search("eiffel", 0.0, 10)) == ["a"]
    assert "a" not in ids(repo._graph_search("kafka", 0.0, 10))


@pytest.mark.skipif(os.environ.get("TOLVANE_CHECK_MIRRORS") != "1", reason="needs checking mode")
def test_an_edit_landing_after_a_kept_node_was_judged_current_is_seen_next_time(tmp_path, monkeypatch):
    """A search keeps the nodes of records that still hold what they held; an
    edit landing after that (from another thread, or from host code the
    search runs, here the normaliser) belongs to the next search. Checking
    mode compares the kept nodes with the records as they were judged."""
    records = [rec("a", tags=["kafka"]), rec("b", tags=["redis"])]
    repo = make_repository(tmp_path, records, enable_embeddings=False)
    assert [ids(repo._graph_search("kafka", -1.0, 10)) for _ in range(2)] == [["a"]] * 2
    b = repo.memories[1]
    done = meddling_normalizer(monkeypatch, lambda items: b["tags"].append("kafka") is None)
    assert ids(repo._graph_search("kafka", -1.0, 10)) in (["a"], ["a", "b"])
    assert done
    monkeypatch.undo()
    assert ids(repo._graph_search("kafka", -1.0, 10)) == ["a", "b"]


# A record without tags, entities or key points is given an empty list for
# each, which goes once the normaliser has returned. The normaliser here lets
# go of many lists just before it returns, so the interpreter's free list for
# lists is full and that empty list's memory is freed at once: a second
# release of it is a use after free that the sanitizer run reports.
@pytest.mark.parametrize("reader", ["graph build", "stale graph search"])
def test_an_empty_list_standing_in_for_missing_concepts_is_let_go_once(tmp_path, monkeypatch, reader):
    records = [rec("a", tags=["kafka"], entities=["paris"]), rec("b"), rec("c", key_points=["kafka"])]
    repo = make_repository(tmp_path, records, enable_embeddings=False)
    real = text.normalize_items
    given = []

    def normalize(items):
        spare = [[] for _ in range(200)]
        given.append(items)
        made = real(items)
        del spare
        return made

    monkeypatch.setattr(text, "normalize_items", normalize)
    assert repo._graph_dirty
    if reader == "graph build":
        graph = repo.concept_graph
        assert (graph.nodes["b"].tags, graph.nodes["b"].entities, graph.nodes["b"].key_points) == (set(), set(), set())
    assert sorted(ids(repo._graph_search("kafka", 0.0, 10))) == ["a", "c"]
    assert [] in given


# ---------------------------------------------------------------- the vector cache
def hybrid_score(repo):
    return {h["memoria"]["id"]: h["sim_summary"] for h in repo._hybrid_search("q", -1.0, 10)}["a"]


def redundancy(record):
    return R._pair_redundancy(record, {"embedding": [0.0, 1.0, 0.0]})


@pytest.mark.parametrize("reader", ["hybrid search", "diversity"])
def test_a_vector_edited_in_place_is_read_again(tmp_path, reader):
    repo = make_repository(tmp_path, [rec("a", embedding=[1.0, 0.0, 0.0])], vectors={"q": [0.0, 1.0, 0.0]})
    record = repo.memories[0]
    score = (lambda: hybrid_score(repo)) if reader == "hybrid search" else (lambda: redundancy(record))
    assert [score() for _ in range(3)] == [0.0] * 3  # noted, copied and held, then trusted
    record["embedding"][0] = 0.0
    record["embedding"][1] = 1.0
    assert score() == 1.0


class Drifting:
    """A number whose float() changes at every reading: the same element, so
    only checking mode can tell its copy is old."""

    def __init__(self):
        self.calls = 0

    def __float__(self):
        self.calls += 1
        return float(self.calls)


@pytest.mark.skipif(os.environ.get("TOLVANE_CHECK_MIRRORS") != "1", reason="needs checking mode")
def test_checking_mode_compares_the_vectors_it_trusts(tmp_path):
    repo = make_repository(tmp_path, [], vectors={"q": [0.0, 1.0, 0.0]})
    given = [rec("a", embedding=[Drifting(), 1.0, 0.0])]
    repo._hybrid_search("q", -1.0, 10, memories=given)
    repo._hybrid_search("q", -1.0, 10, memories=given)
    with pytest.raises(RuntimeError, match="stale native copy of a searched record's vector"):
        repo._hybrid_search("q", -1.0, 10, memories=given)


def scanned(repo, query):
    """The store's exact scan (a search in allowed ids never takes the index)."""
    return {h["id"]: h["score"] for h in repo._backend.vector_search(query, top_k=10, threshold=-1.0,
                                                                      allowed_ids={"a", "b"})}


# The store's scan and the repository's searches read one native copy of a
# vector: once the scan trusts its copy, a search reads no element again.
@pytest.mark.skipif(os.environ.get("TOLVANE_CHECK_MIRRORS") == "1", reason="checking mode reads trusted copies again")
def test_the_scan_and_the_searches_share_one_copy_of_a_vector(tmp_path):
    repo = make_repository(tmp_path, [], vectors={"q": [1.0, 0.0, 0.0]})
    drifting = Drifting()
    repo._backend.memories = given = [rec("a", embedding=[drifting, 1.0, 0.0])]
    scores = [scanned(repo, [1.0, 0.0, 0.0])["a"] for _ in range(3)]  # noted, copied and held, then trusted
    assert scores[1] == scores[2]
    calls = drifting.calls
    hit = repo._hybrid_search("q", -1.0, 10, memories=given)[0]
    assert (hit["sim_summary"], drifting.calls) == (scores[2], calls)


# The store's scan and the hybrid search read one table of the same records'
# vector lists: whichever of them made it, each follows every edit of a record
# map or of the list the other read it through.
TABLE_EDITS = {
    "a vector replaced": lambda recs: recs[0].__setitem__("embedding", [0.0, 1.0, 0.0]),
    "a vector removed": lambda recs: recs[1].pop("embedding"),
    "a vector set to None": lambda recs: recs[1].__setitem__("embedding", None),
    "an identifier vector replaced": lambda recs: recs[2].__setitem__("embedding_identifier", [1.0, 0.0, 0.0]),
    "an identifier vector removed": lambda recs: recs[0].pop("embedding_identifier"),
    "a record replaced in the list": lambda recs: recs.__setitem__(0, rec("a", embedding=[0.6, 0.0, 0.8])),
    "a record added": lambda recs: recs.append(rec("d", embedding=[1.0, 0.0, 0.0], embedding_identifier=[0.0, 0.6, 0.8])),
    "a record removed": lambda recs: recs.pop(1),
}


@pytest.mark.parametrize("first", ["scan", "hybrid search"])
@pytest.mark.parametrize("edit", TABLE_EDITS)
def test_the_scan_and_the_hybrid_search_follow_an_edit_of_the_records_they_share(tmp_path, edit, first):
    vectors = {"q": [0.8, 0.6, 0.0]}

    def store_records():
        return [rec("a", embedding=[1.0, 0.0, 0.0], embedding_identifier=[0.0, 0.0, 1.0]),
                rec("b", embedding=[0.6, 0.8, 0.0], embedding_identifier=[]),
                rec("c", embedding=[0.0, 0.0, 1.0], embedding_identifier=[0.0, 1.0, 0.0])]

    def hybrid(repo):
        return [(h["memoria"]["id"], h["similaridade"].hex(), h["sim_identifier"].hex())
                for h in repo._hybrid_search("q", -1.0, 10, memories=repo._backend.memories)]

    def scans(repo):
        every = {r["id"] for r in repo._backend.memories}
        return [[(h["id"], h["score"].hex()) for h in repo._backend.vector_search(
            [0.8, 0.6, 0.0], top_k=10, threshold=-1.0, allowed_ids=scope)] for scope in (None, every)]

    def reads(repo):
        order = [hybrid, scans] if first == "hybrid search" else [scans, hybrid]
        return [read(repo) for read in order]

    assert_reads_follow_an_edit(tmp_path, store_records(), TABLE_EDITS[edit], reads, vectors)


# A vector that comes to hold something not a number is skipped by the scan and
# refused by the hybrid search, whichever of them read it before.
@pytest.mark.parametrize("first", ["scan", "hybrid search"])
def test_a_vector_that_holds_text_is_skipped_by_the_scan_and_refused_by_the_search(tmp_path, first):
    vector = [1.0, 0.0, 0.0]
    repo = make_repository(tmp_path, [], vectors={"q": [1.0, 0.0, 0.0]})
    repo._backend.memories = given = [rec("a", embedding=vector), rec("b", embedding=[0.6, 0.8, 0.0])]

    def scan():
        return scanned(repo, [1.0, 0.0, 0.0])

    def hybrid():
        return repo._hybrid_search("q", -1.0, 10, memories=given)

    order = [scan, hybrid] if first == "scan" else [hybrid, scan]
    for _ in range(3):  # noted, copied and held, then trusted
        for read in order:
            read()
    vector[1] = "x"
    for _ in range(2):
        for read in order:
            if read is scan:
                assert scan() == {"b": cosine_similarity([1.0, 0.0, 0.0], [0.6, 0.8, 0.0])}
            else:
                with pytest.raises(TypeError):
                    hybrid()


# A vector of exact floats is held once, by the one native copy every reader
# shares: however many readers trust it, however often, its elements gain one
# reference between them and no reader keeps a tuple of its own.
@pytest.mark.parametrize("reader", ["scan", "hybrid search", "stale graph search", "all three"])
def test_a_vector_of_floats_is_held_once(tmp_path, reader):
    repo = make_repository(tmp_path, [], vectors={"kafka": [1.0, 0.0, 0.0]})
    element = float(sys.argv.__len__() + 0.25)  # an object of this test's own
    repo._backend.memories = given = [rec("a", tags=["kafka"], embedding=[element, 1.0, 0.0]),
                                      rec("b", tags=["kafka"], embedding=[0.0, 1.0, 0.0])]
    readers = {"scan": lambda: scanned(repo, [1.0, 0.0, 0.0]),
               "hybrid search": lambda: repo._hybrid_search("kafka", -1.0, 10, memories=given),
               "stale graph search": lambda: repo._graph_search("kafka", -1.0, 10)}
    chosen = list(readers.values()) if reader == "all three" else [readers[reader]]
    held = sys.getrefcount(element)
    for _ in range(4):  # noted, copied again, then trusted
        for read in chosen:
            read()
    assert sys.getrefcount(element) <= held + 1


# The one copy holds a vector's floats from the first read, whatever order
# they were made in, and lets go of each of them, exactly once, when the record
# leaves its store.
@pytest.mark.parametrize("order", ["made in order", "reversed", "shuffled", "one object repeated"])
def test_a_held_vector_lets_go_of_every_element(tmp_path, order):
    width = 3000
    query = [1.0] + [0.0] * (width - 1)
    repo = make_repository(tmp_path, [], vectors={"kafka": query})
    made = [float(i) + 0.5 for i in range(width)]
    vector = {"made in order": made, "reversed": made[::-1],
              "shuffled": random.Random(7).sample(made, width), "one object repeated": [made[1]] * width}[order]
    repo._backend.memories = [rec("a", tags=["kafka"], embedding=vector),
                              rec("b", tags=["kafka"], embedding=query[::-1])]
    uses = collections.Counter(map(id, vector))
    before = {id(x): sys.getrefcount(x) for x in made}
    for _ in range(2):
        scanned(repo, query)
    assert all(sys.getrefcount(x) == before[id(x)] + uses.get(id(x), 0) for x in made)
    assert repo._backend.delete("a")
    assert all(sys.getrefcount(x) == before[id(x)] for x in made)


# An element whose release runs host code that searches, dropped when the
# cache copies its vector again (the copy's old snapshot held it last): the
# nested searches grow the cache and then sweep it, while the outer search
# still has a copy to complete and positions of other copies it found.
DROPPED_DURING_A_SEARCH = """
import json, sys
from reference.search_store import make_repository
import pathlib

repo = make_repository(pathlib.Path(sys.argv[1]), [], vectors={"q": [0.0, 1.0, 0.0]})

class Dying:
    def __float__(self):
        return 0.5

    def __del__(self):
        many = [{"id": f"m{i}", "summary": "s", "embedding": [float(i), 1.0, 0.0]} for i in range(3000)]
        repo._hybrid_search("q", -1.0, 10, memories=many)
        for _ in range(6):
            repo._hybrid_search("q", -1.0, 10, memories=[{"id": "t", "summary": "s", "embedding": [1.0, 0.0, 0.0]}])

vector = [Dying(), 1.0, 0.0]
given = [{"id": "a", "summary": "s", "embedding": vector}] + [
    {"id": f"b{i}", "summary": "s", "embedding": [1.0, float(i), 0.0]} for i in range(50)]
for _ in range(2):  # noted, then copied again and held
    repo._hybrid_search("q", -1.0, 100, memories=given)
vector[0] = 0.25
hits = repo._hybrid_search("q", -1.0, 100, memories=given)
print(json.dumps({h["memoria"]["id"]: h["sim_summary"] for h in hits}))
"""


def test_a_vector_element_released_during_a_search_may_search_again(tmp_path):
    from memory.backends.test_flat_store_sharing import run_python

    done = run_python(DROPPED_DURING_A_SEARCH, tmp_path)
    assert done.returncode == 0, done.stderr
    vectors = {"a": [0.25, 1.0, 0.0], **{f"b{i}": [1.0, float(i), 0.0] for i in range(50)}}
    assert json.loads(done.stdout) == {k: cosine_similarity([0.0, 1.0, 0.0], v) for k, v in vectors.items()}


def test_a_vector_replaced_during_a_diversity_pass_stays_readable(monkeypatch):
    # The diversity pass reads the first pick's vector, then normalises a
    # vectorless hit's concepts: host code that lengthens that vector and
    # makes the cache copy it again (and copy another of the old length,
    # which may take the freed memory). The pass must go on with the vector
    # it read: the third hit is as redundant as can be and comes last.
    picked = [1.0, 0.0, 0.0, 0.0, 0.0]
    pool = [{"memoria": {"embedding": picked, "tags": ["redis"]}, "similaridade": 0.9},
            {"memoria": {"tags": ["kafka"]}, "similaridade": 0.5},
            {"memoria": {"embedding": [1.0, 0.0, 0.0, 0.0, 0.0]}, "similaridade": 0.85}]
    real = R.normalize_items
    done = []

    def normalize(items):
        if not done:
            done.append(True)
            picked.append(0.0)
            R._pair_redundancy({"embedding": picked}, {"embedding": picked})
            R._pair_redundancy({"embedding": [0.0, 1.0, 0.0, 0.0, 0.0]}, {"embedding": [0.0, 0.0, 1.0, 0.0, 0.0]})
        return real(items)

    monkeypatch.setattr(R, "normalize_items", normalize)
    assert R._mmr_select(pool, 2, 0.5) == [pool[0], pool[1]]
    assert done


def test_a_copy_that_runs_host_code_leaves_later_nodes_checked_again(tmp_path):
    # A graph large enough that the nodes' vectors are checked side by side
    # before their copies are brought up to date one by one: the first node's
    # new vector has an element whose float() edits the last node's vector in
    # place, after that one was found unchanged.
    rng = random.Random(5)
    width = 1000
    records = [rec(f"n{i}", tags=["kafka"], embedding=[rng.uniform(-1.0, 1.0) for _ in range(width)])
               for i in range(600)]
    query = [rng.uniform(-1.0, 1.0) for _ in range(width)]
    repo = make_repository(tmp_path, records, vectors={"kafka": query})
    nodes = repo.concept_graph.nodes
    assert repo._graph_search("kafka", -10.0, 1000) == repo._graph_search("kafka", -10.0, 1000)
    last = nodes["n599"].embedding

    class Editing:
        def __float__(self):
            last[0] = 1.0 + last[0]
            return 0.5

    nodes["n0"].embedding = [Editing()] + [0.0] * (width - 1)
    repo._graph_search("kafka", -10.0, 1000)  # checking mode: no stale copy kept
    assert nodes["n599"].embedding is last
