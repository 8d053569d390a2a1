"""Host code that runs while the PostgreSQL store binds a record (an int
subclass's __str__ for a text column, an element's __float__ for the vector,
a field's truth test, a subclass's add(), an item's __index__) may change what
the store walks: the walk reads the list as it is at each step, and every
value it reads is held while such code runs. Each case runs in a child, where
reading freed memory ends that process alone."""
import psycopg
import pytest

from host_child import run_child

SHORTENED_BATCH = """
import sys
from tolvane.memory.backends.pg_store import PostgresVectorBackend

dsn, case = sys.argv[1:]
records = []


class Text(int):
    def __str__(self):
        records.clear()
        return "7"


class Number(int):
    def __float__(self):
        records.clear()
        return 1.0


class Shortening(PostgresVectorBackend):
    def add(self, record):
        records.clear()
        super().add(record)


def rec(i, **extra):
    return {"id": f"r{i}", "summary": f"record {i}", "embedding": [1.0, 0.0, 0.0], **extra}


first = {"text column": rec(0, summary=Text(7)), "vector element": rec(0, embedding=[Number(1), 0.0, 0.0]),
         "subclass add": rec(0)}[case]
store = (Shortening if case == "subclass add" else PostgresVectorBackend)(dsn, embedding_dim=3)
records.extend([first] + [rec(i) for i in range(1, 600)])
print(store.add_batch(records))
"""


@pytest.mark.parametrize("case", ["text column", "vector element", "subclass add"])
def test_a_batch_shortened_by_host_code_is_walked_as_it_is_now(pg_database, case):
    assert run_child(SHORTENED_BATCH, pg_database, case).split() == ["600"]
    with psycopg.connect(pg_database) as sql:
        rows = sql.execute("SELECT id, embedding::text FROM qor_memories").fetchall()
    assert rows == [("r0", "[1,0,0]")]


# A field read by its truth test, whose __bool__ or __len__ takes it out of
# the record: the last reference goes as that test returns.
LEAVING_FIELD = """
import sys
from tolvane.memory.backends.pg_store import PostgresVectorBackend

dsn, case = sys.argv[1:]
record = {"id": "r0", "summary": "record 0"}


class Source:
    def __bool__(self):
        del record["source"]
        return True

    def get(self, key, default=None):
        return "s1" if key == "session_id" else default


class Vector(list):
    def __len__(self):
        del record["embedding"]
        return list.__len__(self)


if case == "source":
    record["source"] = Source()
    record["embedding"] = [1.0, 0.0, 0.0]
else:
    record["embedding"] = Vector([1.0, 0.0, 0.0])
PostgresVectorBackend(dsn, embedding_dim=3).add(record)
"""


@pytest.mark.parametrize("case, session", [("source", "s1"), ("embedding", None)])
def test_a_field_that_leaves_the_record_during_its_truth_test_is_held(pg_database, case, session):
    run_child(LEAVING_FIELD, pg_database, case)
    with psycopg.connect(pg_database) as sql:
        rows = sql.execute("SELECT id, session_id, embedding::text FROM qor_memories").fetchall()
    assert rows == [("r0", session, "[1,0,0]")]


TABLE_CACHE_LISTS = """
import sys
from tolvane.memory.backends.pg_store import PostgresVectorBackend, _TableCache

dsn = sys.argv[1]
store = PostgresVectorBackend(dsn, embedding_dim=3)
store.add_batch([{"id": f"r{i}", "summary": f"record {i}", "embedding": [1.0, 0.0, 0.0]} for i in range(3)])
cache = _TableCache(dsn, "qor_memories")
cache.sync()


class Gen:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        keys.clear()
        gens.clear()
        tenants.clear()
        return self.value


plain = cache.records(["r0", "r1", "r2"], [0, 0, 0], [None] * 3)
keys, gens, tenants = ["r0", "r1", "r2"], [Gen(0), 0, 0], [None] * 3
print(cache.records(keys, gens, tenants) == plain, keys, gens, tenants)
"""


def test_the_table_cache_reads_its_lists_as_they_were_given(pg_database, tmp_path):
    assert run_child(TABLE_CACHE_LISTS, pg_database, XDG_CACHE_HOME=str(tmp_path)).split() == ["True"] + ["[]"] * 3


# The connection scope read from the class, handed another object as the
# store: refused when asked for, not read as a store when entered.
FOREIGN_STORE = """
from tolvane.memory.backends.pg_store import PostgresVectorBackend

try:
    with PostgresVectorBackend._conn(object()):
        pass
except TypeError:
    print("refused")
"""


def test_the_connection_scope_of_another_object_is_refused():
    assert run_child(FOREIGN_STORE).split() == ["refused"]
