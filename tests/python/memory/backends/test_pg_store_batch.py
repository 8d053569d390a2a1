"""add_batch writes many records per statement and still does what a loop of
add() does: the records before a failing one are written, the failing one
raises add()'s own error, the ones after it are not tried, and a key given
twice keeps its later record."""
import psycopg
import pytest

from tolvane.memory.backends.pg_store import DataError, PostgresVectorBackend


def rec(i, vec=(1.0, 0.0, 0.0), **extra):
    return {"id": f"r{i}", "tenant_id": "t", "summary": f"record {i}", "embedding": list(vec), **extra}


@pytest.fixture
def store(pg_database):
    s = PostgresVectorBackend(pg_database, embedding_dim=3)
    with psycopg.connect(pg_database, autocommit=True) as sql:
        yield s, sql


def _stored(sql):
    return {r[0]: r[1] for r in sql.execute("SELECT id, record FROM qor_memories")}


BAD = [
    ("missing id", {"summary": "no id"}, KeyError),
    ("not a map", ["r", "x"], TypeError),
    ("wrong width", rec(-1, (1.0, 2.0)), DataError),
    ("not a number", rec(-1, summary=float("nan")), DataError),
]


@pytest.mark.parametrize("at", [0, 1, 249, 250, 599])
@pytest.mark.parametrize("name, bad, error", BAD, ids=[b[0] for b in BAD])
def test_a_failing_record_stops_the_batch_where_a_loop_of_add_stops(store, at, name, bad, error):
    s, sql = store
    records = [rec(i) for i in range(600)]
    records[at] = bad
    with pytest.raises(error):
        s.add_batch(records)
    assert set(_stored(sql)) == {f"r{i}" for i in range(at)}


def test_every_record_is_written_and_a_repeated_key_keeps_the_later_record(store):
    s, sql = store
    records = [rec(i) for i in range(700)] + [rec(5, summary="again")] + [rec(i, summary="late") for i in range(3)]
    assert s.add_batch(records) == len(records)
    stored = _stored(sql)
    assert len(stored) == 700
    assert stored["r5"]["summary"] == "again"
    assert stored["r1"]["summary"] == "late"
    assert stored["r600"] == rec(600)
    columns = sql.execute("SELECT tenant_id, summary, embedding::text FROM qor_memories WHERE id = 'r600'").fetchone()
    assert columns == ("t", "record 600", "[1,0,0]")


def test_a_subclass_add_is_called_for_each_record(store):
    s, sql = store
    seen = []

    class Counting(PostgresVectorBackend):
        def add(self, record):
            seen.append(record["id"])
            super().add(record)

    c = Counting(s._dsn, embedding_dim=3)
    assert c.add_batch([rec(i) for i in range(3)]) == 3
    assert seen == ["r0", "r1", "r2"]
    assert len(_stored(sql)) == 3
