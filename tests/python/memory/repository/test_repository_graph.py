"""The global graph: built on first use, kept current by saves, rebuilt when stale."""
import json
import logging
import threading
import time

import pytest

from argcheck import check_refusals
from graph_records import edge_map
from repo_fakes import ContractBackend, FakeGenerator, flat_repository, vector
from tolvane.graph.concept_graph import ConceptGraph
from tolvane.memory.repository import MemoryRepository


@pytest.fixture(autouse=True)
def no_origin(monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)

LOGGER = "tolvane.memory.repository"


class CountingBackend(ContractBackend):
    def __init__(self, records=(), delay=0.0):
        super().__init__(records)
        self.reads = 0
        self.delay = delay

    def all_records(self, **scope):
        if not any(v is not None for v in scope.values()):
            self.reads += 1
            time.sleep(self.delay)
        return super().all_records(**scope)


class GraphSpy:
    """Delegates to a real graph and counts the calls made to it."""

    def __init__(self, graph):
        self.graph = graph
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self.graph, name)
        if callable(attr):
            def call(*a, **kw):
                self.calls.append(name)
                return attr(*a, **kw)
            return call
        return attr


def records(n, **extra):
    return [dict({"id": "r%d" % i, "summary": "note %d" % i, "tags": ["shared"]}, **extra) for i in range(n)]


@pytest.fixture
def store(tmp_path):
    """Repositories over the real flat-file store holding a record list, or over
    a given backend where a test counts reads or injects a failure."""
    made = []

    def make(records_or_backend, **kw):
        if isinstance(records_or_backend, list):
            made.append(1)
            repo = flat_repository(tmp_path / ("store%d.json" % len(made)), records_or_backend, **kw)
        else:
            repo = MemoryRepository(backend=records_or_backend, **kw)
        if repo.enable_embeddings:
            repo.embedding_generator = FakeGenerator()
        return repo
    return make


def test_built_on_first_read_only(store):
    backend = CountingBackend(records(3))
    repo = store(backend, enable_embeddings=False)
    assert backend.reads == 0 and repo._graph_dirty is True
    graph = repo.concept_graph
    assert backend.reads == 1 and len(graph.nodes) == 3 and repo._graph_dirty is False
    assert repo.concept_graph is graph and repo._concept_graph is graph and backend.reads == 1


def test_save_before_the_first_read_leaves_the_graph_alone(store):
    repo = store(records(2), enable_embeddings=False)
    rec = {"id": "new", "summary": "fresh", "tags": ["shared"]}
    repo.save(rec)
    assert len(repo._concept_graph.nodes) == 0
    assert "new" in repo.concept_graph.nodes


def test_failed_rebuild_stays_stale(store):
    backend = ContractBackend(records(2))
    backend._rows["bad"] = json.dumps({"summary": "no id"})
    repo = store(backend, enable_embeddings=False)
    with pytest.raises(KeyError):
        repo.concept_graph
    assert repo._graph_dirty is True
    del backend._rows["bad"]
    assert set(repo.concept_graph.nodes) == {"r0", "r1"}


def test_concurrent_readers_rebuild_once(store):
    backend = CountingBackend(records(3), delay=0.05)
    repo = store(backend, enable_embeddings=False)
    graphs = []
    threads = [threading.Thread(target=lambda: graphs.append(repo.concept_graph)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert backend.reads == 1 and all(g is graphs[0] for g in graphs)


@pytest.mark.parametrize("debug", [True, False])
def test_rebuild_debug_lines(caplog, debug, store):
    repo = store(records(3), enable_embeddings=False, debug=debug)
    spy = GraphSpy(repo._concept_graph)
    repo._concept_graph = spy
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        repo._ensure_graph()
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if debug:
        assert msgs == ["Rebuilding concept graph...", "Concept graph: 3 nodes, 3 edges"]
    else:
        assert msgs == [] and "get_stats" not in spy.calls
    assert spy.calls[:4] == ["clear", "add_conversations", "calculate_densities", "calculate_centralities"]


def densities(graph):
    return {k: (n.density, n.centrality) for k, n in graph.nodes.items()}


@pytest.mark.parametrize("batch", [False, True])
def test_saves_keep_a_built_graph_current(batch, store):
    repo = store(records(3))
    graph = repo.concept_graph
    new = [{"id": "n%d" % i, "summary": "added %d" % i, "tags": ["shared", "other"]} for i in range(2)]
    if batch:
        repo.save_batch(new)
    else:
        for r in new:
            repo.save(r)
    assert repo._graph_dirty is False
    assert graph.nodes["n1"].memoria is new[1]  # the caller's map, also with a store of copies
    after_saves = densities(graph)
    repo._graph_dirty = True
    assert densities(repo.concept_graph) == after_saves


@pytest.mark.parametrize("batch", [False, True])
def test_resaving_a_node_marks_the_graph_stale(batch, store):
    repo = store(records(3), enable_embeddings=False)
    graph = repo.concept_graph
    replacement = {"id": "r1", "summary": "replaced", "tags": ["changed"]}
    if batch:
        assert repo.save_batch([replacement]) == 1
    else:
        assert repo.save(replacement)
    assert repo._graph_dirty is True
    assert repo.concept_graph.nodes["r1"].summary == "replaced"
    assert repo.concept_graph is graph


def test_repeated_id_within_a_batch_marks_the_graph_stale(store):
    repo = store(records(1), enable_embeddings=False)
    repo.concept_graph
    repo.save_batch([{"id": "x", "summary": "first"}, {"id": "x", "summary": "second"}])
    assert repo._graph_dirty is True
    assert repo.concept_graph.nodes["x"].summary == "second"


def test_a_stored_none_vector_is_no_vector(store):
    stored = records(2)
    stored[0]["embedding"] = None
    stored[1]["embedding"] = vector("note 1")
    repo = store(stored)
    graph = repo.concept_graph
    rec = {"summary": "note 1", "tags": ["shared"]}
    assert repo.save(rec) is True
    assert repo._graph_dirty is False and rec["id"] in graph.nodes
    assert repo.save_batch([{"summary": "", "embedding": None, "tags": ["shared"]}, {"summary": "more"}]) == 2
    assert repo.save({"summary": "after", "tags": ["shared"]}) is True
    repo._graph_dirty = True
    assert len(repo.concept_graph.nodes) == 6


def test_memories_reads_the_backend_each_time(store):
    backend = CountingBackend(records(2))
    repo = store(backend, enable_embeddings=False)
    first = repo.memories
    assert [r["id"] for r in first] == ["r1", "r0"] and backend.reads == 1
    assert repo.memories is not first and backend.reads == 2


@pytest.mark.parametrize("result,ok", [(None, True), ([], True), ((), False), ({}, False)])
def test_memories_must_be_a_list(result, ok, store):
    class Odd(ContractBackend):
        def all_records(self, **scope):
            return result
    repo = store(Odd(), enable_embeddings=False)
    if ok:
        assert repo.memories == result
    else:
        with pytest.raises(TypeError, match=r"^Expected list, got "):
            repo.memories


def test_memories_takes_no_lock(store):
    repo = store(records(1), enable_embeddings=False)
    out = []
    with repo._lock:
        t = threading.Thread(target=lambda: out.append(repo.memories))
        t.start()
        t.join(5)
    assert out and len(out[0]) == 1


def test_count_memories(store):
    repo = store(records(2) + [{"id": "t", "tenant_id": "acme", "user_id": "u"}], enable_embeddings=False)
    assert repo.count_memories() == 3
    assert repo.count_memories(tenant_id="acme") == 1
    assert repo.count_memories("u", None, "acme") == 1
    assert repo.count_memories(tenant_id="") == 0  # an empty tenant is a real filter
    for name in ("user_id", "session_id", "tenant_id"):
        check_refusals(lambda v: repo.count_memories(**{name: v}), name, "str", none_ok=True)

    class FloatCount(ContractBackend):
        def stats(self, **scope):
            return {"count": 4.0}
    assert store(FloatCount(), enable_embeddings=False).count_memories() == 4


def test_saves_keep_the_graph_current_without_building_its_maps(store):
    rows = [dict(r, tags=["shared", "t%d" % (i % 3)]) for i, r in enumerate(records(30))]
    repo = store(rows, enable_embeddings=False)
    graph = repo.concept_graph
    host = ConceptGraph(graph.similarity_threshold, graph.tag_weight, graph.entity_weight, graph.key_point_weight,
                        graph.embedding_weight)
    host.edges  # host maps from the start
    host.add_conversations([n.memoria for n in graph.nodes.values()])
    host.calculate_densities()
    host.calculate_centralities()
    for i in range(3):
        repo.save({"id": "new%d" % i, "summary": "fresh", "tags": ["t%d" % i, "other"]})
        node = host.add_conversation(graph.nodes["new%d" % i].memoria)
        affected = {node.session_id, *node.neighbors}
        host.calculate_densities_for(affected)
        host.calculate_centralities_for(affected)
    assert edge_map(graph) == {}
    assert densities(graph) == densities(host)
    assert graph.get_stats() == host.get_stats()
