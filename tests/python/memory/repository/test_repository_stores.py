"""What the repository relies on from a store that hands out fresh copies in no
order and takes its scope tenant-first: the in-test fake and the real
PostgreSQL store run the same cases."""
import uuid

import pytest

from repo_fakes import ContractBackend, FakeGenerator, vector
from tolvane.memory.repository import MemoryRepository

WIDTH = 8


def fake_store(request):
    return ContractBackend()


def pg_store(request):
    dsn = request.getfixturevalue("pg_dsn")
    import psycopg

    from tolvane.memory.backends.pg_store import PostgresVectorBackend
    table = "repo_%s" % uuid.uuid4().hex[:12]

    def drop():
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute('DROP TABLE IF EXISTS "%s"' % table)
    request.addfinalizer(drop)
    return PostgresVectorBackend(dsn, embedding_dim=WIDTH, table=table)


@pytest.fixture(params=["fake", "pg"])
def repo(request, monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)
    backend = {"fake": fake_store, "pg": pg_store}[request.param](request)
    r = MemoryRepository(backend=backend)
    r.embedding_generator = FakeGenerator(dim=WIDTH)
    return r


def rec(id, **kw):
    return dict({"id": id, "summary": "note " + id, "tags": ["shared"], "created_at": "2025-01-01T00:00:00"}, **kw)


def test_graph_over_copies_and_the_callers_map(repo):
    repo.save_batch([rec("a", tenant_id="t"), rec("b", tenant_id="u")])
    graph = repo.concept_graph
    assert set(graph.nodes) == {"a", "b"}
    mine = rec("c", tenant_id="t")
    assert repo.save(mine) is True
    assert graph.nodes["c"].memoria is mine and repo._graph_dirty is False
    assert mine["embedding"] == vector("note c", WIDTH)
    assert repo.save(rec("a", summary="replaced")) is True
    assert repo._graph_dirty is True
    assert repo.concept_graph.nodes["a"].summary == "replaced"


def test_scope_by_name(repo):
    repo.save_batch([rec("a", tenant_id="t", user_id="u1"), rec("b", tenant_id="t", user_id="u2"),
                     rec("c", tenant_id="x", user_id="u1")])
    assert repo.count_memories() == 3
    assert repo.count_memories(user_id="u1") == 2
    assert repo.count_memories(user_id="u1", tenant_id="t") == 1
    assert [r["id"] for r in repo.list_memories(tenant_id="t", limit=0)] != []
    repo.clear(user_id="u2")
    assert {r["id"] for r in repo.memories} == {"a", "c"} and repo._graph_dirty is True
    report = repo.delete_memories(tenant_id="x", dry_run=False)
    assert report["ids"] == ["c"] and report["deleted"] == 1
    assert [r["id"] for r in repo.memories] == ["a"]


def test_supersede_through_update(repo):
    repo.save_batch([rec("old", tenant_id="t"), rec("new", valid_from="2025-06-01")])
    assert repo.supersede("old", "new") is True
    old = repo.get_memory_detail("old")
    assert (old["valid_until"], old["superseded_by"], old["tenant_id"]) == ("2025-06-01", "new", "t")
    assert repo.count_memories(tenant_id="t") == 1  # the scope stays as it was
    assert repo.supersede("ghost", "new") is False
    assert repo.get_memory_detail("ghost") is None


def test_statistics_and_listing_over_copies(repo):
    repo.save_batch([rec("a"), rec("b", superseded_by="a", valid_until="2000-01-01")])
    stats = repo.get_stats()
    assert (stats["total_memories"], stats["live_memories"], stats["superseded"]) == (2, 1, 1)
    assert [r["id"] for r in repo.list_page(None)["items"]] == ["a"]
    assert "embedding" not in repo.list_memories()[0]


def test_conversion_is_a_flat_file_operation(repo):
    with pytest.raises(NotImplementedError, match="flat-file operation"):
        repo.convert_storage_format("json")
    assert repo.storage_format == "json"


def test_backfill_through_add(repo):
    repo._backend.add(rec("bare"))
    out = repo.backfill_embeddings()
    assert out["backfilled"] == 1
    assert repo._backend.get("bare")["embedding"] == vector("note bare", WIDTH)
