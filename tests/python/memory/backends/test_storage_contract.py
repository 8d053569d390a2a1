"""The storage contract: one table of cases that every storage backend passes.

Each case gets an empty backend of three-wide vectors and uses only what a
caller of the contract may rely on: scope members by name, copies for hits,
records found by id alone.
"""
import copy
import uuid

import pytest

from tolvane.memory.backends.flat_store import FileStorageBackend


def pg_backend(request, tmp_path):
    dsn = request.getfixturevalue("pg_dsn")
    import psycopg

    from tolvane.memory.backends.pg_store import PostgresVectorBackend
    table = f"contract_{uuid.uuid4().hex[:12]}"

    def drop():
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'DROP TABLE IF EXISTS "{table}"')

    request.addfinalizer(drop)
    return PostgresVectorBackend(dsn, embedding_dim=3, table=table)


def flat_backend(request, tmp_path):
    return FileStorageBackend(str(tmp_path / "store.json"))


FACTORIES = {"flat": flat_backend, "pg": pg_backend}


@pytest.fixture(params=sorted(FACTORIES))
def backend(request, tmp_path):
    return FACTORIES[request.param](request, tmp_path)


def rec(id, emb=None, **kw):
    r = {"id": id, "summary": f"summary {id}", "tags": ["t"], "created_at": "2026-01-01T10:00:00"}
    if emb is not None:
        r["embedding"] = emb
    r.update(kw)
    return r


def ids(records):
    return sorted(r["id"] for r in records)


def scoped_set(b):
    b.add_batch([
        rec("a", [1, 0, 0], tenant_id="t1", user_id="u1", source={"session_id": "s1"}),
        rec("b", [0.8, 0.6, 0], tenant_id="t1", user_id="u2", source={"session_id": "s2"}),
        rec("c", [0, 1, 0], tenant_id="t2", user_id="u1", source={"session_id": "s1"}),
        rec("d", tenant_id="t2", user_id="u1"),
    ])


# ---------------------------------------------------------------- cases

def add_then_get(b):
    r = rec("a", [1, 0, 0], notes="naïve 表", nested={"k": [1, 2]})
    b.add(copy.deepcopy(r))
    assert b.get("a") == r
    assert b.get("missing") is None


def add_replaces_whole(b):
    b.add(rec("a", [1, 0, 0], old_key=1))
    b.add(rec("a", [0, 1, 0], summary="second"))
    assert b.get("a") == rec("a", [0, 1, 0], summary="second")
    assert b.stats() == {"count": 1}


def add_batch_counts(b):
    assert b.add_batch([]) == 0
    assert b.stats() == {"count": 0}
    assert b.add_batch([rec("a"), rec("b"), rec("c")]) == 3
    assert ids(b.all_records()) == ["a", "b", "c"]


def update_merges_one_level(b):
    b.add(rec("a", [1, 0, 0], source={"origin": "x", "session_id": "s1"}, keep=1))
    assert b.update("a", {"valid_until": "2026-02-01T00:00:00", "superseded_by": "b",
                          "source": {"origin": "y"}}) is True
    got = b.get("a")
    assert got["valid_until"] == "2026-02-01T00:00:00" and got["superseded_by"] == "b"
    assert got["source"] == {"origin": "y"} and got["keep"] == 1 and got["embedding"] == [1, 0, 0]


def unknown_ids_change_nothing(b):
    b.add(rec("a", [1, 0, 0]))
    assert b.update("nope", {"summary": "x"}) is False
    assert b.delete("nope") is False
    assert b.all_records() == [rec("a", [1, 0, 0])]


def delete_once(b):
    b.add(rec("a"))
    assert b.delete("a") is True
    assert b.delete("a") is False
    assert b.get("a") is None


def unscoped_reads_include_superseded_and_expired(b):
    b.add(rec("live", [1, 0, 0]))
    b.add(rec("old", [1, 0, 0], valid_until="2000-01-01T00:00:00", superseded_by="live"))
    b.add(rec("future", valid_from="2999-01-01T00:00:00"))
    assert ids(b.all_records()) == ["future", "live", "old"]
    assert b.stats() == {"count": 3}


def scoped_reads(b):
    scoped_set(b)
    assert ids(b.all_records(tenant_id="t1")) == ["a", "b"]
    assert ids(b.all_records(user_id="u1")) == ["a", "c", "d"]
    assert ids(b.all_records(tenant_id="t2", session_id="s1")) == ["c"]
    assert ids(b.all_records(tenant_id="t3")) == []
    assert b.stats(user_id="u1") == {"count": 3}
    assert b.stats(tenant_id="t1", user_id="u2", session_id="s2") == {"count": 1}


def clear_scoped_then_all(b):
    scoped_set(b)
    assert b.clear(tenant_id="t1") is None
    assert ids(b.all_records()) == ["c", "d"]
    b.clear(user_id="u1", session_id="s1")
    assert ids(b.all_records()) == ["d"]
    b.clear()
    assert b.stats() == {"count": 0}


def search_best_first_within_threshold(b):
    scoped_set(b)
    hits = b.vector_search([1, 0.1, 0], top_k=2, threshold=0.0)
    assert [h["id"] for h in hits] == ["a", "b"]
    for h in hits:
        assert type(h["score"]) is float and h["score"] >= 0.0
        assert h["method"] in ("embedding", "embedding_faiss")
    assert hits[0]["score"] >= hits[1]["score"]
    assert hits[0]["score"] == pytest.approx(0.99503719, abs=1e-6)
    # A threshold between the scores drops the lower one; the limit comes first.
    assert [h["id"] for h in b.vector_search([1, 0.1, 0], top_k=3, threshold=0.5)] == ["a", "b"]
    assert [h["id"] for h in b.vector_search([1, 0.1, 0], top_k=3, threshold=0.9)] == ["a"]


def search_only_records_with_vectors(b):
    scoped_set(b)
    b.add(rec("empty", [], tenant_id="t2"))
    found = ids(b.vector_search([0, 0, 1], top_k=10, threshold=-1.0))
    assert found == ["a", "b", "c"]


def search_scoped(b):
    scoped_set(b)
    assert [h["id"] for h in b.vector_search([1, 0, 0], top_k=5, threshold=-1.0, tenant_id="t2")] == ["c"]
    assert [h["id"] for h in b.vector_search([1, 0, 0], top_k=5, threshold=-1.0, user_id="u1",
                                             session_id="s1")] == ["a", "c"]


def search_empty_query(b):
    scoped_set(b)
    assert b.vector_search([], top_k=5, threshold=-1.0) == []


def search_empty_allowed_ids(b):
    scoped_set(b)
    assert b.vector_search([1, 0, 0], top_k=5, threshold=-1.0, allowed_ids=set()) == []
    assert b.vector_search([1, 0, 0], top_k=5, threshold=-1.0, allowed_ids=set(), tenant_id="t1") == []


def search_allowed_ids_ignore_the_scope(b):
    scoped_set(b)
    hits = b.vector_search([1, 0, 0], top_k=5, threshold=-1.0, allowed_ids={"c", "d", "zz"}, tenant_id="t1")
    assert [h["id"] for h in hits] == ["c"]


def search_top_k_zero(b):
    scoped_set(b)
    assert b.vector_search([1, 0, 0], top_k=0, threshold=-1.0) == []


def hits_are_copies(b):
    b.add(rec("a", [1, 0, 0], score=5))
    hit = b.vector_search([1, 0, 0], top_k=1, threshold=0.0)[0]
    assert hit["score"] == pytest.approx(1.0)
    hit["summary"] = "changed"
    del hit["tags"]
    got = b.get("a")
    assert got["summary"] == "summary a" and got["tags"] == ["t"] and got["score"] == 5
    assert "method" not in got


CASES = [
    add_then_get, add_replaces_whole, add_batch_counts, update_merges_one_level, unknown_ids_change_nothing,
    delete_once, unscoped_reads_include_superseded_and_expired, scoped_reads, clear_scoped_then_all,
    search_best_first_within_threshold, search_only_records_with_vectors, search_scoped, search_empty_query,
    search_empty_allowed_ids, search_allowed_ids_ignore_the_scope, search_top_k_zero, hits_are_copies,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_contract(backend, case):
    case(backend)
