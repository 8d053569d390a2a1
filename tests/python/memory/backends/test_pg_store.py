"""PostgresVectorBackend against a real PostgreSQL server with pgvector."""
import gc
import json
import math
import os
import threading
import time
import uuid

import psycopg
import psycopg.conninfo
import pytest

from argcheck import check_refusals
from tolvane.memory.backends import pg_store
from tolvane.memory.backends.pg_store import PostgresVectorBackend as Store

# A socket directory that does not exist: any attempt to connect fails at once,
# so a refusal seen with it happened before connecting.
NOWHERE = "host=/nonexistent-tolvane-socket-dir connect_timeout=1"


@pytest.fixture
def admin(pg_dsn):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        yield conn


@pytest.fixture
def make_store(pg_dsn, admin):
    """Stores on fresh tables, dropped after the test."""
    tables = []

    def make(dim=3, table=None, dsn=None, **kw):
        table = table or f"t_{uuid.uuid4().hex[:12]}"
        tables.append(table)
        return Store(dsn or pg_dsn, embedding_dim=dim, table=table, **kw)

    yield make
    for t in tables:
        admin.execute(f'DROP TABLE IF EXISTS "{t.lower()}"')


@pytest.fixture
def store(make_store):
    return make_store()


def rec(id, emb=None, **kw):
    r = {"id": id, "summary": f"summary {id}"}
    r.update(kw)
    if emb is not None:
        r["embedding"] = emb
    return r


def columns(store, id):
    with store._conn() as c:
        rows = c.execute(
            f'SELECT tenant_id, user_id, session_id, summary, embedding::text FROM "{store._table.lower()}" '
            "WHERE id = $1", [id])
    return rows[0] if rows else None


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("name", ["", "___", "bad-name", "a b", "x;y", "1abc", "²x", 'q"uote', "t\0x",
                                  "a" * 58, "é" * 29, "drop table x;--"])
def test_table_name_refused_before_connecting(name):
    with pytest.raises(ValueError) as e:
        Store(NOWHERE, embedding_dim=3, table=name)
    assert str(e.value) == "Invalid table name " + repr(name)


FORMS = ("write it as a URI with its scheme, postgresql://user@host:5432/dbname, or as key=value pairs, "
         "host=localhost dbname=tolvane.")


@pytest.mark.parametrize("dsn, reason", [
    # The scheme left off: libpq's own words would quote the string back, password and all.
    ("tolvane:s3cret-pw@localhost:5432/tolvane", 'missing "="'),
    ("localhost", 'missing "="'),
    ("postgresql://tolvane:s3cret-pw@localhost/tolvane?nosuch=1", "invalid URI query parameter"),
    ("host='localhost", "unterminated quoted string in connection info string"),
])
def test_a_connection_string_libpq_cannot_read_names_the_two_forms(dsn, reason):
    with pytest.raises(pg_store.OperationalError) as e:
        Store(dsn, embedding_dim=3)
    assert str(e.value) == f"The PostgreSQL connection string cannot be read ({reason}): {FORMS}"


@pytest.mark.parametrize("name, stored", [
    ("qor_memories", "qor_memories"), ("memories2", "memories2"), ("my_memories_2", "my_memories_2"),
    ("_lead", "_lead"), ("Tabelle_ä", "tabelle_ä"), ("表_1", "表_1"), ("a" * 57, "a" * 57), ("é" * 28, "é" * 28),
])
def test_table_name_accepted_and_folded_like_an_unquoted_name(make_store, admin, name, stored):
    s = make_store(table=name)
    s.add(rec("a", [1, 0, 0]))
    names = {r[0] for r in admin.execute(
        "SELECT indexname FROM pg_indexes WHERE tablename = %s", (stored,))}
    # "_gen" serves the readers that ask for the rows written since a generation.
    assert names == {stored + "_pkey", stored + "_scope", stored + "_emb", stored + "_gen"}
    assert s._table == name


def test_constructor_argument_checks():
    check_refusals(lambda v: Store(v, embedding_dim=3), "dsn", "str")
    check_refusals(lambda v: Store(NOWHERE, embedding_dim=v), "embedding_dim", "int")
    check_refusals(lambda v: Store(NOWHERE, embedding_dim=3, table=v), "table", "str")
    with pytest.raises(TypeError, match=r"^__init__\(\) needs keyword-only argument embedding_dim$"):
        Store(NOWHERE)
    with pytest.raises(TypeError):
        Store(NOWHERE, 3)
    with pytest.raises(pg_store.OperationalError) as e:
        Store(NOWHERE, embedding_dim=3)
    assert e.value.sqlstate is None
    assert isinstance(e.value, pg_store.DatabaseError) and isinstance(e.value, pg_store.Error)


def test_width_is_truncated_to_an_integer(make_store, admin):
    s = make_store(dim=4.9)
    assert s._dim == 4 and type(s._dim) is int
    typ = admin.execute("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = %s::regclass AND attname = 'embedding'", (s._table,)).fetchone()[0]
    assert typ == "vector(4)"


def test_schema_twice_keeps_rows_and_reset_empties(make_store, admin):
    s1 = make_store()
    s1.add(rec("a", [1, 0, 0]))
    s2 = make_store(table=s1._table)
    assert s2.get("a") == rec("a", [1, 0, 0])
    assert s2.stats() == {"count": 1}
    s3 = make_store(table=s1._table, reset=True)
    assert s3.stats() == {"count": 0}
    idx = {r[0] for r in admin.execute("SELECT indexname FROM pg_indexes WHERE tablename = %s", (s1._table,))}
    assert idx == {s1._table + "_pkey", s1._table + "_scope", s1._table + "_emb", s1._table + "_gen"}


def test_half_built_schema_is_completed(make_store, admin):
    table = f"t_{uuid.uuid4().hex[:12]}"
    admin.execute(f"CREATE TABLE {table} (id text PRIMARY KEY, user_id text, session_id text, summary text, "
                  "record jsonb NOT NULL, embedding vector(3))")
    s = make_store(table=table)
    s.add(rec("a", [1, 0, 0], tenant_id="t1"))
    assert s.stats(tenant_id="t1") == {"count": 1}


def test_other_width_on_existing_table_is_refused_by_the_server(make_store):
    s3 = make_store(dim=3)
    s3.add(rec("a", [1, 0, 0]))
    s4 = make_store(dim=4, table=s3._table)
    assert s4.get("a")["id"] == "a"
    # The database's own words name both widths, as the README quotes them.
    with pytest.raises(pg_store.DataError, match="^expected 3 dimensions, not 4$"):
        s4.add(rec("b", [1, 0, 0, 0]))
    with pytest.raises(pg_store.DataError, match="^expected 3 dimensions, not 4$"):
        s4.vector_search([1, 0, 0, 0], top_k=3, threshold=0)
    s4.add(rec("c"))  # a record without vectors is stored as usual
    assert s4.stats() == {"count": 2}


def test_width_over_the_index_limit_is_reported(make_store):
    with pytest.raises(pg_store.DatabaseError, match="2000"):
        make_store(dim=2001)


def test_each_connection_speaks_utf8_and_scans_iteratively(pg_dsn, make_store):
    # The connection string asks for an encoding that cannot hold the text.
    s = make_store(dsn=psycopg.conninfo.make_conninfo(pg_dsn, client_encoding="LATIN1"))
    s.add(rec("a", [1, 0, 0], summary="表 ✓"))
    assert s.get("a")["summary"] == "表 ✓"
    assert columns(s, "a")[3] == "表 ✓"
    with s._conn() as c:
        assert c.execute("SHOW hnsw.iterative_scan") == [("strict_order",)]


def test_fields_set_at_construction(store, pg_dsn):
    assert store._dsn == pg_dsn
    assert store._ext_ensured is True
    assert store._conn_pid == os.getpid()
    assert type(store._conn_lock) is type(threading.Lock())
    assert not store._conn_lock.locked()
    assert store._connection.closed is False
    assert not hasattr(store, "get_memory_detail")
    assert pg_dsn not in repr(store)


# ---------------------------------------------------------------- connection scope

def backend_pid(store):
    with store._conn() as c:
        return c.backend_pid


def until(condition, what, seconds=60):
    """Waits for `condition()` to hold: soon, but a loaded machine may take its time."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"still not {what} after {seconds} s"
        time.sleep(0.02)


def wait_ended(admin, pid):
    until(lambda: not admin.execute("SELECT 1 FROM pg_stat_activity WHERE pid = %s", (pid,)).fetchone(),
          f"ended: backend {pid}")


def test_conn_scope_holds_the_lock_and_lets_errors_through(store):
    with pytest.raises(KeyError, match="mine"):
        with store._conn() as c:
            assert store._conn_lock.locked() and not c.closed
            raise KeyError("mine")
    assert not store._conn_lock.locked()
    with pytest.raises(pg_store.ProgrammingError) as e:
        with store._conn() as c:
            c.execute("SELECT * FROM no_such_table")
    assert e.value.sqlstate == "42P01"
    assert not store._conn_lock.locked()


def test_reconnects_after_the_server_drops_the_connection(store, admin):
    store.add(rec("a", [1, 0, 0]))
    old = backend_pid(store)
    admin.execute("SELECT pg_terminate_backend(%s)", (old,))
    wait_ended(admin, old)
    assert store.get("a")["id"] == "a"
    assert backend_pid(store) != old
    assert store._ext_ensured is True


@pytest.fixture
def own_database(pg_dsn, admin):
    """A database of its own whose connections the test can refuse."""
    name = f"db_{uuid.uuid4().hex[:10]}"
    admin.execute(f"CREATE DATABASE {name}")
    yield name, psycopg.conninfo.make_conninfo(pg_dsn, dbname=name)
    admin.execute(f"ALTER DATABASE {name} ALLOW_CONNECTIONS true")
    admin.execute(f"DROP DATABASE {name} WITH (FORCE)")


def cut_off(admin, name, store):
    """Ends the store's session and refuses new connections to its database."""
    pid = backend_pid(store)
    admin.execute(f"ALTER DATABASE {name} ALLOW_CONNECTIONS false")
    admin.execute("SELECT pg_terminate_backend(%s)", (pid,))
    wait_ended(admin, pid)


def test_failed_reconnect_reaches_the_caller_and_the_next_call_retries(own_database, admin):
    name, dsn = own_database
    s = Store(dsn, embedding_dim=3)
    s.add(rec("a", [1, 0, 0]))
    cut_off(admin, name, s)
    with pytest.raises(pg_store.OperationalError):
        s.get("a")
    assert not s._conn_lock.locked()
    assert s._connection.closed
    admin.execute(f"ALTER DATABASE {name} ALLOW_CONNECTIONS true")
    assert s.get("a")["id"] == "a"


def test_empty_query_and_empty_allowed_ids_need_no_server(own_database, admin):
    name, dsn = own_database
    s = Store(dsn, embedding_dim=3)
    cut_off(admin, name, s)
    assert s.vector_search([], top_k=3, threshold=0) == []
    assert s.vector_search([1, 0, 0], top_k=3, threshold=0, allowed_ids=set(), tenant_id="t") == []
    assert s.add_batch([]) == 0
    with pytest.raises(pg_store.OperationalError):
        s.stats()


def test_forked_child_opens_its_own_connection(store):
    store.add(rec("a", [1, 0, 0]))
    parent_backend = backend_pid(store)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            msg = json.dumps([store.get("a")["id"], backend_pid(store), store._conn_pid])
            os.write(w, msg.encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    data = os.read(r, 1000)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    got, child_backend, child_conn_pid = json.loads(data)
    assert got == "a"
    assert child_backend != parent_backend
    assert child_conn_pid == pid
    # The parent keeps its session: nothing was said on its socket.
    assert store.get("a")["id"] == "a"
    assert backend_pid(store) == parent_backend
    assert store._conn_pid == os.getpid()


def test_forked_child_dropping_the_store_at_exit(pg_dsn, make_store):
    s = make_store()
    s.add(rec("a", [1, 0, 0]))
    before = backend_pid(s)
    pid = os.fork()
    if pid == 0:
        try:
            del s
            gc.collect()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert s.get("a")["id"] == "a"
    assert backend_pid(s) == before


def test_waiting_for_the_server_and_the_lock_releases_the_gil(pg_dsn, make_store, admin):
    # The store's session gives up waiting for the table after a while, so a
    # GIL held by mistake ends as a failure here instead of a hung test run.
    s = make_store(dsn=psycopg.conninfo.make_conninfo(pg_dsn, options="-c lock_timeout=5000"))
    s.add(rec("a", [1, 0, 0]))
    results = {}

    def call(name, fn):
        try:
            results[name] = fn()
        except Exception as e:  # noqa: BLE001 - reported through the assertions below
            results[name] = e

    with admin.transaction():
        admin.execute(f'LOCK TABLE "{s._table}" IN ACCESS EXCLUSIVE MODE')
        waiting_on_server = threading.Thread(target=call, args=("stats", s.stats))
        waiting_on_server.start()
        until(s._conn_lock.locked, "taken: the store's connection lock")
        time.sleep(0.2)
        waiting_on_lock = threading.Thread(target=call, args=("get", lambda: s.get("a")))
        waiting_on_lock.start()
        time.sleep(0.2)
        ticks, t0 = 0, time.monotonic()
        while time.monotonic() - t0 < 0.3:
            ticks += 1
        assert ticks > 10000
        assert s._conn_lock.locked()
        assert waiting_on_server.is_alive() and waiting_on_lock.is_alive()
    waiting_on_server.join(10)
    waiting_on_lock.join(10)
    assert results == {"stats": {"count": 1}, "get": rec("a", [1, 0, 0])}


# ---------------------------------------------------------------- record operations

def test_add_twice_replaces_the_row_and_its_columns(store):
    store.add(rec("a", [1, 0, 0], tenant_id="t1", user_id="u1", note="old", source={"session_id": "s1"}))
    store.add(rec("a", [0, 1, 0], tenant_id="t2", summary="new"))
    assert store.get("a") == rec("a", [0, 1, 0], tenant_id="t2", summary="new")
    assert columns(store, "a") == ("t2", None, None, "new", "[0,1,0]")
    assert store.stats() == {"count": 1}


@pytest.mark.parametrize("extra", [{}, {"embedding": []}])
def test_record_without_vector_is_stored_but_never_found(store, extra):
    store.add({"id": "a", "summary": "s", **extra})
    store.add(rec("b", [1, 0, 0]))
    assert columns(store, "a") == (None, None, None, "s", None)
    assert store.get("a") == {"id": "a", "summary": "s", **extra}
    assert [h["id"] for h in store.vector_search([1, 0, 0], top_k=5, threshold=-1)] == ["b"]
    assert {r["id"] for r in store.all_records()} == {"a", "b"}


def test_get_returns_fresh_maps_with_the_text_written(store):
    r = rec("a", [0.1, 0.2, 0.3], summary="naïve 表 😀 \u2028", tags=["x"], n=1, f=1.5, big=10**20, t=True, z=None)
    store.add(r)
    got = store.get("a")
    assert got == r and got is not store.get("a")
    got["summary"] = "changed"
    assert store.get("a")["summary"] == r["summary"]
    assert store.get("missing") is None


def test_get_of_a_row_that_is_no_object(store):
    with store._conn() as c:
        c.execute(f'INSERT INTO "{store._table}"(id, record) VALUES ($1, $2::jsonb)', ["arr", "[1, 2]"])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        store.get("arr")


@pytest.mark.parametrize("bad", [
    {"note": float("nan")}, {"score": float("inf")}, {"embedding": [1.0, float("nan"), 0.0]},
])
def test_not_a_number_is_refused_by_the_server(store, bad):
    with pytest.raises(pg_store.DataError):
        store.add(rec("a", [1, 0, 0]) | bad)
    assert store.get("a") is None
    store.add(rec("b", [1, 0, 0]))
    with pytest.raises(pg_store.DataError):
        store.update("b", {"note": float("nan")})


@pytest.mark.parametrize("key, value, column", [
    ("user_id", 7, "7"), ("summary", 1.5, "1.5"), ("tenant_id", None, None),
])
def test_numbers_in_text_columns_are_written_as_text(store, key, value, column):
    store.add(rec("a", [1, 0, 0]) | {key: value})
    assert columns(store, "a")[("tenant_id", "user_id", "session_id", "summary").index(key)] == column


@pytest.mark.parametrize("bad, exc", [
    ({"summary": ["x"]}, TypeError), ({"tenant_id": True}, TypeError), ({"embedding": (1, 0, 0)}, TypeError),
    ({"embedding": ["x", 0, 0]}, TypeError), ({"source": {"session_id": 7}}, TypeError),
    ({"source": "abc"}, AttributeError), ({"when": object()}, TypeError),
])
def test_values_no_column_can_hold_write_nothing(store, bad, exc):
    with pytest.raises(exc):
        store.add(rec("a", [1, 0, 0]) | bad)
    assert store.stats() == {"count": 0}


def test_add_without_id(store):
    with pytest.raises(KeyError) as e:
        store.add({"summary": "s"})
    assert e.value.args == ("id",)


def test_add_batch(store):
    assert store.add_batch([]) == 0
    assert store.add_batch([rec("a"), rec("b"), rec("c")]) == 3
    with pytest.raises(KeyError):
        store.add_batch([rec("d"), {"summary": "no id"}, rec("e")])
    assert store.get("d") is not None and store.get("e") is None
    with pytest.raises(TypeError, match="Argument 'record'"):
        store.add_batch([rec("f"), "not a record"])


def test_update_merges_at_top_level(store):
    store.add(rec("a", [1, 0, 0], source={"origin": "x", "author": "me", "session_id": "s1"}, keep=1))
    assert store.update("nope", {"summary": "x"}) is False
    assert store.update("a", {}) is True
    assert store.get("a") == rec("a", [1, 0, 0], source={"origin": "x", "author": "me", "session_id": "s1"},
                                 keep=1)
    assert store.update("a", {"valid_until": "2026-01-01T00:00:00", "superseded_by": "b"}) is True
    got = store.get("a")
    assert got["valid_until"] == "2026-01-01T00:00:00" and got["superseded_by"] == "b" and got["keep"] == 1
    assert store.update("a", {"source": {"origin": "claude-code"}}) is True
    assert store.get("a")["source"] == {"origin": "claude-code"}


def test_update_refreshes_the_columns_that_select_the_row(store):
    store.add(rec("a", [1, 0, 0], tenant_id="t1", user_id="u1", source={"session_id": "s1"}))
    store.add(rec("b", [0.9, 0.1, 0], tenant_id="t1"))
    assert store.update("a", {"tenant_id": "t2", "summary": "new", "embedding": [0, 1, 0],
                              "source": {"session_id": "s2"}}) is True
    assert columns(store, "a") == ("t2", "u1", "s2", "new", "[0,1,0]")
    assert store.stats(tenant_id="t1") == {"count": 1}
    assert [r["id"] for r in store.all_records(tenant_id="t2", session_id="s2")] == ["a"]
    hits = store.vector_search([0, 1, 0], top_k=1, threshold=0)
    assert hits[0]["id"] == "a" and hits[0]["score"] == pytest.approx(1.0)
    # Keys that the patch leaves out keep their columns; a cleared vector is no longer searchable.
    assert store.update("a", {"embedding": [], "source": None}) is True
    assert columns(store, "a") == ("t2", "u1", None, "new", None)
    assert [h["id"] for h in store.vector_search([0, 1, 0], top_k=5, threshold=-1)] == ["b"]


@pytest.mark.parametrize("bad, exc", [
    ({"embedding": [1.0, 0.0]}, pg_store.DataError), ({"source": "abc"}, AttributeError),
    ({"summary": ["x"]}, TypeError), ({"tenant_id": "t\0"}, ValueError),
])
def test_refused_patch_changes_neither_record_nor_columns(store, bad, exc):
    store.add(rec("a", [1, 0, 0], tenant_id="t1"))
    with pytest.raises(exc):
        store.update("a", {"note": "patched", **bad})
    assert store.get("a") == rec("a", [1, 0, 0], tenant_id="t1")
    assert columns(store, "a") == ("t1", None, None, "summary a", "[1,0,0]")


def test_concurrent_patches_of_different_keys_both_survive(store):
    store.add(rec("a"))
    threads = [threading.Thread(target=store.update, args=("a", {f"k{i}": i})) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {k: v for k, v in store.get("a").items() if k.startswith("k")} == {f"k{i}": i for i in range(8)}


def test_delete(store):
    store.add(rec("a"))
    assert store.delete("a") is True
    assert store.delete("a") is False


# ---------------------------------------------------------------- NUL characters

NUL_CALLS = [
    ("get", lambda s: s.get("a\0x")),
    ("update", lambda s: s.update("a\0x", {"summary": "hijacked"})),
    ("delete", lambda s: s.delete("a\0x")),
    ("all_records", lambda s: s.all_records(tenant_id="t1\0x")),
    ("stats", lambda s: s.stats(user_id="u\0")),
    ("clear", lambda s: s.clear("t1\0x")),
    ("vector_search scope", lambda s: s.vector_search([1, 0, 0], top_k=1, threshold=0, session_id="\0")),
    ("vector_search allowed_ids", lambda s: s.vector_search([1, 0, 0], top_k=1, threshold=0, allowed_ids={"a\0"})),
    ("add id", lambda s: s.add(rec("a\0x", [1, 0, 0]))),
    ("add summary", lambda s: s.add(rec("b", [1, 0, 0], summary="x\0y"))),
    ("add session", lambda s: s.add(rec("b", [1, 0, 0], source={"session_id": "a\0"}))),
    ("update tenant", lambda s: s.update("a", {"tenant_id": "t\0"})),
]


@pytest.mark.parametrize("name, call", NUL_CALLS, ids=[n for n, _ in NUL_CALLS])
def test_nul_is_refused_before_any_statement(store, name, call):
    store.add(rec("a", [1, 0, 0], tenant_id="t1"))
    with pytest.raises(ValueError, match="NUL character"):
        call(store)
    assert store.get("a") == rec("a", [1, 0, 0], tenant_id="t1")
    assert store.stats() == {"count": 1}


# ---------------------------------------------------------------- search, scoped reads, clearing

def f32_cosine(a, b):
    import numpy as np
    a = np.asarray(a, dtype=np.float32).astype(np.float64)
    b = np.asarray(b, dtype=np.float32).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def test_hits_come_best_first_as_copies(store):
    vecs = {"a": [1, 0, 0], "b": [0.7, 0.7, 0], "c": [0, 1, 0], "d": [-1, 0, 0]}
    for k, v in vecs.items():
        store.add(rec(k, v, score=123))
    q = [0.9, 0.2, 0.1]
    hits = store.vector_search(q, top_k=3, threshold=-1)
    assert [h["id"] for h in hits] == ["a", "b", "c"]
    for h in hits:
        assert h["method"] == "embedding" and type(h["score"]) is float
        assert h["score"] == pytest.approx(f32_cosine(q, vecs[h["id"]]), abs=1e-6)
    assert store.get("a")["score"] == 123
    assert store.vector_search(q, top_k=0, threshold=-1) == []
    with pytest.raises(pg_store.DataError):
        store.vector_search(q, top_k=-1, threshold=-1)


def test_threshold_keeps_an_equal_score(store):
    store.add(rec("a", [0.3, 0.4, 0.5]))
    s = store.vector_search([0.1, 0.9, 0.2], top_k=1, threshold=-1)[0]["score"]
    assert len(store.vector_search([0.1, 0.9, 0.2], top_k=1, threshold=s)) == 1
    assert store.vector_search([0.1, 0.9, 0.2], top_k=1, threshold=math.nextafter(s, 2)) == []


def test_zero_vector_is_never_a_hit(store):
    store.add(rec("zero", [0, 0, 0]))
    store.add(rec("a", [1, 0, 0]))
    assert [h["id"] for h in store.vector_search([1, 0, 0], top_k=5, threshold=-1)] == ["a"]


def test_allowed_ids_override_the_scope(store):
    store.add(rec("a", [1, 0, 0], tenant_id="t1"))
    store.add(rec("b", [0.9, 0.1, 0], tenant_id="t2"))
    hits = store.vector_search([1, 0, 0], top_k=5, threshold=-1, tenant_id="t9", allowed_ids={"b", "zz"})
    assert [h["id"] for h in hits] == ["b"]


HOSTILE_IDS = ["a,b", 'a"b', "a\\b", "{a}", "a}", "NULL", "", " a ", "a\\", '"', "é,表"]


def test_allowed_ids_stay_whole_ids(store):
    for i in ["a", "b", "null", *HOSTILE_IDS]:
        store.add(rec(i, [1, 0, 0]))
    for hostile in HOSTILE_IDS:
        hits = store.vector_search([1, 0, 0], top_k=50, threshold=-1, allowed_ids={hostile})
        assert [h["id"] for h in hits] == [hostile], hostile
    hits = store.vector_search([1, 0, 0], top_k=50, threshold=-1, allowed_ids=set(HOSTILE_IDS))
    assert sorted(h["id"] for h in hits) == sorted(HOSTILE_IDS)


def test_scoped_search_finds_top_k_past_the_index_candidates(make_store, pg_dsn):
    """Rows of the scope lie beyond the HNSW index's first candidates."""
    import random
    rng = random.Random(5)
    s = make_store(dim=8)
    near = [1, 0, 0, 0, 0, 0, 0, 0]
    # Another tenant's rows crowd the query; this tenant's lie in every direction.
    rows = [rec(f"big{i}", [x + rng.gauss(0, 0.2) for x in near], tenant_id="big") for i in range(2400)]
    rows += [rec(f"small{i}", [rng.gauss(0, 1) for _ in near], tenant_id="small") for i in range(600)]
    s.add_batch(rows)
    with s._conn() as c:
        c.execute(f'ANALYZE "{s._table}"')
    sql = (f'SELECT record->>\'id\' FROM "{s._table}" WHERE embedding IS NOT NULL AND tenant_id = %s '
           "ORDER BY embedding <=> %s::vector LIMIT %s")
    qtext = "[" + ",".join(map(str, near)) + "]"
    with psycopg.connect(pg_dsn, autocommit=True) as plain:
        plain.execute("SET hnsw.iterative_scan = off")
        plan = "\n".join(r[0] for r in plain.execute("EXPLAIN " + sql, ("small", qtext, 10)))
        assert s._table + "_emb" in plan  # the planner does use the index for this scope
        assert len(plain.execute(sql, ("small", qtext, 10)).fetchall()) < 10  # the fault, without iterative scans
    hits = s.vector_search(near, top_k=10, threshold=-1, tenant_id="small")
    assert len(hits) == 10 and all(h["tenant_id"] == "small" for h in hits)


def test_scoped_reads_match_equal_columns_only(store):
    for id, tenant in [("a", "t1"), ("b", None), ("c", ""), ("d", "t1")]:
        store.add(rec(id, [1, 0, 0], tenant_id=tenant) if tenant is not None else rec(id, [1, 0, 0]))
    ids = lambda rs: sorted(r["id"] for r in rs)  # noqa: E731
    assert ids(store.all_records()) == ["a", "b", "c", "d"]
    assert ids(store.all_records(tenant_id="t1")) == ["a", "d"]
    assert ids(store.all_records(tenant_id="")) == ["c"]
    assert store.stats(tenant_id="t1") == {"count": 2}
    assert ids(store.vector_search([1, 0, 0], top_k=9, threshold=-1, tenant_id="")) == ["c"]


def test_scope_filters_combine(store):
    store.add(rec("a", [1, 0, 0], tenant_id="t", user_id="u", source={"session_id": "s"}))
    store.add(rec("b", [1, 0, 0], tenant_id="t", user_id="u", source={"session_id": "s2"}))
    store.add(rec("c", [1, 0, 0], tenant_id="t", user_id="v", source={"session_id": "s"}))
    got = store.all_records(tenant_id="t", user_id="u", session_id="s")
    assert [r["id"] for r in got] == ["a"]
    assert store.stats(user_id="u") == {"count": 2}
    hits = store.vector_search([1, 0, 0], top_k=9, threshold=-1, user_id="u", session_id="s2")
    assert [h["id"] for h in hits] == ["b"]


def test_stats_on_an_empty_table(store):
    assert store.stats() == {"count": 0}


@pytest.mark.parametrize("call", [lambda s: s.clear("t1"), lambda s: s.clear(tenant_id="t1")])
def test_clear_by_position_or_name(store, call):
    store.add_batch([rec("a", tenant_id="t1"), rec("b", tenant_id="t2"), rec("c")])
    assert call(store) is None
    assert sorted(r["id"] for r in store.all_records()) == ["b", "c"]
    store.clear()
    assert store.stats() == {"count": 0}


def test_convert_storage_format_is_refused(store):
    with pytest.raises(NotImplementedError) as e:
        store.convert_storage_format("toon")
    assert str(e.value) == ("convert_storage_format is a flat-file operation; "
                            "the Postgres backend has no on-disk format to convert.")
    with pytest.raises(TypeError):
        store.convert_storage_format(5)


# ---------------------------------------------------------------- argument checks and record accessors

def test_argument_checks(store):
    check_refusals(lambda v: store.add(v), "record", "dict")
    check_refusals(lambda v: store.add_batch(v), "records", "list")
    check_refusals(lambda v: store.get(v), "memory_id", "str")
    check_refusals(lambda v: store.update(v, {}), "memory_id", "str")
    check_refusals(lambda v: store.update("a", v), "fields", "dict")
    check_refusals(lambda v: store.delete(v), "memory_id", "str")
    check_refusals(lambda v: store.vector_search(v, top_k=1, threshold=0), "query_embedding", "list")
    check_refusals(lambda v: store.vector_search([1], top_k=v, threshold=0), "top_k", "int")
    check_refusals(lambda v: store.vector_search([1], top_k=1, threshold=v), "threshold", "float")
    check_refusals(lambda v: store.vector_search([1], top_k=1, threshold=0, allowed_ids=v), "allowed_ids", "set",
                   none_ok=True)
    for name in ("tenant_id", "user_id", "session_id"):
        check_refusals(lambda v: store.vector_search([1], top_k=1, threshold=0, **{name: v}), name, "str",
                       none_ok=True)
        check_refusals(lambda v: store.all_records(**{name: v}), name, "str", none_ok=True)
        check_refusals(lambda v: store.stats(**{name: v}), name, "str", none_ok=True)
        check_refusals(lambda v: store.clear(**{name: v}), name, "str", none_ok=True)
    check_refusals(lambda v: store.convert_storage_format(v), "new_format", "str")
    check_refusals(lambda v: store.convert_storage_format("json", v), "new_file", "str", none_ok=True)
    with pytest.raises(TypeError, match=r"^vector_search\(\) needs keyword-only argument top_k$"):
        store.vector_search([1, 0, 0], threshold=0)
    with pytest.raises(TypeError, match=r"^vector_search\(\) needs keyword-only argument threshold$"):
        store.vector_search([1, 0, 0], top_k=1)
    with pytest.raises(TypeError):
        store.all_records("t1")
    with pytest.raises(TypeError):
        store.vector_search([1, 0, 0], 1, 0)


def test_numbers_given_for_top_k_and_threshold(store):
    store.add(rec("a", [1, 0, 0]))
    store.add(rec("b", [0, 1, 0]))
    assert len(store.vector_search([1, 0, 0], top_k=1.9, threshold=0)) == 1
    assert len(store.vector_search([1, 0, 0], top_k=True, threshold=-1)) == 1
    assert len(store.vector_search([1, 0, 0], top_k=5, threshold=-1)) == 2


@pytest.mark.parametrize("record, want", [
    ({}, None), ({"source": None}, None), ({"source": {}}, None), ({"source": {"origin": "x"}}, None),
    ({"source": {"session_id": "abc"}}, "abc"),
])
def test_session_id(record, want):
    assert Store._session_id(record) == want


def test_session_id_refusals():
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        Store._session_id({"source": {"session_id": 7}})
    with pytest.raises(AttributeError):
        Store._session_id({"source": "abc"})
    check_refusals(lambda v: Store._session_id(v), "record", "dict")


@pytest.mark.parametrize("record, want", [({}, None), ({"embedding": []}, None), ({"embedding": [1.5]}, [1.5])])
def test_embedding_or_none(record, want):
    got = Store._embedding_or_none(record)
    assert got == want
    if want:
        assert got is record["embedding"]
