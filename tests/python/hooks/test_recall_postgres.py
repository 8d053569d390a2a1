"""The prompt recall on a PostgreSQL store, answered from a local cache of the
table's recall index: it prints what the recall over the fully loaded store
prints, and what the plain file's recall prints over the same records; every
write from another connection (plain SQL) is seen by the next prompt; a table
written before the table kept a generation is migrated without losing a row;
a damaged or forged cache is never believed."""
import os
import random
import stat
import threading

import psycopg
import pytest
from reference.hook_env import CountedBuilds, clear_settings
from hooks.test_recall_index import PROJECTS, VOCAB
from hooks.test_recall_index import random_record as any_record

from tolvane import assistant_hooks as hooks
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.memory.backends.pg_store import PostgresVectorBackend

# The table as the store made it before it kept a generation.
OLD_SCHEMA = ["CREATE TABLE qor_memories (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, "
              "summary text, record jsonb NOT NULL, embedding vector(10))",
              "CREATE INDEX qor_memories_scope ON qor_memories(tenant_id, user_id, session_id)",
              "CREATE INDEX qor_memories_emb ON qor_memories USING hnsw (embedding vector_cosine_ops)"]


def random_record(rng, n):
    """A record of every shape the plain file's tests use that the table takes
    (its vector column holds vectors of its width alone)."""
    rec = any_record(rng, n)
    if isinstance(rec.get("embedding"), list) and len(rec["embedding"]) not in (0, 10):
        del rec["embedding"]
    return rec


class TableRecall(CountedBuilds):
    """The hook's prompt recall on the PostgreSQL store, answered once as the
    hook answers it and once by the full load of the store."""

    def __init__(self, monkeypatch, home, dsn):
        clear_settings(monkeypatch, home)
        self.cache = home / "cache"
        for name, value in {"MEMORY_FILE": str(home / "memoria.json"), "TOLVANE_STORAGE_BACKEND": "postgres",
                            "TOLVANE_POSTGRES_DSN": dsn, "TOLVANE_EMBEDDING_DIM": "10",
                            "XDG_CACHE_HOME": str(self.cache)}.items():
            monkeypatch.setenv(name, value)
        self.mp = monkeypatch
        self.dsn = dsn
        super().__init__(monkeypatch)

    def check(self, rng, prompts=3):
        recalled = 0
        for _ in range(prompts):
            prompt = "why does the " + " ".join(rng.sample(VOCAB, rng.randint(1, 4)))
            cwd = rng.choice(["/home/dev/api", "/home/dev/web", "/home/dev/infra", "/home/dev/nothing", "/"])
            fast, full, from_index = self.both(prompt, cwd, session=f"s{rng.randrange(8)}")
            assert fast == full, (prompt, cwd)
            assert from_index, (prompt, cwd)
            recalled += bool(fast)
        return recalled

    def cache_files(self):
        folder = self.cache / "tolvane" / "tables"
        return sorted(folder.iterdir()) if folder.exists() else []


@pytest.fixture
def table(monkeypatch, tmp_path, pg_database):
    store = PostgresVectorBackend(pg_database, embedding_dim=10)
    with psycopg.connect(pg_database, autocommit=True) as sql:
        yield TableRecall(monkeypatch, tmp_path, pg_database), store, sql


def _json(rec):
    return psycopg.types.json.Jsonb(rec)


def _sql_add(sql, rec):
    sql.execute("INSERT INTO qor_memories (id, tenant_id, session_id, summary, record) VALUES (%s, %s, %s, %s, %s)",
                (rec["id"], rec.get("tenant_id"), rec["source"]["session_id"], rec.get("summary"), _json(rec)))


def _ids(sql):
    return [r[0] for r in sql.execute("SELECT id FROM qor_memories").fetchall()]


# Writes from another connection, as another machine or a user's own SQL makes them.
def _insert(sql, rng, n):
    _sql_add(sql, random_record(rng, n))


def _update_record(sql, rng, n):
    victim = rng.choice(_ids(sql))
    patch = {"summary": f"Rewritten {n}: " + " ".join(rng.sample(VOCAB, 3)), "tags": rng.sample(VOCAB, 2)}
    sql.execute("UPDATE qor_memories SET record = record || %s WHERE id = %s", (_json(patch), victim))


def _move_tenant(sql, rng, n):
    victim = rng.choice(_ids(sql))
    sql.execute("UPDATE qor_memories SET tenant_id = %s WHERE id = %s", ("claude-project-" + rng.choice(PROJECTS),
                                                                         victim))


def _supersede(sql, rng, n):
    victim = rng.choice(_ids(sql))
    sql.execute("UPDATE qor_memories SET record = record || %s WHERE id = %s",
                (_json({"valid_until": "2020-01-01T00:00:00Z", "superseded_by": "x"}), victim))


def _delete(sql, rng, n):
    sql.execute("DELETE FROM qor_memories WHERE id = %s", (rng.choice(_ids(sql)),))


def _rekey(sql, rng, n):
    sql.execute("UPDATE qor_memories SET id = %s WHERE id = %s", (f"rekeyed-{n}", rng.choice(_ids(sql))))


def _many_in_one_transaction(sql, rng, n):
    with sql.transaction():
        for k in range(3):
            _sql_add(sql, random_record(rng, 1000 * n + k))
        _delete(sql, rng, n)
        _update_record(sql, rng, n)


WRITES = [_insert, _update_record, _move_tenant, _supersede, _delete, _rekey, _many_in_one_transaction]


@pytest.mark.parametrize("seed", range(3))
def test_recall_from_the_cache_equals_the_full_load_through_every_write_from_another_connection(table, seed):
    r, store, sql = table
    rng = random.Random(seed)
    store.add_batch([random_record(rng, n) for n in range(40)])
    recalled = r.check(rng)
    for step in range(2 * len(WRITES)):
        WRITES[step % len(WRITES)](sql, rng, 100 + step)
        recalled += r.check(rng, prompts=2)
    sql.execute("TRUNCATE qor_memories")
    store.add(random_record(rng, 999))
    recalled += r.check(rng)
    assert recalled > 5
    for path in r.cache_files():
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, path


def test_a_truncated_table_recalls_nothing_of_what_it_held(table):
    r, store, sql = table
    rec = {"id": "m1", "tenant_id": "claude-project-api", "summary": "kafka gateway retry story",
           "tags": ["kafka", "gateway"], "source": {"session_id": "old"}}
    store.add(rec)
    fast, full, _ = r.both("why does the kafka gateway retry", "/home/dev/api")
    assert "kafka gateway retry story" in fast and fast == full
    sql.execute("TRUNCATE qor_memories")
    fast, full, from_index = r.both("why does the kafka gateway retry", "/home/dev/api")
    assert fast == full == "" and from_index


def test_the_table_and_the_plain_file_recall_alike_over_the_same_records(table, tmp_path, monkeypatch):
    r, store, sql = table
    rng = random.Random(7)
    records = [random_record(rng, n) for n in range(60)]
    store.add_batch(records)
    memory_file = tmp_path / "plain.json"
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(records)
    answers = []
    for backend in ("postgres", "file"):
        monkeypatch.setenv("TOLVANE_STORAGE_BACKEND", backend)
        monkeypatch.setenv("MEMORY_FILE", str(memory_file))
        prompts = random.Random(3)
        out = []
        for _ in range(16):
            prompt = "why does the " + " ".join(prompts.sample(VOCAB, prompts.randint(1, 4)))
            cwd = prompts.choice(["/home/dev/api", "/home/dev/web", "/home/dev/infra", "/"])
            env = hooks.normalize_payload({"prompt": prompt, "cwd": cwd, "session_id": "now"}, "user-prompt-submit")
            before = r.builds
            out.append(hooks.handle_user_prompt_submit(env))
            assert r.builds == before
        answers.append(out)
    assert answers[0] == answers[1]
    assert sum(bool(a) for a in answers[0]) > 5


def test_a_table_written_before_it_kept_a_generation_is_migrated_and_recalled(monkeypatch, tmp_path, pg_database):
    rng = random.Random(11)
    records = [random_record(rng, n) for n in range(30)]
    with psycopg.connect(pg_database, autocommit=True) as sql:
        for statement in OLD_SCHEMA:
            sql.execute(statement)
        for rec in records:
            _sql_add(sql, rec)
        before = sql.execute("SELECT id, tenant_id, session_id, summary, record FROM qor_memories ORDER BY id").fetchall()
        r = TableRecall(monkeypatch, tmp_path, pg_database)
        # The first prompt finds no generation: the full load answers (and
        # its store migrates the table); the next prompts read the cache.
        env = hooks.normalize_payload({"prompt": "why does the kafka gateway", "cwd": "/home/dev/api"},
                                      "user-prompt-submit")
        hooks.handle_user_prompt_submit(env)
        assert r.builds == 1
        after = sql.execute("SELECT id, tenant_id, session_id, summary, record FROM qor_memories ORDER BY id").fetchall()
        assert after == before
        assert sql.execute("SELECT count(*) FROM qor_memories WHERE gen IS NULL").fetchone()[0] == len(records)
        assert r.check(rng, prompts=6) > 0
        # Rows written before the generation keep being read at generation 0.
        _update_record(sql, rng, 1)
        r.check(rng)


def test_stores_opening_an_old_table_at_once_migrate_it_once(pg_database):
    with psycopg.connect(pg_database, autocommit=True) as sql:
        for statement in OLD_SCHEMA:
            sql.execute(statement)
        _sql_add(sql, random_record(random.Random(1), 1))
    errors = []

    def open_store():
        try:
            PostgresVectorBackend(pg_database, embedding_dim=10)
        except Exception as e:  # noqa: BLE001 - the test reports any failure
            errors.append(e)

    threads = [threading.Thread(target=open_store) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with psycopg.connect(pg_database, autocommit=True) as sql:
        triggers = sql.execute("SELECT tgname, tgenabled FROM pg_trigger WHERE tgrelid = 'qor_memories'::regclass "
                               "AND NOT tgisinternal ORDER BY 1").fetchall()
        assert triggers == [(name, "A") for name in ("tolvane_gen", "tolvane_gen_row", "tolvane_gone",
                                                     "tolvane_gone_key")]
        assert sql.execute("SELECT count(*) FROM qor_memories").fetchone()[0] == 1


def _forge_generation(path):
    # The rows file claims the table's newest generation for what it held.
    data = path.read_bytes()
    head, rest = data.split(b"\n", 1)
    magic, version, oid, gen, epoch = head.split(b" ")
    path.write_bytes(b" ".join([magic, version, oid, b"999999", epoch]) + b"\n" + rest)


def _drop_cache(path):
    path.unlink()


@pytest.mark.parametrize("damage", [_forge_generation, _drop_cache])
def test_a_forged_or_missing_cache_is_never_believed(table, damage):
    r, store, sql = table
    rng = random.Random(5)
    store.add_batch([random_record(rng, n) for n in range(20)])
    r.check(rng)
    _update_record(sql, rng, 1)
    _insert(sql, rng, 2)
    rows = [p for p in r.cache_files() if p.suffix == ".rows"]
    assert len(rows) == 1
    damage(rows[0])
    r.check(rng, prompts=4)


def test_a_table_the_store_never_opened_is_left_to_the_full_load(monkeypatch, tmp_path, pg_database):
    r = TableRecall(monkeypatch, tmp_path, pg_database)
    env = hooks.normalize_payload({"prompt": "why does the kafka gateway", "cwd": "/home/dev/api"},
                                  "user-prompt-submit")
    assert hooks.handle_user_prompt_submit(env) == ""
    assert r.builds == 1
    assert hooks.handle_user_prompt_submit(env) == ""
    assert r.builds == 1


@pytest.mark.parametrize("method", [None, "graph", "embedding"])
def test_recall_with_embeddings_on_the_table_equals_the_full_load(monkeypatch, tmp_path, pg_database, capsys, caplog,
                                                                   method):
    # The store's own vector search (hybrid and embedding recall) runs in the
    # database, on the cache's connection, with the ids the repository allows.
    from hooks.test_recall_index_embeddings import CWDS, PROMPTS, Recall, record
    from reference.loopback_embeddings import EmbeddingServer

    width = 384
    server = EmbeddingServer(width=width)
    try:
        caplog.set_level("INFO")
        r = Recall(monkeypatch, tmp_path, server, capsys, caplog)
        for name, value in {"TOLVANE_STORAGE_BACKEND": "postgres", "TOLVANE_POSTGRES_DSN": pg_database,
                            "TOLVANE_EMBEDDING_DIM": str(width), "XDG_CACHE_HOME": str(tmp_path / "cache")}.items():
            monkeypatch.setenv(name, value)
        if method:
            monkeypatch.setenv("TOLVANE_RECALL_METHOD", method)
        rng = random.Random(4)

        def table_record(n):
            rec = record(rng, n, width)
            if isinstance(rec.get("embedding"), list) and len(rec["embedding"]) not in (0, width):
                del rec["embedding"]
            return rec

        store = PostgresVectorBackend(pg_database, embedding_dim=width)
        store.add_batch([table_record(n) for n in range(30)])
        printed = 0
        with psycopg.connect(pg_database, autocommit=True) as sql:
            for step in range(5):
                for prompt in rng.sample(PROMPTS, 2) + ["nothing here matches at all"]:
                    cwd = rng.choice(CWDS)
                    fast, full, from_index = r.both(prompt, cwd, session=f"s{rng.randrange(5)}")
                    assert fast == full, (prompt, cwd)
                    assert from_index
                    printed += bool(fast[0])
                [_insert_record, _delete, _supersede][step % 3](sql, rng, table_record(100 + step))
        assert printed > 0
    finally:
        server.close()


def _insert_record(sql, rng, rec):
    _sql_add(sql, rec)
    sql.execute("UPDATE qor_memories SET embedding = %s::vector WHERE id = %s",
                ("[" + ",".join(map(repr, rec["embedding"])) + "]" if rec.get("embedding") else None, rec["id"]))
