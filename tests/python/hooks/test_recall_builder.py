"""The recall index built off the prompt path: a prompt on a store beyond a
small one that has no index it can trust answers at once, recalling nothing,
and starts one detached builder (two prompts at once start one); a builder
killed at any point leaves the store and the next prompt correct; once the
builder is done, prompts recall from the index what the full load recalls."""
import fcntl
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time

import psycopg
import pytest
from hooks.test_recall_index import Recall, random_record
from hooks.test_recall_postgres import TableRecall
from hooks.test_recall_postgres import random_record as table_record

from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.memory.backends.pg_store import PostgresVectorBackend, _TableCache
from tolvane.utils.encryption import FileEncryptor

# Loaded by every interpreter the test starts (PYTHONPATH): in the builder, at
# the point BUILDER_GATE names, the builder connects to the test's socket,
# sends its pid and waits for a byte (or is killed there). Each builder's
# start is logged.
SITECUSTOMIZE = """
import os, socket
_gate = os.environ.get("BUILDER_GATE")
if _gate:
    from tolvane import assistant_hooks
    _address, _point, _log = _gate.split("|")

    def _stop(point):
        if point != _point:
            return
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(_address)
            s.sendall(str(os.getpid()).encode())
            s.recv(1)

    _build = assistant_hooks._build_recall_index

    def _gated():
        with open(_log, "a") as log:
            log.write(f"{os.getpid()}\\n")
        import tolvane.utils.text as text
        normalize, calls = text.normalize_items, [0]

        def counting(*args, **kwargs):
            calls[0] += 1
            if calls[0] == 200:
                _stop("describing")
            return normalize(*args, **kwargs)

        text.normalize_items = counting
        _stop("start")
        built = _build()
        _stop("written")
        return built

    assistant_hooks._build_recall_index = _gated
"""

PROMPT = {"prompt": "why does the kafka gateway retry", "cwd": "/home/dev/api", "session_id": "now"}
HOOK = "from tolvane.assistant_hooks import run_hook\nrun_hook('UserPromptSubmit')\n"


class Store:
    """A store of `count` records without an index, the environment of its
    hooks, and the prompts run on it in processes of their own."""

    def __init__(self, kind, count, tmp_path, monkeypatch, request):
        self.kind = kind
        rng = random.Random(count)
        self.memory_file = tmp_path / "memoria.json"
        if kind == "postgres":
            dsn = request.getfixturevalue("pg_database")
            self.recall = TableRecall(monkeypatch, tmp_path, dsn)
            PostgresVectorBackend(dsn, embedding_dim=10).add_batch([table_record(rng, n) for n in range(count)])
            self.lock_file = os.fsdecode(_TableCache(dsn, "qor_memories").lock_file())
            def rows():
                with psycopg.connect(dsn) as sql:
                    return sql.execute("SELECT id, record FROM qor_memories ORDER BY id").fetchall()
            self.read = rows
        else:
            self.recall = Recall(monkeypatch, tmp_path, self.memory_file)
            encryptor = None
            if kind == "encrypted":
                key = FileEncryptor.generate_key()
                encryptor = FileEncryptor(key)
                monkeypatch.setenv("TOLVANE_ENCRYPTION_KEY", key)
            FileStorageBackend(memory_file=str(self.memory_file), enable_embeddings=False,
                               encryptor=encryptor).add_batch([random_record(rng, n) for n in range(count)])
            self.lock_file = f"{self.memory_file}.lock"
            self.read = self.memory_file.read_bytes
        gate = tmp_path / "gate"
        gate.mkdir()
        (gate / "sitecustomize.py").write_text(SITECUSTOMIZE)
        self.builders_log = tmp_path / "builders"
        self.builders_log.touch()
        self.socket_path = str(tmp_path / "gate.sock")
        # The hooks' environment as the in-process recall has it, and the gate.
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(gate),
                                                                           os.environ.get("PYTHONPATH")])))
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.socket_path)
        self.listener.listen(4)
        self.listener.settimeout(120)
        request.addfinalizer(self.listener.close)

    def prompts(self, n, point):
        """`n` prompts started at once; each one's output and seconds."""
        env = dict(self.env, BUILDER_GATE="|".join([self.socket_path, point, str(self.builders_log)]))
        began = time.monotonic()
        procs = [subprocess.Popen([sys.executable, "-c", HOOK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env) for _ in range(n)]
        out = []
        for p in procs:
            stdout, stderr = p.communicate(json.dumps(PROMPT).encode(), timeout=120)
            assert p.returncode == 0, stderr[-400:]
            out.append((stdout.decode(), time.monotonic() - began))
        return out

    def builder_at_gate(self):
        """The builder stopped at its gate: its pid and the connection that holds it there."""
        conn, _ = self.listener.accept()
        conn.settimeout(120)
        return int(conn.recv(32)), conn

    def builders(self):
        return len(self.builders_log.read_text().split())

    def wait_for_builder(self):
        """Returns once no builder holds the store's builder lock (it ended)."""
        fd = os.open(self.lock_file, os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
            fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0)
        finally:
            os.close(fd)

    def recalls_as_the_full_load(self):
        fast, full, from_index = self.recall.both(PROMPT["prompt"], PROMPT["cwd"])
        assert fast == full and from_index
        return fast


KINDS = ["plain", "encrypted", "postgres"]


@pytest.mark.parametrize("kind", KINDS)
def test_prompts_on_a_store_without_an_index_answer_at_once_and_start_one_builder(kind, tmp_path, monkeypatch,
                                                                                  request):
    store = Store(kind, 10_000, tmp_path, monkeypatch, request)
    before = store.read()
    # Two prompts at once, the builder held at its start until both answered.
    answers = store.prompts(2, "start")
    pid, conn = store.builder_at_gate()
    assert [out for out, _ in answers] == ["", ""]
    # Answered without building: the builder had not begun, and the prompts
    # did not wait for it.
    assert store.builders() == 1
    assert max(seconds for _, seconds in answers) < 10
    # A prompt while it builds starts no other.
    assert [out for out, _ in store.prompts(1, "start")] == [""]
    conn.close()
    store.wait_for_builder()
    assert store.builders() == 1
    assert store.read() == before
    assert store.recalls_as_the_full_load()


@pytest.mark.parametrize("point", ["start", "describing", "written"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_builder_killed_at_any_point_leaves_the_store_and_the_next_prompt_correct(kind, point, tmp_path,
                                                                                    monkeypatch, request):
    store = Store(kind, 1_500 if kind == "postgres" else 5_000, tmp_path, monkeypatch, request)
    before = store.read()
    assert [out for out, _ in store.prompts(1, point)] == [""]
    pid, conn = store.builder_at_gate()
    os.kill(pid, signal.SIGKILL)
    conn.close()
    store.wait_for_builder()
    assert store.read() == before
    # The next prompt answers from the index the builder finished, or starts
    # a builder anew and recalls nothing this time; never anything else.
    fast, full, from_index = store.recall.both(PROMPT["prompt"], PROMPT["cwd"])
    assert from_index
    if point == "written":
        assert fast == full
    else:
        assert fast == ""
        store.wait_for_builder()
    assert store.read() == before
    assert store.recalls_as_the_full_load()


# The builder's work run as a child of a small process that prints the
# child's peak memory in KiB.
PEAK = ("import resource, subprocess, sys\n"
        "subprocess.run([sys.executable, '-P', '-c', 'from tolvane import assistant_hooks\\n"
        "assert assistant_hooks._build_recall_index()'], check=True)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizer's allocator keeps freed memory aside: a peak says nothing there")
@pytest.mark.parametrize("kind", ["plain", "encrypted"])
def test_a_build_holds_at_once_about_the_vectors_and_not_the_file(kind, tmp_path, monkeypatch):
    # An encrypted file's build decrypts its token a window at a time.
    key = FileEncryptor.generate_key()
    encryptor = FileEncryptor(key) if kind == "encrypted" else None
    rng = random.Random(40)
    dim = 1_536
    records = []
    for n in range(4_000):
        rec = random_record(rng, n)
        rec["embedding"] = [rng.random() for _ in range(dim)]
        records.append(rec)
    stores = {}
    for name, recs in (("one", records[:1]), ("all", records)):
        memory_file = tmp_path / name / "memoria.json"
        memory_file.parent.mkdir()
        FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False,
                           encryptor=encryptor).add_batch(recs)
        stores[name] = memory_file
    del records
    Recall(monkeypatch, tmp_path, stores["one"])
    if encryptor:
        monkeypatch.setenv("TOLVANE_ENCRYPTION_KEY", key)

    def peak_kib(memory_file):
        env = dict(os.environ, MEMORY_FILE=str(memory_file))
        return int(subprocess.run([sys.executable, "-c", PEAK], env=env, capture_output=True,
                                  check=True).stdout)

    # What the interpreter and the modules a build loads hold by themselves.
    floor = peak_kib(stores["one"])
    vectors = 4_000 * dim * 8 // 1024
    text = stores["all"].stat().st_size // 1024
    assert text > 2 * vectors
    built = peak_kib(stores["all"])
    assert built - floor < 2 * vectors
    assert os.path.exists(f"{stores['all']}.recall{'-sealed' if encryptor else ''}")


def index_files(store):
    """The files of the store's index, wherever its backing keeps them."""
    if store.kind == "postgres":
        return [p for p in store.recall.cache_files() if not p.name.endswith(".lock")]
    return sorted(store.memory_file.parent.glob(f"{store.memory_file.name}.recall*"))


@pytest.mark.parametrize("kind, damaged", [(kind, part) for kind in KINDS for part in ("index", "vectors")]
                         + [("postgres", "rows")])
def test_a_damaged_index_is_built_anew_by_the_builder_its_prompt_starts(kind, damaged, tmp_path, monkeypatch,
                                                                        request):
    store = Store(kind, 1_500, tmp_path, monkeypatch, request)
    store.prompts(1, "never")
    store.wait_for_builder()
    assert store.recalls_as_the_full_load()
    parts = {"vectors": lambda name: "vectors" in name,
             "index": lambda name: ".recall" in name and "vectors" not in name,
             "rows": lambda name: ".recall" not in name}
    files = [p for p in index_files(store) if parts[damaged](p.name)]
    assert files
    for path in files:
        data = bytearray(path.read_bytes())
        data[len(data) // 2] ^= 0xFF
        path.write_bytes(bytes(data))
    # The next prompt answers from nothing it cannot trust: the full load, or
    # nothing while a builder repairs the index; once that builder is done the
    # index answers again.
    fast, full, _ = store.recall.both(PROMPT["prompt"], PROMPT["cwd"])
    assert fast in ("", full)
    store.wait_for_builder()
    assert store.recalls_as_the_full_load()
