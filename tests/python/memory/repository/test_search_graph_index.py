"""A graph search over the built global graph keeps what it read of the nodes
between searches: every way the host can change a node's concepts, or the
graph's node map, is seen by the next search, scoped or not."""
import gc
import os
import subprocess
import sys
import weakref

import pytest

import tolvane.utils.text as text
from tolvane.graph.concept_graph import GraphNode
from memory.repository.test_search import rec
from reference.search_store import make_repository


def records():
    # Vectors away from the query's: the vector bonus never decides here.
    return [rec("a", tags=["kafka"], entities=["paris"], key_points=["queues"], tenant_id="t1",
                embedding=[0.0, 1.0, 0.0]),
            rec("b", tags=["redis"], entities=["lisbon"], key_points=["caching"], tenant_id="t1",
                embedding=[0.0, 0.0, 1.0]),
            rec("c", tags=["postgres"], tenant_id="t2", embedding=[0.0, 1.0, 1.0])]


# With embeddings the searches have a query vector and read every node's vector.
@pytest.fixture(params=[False, True], ids=["no query vector", "query vector"])
def embeddings(request):
    return request.param


def make(tmp_path, embeddings=False, without=()):
    repo = make_repository(tmp_path, [r for r in records() if r["id"] not in without], enable_embeddings=embeddings,
                           vectors={"kafka": [1.0, 0.0, 0.0]})
    repo.concept_graph  # built: the searches below read its nodes
    return repo


def found(repo, query, tenant=None):
    """The graph hits (when no node scores, the search falls back to vectors)."""
    hits = repo.search(query, "graph", threshold=-1.0, tenant_id=tenant)
    return sorted(h["memoria"]["id"] for h in hits if h["method"] == "graph")


def stored(repo, id_):
    return next(r for r in repo.memories if r["id"] == id_)


def node(repo, id_):
    return repo.concept_graph.nodes[id_]


class Stash:
    """A field value that keeps whatever set a node compares with it."""

    def __init__(self):
        self.got = None

    def __eq__(self, other):
        self.got = other
        return False

    __hash__ = None


def eq_hands_out(repo):
    b = node(repo, "b")
    stash = Stash()
    other = GraphNode(b.session_id, b.summary, b.created_at, tags=stash)
    assert b != other
    stash.got.add("kafka")


# Each edit makes "kafka" a concept of b (or takes it from a), after searches
# that made the index and trusted it.
EDITS = {
    "tags edited in place": lambda repo: node(repo, "b").tags.add("kafka"),
    "entities edited in place": lambda repo: node(repo, "b").entities.add("kafka"),
    "key points edited in place": lambda repo: node(repo, "b").key_points.add("kafka"),
    "a set emptied and filled again": lambda repo: (node(repo, "b").tags.clear(), node(repo, "b").tags.add("kafka")),
    "a set replaced": lambda repo: setattr(node(repo, "b"), "entities", {"kafka"}),
    "a set handed out by a node's __eq__": eq_hands_out,
    "a node replaced in the map": lambda repo: repo.concept_graph.nodes.__setitem__(
        "b", GraphNode("b", "s", tags={"kafka"}, memoria=stored(repo, "b"))),
    "a node added to the map": lambda repo: repo.concept_graph.nodes.__setitem__(
        "b", repo.concept_graph.nodes.pop("b")) or node(repo, "b").key_points.add("kafka"),
}


@pytest.mark.parametrize("tenant", [None, "t1"])
@pytest.mark.parametrize("edit", list(EDITS))
@pytest.mark.parametrize("b_joined", ["with the build", "by a save after searches"])
def test_a_node_given_a_query_concept_is_found_by_the_next_search(tmp_path, edit, tenant, embeddings, b_joined):
    saved = b_joined.startswith("by a save")
    repo = make(tmp_path, embeddings, without={"b"} if saved else ())
    assert [found(repo, "kafka", tenant) for _ in range(3)] == [["a"]] * 3
    if saved:
        # The graph keeps the node it links for the save; the next search reads it.
        assert repo.save(next(r for r in records() if r["id"] == "b"))
        assert found(repo, "kafka", tenant) == ["a"]
        assert found(repo, "redis", tenant) == ["b"]
    EDITS[edit](repo)
    assert found(repo, "kafka", tenant) == ["a", "b"]
    assert found(repo, "kafka", "t2") == []


@pytest.mark.parametrize("edit", [
    lambda repo: node(repo, "a").tags.discard("kafka"),
    lambda repo: setattr(node(repo, "a"), "tags", set()),
    lambda repo: repo.concept_graph.nodes.pop("a"),
    lambda repo: repo.concept_graph.clear(),
], ids=["discarded", "replaced", "node removed", "graph cleared"])
def test_a_node_that_lost_the_query_concept_is_not_found(tmp_path, edit, embeddings):
    repo = make(tmp_path, embeddings)
    assert [found(repo, "kafka") for _ in range(2)] == [["a"]] * 2
    EDITS["tags edited in place"](repo)
    assert found(repo, "kafka") == ["a", "b"]
    edit(repo)
    assert found(repo, "kafka") == (["b"] if "b" in repo.concept_graph.nodes else [])


# Sets the host got hold of before any search, and kept without reading the
# node again.
@pytest.mark.parametrize("held_how", ["read from the node", "weakly referenced by the normaliser",
                                      "kept by the normaliser"])
def test_a_set_held_from_before_the_first_search_is_checked_at_every_search(tmp_path, monkeypatch, held_how):
    kept = []
    if held_how != "read from the node":
        real = text.normalize_items

        def normalize(items):
            made = real(items)
            kept.append(weakref.ref(made) if held_how.startswith("weakly") else made)
            return made

        monkeypatch.setattr(text, "normalize_items", normalize)
    repo = make(tmp_path)
    if held_how == "read from the node":
        held = node(repo, "b").tags
    else:
        # The last set of b's tags the normaliser made is the node's.
        held = next(s for s in (k() if isinstance(k, weakref.ref) else k for k in reversed(kept)) if s == {"redis"})
    monkeypatch.undo()
    assert [found(repo, "kafka") for _ in range(3)] == [["a"]] * 3
    held.add("kafka")
    assert found(repo, "kafka") == ["a", "b"]
    held.discard("kafka")
    assert found(repo, "kafka") == ["a"]


# The collector's introspection hands out a node's sets without the node.
REACHED_THROUGH_GC = {
    "referents of the node": lambda b: [o for o in gc.get_referents(b) if o == {"redis"}],
    "every object": lambda b: [o for o in gc.get_objects() if type(o) is set and o == {"redis"}],
    "referrers of an item": lambda b: [o for o in gc.get_referrers(*[o for o in gc.get_referents(b)
                                                                      if o == {"redis"}][0])
                                       if o == {"redis"}],
}


@pytest.mark.parametrize("reach", list(REACHED_THROUGH_GC))
def test_a_set_reached_through_the_collector_is_checked_at_every_search(tmp_path, reach):
    repo = make(tmp_path)
    assert [found(repo, "kafka") for _ in range(3)] == [["a"]] * 3
    held = REACHED_THROUGH_GC[reach](node(repo, "b"))
    for s in held:
        s.add("kafka")
    assert found(repo, "kafka") == ["a", "b"]


# Saves, supersession and deletes rebuild the global graph, whose new nodes
# the next search indexes afresh.
@pytest.mark.parametrize("change, want", [
    (lambda repo: repo.save(rec("d", tags=["kafka"], tenant_id="t1")), ["a", "d"]),
    (lambda repo: repo.supersede("a", "b"), []),
    (lambda repo: repo.delete_memories(lambda r: r["id"] == "a", dry_run=False), []),
], ids=["saved", "superseded", "deleted"])
def test_writes_are_seen(tmp_path, change, want):
    repo = make(tmp_path)
    assert [found(repo, "kafka") for _ in range(2)] == [["a"]] * 2
    change(repo)
    repo.concept_graph
    assert found(repo, "kafka") == want


# An item's __hash__ that takes nodes out of a graph whose map alone holds
# them (host mode) frees them in the middle of a search with a query vector.
# Run in a child without checking mode, which would hold every node: a crash
# fails the test instead of ending the run.
FREED_BY_HASH = """
import sys, pathlib
from reference.search_store import make_repository

records = [{"id": f"m{i:03d}", "summary": f"s {i}", "tags": ["kafka" if i % 3 else "redis"],
            "embedding": [1.0, float(i % 5), 0.0]} for i in range(300)]
repo = make_repository(pathlib.Path(sys.argv[1]), records, vectors={"kafka": [1.0, 0.0, 0.0]})
graph = repo.concept_graph
graph.edges  # host mode: the node map alone holds the nodes
nodes = graph.nodes
armed = []

class Item(str):
    def __hash__(self):
        if armed:
            armed.clear()
            for key in list(nodes)[50:250]:
                del nodes[key]
        return str.__hash__(self)

def found():
    return sorted(h["memoria"]["id"] for h in repo.search("kafka", "graph", threshold=-1.0, limit=500))

found()
nodes["m010"].tags = {Item("zookeeper")}
armed.append(True)
during = found()
print(len(nodes), during == found())
"""


def test_nodes_freed_by_an_items_hash_are_not_read(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TOLVANE_CHECK_MIRRORS="0")
    run = subprocess.run([sys.executable, "-c", FREED_BY_HASH, str(tmp_path)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert (run.returncode, run.stdout.split()) == (0, ["100", "True"]), run.stderr[-2000:]


# ---------------------------------------------------------------- host code inside a search
# Host code that runs in the middle of a search (an item let go of as a node's
# copy of its tags is made anew, an allowed id's __eq__) and changes nodes the
# search has read: the search answers as one begun after it.
class Dying(str):
    """A tag that runs `act` once when it goes."""

    act = None

    def __del__(self):
        act, Dying.act = Dying.act, None
        if act:
            act()


class Meddling(str):
    """An allowed id whose __eq__ runs `act` (once, unless `every`)."""

    act = None
    every = False
    calls = 0

    def __eq__(self, other):
        Meddling.calls += 1
        act = Meddling.act
        if not Meddling.every:
            Meddling.act = None
        if act:
            act()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


CHANGES = {
    "another node's tags replaced": lambda repo, held: setattr(node(repo, "c"), "tags", {"kafka"}),
    "another node's held tags edited in place": lambda repo, held: held.add("kafka"),
    "the query concept taken from a node": lambda repo, held: setattr(node(repo, "a"), "tags", {"zookeeper"}),
    "the graph cleared": lambda repo, held: repo.concept_graph.clear(),
}


def graph_hits(repo, allowed):
    try:
        hits = repo._graph_search("kafka", -1.0, 10, allowed)
    except RuntimeError as e:  # checking mode's verdict on a stale copy, compared
        return str(e)
    return sorted(h["memoria"]["id"] for h in hits if h["method"] == "graph")


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("host_code", ["a tag let go of", "an allowed id's __eq__"])
def test_host_code_that_changes_nodes_during_a_search_is_seen_by_that_search(tmp_path, host_code, change,
                                                                             embeddings):
    repo = make(tmp_path, embeddings)
    assert [graph_hits(repo, None) for _ in range(2)] == [["a"]] * 2
    # From here on c's sets are checked at every search, before b's.
    held = node(repo, "c").tags
    allowed = None
    if host_code == "a tag let go of":
        # b's copy of its tags holds the last reference to the dying tag,
        # which goes when the next search reads b's new tags.
        node(repo, "b").tags = {Dying("redis")}
        assert [graph_hits(repo, None) for _ in range(2)] == [["a"]] * 2
        node(repo, "b").tags = {"redis"}
        gc.collect()
        Dying.act = lambda: CHANGES[change](repo, held)
    else:
        allowed = {Meddling("a"), Meddling("b"), Meddling("c")}
        Meddling.act = lambda: CHANGES[change](repo, held)
    during = graph_hits(repo, allowed)
    assert Dying.act is None and Meddling.act is None
    assert during == graph_hits(repo, allowed)


def test_host_code_that_changes_a_node_at_every_call_cannot_hold_a_search(tmp_path, embeddings):
    repo = make(tmp_path, embeddings)
    assert [graph_hits(repo, None) for _ in range(2)] == [["a"]] * 2
    Meddling.calls, Meddling.every = 0, True
    Meddling.act = lambda: setattr(node(repo, "c"), "tags", {"kafka"})
    allowed = {Meddling("a"), Meddling("b"), Meddling("c")}
    try:
        during = graph_hits(repo, allowed)
    finally:
        Meddling.act, Meddling.every = None, False
    assert Meddling.calls < 100
    assert during == graph_hits(repo, allowed) == ["a", "c"]


# A query term whose __hash__ or __eq__ clears the global graph: the graph
# lets go of the map the term is being looked up in. Run in a child, as above.
CLEARED_BY_A_TERM = """
import sys, pathlib
from tolvane.memory.repository import MemoryRepository

armed = []


class Term(str):
    def __hash__(self):
        if armed:
            armed.clear()
            repo.concept_graph.clear()
        return str.__hash__(self)


class Terms(MemoryRepository):
    def _generate_query_profile(self, query):
        return {"terms": [Term(t) for t in query.split()], "embedding": None}


# Enough concepts that the graph's map of them has a table of its own, freed with it.
records = [{"id": f"m{i:03d}", "summary": f"s {i}", "tags": ["kafka" if i % 3 else "redis", f"t{i}"]}
           for i in range(30)]
repo = Terms(memory_file=str(pathlib.Path(sys.argv[1]) / "store.json"), enable_embeddings=False)
repo._backend.add_batch(records)
graph = repo.concept_graph
armed.append(True)
during = repo.search("kafka redis", "graph", threshold=-1.0, limit=100)
print(not armed, len(graph.nodes), len(during) <= 30)
"""


def test_a_term_that_clears_the_graph_during_its_lookup(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TOLVANE_CHECK_MIRRORS="0")
    run = subprocess.run([sys.executable, "-c", CLEARED_BY_A_TERM, str(tmp_path)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert (run.returncode, run.stdout.split()) == (0, ["True", "0", "True"]), run.stderr[-2000:]
