"""The stop hook writes the session's memory without loading the store: the
recall index finds the session's record, the other records' bytes are copied,
and the memory file comes out byte for byte as the repository's save or
refresh writes it, with an index that keeps answering recall as the full load
does. Whatever the index or the settings cannot vouch for goes the long way."""
import datetime
import json
import os
import pathlib
import random
import struct
import subprocess
import sys

import pytest

from reference.hook_env import CountedBuilds, clear_settings
from reference.index_file import ENTRY_SIZE, HEADER_RECORDS_AT, reseal_body, seal_older_screen
from reference.loopback_embeddings import EmbeddingServer, vector_for
from tolvane import assistant_hooks as hooks
from tolvane import mcp_server
from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.memory.repository import MemoryRepository

WORDS = ["kafka", "gateway", "retry", "cache", "token", "deploy", "schema", "queue", "socket", "metric",
         "payment", "webhook", "login", "Cursor", "pipeline", "release", "Olá", "naïve", "表", "retry-queue",
         "e\u0301", "\"quoted\"", "back\\slash", "tab\there", "password: hunter2", "0123456789abcdef" * 2, "😀"]
PROJECTS = ["/home/dev/api", "/home/dev/web", "/home/dev/Ünïcode", "/", None]


def words(rng, k):
    return " ".join(rng.choice(WORDS) for _ in range(k))


def write_transcript(path, rng):
    lines = [{"type": "user", "message": {"content": words(rng, rng.randint(3, 40)) + "?"}}]
    if rng.random() < 0.8:
        reply = ". ".join(words(rng, rng.randint(2, 12)) for _ in range(rng.randint(1, 60)))
        lines.append({"type": "assistant", "message": {"content": [{"type": "text", "text": reply}]}})
    path.write_text("\n".join(json.dumps(line, ensure_ascii=rng.random() < 0.5) for line in lines) + "\n",
                    encoding="utf-8")


def other_record(rng, n):
    rec = {"id": f"mem-{n}", "summary": words(rng, 4), "tags": rng.sample(WORDS, 3)}
    if rng.random() < 0.5:
        rec["entities"] = [rng.choice(["api", "web"])]
    if rng.random() < 0.7:
        rec["tenant_id"] = rng.choice(["claude-project-api", "claude-project-web"])
    rec["created_at"] = (datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=rng.randrange(10 ** 6))).isoformat()
    r = rng.random()
    if r < 0.5:
        rec["embedding"] = [rng.gauss(0.0, 0.3) for _ in range(rng.choice([4, 8]))]
    elif r < 0.6:
        rec["embedding"] = [1e-300, -0.0, 5e-324, 1e16, 123456789.0]
    if rng.random() < 0.2:
        rec["notes"] = {"nested": [1, 2.5, None, True, {"deep": "ü\u2028\x01"}], "n": 10 ** 30}
    if rng.random() < 0.1:
        rec["valid_until"] = "2020-01-01T00:00:00"
    rec["source"] = {"session_id": f"other-{n % 5}", "origin": "api"}
    return rec


class Stops(CountedBuilds):
    """One sequence of stops run twice: into a store written the fast way and
    into a copy of it written by the repository, with the same clock."""

    def __init__(self, monkeypatch, tmp_path):
        clear_settings(monkeypatch, tmp_path)
        monkeypatch.delenv("MEMORY_FILE", raising=False)
        self.mp = monkeypatch
        self.tmp = tmp_path
        self.fast = tmp_path / "fast" / "memoria.json"
        self.full = tmp_path / "full" / "memoria.json"
        self.fast.parent.mkdir()
        self.full.parent.mkdir()
        super().__init__(monkeypatch)
        # Both sides build the record at their own moment: the record's time
        # is made the same; the creation time a save stamps is compared below.
        build = hooks.build_session_memory
        self.clock = 0

        def same_time(*args, **kwargs):
            rec = build(*args, **kwargs)
            if rec is not None:
                rec["updated_at"] = f"2026-06-0{1 + self.clock // 60 % 9}T10:00:{self.clock % 60:02d}.250000"
            return rec

        monkeypatch.setattr(hooks, "build_session_memory", same_time)
        self.stamps = {}
        self.server = None
        self.key = None

    def encrypt(self):
        """Both stores encrypted with one key, as the hooks' settings give it."""
        from tolvane.utils.encryption import FileEncryptor
        self.key = FileEncryptor.generate_key()
        self.mp.setenv("TOLVANE_ENCRYPTION_KEY", self.key)

    def store(self, path):
        """The store's own backend over one of the files."""
        from tolvane.utils.encryption import FileEncryptor
        return FileStorageBackend(memory_file=str(path), enable_embeddings=False,
                                  encryptor=FileEncryptor(self.key) if self.key else None)

    def repository(self, path):
        return MemoryRepository(memory_file=str(path), enable_embeddings=False, encryption_key=self.key)

    @property
    def index(self):
        """The fast store's index file (sealed, for an encrypted store)."""
        return pathlib.Path(f"{self.fast}.recall-sealed" if self.key else f"{self.fast}.recall")

    def both(self, fn):
        for path in (self.fast, self.full):
            fn(path)

    def seed(self, records):
        """The same records stored in both, by the store's own save, and the index a first recall builds."""
        self.both(lambda path: self.store(path).add_batch(json.loads(json.dumps(records))))
        if records:
            build_index(self.fast, self.key)

    def stop(self, payload, env=None):
        """The stop on both stores; whether the fast one loaded no repository."""
        self.clock += 1
        taken, created = [], {}
        for path, plain in ((self.fast, self.plain), (self.full, ())):
            self.mp.setenv("MEMORY_FILE", str(path))
            self.mp.setattr(mcp_server, "_PLAIN", plain)
            for name, value in (env or {}).items():
                if value is None:
                    self.mp.delenv(name, raising=False)
                else:
                    self.mp.setenv(name, value)
            before_ids = ids_of(path)
            before = self.builds
            asked = len(self.server.inputs()) if self.server else 0
            started = datetime.datetime.now().isoformat()
            hooks.handle_stop(hooks.normalize_payload(payload, "stop"))
            taken.append(self.builds == before)
            if self.server and path == self.fast:
                # One vector, of the summary, for a new record; none for a refresh.
                new = ids_of(path) - before_ids
                assert self.server.inputs()[asked:] == [rec["summary"] for rec in records_of(path)
                                                      if rec["id"] in new]
            for rec in records_of(path):
                if rec["id"] not in before_ids:
                    assert rec["created_at"] >= started[:19]
                    if path == self.fast:
                        created[rec["id"]] = rec["created_at"]
                    elif rec["id"] in created:
                        self.stamps[created[rec["id"]]] = rec["created_at"]
        self.mp.setattr(mcp_server, "_PLAIN", self.plain)
        self.mp.setenv("MEMORY_FILE", str(self.fast))
        return taken[0]

    def assert_same(self):
        fast, full = text_of(self.fast), text_of(self.full)
        for mine, theirs in self.stamps.items():
            fast = fast.replace(f'"created_at": "{mine}"'.encode(), f'"created_at": "{theirs}"'.encode())
        assert fast == full

    def embed_through(self, server):
        """Embeddings on, from a provider on loopback."""
        self.mp.setenv("OPENAI_API_KEY", "sk-stop")
        self.mp.setenv("OPENAI_BASE_URL", server.openai_url)
        self.server = server

    def assert_recall(self, rng, from_index=True):
        for _ in range(2):
            prompt = "why does the " + words(rng, 3)
            env = hooks.normalize_payload({"prompt": prompt, "cwd": rng.choice(PROJECTS[:3]), "session_id": "x"},
                                          "user-prompt-submit")
            before = self.builds
            answer = hooks.handle_user_prompt_submit(env)
            if from_index is not None:
                assert (self.builds == before) == from_index
            self.mp.setattr(mcp_server, "_PLAIN", ())
            assert hooks.handle_user_prompt_submit(env) == answer
            self.mp.setattr(mcp_server, "_PLAIN", self.plain)


def build_index(path, key=None):
    """The index a store's first recall builds (a save keeps one only where one exists)."""
    if key:
        from tolvane.utils.encryption import _key_bytes
        assert flat_store._build_recall_index(os.fsencode(path), _key_bytes(key))
    else:
        assert flat_store._build_recall_index(os.fsencode(path))


def text_of(path):
    """The memory file's bytes; an encrypted file's (one Fernet token) as
    the cryptography package's Fernet decrypts them with the hooks' key."""
    data = path.read_bytes()
    if data.startswith(b"gAAAAA"):
        from cryptography.fernet import Fernet
        data = Fernet(os.environ["TOLVANE_ENCRYPTION_KEY"]).decrypt(data)
    return data


def records_of(path):
    return json.loads(text_of(path).decode("utf-8")) if path.exists() else []


def ids_of(path):
    return {rec["id"] for rec in records_of(path)}


@pytest.fixture
def stops(monkeypatch, tmp_path):
    return Stops(monkeypatch, tmp_path)


def stop_payload(stops, rng, session):
    transcript = stops.tmp / f"t{stops.clock}.jsonl"
    write_transcript(transcript, rng)
    payload = {"transcript_path": str(transcript), "session_id": session}
    cwd = rng.choice(PROJECTS)
    if cwd is not None:
        payload["cwd"] = cwd
    if rng.random() < 0.2:
        payload["_client"] = "grok"
    return payload


def stop_env(rng):
    return {"TOLVANE_AUTHOR": rng.choice([None, "ana", "  bo  ", ""]),
            "TOLVANE_ORIGIN": rng.choice([None, None, "Codex", " GROK "]),
            "TOLVANE_TENANT_ID": rng.choice([None, None, None, "team-x"]),
            "TOLVANE_SUMMARY_TASK_CHARS": rng.choice([None, "40", "300"])}


@pytest.fixture
def provider():
    server = EmbeddingServer()
    yield server
    server.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("embeddings", [False, True], ids=["embeddings off", "embeddings on"])
@pytest.mark.parametrize("seed", range(int(os.environ.get("STOP_SEEDS", "4"))))
def test_random_stops_write_the_file_the_repository_writes(stops, provider, seed, embeddings, encrypted):
    rng = random.Random(seed)
    if embeddings:
        stops.embed_through(provider)
    if encrypted:
        stops.encrypt()
    others = [other_record(rng, n) for n in range(rng.choice([0, 1, 12, 40]))]
    stops.seed(others)
    sessions = [f"s{k}" for k in range(6)] + ["with space", "ü-ñ", "a\"b"]
    fast = 0
    for step in range(16):
        op = rng.random()
        if op < 0.75 or step == 0:
            # Every write here leaves an index; only the first save of a new file has none to use.
            indexed = stops.index.exists()
            taken = stops.stop(stop_payload(stops, rng, rng.choice(sessions)), stop_env(rng))
            assert taken == indexed
            fast += taken
        elif op < 0.85:
            # Another writer between two stops: the stop reads what it left.
            rec = other_record(rng, 100 + step)
            stops.both(lambda path: stops.store(path).add(json.loads(json.dumps(rec))))
        elif op < 0.92:
            victim = rng.choice(sorted(ids_of(stops.full)))
            stops.both(lambda path: stops.store(path).delete(victim))
        else:
            ids = sorted(ids_of(stops.full))
            if len(ids) > 1:
                old, new = rng.sample(ids, 2)
                stops.both(lambda path: stops.repository(path).supersede(old, new, valid_until="2026-02-02T00:00:00"))
        stops.assert_same()
        stops.assert_recall(rng, from_index=None if embeddings else True)
    assert fast > 0


def test_a_refresh_keeps_what_the_first_save_stored(stops):
    rng = random.Random(40)
    stops.seed([other_record(rng, 1)])
    payload = stop_payload(stops, rng, "keep")
    payload["cwd"] = "/home/dev/api"
    assert stops.stop(payload, {"TOLVANE_AUTHOR": "ana"})
    first = records_of(stops.fast)[-1]
    write_transcript(pathlib.Path(payload["transcript_path"]), rng)
    assert stops.stop(dict(payload, cwd="/home/dev/web"), {"TOLVANE_AUTHOR": "bo"})
    second = records_of(stops.fast)[-1]
    stops.assert_same()
    assert second["created_at"] == first["created_at"]
    assert second["entities"] == ["api"] and second["tenant_id"] == "claude-project-api"
    assert second["source"]["author"] == "ana"
    assert second["updated_at"] != first["updated_at"]
    assert list(second) == list(first)


def test_hand_edits_and_damage_send_the_stop_the_long_way_until_its_save_writes_the_index(stops):
    rng = random.Random(41)
    others = [other_record(rng, n) for n in range(10)]
    stops.seed(others)

    def hand_edit(path):
        records = records_of(path)
        records[2]["tags"] = ["edited"]
        path.write_text(json.dumps(records, indent=2, ensure_ascii=False), encoding="utf-8")

    stops.both(hand_edit)
    assert not stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    assert stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    for path in (stops.fast, stops.full):
        pathlib.Path(f"{path}.recall").write_bytes(b"\0" * 300)
    assert not stops.stop(stop_payload(stops, rng, "s2"))
    stops.assert_same()
    stops.assert_recall(rng)


def same_size_edit(path):
    """Written in place, times kept: only the bytes tell. The full load reads
    5e-1 and writes 0.5."""
    data = path.read_bytes()
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data.replace(b'"confidence": 0.5', b'"confidence": 5e-1', 1))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("dump", [
    lambda records: json.dumps(records, indent=2),  # escapes every character outside ASCII
    lambda records: json.dumps(records, indent=2, ensure_ascii=False).replace('": 0.5', '": 5e-1'),
], ids=["ascii escapes", "another number form"])
def test_a_file_another_tool_wrote_is_saved_the_long_way_though_a_recall_indexed_it(stops, dump):
    rng = random.Random(48)
    records = [dict(other_record(rng, n), summary="naïve Olá 表", confidence=0.5) for n in range(6)]
    stops.both(lambda path: path.write_text(dump(records), encoding="utf-8"))
    build_index(stops.fast)
    assert not stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    # The long way wrote the file as the store writes it, and the index says so.
    assert stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()


def test_an_edit_that_keeps_the_files_size_and_identity_is_caught_by_the_copy(stops):
    rng = random.Random(42)
    others = [other_record(rng, n) for n in range(8)]
    for rec in others:
        rec["confidence"] = 0.5
    stops.seed(others)

    stops.both(same_size_edit)
    assert not stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    assert b"5e-1" not in stops.fast.read_bytes()


ENTRY_ID = 40  # the offset and length of the entry's id in the index's texts
HEADER_BLOB_AT = 120


def _id_fields(data):
    """Per entry: where its id's offset and length lie, and the id they name."""
    n, records_at = struct.unpack_from("<Q", data, 80)[0], struct.unpack_from("<Q", data, HEADER_RECORDS_AT)[0]
    blob_at = struct.unpack_from("<Q", data, HEADER_BLOB_AT)[0]
    out = []
    for i in range(n):
        at = records_at + ENTRY_SIZE * i + ENTRY_ID
        off, length = struct.unpack_from("<II", data, at)
        out.append((at, bytes(data[blob_at + off:blob_at + off + length]).decode()))
    return out


def _rename_in_index(data, session):
    """One letter of the session's id changed in the index's texts."""
    blob_at = struct.unpack_from("<Q", data, HEADER_BLOB_AT)[0]
    at, = [at for at, name in _id_fields(data) if name == session]
    off, length = struct.unpack_from("<II", data, at)
    data[blob_at + off + length - 1] ^= 0x20


def _swap_in_index(data, session):
    """The session's entry and another record's entry name each other's ids."""
    fields = _id_fields(data)
    ours, = [at for at, name in fields if name == session]
    theirs = fields[2][0]
    a, b = data[ours:ours + 8], data[theirs:theirs + 8]
    data[ours:ours + 8], data[theirs:theirs + 8] = b, a


@pytest.mark.parametrize("forge", [_rename_in_index, _swap_in_index],
                         ids=["a letter of the id changed", "ids swapped with another record"])
def test_an_index_whose_ids_lie_makes_no_second_record_and_touches_no_other(stops, forge):
    # The index's tables edited and both its checksums made right again: only
    # the file's own bytes say which record is the session's.
    rng = random.Random(50)
    stops.seed([other_record(rng, n) for n in range(6)])
    payload = dict(stop_payload(stops, rng, "s1"), _client="claude-code")
    assert stops.stop(payload)
    session = "claude-session-s1"
    index = pathlib.Path(f"{stops.fast}.recall")
    data = bytearray(index.read_bytes())
    forge(data, session)
    index.write_bytes(reseal_body(data))
    before = stops.fast.read_text(encoding="utf-8")

    write_transcript(pathlib.Path(payload["transcript_path"]), rng)
    assert not stops.stop(payload)
    after = stops.fast.read_text(encoding="utf-8")
    assert [rec["id"] for rec in records_of(stops.fast)].count(session) == 1
    assert after.count(f'"id": "{session}"') == 1
    # Every other record's bytes, as they were.
    assert _without(after, session) == _without(before, session)
    stops.assert_same()
    # The long way wrote an index that tells the truth again.
    assert stops.stop(payload)
    stops.assert_same()


def _without(text, record_id):
    start = text.index('{\n    "id": ' + json.dumps(record_id, ensure_ascii=False))
    return text[:start] + text[text.index("\n  }", start) + 4:]


def test_a_file_changed_while_the_vector_is_asked_for_is_saved_the_long_way_with_that_vector(stops, provider):
    rng = random.Random(46)
    others = [dict(other_record(rng, n), confidence=0.5) for n in range(6)]
    stops.seed(others)
    stops.embed_through(provider)
    answer = provider._next
    edited = []

    def edit_then_answer():
        if not edited:
            stops.both(same_size_edit)
            edited.append(True)
        return answer()

    provider._next = edit_then_answer
    assert not stops.stop(stop_payload(stops, rng, "s1"))  # one request per store: none asked twice
    stops.assert_same()
    assert len(provider.inputs()) == 2


def test_a_record_of_the_session_another_process_stores_while_the_vector_is_asked_for_is_replaced_whole(
        stops, provider):
    # The stop found no record of the session and saves a new one; the
    # repository's save then replaces whatever record of that id is there by
    # the time it writes, as the full way does.
    rng = random.Random(49)
    stops.seed([other_record(rng, n) for n in range(5)])
    stops.embed_through(provider)
    payload = dict(stop_payload(stops, rng, "raced"), _client="claude-code")
    theirs = dict(other_record(rng, 99), id="claude-session-raced", created_at="2020-01-01T00:00:00")
    answer = provider._next
    stores = [stops.fast, stops.full]

    def store_then_answer():
        FileStorageBackend(memory_file=str(stores.pop(0)), enable_embeddings=False).add(json.loads(json.dumps(theirs)))
        return answer()

    provider._next = store_then_answer
    assert stops.stop(payload)
    assert not stores
    stops.assert_same()
    ours = [rec for rec in records_of(stops.fast) if rec["id"] == theirs["id"]]
    assert len(ours) == 1 and ours[0]["created_at"] != theirs["created_at"]
    assert ours[0]["embedding"] == vector_for(ours[0]["summary"])


def test_refreshes_that_leave_the_vectors_file_mostly_unused_write_it_anew(stops):
    rng = random.Random(47)
    stops.seed([other_record(rng, n) for n in range(4)])
    server = EmbeddingServer(width=1024)
    try:
        stops.embed_through(server)
        vectors = pathlib.Path(f"{stops.fast}.recall-vectors")
        sizes = []
        for _ in range(8):
            assert stops.stop(stop_payload(stops, rng, "again"))
            stops.assert_same()
            sizes.append(vectors.stat().st_size)
    finally:
        server.close()
    # Each refresh replaces the record's vector; once most of the file is
    # replaced vectors it is written with only those in use.
    assert any(later < earlier for earlier, later in zip(sizes, sizes[1:]))
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL"):
        stops.mp.delenv(name)
    stops.server = None
    stops.assert_recall(rng)


def test_without_an_index_the_stop_goes_the_long_way_until_a_recall_builds_one(stops):
    rng = random.Random(43)
    assert not stops.stop(stop_payload(stops, rng, "first"))  # no file yet
    stops.assert_same()
    assert not stops.stop(stop_payload(stops, rng, "second"))
    stops.assert_recall(rng)
    assert stops.stop(stop_payload(stops, rng, "second"))
    pathlib.Path(f"{stops.fast}.recall").unlink()
    assert not stops.stop(stop_payload(stops, rng, "second"))
    stops.assert_same()
    stops.assert_recall(rng)
    assert stops.stop(stop_payload(stops, rng, "third"))
    stops.assert_same()


def _encrypted(mp, stops):
    from tolvane.utils.encryption import FileEncryptor
    mp.setenv("TOLVANE_ENCRYPTION_KEY", FileEncryptor.generate_key())


@pytest.mark.parametrize("setting", [
    lambda mp, stops: _encrypted(mp, stops),
    lambda mp, stops: mp.setenv("TOLVANE_DEBUG", "true"),
    lambda mp, stops: mp.setenv("TOLVANE_PRESERVE_IDENTIFIERS", "true"),
    lambda mp, stops: mp.setenv("TOLVANE_STORAGE_FORMAT", "toon"),
    lambda mp, stops: mp.setenv("TOLVANE_STORAGE_BACKEND", "postgres"),
    lambda mp, stops: mp.setenv("TOLVANE_EMBEDDING_PROVIDER", "local"),
    lambda mp, stops: mp.setattr(flat_store, "_RECALL_INDEX", False),
    lambda mp, stops: mp.setattr(stops, "plain", ()),
    lambda mp, stops: mp.setattr(sys.modules["tolvane.memory.repository"], "apply_source_origin",
                                 lambda data, origin=None: data),
], ids=["encrypted", "debug", "identifiers", "toon", "postgres", "on-device embeddings",
        "index switched off",
        "server replaced", "origin stamp replaced"])
def test_stores_and_settings_the_index_cannot_vouch_for_take_the_repository(stops, monkeypatch, setting):
    rng = random.Random(44)
    FileStorageBackend(memory_file=str(stops.fast), enable_embeddings=False).add_batch(
        [other_record(rng, n) for n in range(3)])
    build_index(stops.fast)
    monkeypatch.setenv("MEMORY_FILE", str(stops.fast))
    payload = hooks.normalize_payload(stop_payload(stops, rng, "s"), "stop")
    builds = stops.builds
    hooks.handle_stop(payload)
    assert stops.builds == builds
    setting(monkeypatch, stops)
    monkeypatch.setattr(mcp_server, "_PLAIN", stops.plain)
    # A refresh of the record the first stop wrote (no vector is asked for).
    hooks.handle_stop(payload)
    assert stops.builds == builds + 1


# ---------------------------------------------------------------- processes

# The stop hook, saying afterwards whether it built the repository.
STOP = ("import sys\n"
        "from tolvane.assistant_hooks import run_hook\n"
        "run_hook('Stop')\n"
        "sys.stdout.write(str('tolvane.memory.repository' in sys.modules))\n")


def test_stops_of_many_processes_at_once_each_land(stops):
    rng = random.Random(45)
    memory_file = stops.fast
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(
        [other_record(rng, n) for n in range(30)])
    build_index(memory_file)
    stops.mp.setenv("MEMORY_FILE", str(memory_file))
    procs = []
    for k in range(8):
        payload = stop_payload(stops, rng, f"p{k % 6}")
        stops.clock += 1
        p = subprocess.Popen([sys.executable, "-c", STOP], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ))
        procs.append((p, json.dumps(payload).encode()))
    for p, payload in procs:
        out, err = p.communicate(payload, timeout=60)
        assert p.returncode == 0 and out == b"False" and err == b"", err
    records = records_of(memory_file)
    assert len(records) == 36
    assert {r["id"] for r in records} >= {f"claude-session-p{k}" for k in range(6)}
    assert memory_file.read_text(encoding="utf-8") == json.dumps(records, indent=2, ensure_ascii=False)
    stops.assert_recall(rng)


# ---------------------------------------------------------------- encrypted stores

def _reencrypted(stops, path):
    """The same text in a new token (another IV and time, so another tag)."""
    from tolvane.utils.encryption import FileEncryptor
    path.write_bytes(FileEncryptor(stops.key).encrypt_text(text_of(path).decode("utf-8")))


def _sealed_index_damaged(stops, path):
    index = pathlib.Path(f"{path}.recall-sealed")
    if index.exists():
        data = bytearray(index.read_bytes())
        data[len(data) // 2] ^= 1
        index.write_bytes(bytes(data))


def _sealed_index_of_another_file(stops, path):
    """The index of the file as it was before the last stop, put back."""
    if path == stops.fast:
        for suffix in (".recall-sealed", ".recall-sealed-vectors", ".recall-sealed-screen"):
            pathlib.Path(f"{path}{suffix}").write_bytes(stops.kept[suffix])


@pytest.mark.parametrize("spoil", [_reencrypted, _sealed_index_damaged, _sealed_index_of_another_file],
                         ids=["the same text in a new token", "sealed index damaged", "an older sealed index"])
def test_an_encrypted_file_its_sealed_index_does_not_describe_is_saved_the_long_way(stops, spoil):
    stops.encrypt()
    rng = random.Random(51)
    stops.seed([other_record(rng, n) for n in range(8)])
    stops.kept = {suffix: pathlib.Path(f"{stops.fast}{suffix}").read_bytes()
                  for suffix in (".recall-sealed", ".recall-sealed-vectors", ".recall-sealed-screen")}
    assert stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    stops.both(lambda path: spoil(stops, path))
    assert not stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    # The long way wrote the sealed index anew: the next stop is the short one again.
    assert stops.stop(stop_payload(stops, rng, "s2"))
    stops.assert_same()
    stops.assert_recall(rng)


def test_an_encrypted_stop_over_a_screen_of_the_older_layout_leaves_no_sealed_index_and_a_prompt_builds_it(stops):
    # A screen of the older layout: the stop saves the record in place, but
    # cannot add the record's screen to it.
    stops.encrypt()
    rng = random.Random(53)
    stops.seed([dict(other_record(rng, n), embedding=[rng.gauss(0.0, 1.0) for _ in range(8)]) for n in range(8)])
    seal_older_screen(stops.fast, stops.key)
    assert stops.stop(stop_payload(stops, rng, "s1"))
    stops.assert_same()
    assert not stops.index.exists()
    stops.assert_recall(rng)
    assert stops.index.exists()
    assert pathlib.Path(f"{stops.fast}.recall-sealed-screen").read_bytes()[:8] == b"TLVSSC02"


def test_an_encrypted_stop_process_loads_neither_the_encryption_package_nor_the_repository(stops):
    stops.encrypt()
    rng = random.Random(52)
    stops.seed([dict(other_record(rng, n), embedding=[0.5, -0.25, 1.0]) for n in range(20)])
    stops.mp.setenv("MEMORY_FILE", str(stops.fast))
    script = STOP + "sys.stdout.write(' ' + str('cryptography' in sys.modules))\n"
    for session in ("p1", "p2", "p1"):
        payload = dict(stop_payload(stops, rng, session), _client="claude-code")
        out = subprocess.run([sys.executable, "-c", script], input=json.dumps(payload).encode(),
                             capture_output=True, env=dict(os.environ), timeout=60)
        assert out.returncode == 0 and out.stdout == b"False False" and out.stderr == b"", out.stderr
    records = records_of(stops.fast)
    assert [rec["id"] for rec in records[20:]] == ["claude-session-p1", "claude-session-p2"]
    # One token of the store's own text, which the store's load reads back.
    assert stops.store(stops.fast).all_records() == records
    assert text_of(stops.fast).decode("utf-8") == json.dumps(records, indent=2, ensure_ascii=False)
    stops.assert_recall(rng)
