"""PostgresVectorBackend on a table a team shares: opening a table that has
everything runs no schema change (so it waits on no one and needs only the
rights to read and write rows); a table that needs one gives up on a lock held
elsewhere with one clear error and leaves nothing waiting on the server; a
database without the `vector` extension, which the role may not create, says
what an administrator runs."""
import gc
import uuid

import psycopg
import psycopg.conninfo
import pytest

from tolvane.memory.backends import pg_store
from tolvane.memory.backends.pg_store import PostgresVectorBackend as Store

# The table as the store made it before it kept stamps for its readers.
OLD_SCHEMA = ["CREATE TABLE qor_memories (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, "
              "summary text, record jsonb NOT NULL, embedding vector(3))",
              "CREATE INDEX qor_memories_scope ON qor_memories(tenant_id, user_id, session_id)",
              "CREATE INDEX qor_memories_emb ON qor_memories USING hnsw (embedding vector_cosine_ops)"]


def impatient(dsn):
    """The connection string with a bound on every wait of its sessions: a
    statement that waits on a lock fails instead of hanging the test."""
    return psycopg.conninfo.make_conninfo(dsn, options="-c lock_timeout=1000 -c statement_timeout=60000")


def waiting(conn):
    """The lock requests of any session still waiting on the server."""
    return conn.execute("SELECT pid, locktype, mode FROM pg_locks WHERE NOT granted").fetchall()


def _read(held):
    held.execute("SELECT count(*) FROM qor_memories")


def _write(held):
    held.execute("INSERT INTO qor_memories (id, record) VALUES ('held', '{\"id\": \"held\"}')")


@pytest.mark.parametrize("hold", [_read, _write], ids=["reader", "writer"])
def test_opening_a_table_that_has_everything_waits_on_no_open_transaction(pg_database, hold):
    Store(pg_database, embedding_dim=3)
    with psycopg.connect(pg_database) as held:
        hold(held)
        store = Store(impatient(pg_database), embedding_dim=3)
        store.add({"id": "m1", "tenant_id": "t", "summary": "written beside an open transaction"})
        assert store.get("m1")["summary"] == "written beside an open transaction"
        assert store.delete("m1")
        held.rollback()


def test_a_table_to_migrate_gives_up_on_a_held_lock_with_one_error_and_leaves_nothing_waiting(pg_database):
    with psycopg.connect(pg_database, autocommit=True) as sql:
        for statement in OLD_SCHEMA:
            sql.execute(statement)
        with psycopg.connect(pg_database) as held:
            _read(held)
            with pytest.raises(pg_store.OperationalError) as e:
                Store(psycopg.conninfo.make_conninfo(pg_database, options="-c statement_timeout=60000"),
                      embedding_dim=3)
            assert "another session holds a lock" in str(e.value) and "Nothing was changed" in str(e.value)
            assert e.value.sqlstate == "55P03"
            assert waiting(sql) == []
            assert sql.execute("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'qor_memories'::regclass "
                               "AND NOT tgisinternal").fetchone()[0] == 0
            held.rollback()
        # Once the reader is gone the same open migrates the table.
        Store(pg_database, embedding_dim=3)
        assert sql.execute("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'qor_memories'::regclass "
                           "AND tgenabled = 'A'").fetchone()[0] == 4


@pytest.fixture
def role(pg_dsn):
    """A login role of no rights of its own, dropped after the test."""
    name = f"tolvane_role_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(pg_dsn, autocommit=True) as admin:
        admin.execute(f'CREATE ROLE "{name}" LOGIN')
    yield name
    gc.collect()
    with psycopg.connect(pg_dsn, autocommit=True) as admin:
        for (db,) in admin.execute("SELECT datname FROM pg_database WHERE datallowconn").fetchall():
            dsn = psycopg.conninfo.make_conninfo(pg_dsn, dbname=db)
            with psycopg.connect(dsn, autocommit=True) as conn:
                conn.execute(f'DROP OWNED BY "{name}"')
        admin.execute(f'DROP ROLE "{name}"')


def test_a_role_that_may_only_read_and_write_rows_opens_a_migrated_table(pg_database, role):
    Store(pg_database, embedding_dim=3)
    with psycopg.connect(pg_database, autocommit=True) as sql:
        sql.execute(f'GRANT SELECT, INSERT, UPDATE, DELETE ON qor_memories TO "{role}"')
        sql.execute(f'GRANT SELECT ON tolvane_deletions TO "{role}"')
        store = Store(psycopg.conninfo.make_conninfo(pg_database, user=role), embedding_dim=3)
        store.add({"id": "m1", "tenant_id": "t", "summary": "kept", "embedding": [1.0, 0.0, 0.0]})
        assert store.update("m1", {"summary": "changed"})
        assert store.delete("m1")
        # Its writes are stamped and its deletion noted, as the owner's are.
        assert sql.execute("SELECT count(*) FROM tolvane_deletions WHERE id = 'm1'").fetchone()[0] == 1


def test_a_database_without_the_extension_says_what_an_administrator_runs(pg_dsn, role):
    name = f"tolvane_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(pg_dsn, autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{name}"')
    try:
        dsn = psycopg.conninfo.make_conninfo(pg_dsn, dbname=name, user=role)
        with pytest.raises(pg_store.ProgrammingError) as e:
            Store(dsn, embedding_dim=3)
        message = str(e.value)
        assert message.startswith('The extension "vector" (pgvector) is not installed in this database and this '
                                  'role may not create it (permission denied')
        assert message.endswith("An administrator runs, once, in this database: CREATE EXTENSION vector;")
    finally:
        gc.collect()
        with psycopg.connect(pg_dsn, autocommit=True) as admin:
            admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
