"""The recall index beside a plain JSON memory file: a prompt's recall read from
it prints exactly what the recall over the fully loaded store prints, through
saves, refreshes, deletions, supersessions, scopes, hand edits and damaged or
stale index files; a store that keeps nothing beside its file keeps no index."""
import contextlib
import datetime
import fcntl
import json
import os
import pathlib
import random
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest
from reference.hook_env import CountedBuilds, clear_settings
from reference.index_file import (ENTRY_FLAGS, ENTRY_SIZE, HEADER_IDENTITY, HEADER_RECORDED, HEADER_RECORDS_AT,
                                  HEADER_SEAL, HEADER_VECTORS, HEADER_VERSION, reseal)

from tolvane import assistant_hooks as hooks
from tolvane import mcp_server
from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.memory.repository import MemoryRepository

VOCAB = ["kafka", "gateway", "retry", "cache", "token", "deploy", "schema", "queue", "socket", "metric",
         "payment", "webhook", "login", "index", "Cursor", "pipeline", "release", "kafka gateway",
         "user token", "the", "and", "Olá", "naïve", "retry-queue"]
PROJECTS = ["api", "web", "infra"]
DIRECTIONS = [[1.0, 0.2, 0.0, 0.1, 0.5, 0.0, 0.3, 0.2, 0.0, 0.4],
              [0.0, 1.0, 0.3, 0.0, 0.1, 0.6, 0.0, 0.0, 0.2, 0.1],
              [0.1, 0.0, 1.0, 0.9, 0.0, 0.0, 0.2, 0.7, 0.1, 0.0]]
def index_files(memory_file):
    return pathlib.Path(f"{memory_file}.recall"), pathlib.Path(f"{memory_file}.recall-vectors")


def build_index(memory_file):
    """The index a store's first recall builds (a save keeps one only where one exists)."""
    assert flat_store._build_recall_index(os.fsencode(memory_file))


def indexed_store(memory_file, rng, count):
    """A store of `count` random records with the index its first recall builds."""
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([random_record(rng, n) for n in range(count)])
    build_index(memory_file)
    return store


@contextlib.contextmanager
def busy(memory_file):
    """Another process holds the store's lock (a save in progress): a recall does not wait to build."""
    fd = os.open(f"{memory_file}.lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def moment(rng, zone):
    at = datetime.datetime.now() - datetime.timedelta(days=rng.randint(-2, 420), hours=rng.randint(0, 23))
    if zone == "Z":
        return at.replace(microsecond=0).isoformat() + "Z"
    if zone == "offset":
        return at.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=rng.randint(-5, 5)))).isoformat()
    return at.isoformat()


def random_record(rng, n):
    rec = {"id": f"mem-{n}-{rng.randrange(10 ** 6)}",
           "summary": f"Session {n}: " + " ".join(rng.sample(VOCAB, 3))}
    for key in ("tags", "entities", "key_points"):
        r = rng.random()
        if r < 0.1:
            continue
        rec[key] = None if r < 0.15 else rng.sample(VOCAB, rng.randint(0, 4))
    r = rng.random()
    if r < 0.8:
        rec["tenant_id"] = "claude-project-" + rng.choice(PROJECTS)
    elif r < 0.9:
        rec["tenant_id"] = None
    r = rng.random()
    if r < 0.7:
        rec["created_at"] = moment(rng, rng.choice(["naive", "Z", "offset"]))
    elif r < 0.8:
        rec["created_at"] = rng.choice(["not a date", "", "2025-13-40"])
    r = rng.random()
    if r < 0.6:
        base = rng.choice(DIRECTIONS)
        rec["embedding"] = [x + rng.gauss(0.0, 0.25) for x in base]
    elif r < 0.65:
        rec["embedding"] = [0.0] * len(DIRECTIONS[0])
    elif r < 0.7:
        rec["embedding"] = None
    elif r < 0.75:
        rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(3)]
    elif r < 0.8:
        rec["embedding"] = []
    r = rng.random()
    if r < 0.06:
        rec["valid_until"] = moment(rng, "naive") if rng.random() < 0.5 else "2020-01-01T00:00:00Z"
    elif r < 0.1:
        rec["valid_until"] = "2999-01-01"
    elif r < 0.13:
        rec["valid_from"] = "2999-01-01T00:00:00+00:00"
    elif r < 0.16:
        rec["superseded_by"] = "someone-else"
    rec["source"] = {"session_id": f"s{rng.randrange(6)}", "origin": "claude-code"}
    return rec


class Recall(CountedBuilds):
    """The hook's prompt recall in this process, answered once from the index
    and once by the full load of the store."""

    def __init__(self, monkeypatch, home, memory_file):
        clear_settings(monkeypatch, home)
        monkeypatch.setenv("MEMORY_FILE", str(memory_file))
        self.mp = monkeypatch
        self.recalled = 0
        super().__init__(monkeypatch)

    def check(self, rng, expect_index=True, prompts=3):
        for _ in range(prompts):
            prompt = "why does the " + " ".join(rng.sample(VOCAB, rng.randint(1, 4)))
            cwd = rng.choice(["/home/dev/api", "/home/dev/web", "/home/dev/infra", "/home/dev/nothing", "/"])
            fast, full, from_index = self.both(prompt, cwd, session=f"s{rng.randrange(8)}")
            assert fast == full, (prompt, cwd)
            assert expect_index is None or from_index == expect_index, (prompt, cwd)
            self.recalled += bool(fast)


@pytest.fixture
def recall(monkeypatch, tmp_path):
    memory_file = tmp_path / "memoria.json"
    return Recall(monkeypatch, tmp_path, memory_file), memory_file


SETTINGS = [
    {},
    {"TOLVANE_GRAPH_SIMILARITY_THRESHOLD": "0.3", "TOLVANE_MEMORY_THRESHOLD": "0.1"},
    {"TOLVANE_GRAPH_SIMILARITY_THRESHOLD": "0.0", "TOLVANE_GRAPH_TAG_WEIGHT": "0.4"},
    {"TOLVANE_GRAPH_SIMILARITY_THRESHOLD": "-1", "TOLVANE_GRAPH_ENTITY_WEIGHT": "-2",
     "TOLVANE_GRAPH_SCORE_DENSITY_WEIGHT": "0.9", "TOLVANE_MEMORY_THRESHOLD": "0.5"},
]


@pytest.mark.parametrize("seed", range(int(os.environ.get("RECALL_SEEDS", "6"))))
def test_recall_from_the_index_equals_the_full_load_through_every_kind_of_write(recall, seed):
    r, memory_file = recall
    rng = random.Random(seed)
    for name, value in SETTINGS[seed % len(SETTINGS)].items():
        r.mp.setenv(name, value)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([random_record(rng, n) for n in range(rng.randint(1, 40))])
    r.check(rng)
    n = 100
    for step in range(14):
        ids = [m["id"] for m in store.all_records()]
        op = rng.choice(["add", "batch", "refresh", "delete", "supersede", "resave"])
        if op == "add" or not ids:
            store.add(random_record(rng, n))
        elif op == "batch":
            store.add_batch([random_record(rng, n + k) for k in range(rng.randint(1, 5))])
        elif op == "refresh":
            fresh = random_record(rng, n)
            fresh.pop("id")
            store.update(rng.choice(ids), fresh)
        elif op == "delete":
            store.delete(rng.choice(ids))
        elif op == "supersede" and len(ids) > 1:
            repo = MemoryRepository(memory_file=str(memory_file), enable_embeddings=False)
            old, new = rng.sample(ids, 2)
            repo.supersede(old, new)
        else:
            # The same record stored again: its text and entry stay.
            store.add(dict(store.get(rng.choice(ids))))
        n += 10
        r.check(rng)
    assert r.recalled > 0  # the comparisons are of real recalls, not only of empty answers


def test_a_hand_edit_is_recalled_by_the_full_load_while_the_store_is_busy_then_indexed_anew(recall):
    r, memory_file = recall
    rng = random.Random(11)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([random_record(rng, n) for n in range(30)])
    r.check(rng)
    records = json.loads(memory_file.read_text(encoding="utf-8"))
    records[3]["tags"] = ["kafka", "gateway", "schema"]
    records.append(random_record(rng, 99))
    memory_file.write_text(json.dumps(records, indent=2, ensure_ascii=False), encoding="utf-8")
    with busy(memory_file):
        r.check(rng, expect_index=False)
    # The next recall describes the edited file anew, and the store's next write keeps it.
    r.check(rng)
    store.add(random_record(rng, 100))
    r.check(rng)


@pytest.mark.parametrize("layout", ["as saved", "compact"])
def test_a_file_with_a_byte_order_mark_is_recalled_from_its_index(recall, layout):
    # As an editor that writes "UTF-8 with BOM" leaves the file: the first
    # recall indexes it as it is, and the store's next save writes it without
    # the mark and keeps the index.
    r, memory_file = recall
    rng = random.Random(12)
    records = [random_record(rng, n) for n in range(30)]
    text = json.dumps(records, indent=2 if layout == "as saved" else None, ensure_ascii=False)
    memory_file.write_bytes(b"\xef\xbb\xbf" + text.encode())
    r.check(rng, prompts=12)
    assert r.recalled > 0
    index = index_files(memory_file)[0]
    built = os.stat(index).st_ino
    r.check(rng)
    assert os.stat(index).st_ino == built  # believed, not built again
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add(random_record(rng, 40))
    assert not memory_file.read_bytes().startswith(b"\xef\xbb\xbf")
    assert len(json.loads(memory_file.read_bytes())) == 31
    r.check(rng)


def _flip_summary_in_place(memory_file):
    data = bytearray(memory_file.read_bytes())
    at = data.index(b'"summary": "Session ') + len(b'"summary": "')
    data[at] = ord("Z")
    with open(memory_file, "r+b") as f:
        f.write(data)


def _forge_identity(index, memory_file, recorded):
    """The index made to name the memory file as it is now, with the given moment."""
    st = os.stat(memory_file)
    data = bytearray(index.read_bytes())
    struct.pack_into("<QQqqq", data, HEADER_IDENTITY, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns,
                     st.st_ctime_ns)
    struct.pack_into("<q", data, HEADER_RECORDED, recorded(st))
    index.write_bytes(reseal(data))


def test_a_same_size_edit_the_times_cannot_tell_is_caught_by_the_hash(recall):
    r, memory_file = recall
    rng = random.Random(12)
    store = indexed_store(memory_file, rng, 25)
    index, _ = index_files(memory_file)
    _flip_summary_in_place(memory_file)
    # As if the edit had come within the clock tick of the recorded moment:
    # the index names the edited file, its moment no later than the edit's time.
    _forge_identity(index, memory_file, lambda st: max(st.st_mtime_ns, st.st_ctime_ns))
    with busy(memory_file):
        r.check(rng, expect_index=False, prompts=6)


def test_an_edit_right_after_a_save_is_caught_by_the_times(recall):
    r, memory_file = recall
    rng = random.Random(22)
    store = indexed_store(memory_file, rng, 25)
    store.add(random_record(rng, 30))
    _flip_summary_in_place(memory_file)
    with busy(memory_file):
        r.check(rng, expect_index=False, prompts=4)


@pytest.mark.parametrize("recorded", [lambda st: -2 ** 63, lambda st: st.st_mtime_ns - 1],
                         ids=["at the clock's start", "before the last change"])
def test_an_index_whose_moment_cannot_vouch_is_hashed_then_replaced_with_a_later_moment(recall, tmp_path,
                                                                                        recorded):
    r, memory_file = recall
    rng = random.Random(13)
    store = indexed_store(memory_file, rng, 20)
    index, _ = index_files(memory_file)
    # What a file system whose clock is coarser than the writer could wait for leaves.
    _forge_identity(index, memory_file, recorded)
    forged = index.read_bytes()
    # A second name for the index file: a reader that wrote the index in place would change it.
    os.link(index, tmp_path / "second-name")
    r.check(rng, prompts=1)
    assert (tmp_path / "second-name").read_bytes() == forged
    st = os.stat(memory_file)
    now = index.read_bytes()
    assert struct.unpack_from("<q", now, HEADER_RECORDED)[0] > max(st.st_mtime_ns, st.st_ctime_ns)
    assert now[:HEADER_RECORDED] == forged[:HEADER_RECORDED]
    assert now[HEADER_SEAL + 8:] == forged[HEADER_SEAL + 8:]
    r.check(rng, prompts=2)


def _truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _other_version(path):
    data = bytearray(path.read_bytes())
    struct.pack_into("<Q", data, HEADER_VERSION, 99)
    path.write_bytes(data)


def _edit(path, change):
    data = bytearray(path.read_bytes())
    change(data)
    path.write_bytes(data)


def _entries(data):
    n, records_at = struct.unpack_from("<QQ", data, 80)[0], struct.unpack_from("<Q", data, HEADER_RECORDS_AT)[0]
    return [records_at + ENTRY_SIZE * i for i in range(n)]


def _swap_tenant(data):
    at = data.index(b"claude-project-api")
    data[at:at + 18] = b"claude-project-web"


def _clear_windows(data):
    flagged = [at for at in _entries(data) if data[at + ENTRY_FLAGS] & 1]
    assert flagged
    for at in flagged:
        data[at + ENTRY_FLAGS] = 0


def _move_range(data):
    at = _entries(data)[3]
    start, length = struct.unpack_from("<QQ", data, at)
    struct.pack_into("<QQ", data, at, start + 9, length - 9)


def _flip_dictionary(data):
    blob_at = struct.unpack_from("<Q", data, 120)[0]
    data[blob_at] ^= 0x20


def _misalign(data):
    # The header's own checksum holds; the table it points at does not line up.
    struct.pack_into("<Q", data, HEADER_RECORDS_AT, struct.unpack_from("<Q", data, HEADER_RECORDS_AT)[0] + 4)
    reseal(data)


def _flip_vector(index, vectors):
    # A changed value in a file the index names as it now is.
    _edit(vectors, lambda data: data.__setitem__(slice(8, 16), struct.pack("<d", 123.0)))
    st = os.stat(vectors)
    _edit(index, lambda data: reseal(struct.pack_into("<QQqqq", data, HEADER_VECTORS, st.st_dev, st.st_ino,
                                                      st.st_size, st.st_mtime_ns, st.st_ctime_ns) or data))


@pytest.mark.parametrize("damage", [
    lambda index, vectors: index.unlink(),
    lambda index, vectors: vectors.unlink(),
    lambda index, vectors: _truncate(index),
    lambda index, vectors: _truncate(vectors),
    lambda index, vectors: index.write_bytes(b""),
    lambda index, vectors: _other_version(index),
    lambda index, vectors: _edit(index, _swap_tenant),
    lambda index, vectors: _edit(index, _clear_windows),
    lambda index, vectors: _edit(index, _move_range),
    lambda index, vectors: _edit(index, _flip_dictionary),
    lambda index, vectors: _edit(index, _misalign),
    _flip_vector,
], ids=["index deleted", "vectors deleted", "index truncated", "vectors truncated", "index empty",
        "other layout", "tenant swapped", "window flags cleared", "range moved", "dictionary flipped",
        "table misaligned", "vector changed"])
def test_a_damaged_index_costs_a_full_load_and_the_next_save_writes_it_again(recall, damage):
    r, memory_file = recall
    rng = random.Random(14)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    records = [random_record(rng, n) for n in range(20)]
    for n, rec in enumerate(records[:3]):
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"], embedding=list(DIRECTIONS[0]),
                   valid_until="2020-01-01T00:00:00Z" if n == 0 else "2999-01-01")
    store.add_batch(records)
    build_index(memory_file)
    index, vectors = index_files(memory_file)
    # A moment far ahead: the times vouch for the file, so only the index's own checks stand in the way.
    _edit(index, lambda data: reseal(struct.pack_into("<q", data, HEADER_RECORDED, 2 ** 62) or data))
    damage(index, vectors)
    with busy(memory_file):
        if damage is _flip_vector:
            # Only a search that reads the changed vector meets it; it then answers by the full load.
            fast, full, from_index = r.both("why does the kafka gateway retry", "/home/dev/api")
            assert fast == full and full and not from_index
            r.check(rng, expect_index=None)
        else:
            r.check(rng, expect_index=False)
    # The save describes the file anew: nothing of the damaged index is carried over.
    store.add(random_record(rng, 50))
    r.check(rng)


def test_no_changed_byte_of_the_index_is_believed(recall):
    r, memory_file = recall
    rng = random.Random(23)
    store = indexed_store(memory_file, rng, 12)
    index, _ = index_files(memory_file)
    _edit(index, lambda data: reseal(struct.pack_into("<q", data, HEADER_RECORDED, 2 ** 62) or data))
    whole = index.read_bytes()
    for at in sorted(rng.sample(range(len(whole)), 40)) + [HEADER_RECORDED, HEADER_SEAL]:
        data = bytearray(whole)
        data[at] ^= 1 << rng.randrange(8)
        index.write_bytes(data)
        with busy(memory_file):
            r.check(rng, expect_index=False, prompts=1)
    index.write_bytes(whole)
    r.check(rng, prompts=1)


@pytest.mark.parametrize("restore_vectors", [False, True], ids=["after the vectors", "before the vectors"])
def test_a_writer_killed_between_the_file_and_the_index_leaves_an_index_nobody_trusts(recall, tmp_path,
                                                                                   restore_vectors):
    r, memory_file = recall
    rng = random.Random(15)
    store = indexed_store(memory_file, rng, 20)
    index, vectors = index_files(memory_file)
    shutil.copy2(index, tmp_path / "old.recall")
    shutil.copy2(vectors, tmp_path / "old.vectors")
    store.add(random_record(rng, 60))
    # The file was replaced (and its vectors appended) but the old index stayed.
    os.replace(tmp_path / "old.recall", index)
    if restore_vectors:
        os.replace(tmp_path / "old.vectors", vectors)
    with busy(memory_file):
        r.check(rng, expect_index=False)
    store.add(random_record(rng, 61))
    r.check(rng)


def test_an_index_serves_other_graph_settings_than_the_writer_had(recall):
    r, memory_file = recall
    rng = random.Random(16)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([random_record(rng, n) for n in range(30)])
    for settings in SETTINGS:
        for name in [n for n in os.environ if n.startswith("TOLVANE_")]:
            if name != "TOLVANE_CHECK_MIRRORS":
                r.mp.delenv(name)
        for name, value in settings.items():
            r.mp.setenv(name, value)
        r.check(rng)


@pytest.mark.parametrize("odd", [
    lambda rec: rec.update(tags=["kafka", 7]),
    lambda rec: rec.update(id=7),
    lambda rec: rec.update(tenant_id=["api"]),
    lambda rec: rec.update(embedding=[1.0, "x", 2.0]),
], ids=["number tag", "number id", "list tenant", "text in vector"])
def test_a_record_the_index_cannot_describe_leaves_the_recall_to_the_full_load(recall, odd):
    r, memory_file = recall
    rng = random.Random(17)
    records = [random_record(rng, n) for n in range(10)]
    odd(records[4])
    memory_file.write_text(json.dumps(records, indent=2), encoding="utf-8")
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    good = random_record(rng, 20)
    try:
        store.add(good)
    except (TypeError, ValueError):
        pass  # the store refuses the file's own odd record on a save: nothing is written
    said = []
    for _ in range(2):
        outcomes = []
        for plain in (r.plain, ()):
            r.mp.setattr(mcp_server, "_PLAIN", plain)
            env = hooks.normalize_payload({"prompt": "why kafka gateway retry", "cwd": "/home/dev/api"},
                                          "user-prompt-submit")
            try:
                outcomes.append(hooks.handle_user_prompt_submit(env))
            except Exception as e:  # the full load's own error, raised by both
                outcomes.append((type(e), str(e)))
        assert outcomes[0] == outcomes[1]
        said.append(os.stat(index_files(memory_file)[0]).st_ino)
    # The first recall left an index that says so: the next one did not try again.
    assert r.builds == 4 and said[0] == said[1]


def test_duplicate_ids_leave_the_recall_to_the_full_load(recall):
    r, memory_file = recall
    rng = random.Random(18)
    records = [random_record(rng, n) for n in range(10)]
    records[6]["id"] = records[2]["id"]
    memory_file.write_text(json.dumps(records, indent=2), encoding="utf-8")
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add(random_record(rng, 30))
    r.check(rng, expect_index=False)


@pytest.mark.parametrize("kind", ["encrypted", "lazy", "toon", "switched off"])
def test_stores_that_keep_nothing_beside_the_file_keep_no_index(tmp_path, kind, monkeypatch):
    rng = random.Random(19)
    memory_file = tmp_path / ("memoria.toon" if kind == "toon" else "memoria.json")
    # Index files of an earlier plain JSON store: the first save of another kind removes them.
    for path in index_files(memory_file):
        path.write_bytes(b"left over")
    if kind == "encrypted":
        from tolvane.utils.encryption import FileEncryptor
        store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False,
                                   encryptor=FileEncryptor(key=FileEncryptor.generate_key()))
    elif kind == "lazy":
        store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False, lazy_load=True)
    elif kind == "toon":
        if not flat_store.TOON_AVAILABLE:
            monkeypatch.setattr(flat_store, "TOON_AVAILABLE", True)
            monkeypatch.setattr(flat_store, "toon_encode", lambda records: json.dumps(records))
            monkeypatch.setattr(flat_store, "toon_decode", json.loads)
        store = FileStorageBackend(memory_file=str(memory_file), storage_format="toon", enable_embeddings=False)
    else:
        monkeypatch.setattr(flat_store, "_RECALL_INDEX", False)
        store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add(random_record(rng, 1))
    assert [p.exists() for p in index_files(memory_file)] == [False, False]


def test_a_store_whose_records_are_never_recalled_keeps_no_index(tmp_path):
    rng = random.Random(29)
    memory_file = tmp_path / "memoria.json"
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([random_record(rng, n) for n in range(10)])
    ids = [m["id"] for m in store.all_records()]
    store.add(random_record(rng, 20))
    store.update(ids[0], {"tags": ["kafka"]})
    store.delete(ids[1])
    MemoryRepository(memory_file=str(memory_file), enable_embeddings=False).supersede(ids[2], ids[3])
    assert [p.exists() for p in index_files(memory_file)] == [False, False]


def test_the_first_recall_builds_the_index_unless_the_store_is_busy(recall):
    r, memory_file = recall
    rng = random.Random(30)
    # A store written by a version without the index, or by a library user.
    memory_file.write_text(json.dumps([random_record(rng, n) for n in range(25)], indent=2), encoding="utf-8")
    with busy(memory_file):
        r.check(rng, expect_index=False)
    assert [p.exists() for p in index_files(memory_file)] == [False, False]
    r.check(rng)
    index, vectors = index_files(memory_file)
    assert index.is_file() and vectors.is_file()
    # Saves keep it from now on.
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    built = os.stat(index).st_ino
    store.add(random_record(rng, 40))
    assert os.stat(index).st_ino != built
    r.check(rng)


def test_the_index_records_each_record_where_the_file_holds_it(tmp_path):
    rng = random.Random(20)
    memory_file = tmp_path / "memoria.json"
    store = indexed_store(memory_file, rng, 15)
    store.add(random_record(rng, 40))
    store.delete(store.all_records()[3]["id"])
    index, vectors = index_files(memory_file)
    data, text = index.read_bytes(), memory_file.read_bytes()
    assert oct(index.stat().st_mode & 0o777) == oct(0o600) and oct(vectors.stat().st_mode & 0o777) == oct(0o600)
    n, records_at = struct.unpack_from("<Q", data, 80)[0], struct.unpack_from("<Q", data, 96)[0]
    records = json.loads(text)
    assert n == len(records)
    for i, record in enumerate(records):
        start, length = struct.unpack_from("<QQ", data, records_at + ENTRY_SIZE * i)
        assert json.loads(text[start:start + length]) == record


def _file_hashes(memory_file):
    """The index's hash of the file, and each record's place and hash."""
    data = index_files(memory_file)[0].read_bytes()
    n, records_at = struct.unpack_from("<Q", data, 80)[0], struct.unpack_from("<Q", data, 96)[0]
    return struct.unpack_from("<Q", data, 64)[0], [struct.unpack_from("<QQQ", data, records_at + ENTRY_SIZE * i)
                                                   for i in range(n)]


@pytest.mark.parametrize("width", [3, 384, 1536])
def test_a_save_hashes_the_file_and_its_records_as_a_rebuild_from_the_bytes_does(tmp_path, width):
    # A save hashes what it writes while other threads still make the
    # numbers' text, a group at a time; a rebuild reads the file in order.
    rng = random.Random(21)
    memory_file = tmp_path / "memoria.json"

    def record(n):
        rec = random_record(rng, n)
        if rng.random() < 0.9:
            rec["embedding"] = [rng.gauss(0.0, 0.3) for _ in range(width)]
        return rec

    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch([record(n) for n in range(100)])
    build_index(memory_file)
    for write in (lambda: store.add(record(100)),
                  lambda: store.delete(store.all_records()[7]["id"]),
                  # A damaged index: the save describes every record anew.
                  lambda: (index_files(memory_file)[0].write_bytes(b"\0" * 512), store.add(record(101)))):
        write()
        saved = _file_hashes(memory_file)
        for path in index_files(memory_file):
            path.unlink()
        build_index(memory_file)
        assert _file_hashes(memory_file) == saved
        assert len(saved[1]) == len(store.all_records())


SECRET = "zebra-secret-7781"
SECRET_VECTOR = [0.1234567890123, -0.9876543210987, 0.5555555555551, 0.25, -0.125, 0.0625, 0.3, 0.7, -0.2,
                 0.4101010101]


def _secret_record(n):
    return {"id": f"secret-{n}", "summary": "held a secret", "key_points": [SECRET], "tags": [SECRET],
            "tenant_id": "claude-project-api", "embedding": list(SECRET_VECTOR)}


@pytest.mark.parametrize("remove", [
    lambda store, memory_file: store.delete("secret-1"),
    lambda store, memory_file: store.clear(tenant_id="claude-project-api"),
    lambda store, memory_file: MemoryRepository(memory_file=str(memory_file), enable_embeddings=False)
    .delete_memories(predicate=lambda rec: rec["id"] == "secret-1", dry_run=False),
    lambda store, memory_file: store.update("secret-1", {"key_points": ["refreshed"], "tags": ["kafka"],
                                                        "embedding": [0.5] * 10}),
], ids=["delete", "clear", "delete_memories", "refresh"])
def test_a_removed_or_replaced_record_leaves_neither_index_file(recall, remove):
    r, memory_file = recall
    rng = random.Random(27)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    others = [random_record(rng, n) for n in range(30)]
    for rec in others:
        rec["tenant_id"] = "claude-project-web"
    store.add_batch(others)
    build_index(memory_file)
    store.add(_secret_record(1))
    store.add(random_record(rng, 40))
    secret_vector = struct.pack(f"<{len(SECRET_VECTOR)}d", *SECRET_VECTOR)
    index, vectors = index_files(memory_file)
    assert SECRET.encode() in index.read_bytes() and secret_vector in vectors.read_bytes()
    remove(store, memory_file)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    assert SECRET.encode() not in index.read_bytes()
    assert secret_vector not in vectors.read_bytes()
    assert SECRET.encode() not in memory_file.read_bytes()
    r.check(rng)


def _dictionary(index):
    data = index.read_bytes()
    return struct.unpack_from("<Q", data, 88)[0], struct.unpack_from("<Q", data, 128)[0]


def test_the_dictionary_holds_only_the_words_of_the_records_it_describes(recall):
    r, memory_file = recall
    rng = random.Random(28)
    store = indexed_store(memory_file, rng, 30)
    ids = [m["id"] for m in store.all_records()]
    for step in range(120):
        words = [f"churn{step}-{k}" for k in range(4)]
        store.update(rng.choice(ids), {"key_points": words, "tags": words[:2]})
    index, vectors = index_files(memory_file)
    churned = _dictionary(index)
    index.unlink(), vectors.unlink()
    build_index(memory_file)
    assert _dictionary(index) == churned
    r.check(rng)


# ---------------------------------------------------------------- the hook process

RUN = ("import sys\n"
       "before = set(sys.modules)\n"
       "from tolvane.assistant_hooks import run_hook\n"
       "run_hook('UserPromptSubmit')\n"
       "sys.stdout.flush()\n"
       "sys.stderr.write(' '.join(sorted(set(sys.modules) - before)))\n")

# What the recall from the index loads: the hooks, the configuration and the
# text utilities, with the standard library they need (json for the payload, re
# for the settings and the concepts); no repository, logging, typing,
# traceback, date-time or encryption modules.
HOOK_IMPORTS = {
    "tolvane", "tolvane.assistant_hooks", "tolvane.core", "tolvane.core.config", "tolvane.mcp_server",
    "tolvane.memory", "tolvane.memory.origin", "tolvane.utils", "tolvane.utils.text",
}
STDLIB_ALLOWED = {
    "_collections", "_functools", "_json", "_operator", "_sre", "atexit", "collections", "copyreg", "enum",
    "functools", "itertools", "json", "json.decoder", "json.encoder", "json.scanner", "keyword", "operator",
    "re", "re._casefix", "re._compiler", "re._constants", "re._parser", "reprlib", "types", "unicodedata",
}


def test_the_hook_process_loads_only_what_the_recall_from_the_index_uses(tmp_path):
    rng = random.Random(21)
    memory_file = tmp_path / "memoria.json"
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    records = [random_record(rng, n) for n in range(20)]
    for rec in records:
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"])
        rec.pop("valid_until", None), rec.pop("valid_from", None), rec.pop("superseded_by", None)
    store.add_batch(records)
    build_index(memory_file)
    p = _hook_process(memory_file, tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode().startswith("Memorias Tolvane relevantes")
    loaded = set(p.stderr.decode().split())
    assert {m for m in loaded if m.startswith("tolvane")} == HOOK_IMPORTS
    assert {m for m in loaded if not m.startswith("tolvane")} <= STDLIB_ALLOWED


def _hook_process(memory_file, home, timeout=60):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_"))}
    env.update(HOME=str(home), MEMORY_FILE=str(memory_file))
    payload = json.dumps({"prompt": "why does the kafka gateway retry", "cwd": "/home/dev/api",
                          "session_id": "now"}).encode()
    return subprocess.run([sys.executable, "-c", RUN], input=payload, capture_output=True, env=env,
                          timeout=timeout)


@pytest.mark.parametrize("which", [0, 1], ids=["index", "vectors"])
def test_a_fifo_in_place_of_an_index_file_does_not_hold_the_prompt(tmp_path, which):
    rng = random.Random(24)
    memory_file = tmp_path / "memoria.json"
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    records = [random_record(rng, n) for n in range(20)]
    for rec in records:
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"])
    store.add_batch(records)
    build_index(memory_file)
    path = index_files(memory_file)[which]
    path.unlink()
    os.mkfifo(path)
    p = _hook_process(memory_file, tmp_path, timeout=20)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode().startswith("Memorias Tolvane relevantes")
    # The next save puts a real index file where the FIFO was.
    store.add(random_record(rng, 30))
    assert path.is_file()


def test_an_index_file_reached_through_a_link_is_not_believed_nor_written(recall, tmp_path):
    r, memory_file = recall
    rng = random.Random(25)
    store = indexed_store(memory_file, rng, 20)
    index, _ = index_files(memory_file)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    moved = outside / "some-file"
    os.replace(index, moved)
    index.symlink_to(moved)
    # A moment that cannot vouch: a reader that believed the link would also write through it.
    _edit(moved, lambda data: reseal(struct.pack_into("<q", data, HEADER_RECORDED, -2 ** 63) or data))
    before = moved.read_bytes()
    with busy(memory_file):
        r.check(rng, expect_index=False)
    assert moved.read_bytes() == before
    store.add(random_record(rng, 40))
    assert index.is_file() and not index.is_symlink() and moved.read_bytes() == before
    r.check(rng)


def test_a_link_in_place_of_the_lock_file_is_never_followed(tmp_path):
    memory_file = tmp_path / "memoria.json"
    target = tmp_path / "elsewhere" / "created-by-the-store"
    target.parent.mkdir()
    pathlib.Path(f"{memory_file}.lock").symlink_to(target)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    with pytest.raises(OSError) as err:
        store.add(random_record(random.Random(26), 1))
    assert f"{memory_file}.lock" in str(err.value)
    assert not target.exists() and not memory_file.exists()


def test_a_memory_file_cut_short_in_place_during_a_prompt_costs_no_signal(recall, tmp_path):
    r, memory_file = recall
    rng = random.Random(31)
    records = [random_record(rng, n) for n in range(3000)]
    for rec in records:
        rec["tenant_id"], rec["tags"] = "claude-project-api", ["kafka", "gateway"]
        rec["summary"] += " " + "padding " * 700
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(records)
    r.check(rng, prompts=1)
    for trial in range(12):
        text = memory_file.read_bytes()
        FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add(random_record(rng, trial))
        p = subprocess.Popen([sys.executable, "-c", RUN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ))
        p.stdin.write(json.dumps({"prompt": "why does the kafka gateway retry", "cwd": "/home/dev/api",
                                  "session_id": "now"}).encode())
        p.stdin.close()
        time.sleep(rng.uniform(0.01, 0.12))
        # As `cp backup.json memoria.json` or a shell's `>` do: cut in place, then written again.
        with open(memory_file, "r+b") as f:
            f.truncate(len(text) // 3)
        p.wait(timeout=60)
        assert p.returncode == 0, (trial, p.returncode, p.stderr.read()[-400:])
        memory_file.write_bytes(text)


# The hook with the vectors file cut short in place, as another tool would, once
# the index is open and before its search reads the vectors: at once, or by a
# `truncate` process racing the search.
CUT_VECTORS = ("import os, subprocess, sys\n"
               "from tolvane.memory.backends import base\n"
               "vectors, keep, racing = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'racing'\n"
               "valid_at = base.is_valid_at\n"
               "def cutting(*args, **kwargs):\n"
               "    base.is_valid_at = valid_at\n"
               "    if racing:\n"
               "        cutters.append(subprocess.Popen(['truncate', '-s', str(keep), vectors]))\n"
               "    else:\n"
               "        os.truncate(vectors, keep)\n"
               "    return valid_at(*args, **kwargs)\n"
               "base.is_valid_at, cutters = cutting, []\n"
               "from tolvane import assistant_hooks\n"
               "assistant_hooks._FOREGROUND_BUILD_BYTES = 1 << 40  # rebuilt on the prompt path, as a small store\n"
               "from tolvane.assistant_hooks import run_hook\n"
               "run_hook('UserPromptSubmit')\n"
               "for c in cutters:\n"
               "    c.wait()\n")


@pytest.mark.parametrize("racing", [False, True], ids=["before the search", "during the search"])
def test_a_vectors_file_cut_short_in_place_during_a_prompt_costs_no_signal(recall, racing):
    r, memory_file = recall
    rng = random.Random(32)
    records = [random_record(rng, n) for n in range(800)]
    for rec in records:
        rec.pop("valid_from", None), rec.pop("superseded_by", None)
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"], valid_until="2999-01-01",
                   embedding=[rng.random() for _ in range(768)])
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(records)
    prompt, cwd = "why does the kafka gateway retry", "/home/dev/api"
    build_index(memory_file)
    fast, full, from_index = r.both(prompt, cwd)
    assert fast == full and from_index and full
    vectors = index_files(memory_file)[1]
    size = vectors.stat().st_size
    for trial in range(8 if racing else 4):
        keep = rng.choice([0, 4096, size // 2, size - 4096])
        cut = [str(vectors), str(keep), "racing" if racing else "now"]
        p = subprocess.run([sys.executable, "-c", CUT_VECTORS, *cut],
                           input=json.dumps({"prompt": prompt, "cwd": cwd, "session_id": "now"}).encode(),
                           capture_output=True, env=dict(os.environ), timeout=60)
        assert p.returncode == 0, (trial, keep, p.returncode, p.stderr[-400:])
        assert p.stdout.decode().strip() == full.strip(), (trial, keep)
        # The recall that met the damage built the index anew (a cut racing it may come after).
        assert racing or vectors.stat().st_size == size
        for path in index_files(memory_file):
            path.unlink()
        build_index(memory_file)


# The hook in a host that set its own SIGBUS disposition, with a SIGBUS sent
# to it (by kill, or to its thread) while the recall holds the vectors file
# mapped, or with the vectors file cut short then, so that the search's read
# faults. Says afterwards what its handler was given, and whether the
# recall loaded the store.
SENT_SIGBUS = ("import os, signal, sys, threading\n"
               "from tolvane.memory.backends import base\n"
               "vectors, disposition, event = sys.argv[1:]\n"
               "caught, sent = [], []\n"
               "signal.signal(signal.SIGBUS, signal.SIG_IGN if disposition == 'ignore' else\n"
               "              lambda sig, frame: caught.append(sig))\n"
               "valid_at = base.is_valid_at\n"
               "def sending(*args, **kwargs):\n"
               "    if sent:\n"
               "        return valid_at(*args, **kwargs)\n"
               "    sent.append(event)\n"
               "    if event == 'kill':\n"
               "        os.kill(os.getpid(), signal.SIGBUS)\n"
               "    elif event == 'thread':\n"
               "        signal.pthread_kill(threading.get_ident(), signal.SIGBUS)\n"
               "    else:\n"
               "        os.truncate(vectors, 0)\n"
               "    return valid_at(*args, **kwargs)\n"
               "base.is_valid_at = sending\n"
               "from tolvane.assistant_hooks import run_hook\n"
               "run_hook('UserPromptSubmit')\n"
               "sys.stderr.write(repr((caught, 'tolvane.memory.repository' in sys.modules)))\n")


@pytest.mark.parametrize("event", ["kill", "thread", "cut"],
                         ids=["sent by kill", "sent to the thread", "a fault in the vectors"])
@pytest.mark.parametrize("disposition", ["ignore", "handler"], ids=["ignored", "a Python handler"])
def test_a_sigbus_sent_during_a_prompt_meets_the_hosts_own_disposition(recall, disposition, event):
    r, memory_file = recall
    rng = random.Random(33)
    records = [random_record(rng, n) for n in range(200)]
    for rec in records:
        rec.pop("valid_from", None), rec.pop("superseded_by", None)
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"], valid_until="2999-01-01",
                   embedding=[rng.random() for _ in range(256)])
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(records)
    prompt, cwd = "why does the kafka gateway retry", "/home/dev/api"
    build_index(memory_file)
    fast, full, from_index = r.both(prompt, cwd)
    assert fast == full and from_index and full
    p = subprocess.run([sys.executable, "-c", SENT_SIGBUS, str(index_files(memory_file)[1]), disposition, event],
                       input=json.dumps({"prompt": prompt, "cwd": cwd, "session_id": "now"}).encode(),
                       capture_output=True, env=dict(os.environ), timeout=60)
    assert p.returncode == 0, (p.returncode, p.stderr[-400:])
    assert p.stdout.decode().strip() == full.strip()
    caught, loaded = eval(p.stderr.decode().splitlines()[-1])
    # A sent signal reaches the host's handler once and leaves the recall to
    # the index; a fault in the vectors is the recall's own, and costs the
    # index (built anew, the recall answered again).
    assert caught == ([] if disposition == "ignore" or event == "cut" else [signal.SIGBUS])
    assert not loaded
