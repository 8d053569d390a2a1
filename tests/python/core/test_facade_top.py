"""Tolvane.get_top_memories and get_graph_stats: ranking over the global graph,
scoped results judged by each pair's own record, the over-fetch, the lock."""
import pytest

import tolvane.memory.repository as repository_module
from facade_doubles import RecordingRepository


def rec(id, summary, tenant, tags=()):
    return {"id": id, "summary": summary, "tenant_id": tenant, "tags": list(tags)}


@pytest.fixture
def shared_summary(make_facade):
    """A (t1, first) and B (t2) share a summary; B is linked to C (t2), so B
    ranks above A with a score of its own."""
    facade = make_facade()
    facade.save_memories_batch([rec("A", "shared summary", "t1"),
                                rec("B", "shared summary", "t2", ["gateway", "nginx"]),
                                rec("C", "gateway notes", "t2", ["gateway", "nginx"]),
                                rec("D", "lonely", "t3")])
    return facade


def scores(facade, by):
    measure = "density" if by == "density" else "centrality"
    facade.get_top_memories(by=by)
    return {i: getattr(n, measure) for i, n in facade.graph.nodes.items()}


@pytest.mark.parametrize("by", ["density", "centrality"])
def test_scoped_pairs_are_judged_by_their_own_record(shared_summary, by):
    f = shared_summary
    s = scores(f, by)
    assert s["B"] > s["A"]
    unscoped = f.get_top_memories(by=by)
    assert ("shared summary", s["B"]) in unscoped and ("shared summary", s["A"]) in unscoped
    # t1 gets only A's score, never B's under the shared summary ...
    assert f.get_top_memories(by=by, tenant_id="t1") == [("shared summary", s["A"])]
    # ... and t2 keeps B although A, inserted first, carries the same summary.
    assert f.get_top_memories(by=by, tenant_id="t2") == [("shared summary", s["B"]), ("gateway notes", s["C"])]
    assert f.get_top_memories(by=by, tenant_id="t9") == []


def test_equal_summaries_and_scores_go_to_their_own_scopes(make_facade):
    facade = make_facade()
    facade.save_memories_batch([rec("A", "same", "t1"), rec("B", "same", "t2"), rec("C", "same", "t1")])
    assert facade.get_top_memories(tenant_id="t1") == [("same", 0.0), ("same", 0.0)]
    assert facade.get_top_memories(tenant_id="t2") == [("same", 0.0)]
    assert facade.get_top_memories(user_id="nobody") == []


def test_configured_tenant_scopes_and_explicit_empty_tenant_is_kept(shared_summary):
    f = shared_summary
    f.config.tenant_id = "t3"
    assert f.get_top_memories() == [("lonely", 0.0)]
    assert f.get_top_memories(tenant_id="") == []


def test_limits(shared_summary):
    f = shared_summary
    everything = f.get_top_memories()
    assert len(everything) == 4
    assert f.get_top_memories(0) == [] and f.get_top_memories(0, tenant_id="t2") == []
    assert f.get_top_memories(2.7) == everything[:2]
    assert f.get_top_memories(True, tenant_id="t2") == f.get_top_memories(tenant_id="t2")[:1]
    assert f.get_top_memories(-1) == everything[:-1]
    # Scoped: the graph gives all but the last three (B alone), then the last pair is cut.
    assert f.get_top_memories(-1, tenant_id="t2") == []
    assert f.get_top_memories(-1, tenant_id="t3") == []
    assert f.get_top_memories(by="Centrality") == f.get_top_memories(by="CENTRALITY") == everything
    assert f.get_top_memories(limit=10, by="anything") == everything


class SpyGraph:
    def __init__(self, repo):
        self.repo = repo
        self.asked = []
        self.nodes = {}
        self.last = None

    def _top(self, kind, n):
        assert self.repo._lock._is_owned()
        self.asked.append((kind, n))
        self.last = []
        return self.last

    def get_top_density_nodes(self, n):
        return self._top("density", n)

    def get_top_centrality_nodes(self, n):
        return self._top("centrality", n)

    def get_stats(self):
        assert self.repo._lock._is_owned()
        return {"total_nodes": 0}


@pytest.fixture
def spied(recorded):
    repo = RecordingRepository()
    repo.graph = SpyGraph(repo)
    recorded._repository = repo
    return recorded, repo.graph


def test_over_fetch_and_the_lock(spied):
    facade, graph = spied
    assert facade.get_top_memories() is graph.last  # unscoped: the graph's own list
    facade.get_top_memories(by="centrality", user_id="u")
    facade.config.tenant_id = "t1"
    facade.get_top_memories(10)
    assert graph.asked == [("density", 10), ("centrality", 30), ("density", 30)]
    assert facade.get_graph_stats() == {"total_nodes": 0}
    assert not facade.repository._lock._is_owned()


def test_graph_results_are_checked(spied):
    facade, graph = spied
    graph.get_top_density_nodes = lambda n: (("s", 1.0),)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        facade.get_top_memories()
    graph.get_stats = lambda: []
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        facade.get_graph_stats()


def test_a_missing_scope_test_fails_only_scoped_calls(shared_summary, monkeypatch):
    monkeypatch.delattr(repository_module, "_match_tenant")
    assert len(shared_summary.get_top_memories()) == 4
    with pytest.raises(ImportError, match="cannot import name '_match_tenant' from 'tolvane.memory.repository'"):
        shared_summary.get_top_memories(tenant_id="t1")


def test_the_scope_test_gets_each_producers_record(shared_summary, monkeypatch):
    seen = []

    def spy(record, user_id, session_id, tenant_id):
        seen.append((record["id"], user_id, session_id, tenant_id))
        return True

    monkeypatch.setattr(repository_module, "_match_tenant", spy)
    shared_summary.get_top_memories(tenant_id="t1")
    assert sorted(seen) == [("A", None, None, "t1"), ("B", None, None, "t1"), ("C", None, None, "t1"),
                            ("D", None, None, "t1")]


def test_empty_store(make_facade):
    facade = make_facade(tenant_id="t1")
    assert facade.get_top_memories() == [] and facade.get_graph_stats()["total_nodes"] == 0
