"""Supersession, detail and paging, the per-scope subgraph cache, statistics,
backfill, listing, graph export, deletion, clearing, conversion and export."""
import json
import logging
import os
import re
import stat
import threading
import time
from datetime import datetime

import pytest

from argcheck import check_refusals
from repo_fakes import ContractBackend, FakeGenerator, flat_repository, vector
from tolvane.memory import repository as R
from tolvane.memory.repository import MemoryRepository

LOGGER = "tolvane.memory.repository"


@pytest.fixture(autouse=True)
def no_origin(monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)
PAST = "2000-01-01T00:00:00"


def rec(id, **kw):
    r = {"id": id, "summary": "summary " + id, "tags": ["shared"], "created_at": "2025-01-01T00:00:%02d" % (
        sum(map(ord, id)) % 60)}
    r.update(kw)
    return r


class Ordered(ContractBackend):
    """Returns records in insertion order (ties keep it)."""

    def all_records(self, **scope):
        return list(reversed(super().all_records(**scope)))


@pytest.fixture
def store(tmp_path):
    """Repositories over the real flat-file store holding `records`, or over a
    given backend where a test needs a store's other contract or injects a failure."""
    made = []

    def make(records=(), backend=None, **kw):
        kw.setdefault("enable_embeddings", False)
        if backend is not None:
            repo = MemoryRepository(backend=backend, **kw)
        else:
            made.append(1)
            repo = flat_repository(tmp_path / ("store%d.json" % len(made)), records, **kw)
        if repo.enable_embeddings:
            repo.embedding_generator = FakeGenerator()
        return repo
    return make


@pytest.fixture
def flat(tmp_path):
    """A repository over the real flat-file store, embeddings off."""
    return MemoryRepository(str(tmp_path / "memories.json"), enable_embeddings=False)


# ---------------------------------------------------------------- supersession and detail
def test_supersede_patches_the_old_record(store):
    repo = store([rec("old"), rec("new", valid_from="2025-06-01")])
    repo._query_cache["q"] = (0.0, {})
    repo.concept_graph
    assert repo.supersede("old", "new") is True
    old = repo._backend.get("old")
    assert list(old)[-2:] == ["valid_until", "superseded_by"]
    assert (old["valid_until"], old["superseded_by"]) == ("2025-06-01", "new")
    assert repo._query_cache == {} and repo._graph_dirty is False


@pytest.mark.parametrize("arg,new_fields,want", [
    ("2030-01-01", {"valid_from": "2025-06-01"}, "2030-01-01"),
    ("", {"valid_from": "2025-06-01"}, "2025-06-01"),
    (None, {"valid_from": "", "created_at": "2025-02-02"}, "2025-02-02"),
    (None, {"created_at": ""}, None),
])
def test_supersede_end_of_validity(arg, new_fields, want, store):
    new = {"id": "new", **new_fields}
    repo = store([rec("old"), new])
    before = datetime.now().isoformat()
    assert repo.supersede("old", "new", arg) is True
    end = repo._backend.get("old")["valid_until"]
    if want is None:
        assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$", end) and before[:16] <= end[:16]
    else:
        assert end == want


def test_supersede_refusals(store):
    backend = ContractBackend([rec("old")])
    repo = store(backend=backend)
    repo._query_cache["q"] = (0.0, {})
    with pytest.raises(ValueError, match="^A memory cannot supersede itself$"):
        repo.supersede("ghost", "ghost")
    assert repo.supersede("old", "ghost") is False
    assert "superseded_by" not in backend.get("old")
    backend.add(rec("new"))
    assert repo.supersede("ghost", "new") is False
    assert "q" in repo._query_cache
    check_refusals(lambda v: repo.supersede(v, "new"), "old_id", "str")
    check_refusals(lambda v: repo.supersede("old", "new", v), "valid_until", "str", none_ok=True)


def test_memory_detail(store):
    repo = store([rec("a")])
    assert repo.get_memory_detail("a")["id"] == "a"  # no detail look-up: falls back to get
    assert repo.get_memory_detail("zz") is None

    class Detailed(ContractBackend):
        def get_memory_detail(self, memory_id):
            return ["not", "a", "map"]
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        store(backend=Detailed()).get_memory_detail("a")
    check_refusals(lambda v: repo.get_memory_detail(v), "memory_id", "str")


def test_flat_store_detail_reads_the_file(flat):
    rec_ = {"summary": "on disk"}
    flat.save(rec_)
    rec_["summary"] = "changed in memory only"
    assert flat.get_memory_detail(rec_["id"])["summary"] == "on disk"


class Paged(MemoryRepository):
    """A repository whose search returns `hits` numbered hits."""
    hits = 25
    calls = []

    def search(self, query, **kw):
        type(self).calls.append(kw)
        return [{"memoria": {"id": str(i)}, "similaridade": 1.0 - i / 100, "method": "graph"}
                for i in range(type(self).hits)]


@pytest.mark.parametrize("page,size,want_page,want_ids", [
    (1, 10, 1, list(range(10))), (3, 10, 3, list(range(20, 25))), (7, 10, 3, list(range(20, 25))),
    (0, 10, 1, list(range(10))), (-2, 10, 1, list(range(10))), (2.9, 10.5, 2, list(range(10, 20))),
])
def test_search_paginated(page, size, want_page, want_ids):
    repo = Paged(backend=ContractBackend([rec(str(i), tenant_id="t") for i in range(4)]), enable_embeddings=False)
    Paged.calls.clear()
    out = repo.search_paginated("q", page, size, tenant_id="t", as_of="2025-01-01")
    assert list(out) == ["results", "page", "page_size", "total", "total_pages"]
    assert (out["page"], out["page_size"], out["total"], out["total_pages"]) == (want_page, int(size), 25, 3)
    assert [h["memoria"]["id"] for h in out["results"]] == [str(i) for i in want_ids]
    assert Paged.calls == [dict(method="graph", limit=4, threshold=None, user_id=None, session_id=None,
                                tenant_id="t", as_of="2025-01-01")]


def test_search_paginated_edges(monkeypatch):
    monkeypatch.setattr(Paged, "hits", 0)
    repo = Paged(backend=ContractBackend(), enable_embeddings=False)
    Paged.calls.clear()
    out = repo.search_paginated("q")
    assert (out["results"], out["page"], out["total"], out["total_pages"]) == ([], 1, 0, 1)
    assert Paged.calls[0]["limit"] == 1
    Paged.calls.clear()
    with pytest.raises(ZeroDivisionError):
        repo.search_paginated("q", page_size=0)
    with pytest.raises(ValueError):
        repo.search_paginated("q", page_size=-3)
    assert Paged.calls == []  # refused before searching
    check_refusals(lambda v: repo.search_paginated(v), "query", "str")
    check_refusals(lambda v: repo.search_paginated("q", page=v), "page", "int")


# ---------------------------------------------------------------- subgraph cache
@pytest.fixture
def builds(monkeypatch):
    """Counts ConceptGraph constructions made by the repository module."""
    real = R.ConceptGraph
    count = []

    def counting(*a, **kw):
        count.append(1)
        return real(*a, **kw)
    monkeypatch.setattr(R, "ConceptGraph", counting)
    return count


def test_subgraph_cache_hits_and_keys(builds, store):
    repo = store()
    builds.clear()
    a = [rec("a", embedding=[1.0, 0.0]), rec("b", source={"author": "ann", "origin": "codex", "session_id": "s"})]
    g = repo._cached_subgraph(a)
    assert len(builds) == 1 and repo._cached_subgraph(list(a)) is g and len(builds) == 1
    a[0]["embedding"] = [0.0, 1.0]  # other vector values, same key
    assert repo._cached_subgraph(a) is g
    assert repo._cached_subgraph(a[::-1]) is not g and len(builds) == 2
    a[1]["embedding"] = [0.5, 0.5]  # a first vector: new key
    assert repo._cached_subgraph(a) is not g and len(builds) == 3
    for node in g.nodes.values():
        assert list(node.memoria) == ["superseded_by", "valid_until", "source"]
        assert list(node.memoria["source"]) == ["author", "origin"]
        assert node.embedding == []
    assert g.nodes["b"].memoria == {"superseded_by": None, "valid_until": None,
                                   "source": {"author": "ann", "origin": "codex"}}
    assert g.nodes["a"].memoria["source"] == {"author": None, "origin": None}
    assert g.nodes["a"].density > 0 and a[0]["embedding"] == [0.0, 1.0]


def test_subgraph_cache_evicts_the_least_recent(builds, store):
    repo = store()
    lists = [[rec("r%d" % i)] for i in range(9)]
    first = repo._cached_subgraph(lists[0])
    for lst in lists[1:8]:
        repo._cached_subgraph(lst)
    assert repo._cached_subgraph(lists[0]) is first  # refreshed: the second is now the oldest
    repo._cached_subgraph(lists[8])
    assert len(repo._subgraph_cache) == 8
    assert repo._cached_subgraph(lists[0]) is first
    n = len(builds)
    repo._cached_subgraph(lists[1])
    assert len(builds) == n + 1
    assert len(repo._cached_subgraph([]).nodes) == 0


def test_subgraph_failure_leaves_the_cache_and_the_lock(builds, store):
    repo = store()
    repo._cached_subgraph([rec("a")])
    with pytest.raises(KeyError):
        repo._cached_subgraph([{"summary": "no id"}])
    assert len(repo._subgraph_cache) == 1
    assert repo._subgraph_build_lock.acquire(blocking=False)
    repo._subgraph_build_lock.release()
    check_refusals(lambda v: repo._cached_subgraph(v), "memories", "list")


def test_graph_export_waits_for_builds_without_the_repository_lock(store):
    repo = store([rec("a", tenant_id="t")])
    done = threading.Event()
    with repo._subgraph_build_lock:
        t = threading.Thread(target=lambda: (repo.export_graph("t"), done.set()))
        t.start()
        time.sleep(0.05)
        assert not done.is_set()
        # The export selected its records and let go of _lock before waiting here.
        assert repo._lock.acquire(timeout=30)
        repo._lock.release()
    t.join(5)
    assert done.is_set()


# ---------------------------------------------------------------- statistics
def test_stats_unscoped_and_live(store):
    repo = store([rec("a"), rec("b"), rec("c", superseded_by="a", valid_until=PAST)])
    out = repo.get_stats()
    assert list(out) == ["total_memories", "live_memories", "superseded", "with_valid_from", "with_valid_until",
                         "graph_stats", "memory_file", "storage_format", "output_format", "toon_available"]
    assert (out["total_memories"], out["live_memories"], out["superseded"], out["with_valid_until"]) == (3, 2, 1, 1)
    assert out["graph_stats"]["total_nodes"] == 2 and len(repo._subgraph_cache) == 1
    full = repo.get_stats(include_superseded=True)
    assert full["graph_stats"]["total_nodes"] == 3 and len(repo._subgraph_cache) == 1  # the global graph
    assert repo._graph_dirty is False


def test_stats_scopes(store):
    repo = store([rec("a", tenant_id="t", valid_from="2024-01-01"), rec("b", tenant_id="u"),
                      rec("c", superseded_by="", valid_until=None, tenant_id="t")])
    none = repo.get_stats(tenant_id="nobody")
    assert [none[k] for k in ("total_memories", "live_memories", "superseded", "with_valid_from",
                              "with_valid_until")] == [0, 0, 0, 0, 0]
    assert none["graph_stats"]["total_nodes"] == 0
    t = repo.get_stats(tenant_id="t")
    assert (t["total_memories"], t["superseded"], t["with_valid_from"], t["with_valid_until"]) == (2, 0, 1, 0)
    cached = len(repo._subgraph_cache)
    repo.get_stats(tenant_id="t")
    assert len(repo._subgraph_cache) == cached
    assert repo.get_stats(user_id="")["total_memories"] == 0  # an empty text is a real scope
    check_refusals(lambda v: repo.get_stats(user_id=v), "user_id", "str", none_ok=True)


def test_subgraph_statistics_are_fresh_maps_of_the_cached_graph(store):
    repo = store([rec("a", tenant_id="t"), rec("b", tenant_id="t", tags=["shared", "x"])])
    first = repo.get_stats(tenant_id="t")["graph_stats"]
    second = repo.get_stats(tenant_id="t")["graph_stats"]
    assert first == second and first is not second and first["top_density"] is not second["top_density"]
    first["total_nodes"] = 99
    repo._subgraph_cache.clear()  # a new graph is built, and measured anew
    assert repo.get_stats(tenant_id="t")["graph_stats"]["total_nodes"] == 2


def test_stats_reads_the_toon_flag_at_call(monkeypatch, store):
    repo = store()
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    assert repo.get_stats()["toon_available"] is False


# ---------------------------------------------------------------- backfill
class BatchGenerator(FakeGenerator):
    """generate_batch with scripted holes: {(call index, position)} get []."""

    def __init__(self, holes=(), short=()):
        super().__init__()
        self.holes, self.short = set(holes), set(short)
        self.batches = []

    def generate_batch(self, texts, **kw):
        n = len(self.batches)
        self.batches.append((list(texts), kw.get("strict")))
        out = [[] if (n, i) in self.holes else vector(t) for i, t in enumerate(texts)]
        return out[:-1] if n in self.short else out


def backfill_repo(records, generator=None, **kw):
    repo = MemoryRepository(backend=Ordered(records), **kw)
    repo.embedding_generator = generator or BatchGenerator()
    return repo


def test_backfill_in_batches():
    records = [rec("r%03d" % i) for i in range(130)] + [rec("empty", summary=""), rec("has", embedding=[0.1])]
    repo = backfill_repo(records)
    repo._query_cache["q"] = (0.0, {})
    repo.concept_graph
    out = repo.backfill_embeddings()
    assert out == {"backfilled": 130, "skipped_no_summary": 1, "total": 132, "backfilled_identifiers": 0}
    assert [(len(t), s) for t, s in repo.embedding_generator.batches] == [(64, True), (64, True), (2, True)]
    assert repo._backend.get("r000")["embedding"] == vector("summary r000")
    assert repo._query_cache == {} and repo._graph_dirty is True


def test_backfill_with_nothing_to_do():
    repo = backfill_repo([rec("a", embedding=[0.1]), rec("b", summary="", embedding=[0.2])])
    repo.concept_graph
    assert repo.backfill_embeddings() == {"backfilled": 0, "skipped_no_summary": 0, "total": 2,
                                          "backfilled_identifiers": 0}
    assert repo._graph_dirty is False


@pytest.mark.parametrize("generator,message", [
    (BatchGenerator(holes={(1, 1)}), "embedding generation failed after 64 records"),
    (BatchGenerator(short={1}), "embedding generation failed after 64 records"),
])
def test_backfill_failure_keeps_what_was_stored(generator, message):
    records = [rec("r%03d" % i) for i in range(100)]
    repo = backfill_repo(records, generator)
    repo.concept_graph
    repo._query_cache["q"] = (0.0, {})
    with pytest.raises(RuntimeError) as exc:
        repo.backfill_embeddings()
    assert str(exc.value) == message + " (provider error \u2014 see logs); rerun to resume."
    stored = [repo._backend.get("r%03d" % i).get("embedding") for i in range(100)]
    assert all(stored[:64]) and not any(stored[64:])
    # The records already changed are accounted for.
    assert repo._query_cache == {} and repo._graph_dirty is True
    repo.embedding_generator = BatchGenerator()
    assert repo.backfill_embeddings()["backfilled"] == 36


def test_backfill_provider_error_passes():
    repo = backfill_repo([rec("a")], FakeGenerator(fail=True))
    with pytest.raises(RuntimeError) as exc:
        repo.backfill_embeddings()
    assert getattr(exc.value, "kind", None) == "connection"


def test_backfill_identifiers():
    records = [rec("plain", embedding=[0.1]), rec("ver", summary="moved to 1.2.3", embedding=[0.2]),
               rec("done", embedding=[0.3], embedding_identifier=[]),
               rec("own", summary="s", identifiers=["ABC_DEF"], embedding=[0.4])]
    repo = backfill_repo(records, preserve_identifiers=True, identifier_regex=r"\d+\.\d+\.\d+|[A-Z]+_[A-Z]+")
    out = repo.backfill_embeddings(batch_size=10.7)
    assert out["backfilled_identifiers"] == 3
    [(texts, strict)] = repo.embedding_generator.batches
    assert sorted(texts) == ["moved to 1.2.3 1.2.3", "s ABC_DEF"] and strict is True
    got = {r["id"]: r for r in repo._backend.all_records()}
    assert got["plain"]["identifiers"] == [] and got["plain"]["embedding_identifier"] == []
    assert got["ver"]["identifiers"] == ["1.2.3"]
    assert got["ver"]["embedding_identifier"] == vector("moved to 1.2.3 1.2.3")
    assert "identifiers" not in got["done"]
    assert repo.backfill_embeddings()["backfilled_identifiers"] == 0


@pytest.mark.parametrize("size,error", [(0, "range() arg 3 must not be zero"), (-3, "positive"), (0.5, "zero")])
def test_backfill_batch_size(size, error):
    repo = backfill_repo([rec("a")])
    with pytest.raises(ValueError, match=re.escape(error)):
        repo.backfill_embeddings(size)
    assert repo.embedding_generator.batches == []
    check_refusals(lambda v: repo.backfill_embeddings(v), "batch_size", "int")


def test_backfill_needs_a_provider():
    backend = ContractBackend([rec("a")])
    repo = MemoryRepository(backend=backend, enable_embeddings=False)
    backend.calls.clear()
    with pytest.raises(ValueError, match=r"^backfill_embeddings requires an embedding provider"):
        repo.backfill_embeddings()
    assert backend.calls == []


# ---------------------------------------------------------------- listing
def listing_store():
    return [rec("old", created_at="2024-01-01"), rec("new", created_at="2025-01-01", embedding=[0.1]),
            rec("none", created_at=""), rec("tie1", created_at="2024-06-01"), rec("tie2", created_at="2024-06-01"),
            rec("gone", created_at="2024-03-01", superseded_by="x", valid_until=PAST)]


def test_list_memories_order_and_copies(store):
    repo = store(backend=Ordered(listing_store()))
    out = repo.list_memories()
    assert [r["id"] for r in out] == ["new", "tie1", "tie2", "gone", "old", "none"]
    assert "embedding" not in out[0]
    assert [r["id"] for r in repo.list_memories(limit=2)] == ["new", "tie1"]
    assert len(repo.list_memories(limit=0)) == len(repo.list_memories(limit=-1)) == 6
    assert len(repo.list_memories(limit=7.9)) == 6
    assert repo.list_memories(include_embeddings=True)[0]["embedding"] == [0.1]
    check_refusals(lambda v: repo.list_memories(limit=v), "limit", "int")


def test_listed_copies_are_detached(flat):
    stored = {"summary": "s", "tags": ["a"]}
    flat.save(stored)
    for copy in (flat.list_memories()[0], flat.list_memories(include_embeddings=True)[0]):
        copy["summary"] = "changed"
        assert stored["summary"] == "s" and copy["tags"] is stored["tags"]


def test_list_memories_mixed_keys_sort_as_the_host_does(store):
    repo = store(backend=Ordered([rec("a", created_at=5), rec("b", created_at="2024")]))
    with pytest.raises(TypeError):
        repo.list_memories()


def test_list_page(store):
    repo = store(backend=Ordered(listing_store() + [rec("other", tenant_id="t2")]))
    page = repo.list_page(None)
    assert page["total"] == 6 and (page["limit"], page["offset"]) == (50, 0)
    assert "gone" not in [r["id"] for r in page["items"]]
    assert repo.list_page(None, include_superseded=True)["total"] == 7
    assert repo.list_page("t2")["total"] == 1
    for limit, offset, want in [(0, 0, (1, 0)), (500, 0, (200, 0)), (2, -3, (2, 0))]:
        out = repo.list_page(None, limit, offset)
        assert (out["limit"], out["offset"]) == want
    past = repo.list_page(None, offset=6)
    assert past["items"] == [] and past["total"] == 6
    assert store().list_page(None) == {"items": [], "total": 0, "limit": 50, "offset": 0}
    with pytest.raises(TypeError):
        repo.list_page()


# ---------------------------------------------------------------- graph export
def test_export_graph(store):
    records = [rec("a", tenant_id="t"), rec("b", tenant_id="t"), rec("c", tenant_id="u"),
               rec("d", tenant_id="t", superseded_by="a", valid_until=PAST)]
    repo = store(records)
    out = repo.export_graph("t")
    assert {n["id"] for n in out["nodes"]} <= {"a", "b"} and out["total_nodes"] == 2
    assert repo.export_graph("t", include_superseded=True)["total_nodes"] == 3
    assert repo.export_graph(None, include_superseded=True)["total_nodes"] == 4
    assert repo.export_graph("nobody") == {"nodes": [], "edges": [], "total_nodes": 0, "truncated": False}
    capped = repo.export_graph("t", max_nodes=0)
    assert len(capped["nodes"]) == 1 and capped["truncated"] is True
    assert repo.export_graph("t") == out
    with pytest.raises(TypeError):
        repo.export_graph()


# ---------------------------------------------------------------- deletion and clearing
def test_delete_needs_a_filter(store):
    repo = store([rec("a")])
    for kw in ({}, {"dry_run": False}):
        with pytest.raises(ValueError, match="^delete_memories requires a scope"):
            repo.delete_memories(**kw)
    assert repo.count_memories() == 1


def test_delete_dry_run_and_real(store):
    repo = store([rec("a", tenant_id="t"), rec("b", tenant_id="t"), rec("c", tenant_id="u"),
                      {"summary": "no id", "tenant_id": "t", "id": ""}])
    repo.concept_graph
    repo._query_cache["q"] = (0.0, {})
    seen = []
    report = repo.delete_memories(lambda r: seen.append(r["id"]) or r["id"] != "b", tenant_id="t")
    assert report == {"matched": 2, "deleted": 0, "dry_run": True, "ids": ["a"]}
    assert sorted(seen) == ["", "a", "b"] and "c" not in seen
    assert repo.count_memories() == 4 and "q" in repo._query_cache and repo._graph_dirty is False
    report = repo.delete_memories(tenant_id="t", dry_run=False)
    assert report["deleted"] == 2 and report["matched"] == 3 and sorted(report["ids"]) == ["a", "b"]
    assert repo.count_memories() == 2  # the record without an id stays
    assert repo._query_cache == {} and repo._graph_dirty is True
    assert "a" not in repo.concept_graph.nodes


def test_delete_by_predicate_alone(store):
    repo = store([rec("a"), rec("b")])
    seen = []
    repo.delete_memories(lambda r: seen.append(r["id"]))
    assert sorted(seen) == ["a", "b"]


def test_empty_tenant_is_a_real_filter(store):
    repo = store([rec("a", tenant_id=""), rec("b", tenant_id="t"), rec("c")])
    report = repo.delete_memories(tenant_id="", dry_run=False)
    assert report["ids"] == ["a"] and repo.count_memories() == 2


def test_failed_delete_still_accounts_for_the_deleted(store):
    class Flaky(ContractBackend):
        def delete(self, memory_id):
            if memory_id == "b":
                raise OSError("disk gone")
            return super().delete(memory_id)
    class OrderedFlaky(Flaky, Ordered):
        pass
    repo = store(backend=OrderedFlaky([rec("a"), rec("b"), rec("c")]))
    repo.concept_graph
    repo._query_cache["q"] = (0.0, {})
    with pytest.raises(OSError):
        repo.delete_memories(lambda r: True, dry_run=False)
    assert repo._query_cache == {} and repo._graph_dirty is True
    assert {r["id"] for r in repo.memories} == {"b", "c"}


def test_predicate_error_deletes_nothing(store):
    repo = store([rec("a"), rec("b")])

    def boom(r):
        if r["id"] == "b":
            raise LookupError("bad predicate")
        return True
    with pytest.raises(LookupError):
        repo.delete_memories(boom, dry_run=False)
    assert repo.count_memories() == 2


def test_clear(store):
    repo = store([rec("a", tenant_id="t"), rec("b")])
    graph = repo.concept_graph
    repo._query_cache["q"] = (0.0, {})
    repo.clear(tenant_id="t")
    assert repo._graph_dirty is True and repo.count_memories() == 1
    repo.concept_graph
    repo.clear()
    assert repo._concept_graph is graph and len(graph.nodes) == 0 and repo._graph_dirty is False
    assert "q" in repo._query_cache and repo.count_memories() == 0


# ---------------------------------------------------------------- conversion and export
def test_convert_refusals(monkeypatch, store):
    backend = ContractBackend()
    repo = store(backend=backend)
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError, match=r"^TOON format requires toon_format package\. Install: "):
        repo.convert_storage_format("toon")
    monkeypatch.setattr(R, "TOON_AVAILABLE", True)
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
    with pytest.raises(RuntimeError, match=r"^Cannot convert storage to TOON: installed toon_format encoder is not "):
        repo.convert_storage_format("toon")
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", True)
    with pytest.raises(NotImplementedError, match="flat-file operation"):
        repo.convert_storage_format("toon")
    assert (repo.memory_file, repo.storage_format) == ("tolvane_store.json", "json")
    check_refusals(lambda v: repo.convert_storage_format("json", v), "new_file", "str", none_ok=True)


def test_convert_the_flat_store(flat, tmp_path):
    flat.save({"summary": "kept"})
    assert flat.convert_storage_format("toon") is True
    assert flat.memory_file == str(tmp_path / "memories.toon") and flat.storage_format == "toon"
    assert (tmp_path / "memories.json").exists()
    assert R.toon_decode((tmp_path / "memories.toon").read_text())[0]["summary"] == "kept"
    flat.save({"summary": "later"})
    assert len(R.toon_decode((tmp_path / "memories.toon").read_text())) == 2
    assert flat.convert_storage_format("json", str(tmp_path / "back.json")) is True
    assert flat.memory_file == str(tmp_path / "back.json")


def test_convert_holds_the_repository_lock(store):
    class Recording(ContractBackend):
        converted = threading.Event()

        def convert_storage_format(self, new_format, new_file=None):
            self.converted.set()
            self.memory_file = new_file
    repo = store(backend=Recording())
    with repo._lock:
        t = threading.Thread(target=lambda: repo.convert_storage_format("json", "x.json"))
        t.start()
        time.sleep(0.05)
        assert not Recording.converted.is_set()
    t.join(5)
    assert Recording.converted.is_set() and repo.memory_file == "x.json"


def test_export_matches_the_store_file(flat, tmp_path):
    flat.save({"summary": "caf\u00e9", "embedding": [0.1, 1e-05], "embedding_identifier": [2.5]})
    flat.save({"summary": "second", "tenant_id": "t", "superseded_by": "x", "valid_until": PAST})
    out = tmp_path / "export.json"
    assert flat.export(str(out)) is True
    assert out.read_text() == (tmp_path / "memories.json").read_text()
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert flat.export(str(out), tenant_id="t") is True
    assert [r["summary"] for r in json.loads(out.read_text())] == ["second"]
    assert flat.export(str(out), tenant_id="nobody") is True and out.read_text() == "[]"


def test_export_keeps_lone_surrogates(flat, tmp_path):
    flat.save({"id": "a", "summary": "half \ud83d of a pair", "tags": ["\udc80"]})
    out = tmp_path / "export.json"
    assert flat.export(str(out)) is True
    assert out.read_text() == (tmp_path / "memories.json").read_text()
    (rec,) = json.loads(out.read_text())
    assert (rec["summary"], rec["tags"]) == ("half \ud83d of a pair", ["\udc80"])


@pytest.mark.parametrize("name,fmt,toon", [("e.toon", None, True), ("e.TOON", None, False), ("e.json", "toon", True),
                                           ("e.json", None, False)])
def test_export_formats(flat, tmp_path, name, fmt, toon):
    flat.save({"summary": "s"})
    path = tmp_path / name
    assert flat.export(str(path), fmt) is True
    text = path.read_text()
    if toon:
        assert R.toon_decode(text)[0]["summary"] == "s"
    else:
        assert json.loads(text)[0]["summary"] == "s"


def test_export_failures(flat, tmp_path, caplog, monkeypatch):
    target = tmp_path / "e.json"
    target.write_text("previous")
    os.chmod(target, 0o644)
    flat.memories.append({"id": "x", "tags": {"a set"}})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert flat.export(str(target)) is False
        assert flat.export(str(tmp_path / "missing-dir" / "e.json")) is False
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0].startswith("Export failed: Object of type set is not JSON serializable")
    assert target.read_text() == "previous"  # replaced whole or not at all
    flat.memories.pop()
    assert flat.export(str(target)) is True and stat.S_IMODE(target.stat().st_mode) == 0o600
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError, match="^TOON format requires toon_format package$"):
        flat.export(str(tmp_path / "x.toon"))
    assert not (tmp_path / "x.toon").exists()
    monkeypatch.setattr(R, "TOON_AVAILABLE", True)
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
    with pytest.raises(RuntimeError, match="^Cannot export as TOON"):
        flat.export(str(tmp_path / "x.json"), "toon")
    check_refusals(lambda v: flat.export(v), "filepath", "str")


def test_export_of_an_encrypted_store_is_plaintext(tmp_path):
    from cryptography.fernet import Fernet
    repo = MemoryRepository(str(tmp_path / "secret.json"), encryption_key=Fernet.generate_key().decode(),
                            enable_embeddings=False)
    repo.save({"summary": "private"})
    assert repo.export(str(tmp_path / "plain.json")) is True
    assert json.loads((tmp_path / "plain.json").read_text())[0]["summary"] == "private"


def test_is_toon_available(monkeypatch):
    assert MemoryRepository.is_toon_available() is True
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
    assert MemoryRepository.is_toon_available() is True
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    assert MemoryRepository.is_toon_available() is False
