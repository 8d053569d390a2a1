"""The flat-file store: its memory file, record operations and vector index."""
import collections.abc
import pathlib
import json
import logging
import math
import os
import random
import re
import stat
import struct
import subprocess
import sys
import threading

import pytest
from argcheck import check_refusals

from tolvane.memory.backends import FileStorageBackend
from tolvane.memory.backends import flat_store
from tolvane.utils.embeddings import cosine_similarity
from tolvane.utils.encryption import FileEncryptor

LOGGER = "tolvane.memory.backends.flat_store"


def rec(id, emb=None, **kw):
    r = {"id": id, "summary": f"summary {id}", "tags": ["t"]}
    if emb is not None:
        r["embedding"] = emb
    r.update(kw)
    return r


def dumps(records):
    return json.dumps(records, indent=2, ensure_ascii=False).encode()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "tolvane_store.json")


@pytest.fixture
def encryptor():
    return FileEncryptor(FileEncryptor.generate_key())


@pytest.fixture
def no_faiss(monkeypatch):
    monkeypatch.setattr(flat_store, "FAISS_AVAILABLE", False)


# ---------------------------------------------------------------- the JSON form

def random_records(seed, n):
    rng = random.Random(seed)
    pieces = ["a", "Z", " ", "é", "表", "\U0001F600", "\u2028", "\x7f", "\x00", "\x1f", "\n", "\r", "\t", "\b",
              "\f", '"', "\\", "/", "\ud7ff"]

    def text():
        return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 10)))

    def number():
        k = rng.randint(0, 5)
        if k == 0:
            while True:
                x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
                if not math.isnan(x):
                    return x
        if k == 1:
            return rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 2.2250738585072014e-308,
                               1.7976931348623157e308, 1e16, 1e15, 1e-5, 1e-4, 0.1, 100.0])
        if k == 2:
            return rng.randint(-2**70, 2**70)
        if k == 3:
            return rng.gauss(0, 1) * 10.0 ** rng.randint(-25, 25)
        return rng.randint(-5, 5)

    def value(depth):
        k = rng.randint(0, 9 if depth < 4 else 4)
        if k == 0:
            return rng.choice([None, True, False])
        if k in (1, 2):
            return number()
        if k in (3, 4):
            return text()
        if k == 5:
            return tuple(value(depth + 1) for _ in range(rng.randint(0, 3)))
        if k in (6, 7):
            return [value(depth + 1) for _ in range(rng.randint(0, 4))]
        keys = [text(), rng.randint(-9, 9), 2.5, True, None]
        return {rng.choice(keys): value(depth + 1) for _ in range(rng.randint(0, 4))}

    out = []
    for i in range(n):
        r = {"id": f"r{i}-{text()}"}
        for _ in range(rng.randint(0, 6)):
            r[text()] = value(0)
        r["embedding"] = [number() for _ in range(rng.choice([0, 3, 17, 64]))]
        out.append(r)
    return out


@pytest.mark.parametrize("seed", range(6))
def test_json_form_is_the_hosts_byte_for_byte(path, seed):
    store = FileStorageBackend(path, enable_embeddings=False)
    store.memories = random_records(seed, 150)
    store._save_to_file()
    with open(path, "rb") as f:
        assert f.read() == dumps(store.memories)


def test_json_form_of_subclasses_and_empty_store(path):
    class Float(float):
        pass

    class Int(int):
        pass

    class Text(str):
        pass

    class Map(dict):
        pass

    store = FileStorageBackend(path)
    store._save_to_file()
    assert pathlib.Path(path).read_bytes() == b"[]"
    records = [{"id": Text("x"), "f": Float(2.5), "i": Int(7), "m": Map(a=[Float(1.0)] * 20), Int(3): {},
                "e": [], "big": 10 ** 40}]
    store.memories = records
    store._save_to_file()
    assert pathlib.Path(path).read_bytes() == dumps(records)


class Meddling(dict):
    """A map whose items() takes the list holding it out of the record, or
    gives that list a successor there, while the writer is inside it."""

    def items(self):
        if self.how == "drop":
            del self.record["m"]["k"]
        else:
            self.record["m"]["k"] = ["successor"]
        return super().items()


def meddled(how):
    record = {"id": "x", "m": {"k": [None, 1.5, "tail"], "after": 2}}
    inner = record["m"]["k"][0] = Meddling(a=1)
    inner.record, inner.how = record, how
    return [record]


# json.dumps holds each container it is inside: the list it is in is
# written whole, as it was, and the walk of the map goes on.
@pytest.mark.parametrize("how", ["drop", "replace"])
def test_a_map_that_changes_the_record_being_written_is_written_as_json_does(path, how):
    store = FileStorageBackend(path)
    store.memories = meddled(how)
    store._save_to_file()
    assert pathlib.Path(path).read_bytes() == dumps(meddled(how))


def holds_itself():
    loop = {}
    loop["self"] = [loop]
    return loop


def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


UNWRITABLE = [
    pytest.param({1, 2}, TypeError, "Object of type set is not JSON serializable", id="set"),
    pytest.param({(1,): 2}, TypeError, "keys must be str, int, float, bool or None, not tuple", id="tuple-key"),
    pytest.param(10 ** 5000, ValueError, None, id="past-digit-limit"),
    pytest.param(deep(100_000), RecursionError, None, id="too-deep"),
    pytest.param(holds_itself(), ValueError, "Circular reference detected", id="holds-itself"),
]


def write_bad(store, how, value):
    if how == "add":
        store.add(rec("b", bad=value))
    elif how == "add_batch":
        store.add_batch([rec("c"), rec("a", note="replaced"), rec("b", bad=value)])
    else:
        store.update("a", {"note": "patched", "bad": value})


@pytest.mark.parametrize("value, error, text", UNWRITABLE)
@pytest.mark.parametrize("how", ["add", "add_batch", "update"])
@pytest.mark.parametrize("lazy", [False, True], ids=["full", "lazy"])
def test_a_record_the_writer_refuses_changes_nothing(path, how, value, error, text, lazy):
    store = FileStorageBackend(path, enable_embeddings=False, lazy_load=lazy)
    store.add(rec("a", extra={"kept": "on disk"}))
    store = FileStorageBackend(path, enable_embeddings=False, lazy_load=lazy)
    before, held = pathlib.Path(path).read_bytes(), store.memories[0]
    with pytest.raises(error) as info:
        write_bad(store, how, value)
    if text:
        assert str(info.value) == text
    assert pathlib.Path(path).read_bytes() == before
    assert store.memories == [held] and store.memories[0] is held and "note" not in held
    # Nothing poisoned: later writes of any kind reach the file.
    store.add(rec("after"))
    assert store.update("a", {"note": "fine"}) and store.delete("after") is True
    store.add(rec("last"))
    on_disk = json.loads(pathlib.Path(path).read_bytes())
    assert [r["id"] for r in on_disk] == ["a", "last"]
    assert on_disk[0]["note"] == "fine" and on_disk[0]["extra"] == {"kept": "on disk"}


def test_a_write_that_fails_on_disk_keeps_the_record(tmp_path):
    store = FileStorageBackend(str(tmp_path / "gone" / "m.json"), enable_embeddings=False)
    with pytest.raises(FileNotFoundError):
        store.add(rec("a"))
    assert [r["id"] for r in store.memories] == ["a"]
    (tmp_path / "gone").mkdir()
    store.add(rec("b"))
    assert [r["id"] for r in json.loads((tmp_path / "gone" / "m.json").read_text())] == ["a", "b"]


LONE = ["\ud800", "a\udc80b", "\udfff\ud83d"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_lone_surrogates_round_trip(path, encrypted, encryptor):
    enc = encryptor if encrypted else None
    records = [rec(f"r{i}", text=s, meta={s: [s]}) for i, s in enumerate(LONE)]
    store = FileStorageBackend(path, encryptor=enc, enable_embeddings=False)
    store.add_batch([dict(r) for r in records])
    store.add(rec("later"))
    assert FileStorageBackend(path, encryptor=enc).memories == records + [rec("later")]
    if not encrypted:
        body = pathlib.Path(path).read_bytes().decode()
        assert json.loads(body) == records + [rec("later")]
        assert "\\ud800" in body and "\\udc80" in body


def test_toon_refuses_lone_surrogates_and_stays_writable(tmp_path):
    path = str(tmp_path / "m.toon")
    store = FileStorageBackend(path, storage_format="toon", enable_embeddings=False)
    store.add(rec("a"))
    with pytest.raises(ValueError, match="unpaired surrogate"):
        store.add(rec("b", text="\ud800"))
    store.add(rec("c"))
    assert [r["id"] for r in FileStorageBackend(path, storage_format="toon").memories] == ["a", "c"]


# ---------------------------------------------------------------- round trips

RECORDS = [
    rec("a", [0.1, 0.2, 0.3], tenant_id="t", source={"origin": "claude", "session_id": "s1"},
        conversation=[{"role": "user", "content": "café, \"quoted\": yes"}], notes="line\nbreak"),
    rec("b", [0.5, -0.25, 1.0], tags=[], valid_until="2026-01-01T00:00:00", superseded_by="a"),
    rec("c"),
]


@pytest.mark.parametrize("fmt", ["json", "toon"])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_round_trip(path, fmt, encrypted, encryptor):
    enc = encryptor if encrypted else None
    store = FileStorageBackend(path, storage_format=fmt, encryptor=enc)
    store.add_batch(json.loads(json.dumps(RECORDS)))
    data = pathlib.Path(path).read_bytes()
    assert FileEncryptor.is_encrypted(data) is encrypted
    if fmt == "json" and not encrypted:
        assert data == dumps(RECORDS)
    again = FileStorageBackend(path, storage_format=fmt, encryptor=enc)
    assert again.memories == RECORDS
    assert again.get_memory_detail("b") == RECORDS[1]


def test_a_plain_file_is_read_under_a_key_and_written_encrypted(path, encryptor):
    with open(path, "wb") as f:
        f.write(dumps(RECORDS))
    store = FileStorageBackend(path, encryptor=encryptor)
    assert store.memories == RECORDS
    store.update("c", {"summary": "changed"})
    data = pathlib.Path(path).read_bytes()
    assert FileEncryptor.is_encrypted(data)
    assert json.loads(encryptor.decrypt_text(data))[2]["summary"] == "changed"


@pytest.mark.parametrize("content", [b"", b"  \n\t "])
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_blank_files_give_an_empty_store(tmp_path, path, content, encrypted, encryptor):
    with open(path, "wb") as f:
        f.write(content)
    store = FileStorageBackend(path, encryptor=encryptor if encrypted else None)
    assert store.memories == []
    store.add(rec("a"))
    # Nothing else is left behind (a recall index only where a recall built one).
    assert sorted(os.listdir(tmp_path)) == sorted(["tolvane_store.json", "tolvane_store.json.lock"])


def test_upper_case_toon_means_json(path):
    store = FileStorageBackend(path, storage_format="TOON")
    store.add(rec("a"))
    assert json.loads(pathlib.Path(path).read_bytes()) == [rec("a")]


def test_a_toon_file_of_one_map_is_one_record(path):
    with open(path, "w") as f:
        f.write(flat_store.toon_encode(rec("solo")))
    assert FileStorageBackend(path, storage_format="toon").memories == [rec("solo")]


def test_toon_without_the_encoder(path, monkeypatch):
    monkeypatch.setattr(flat_store, "TOON_AVAILABLE", False)
    store = FileStorageBackend(path, storage_format="toon")
    assert store.memories == []
    with pytest.raises(ImportError, match="^TOON format requires toon_format package$"):
        store.add(rec("a"))
    with open(path, "w") as f:
        f.write("[1]:\n  - id: a\n")
    with pytest.raises(ImportError, match="^TOON format requires toon_format package$"):
        FileStorageBackend(path, storage_format="toon")


def test_text_that_is_not_utf8_stops_construction(path):
    with open(path, "wb") as f:
        f.write(b'[{"id": "\xff"}]')
    with pytest.raises(UnicodeDecodeError) as error:
        FileStorageBackend(path)
    # The message says which file holds the byte.
    assert str(error.value) == (f"'utf-8' codec can't decode byte 0xff in position 9: invalid start byte "
                                f"in the memory file {path!r}")
    assert (error.value.start, error.value.end) == (9, 10)


def test_load_and_index_debug_lines(path, caplog):
    FileStorageBackend(path).add_batch([rec("a", [1.0, 0.0]), rec("b", [0.0, 1.0])])
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    FileStorageBackend(path)
    FileStorageBackend(path + ".missing")
    assert caplog.records == []
    FileStorageBackend(path, debug=True, lazy_load=True)
    FileStorageBackend(path + ".missing", debug=True)
    got = [(r.levelname, r.msg, r.args) for r in caplog.records]
    assert got == [
        ("DEBUG", "Loaded %d memories (%s, %s)", (2, "JSON", "lazy")),
        ("DEBUG", "FAISS index built: %d vectors, dim=%d", (2, 2)),
        ("DEBUG", "File %s not found. Starting fresh.", (path + ".missing",)),
    ]


# ---------------------------------------------------------------- files that cannot be read

UNREADABLE = {
    "truncated": b'[\n  {\n    "id": "a",\n    "summary": "cut her',
    "not a list": b'{"id": "a"}',
    "a mark after blanks": b'  \xef\xbb\xbf[{"id": "a"}]',
    "not records": b'[{"id": "a"}, 3]',
}


@pytest.mark.parametrize("case", sorted(UNREADABLE))
def test_an_unreadable_file_is_moved_aside_before_it_is_written_over(tmp_path, path, case, caplog):
    # Damage only: a file that looks encrypted, or that this user may not
    # read, is never moved aside (test_flat_store_withheld.py).
    content = UNREADABLE[case]
    with open(path, "wb") as f:
        f.write(content)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    store = FileStorageBackend(path)
    assert store.memories == []
    said = [r.getMessage() for r in caplog.records]
    assert [r.levelname for r in caplog.records] == ["WARNING"]
    # The line names the file and what becomes of it; a store that never
    # saves (a prompt's recall) starts nothing afresh.
    assert re.fullmatch(rf"Error loading file: .+\. The records of {re.escape(path)} are not loaded; unless it "
                        rf"can be read by then, the next save moves it aside to {re.escape(path)}\.unreadable-"
                        r"<time> before writing\.", said[0])
    assert pathlib.Path(path).read_bytes() == content  # untouched until a write

    store.add(rec("new"))
    own = ("tolvane_store.json", "tolvane_store.json.lock")
    aside = [n for n in os.listdir(tmp_path) if n not in own]
    assert len(aside) == 1 and re.fullmatch(r"tolvane_store\.json\.unreadable-\d{14}", aside[0])
    assert pathlib.Path(tmp_path / aside[0]).read_bytes() == content
    assert json.loads(pathlib.Path(path).read_bytes()) == [rec("new")]
    assert len(caplog.records) == len(said) + 1 and caplog.records[-1].levelname == "WARNING"
    store.add(rec("more"))
    assert len(os.listdir(tmp_path)) == 3  # the file, the one set aside, the lock


BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize("layout", ["as saved", "compact", "crlf"])
@pytest.mark.parametrize("kind", ["plain", "lazy", "encryptor set"])
def test_a_byte_order_mark_is_read_as_nothing(tmp_path, path, encryptor, caplog, layout, kind):
    # What an editor that writes "UTF-8 with BOM" leaves: the store reads the
    # records, moves nothing aside, and its next save keeps every record.
    records = [rec(f"r{i}", [float(i), 1.0], notes=f"n{i} é") for i in range(30)]
    text = {"as saved": dumps(records), "compact": json.dumps(records).encode(),
            "crlf": dumps(records).replace(b"\n", b"\r\n")}[layout]
    pathlib.Path(path).write_bytes(BOM + text)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    options = {"lazy": {"lazy_load": True}, "encryptor set": {"encryptor": encryptor}}.get(kind, {})
    store = FileStorageBackend(path, **options)
    assert len(store.all_records()) == 30
    assert store.get_memory_detail("r7") == records[7]
    store.add(rec("new"))
    assert caplog.records == []
    assert sorted(os.listdir(tmp_path)) == ["tolvane_store.json", "tolvane_store.json.lock"]
    # The rewritten file has no mark.
    again = FileStorageBackend(path, **options)
    assert [r["id"] for r in again.all_records()] == [f"r{i}" for i in range(30)] + ["new"]
    assert again.get_memory_detail("r29") == records[29]
    if kind == "plain":
        assert pathlib.Path(path).read_bytes() == dumps(records + [rec("new")])


def test_a_directory_in_the_files_place_is_not_moved(tmp_path):
    target = tmp_path / "store"
    store = FileStorageBackend(str(target))
    target.mkdir()
    (target / "keep").write_text("x")
    with pytest.raises(OSError):
        store.add(rec("a"))
    assert (target / "keep").read_text() == "x"


# ---------------------------------------------------------------- atomic writes

def test_permission_bits(path):
    store = FileStorageBackend(path)
    store.add(rec("a"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    os.chmod(path, 0o640)
    store.add(rec("b"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_a_failing_encryptor_leaves_the_old_file(path, encryptor):
    store = FileStorageBackend(path, encryptor=encryptor)
    store.add(rec("a"))
    before = pathlib.Path(path).read_bytes()

    class Broken:
        def encrypt_text(self, text):
            raise RuntimeError("no key today")

    store._encryptor = Broken()
    with pytest.raises(RuntimeError, match="no key today"):
        store.add(rec("b"))
    assert pathlib.Path(path).read_bytes() == before


WRITER = r"""
import sys
from tolvane.memory.backends import FileStorageBackend
store = FileStorageBackend(sys.argv[1], enable_embeddings=False)
base = [{"id": f"r{i}", "summary": "s" * 40, "embedding": [i / 7.0 + j for j in range(256)]} for i in range(1500)]
store.add_batch(base)
# Ready once a first version is on disk: a kill from then on finds one there
# however slowly the later saves go.
n = 1
store.add({"id": "counter", "summary": f"version {n}", "embedding": [float(n)] * 256})
print("ready", flush=True)
while True:
    n += 1
    store.add({"id": "counter", "summary": f"version {n}", "embedding": [float(n)] * 256})
"""


def test_a_writer_killed_mid_save_leaves_the_old_file_or_the_new_one(tmp_path, path):
    import signal
    import subprocess
    import sys
    import time

    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    rng = random.Random(11)
    seen = set()
    for attempt in range(8):
        child = subprocess.Popen([sys.executable, str(script), path], stdout=subprocess.PIPE,
                                 env=dict(os.environ))
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.05, 0.6))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        records = json.loads(pathlib.Path(path).read_bytes())  # whole: it parses
        assert [r["id"] for r in records[:1500]] == [f"r{i}" for i in range(1500)]
        if len(records) == 1501:
            version = int(records[-1]["summary"].split()[1])
            assert records[-1]["embedding"] == [float(version)] * 256
            seen.add(version)
        else:
            assert len(records) == 1500
    assert seen, "the writer never got past its first save"


def test_concurrent_adds_are_all_kept(path):
    store = FileStorageBackend(path)

    def work(t):
        for i in range(40):
            store.add(rec(f"{t}-{i}", [float(t), float(i), 1.0]))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert store.stats() == {"count": 160}
    assert len(json.loads(pathlib.Path(path).read_bytes())) == 160


# ---------------------------------------------------------------- record operations

def test_methods_can_be_patched_on_an_instance(path):
    store = FileStorageBackend(path)
    store.all_records = lambda **kw: ["patched"]
    assert store.all_records() == ["patched"]
    del store.all_records
    assert store.all_records() == []


def test_identity_of_records_handed_out(path):
    store = FileStorageBackend(path)
    a = rec("a")
    store.add(a)
    assert store.get("a") is a
    live = store.all_records()
    assert live is store.memories
    store.add(rec("b"))
    assert [r["id"] for r in live] == ["a", "b"]
    store.update("a", {"source": {"origin": "x"}})
    assert a["source"] == {"origin": "x"}
    replacement = rec("a", summary="new")
    store.add(replacement)
    assert store.memories[0] is replacement and store.get("a") is replacement


def test_add_batch_places_each_record_as_add_would(path):
    store = FileStorageBackend(path)
    store.add_batch([rec("a"), rec("b")])
    assert store.add_batch([rec("n", summary="first"), rec("a", summary="A"), rec("n", summary="second")]) == 3
    assert [(r["id"], r["summary"]) for r in store.memories] == [("a", "A"), ("b", "summary b"),
                                                                 ("n", "second")]
    assert json.loads(pathlib.Path(path).read_bytes()) == store.memories


@pytest.mark.parametrize("bad, error", [
    ({"summary": "no id"}, KeyError),
    ({"id": 5}, TypeError),
    ({"id": "x", "embedding": "0.1,0.2"}, TypeError),
    ({"id": "x", "embedding": [0.1, "a"]}, TypeError),
])
def test_a_bad_record_changes_nothing(path, bad, error):
    store = FileStorageBackend(path)
    store.add(rec("a", [1.0, 0.0]))
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(error) as info:
        store.add(bad)
    with pytest.raises(error):
        store.add_batch([rec("b"), bad])
    if error is KeyError:
        assert info.value.args == ("id",)
    assert [r["id"] for r in store.memories] == ["a"]
    assert pathlib.Path(path).read_bytes() == before


def test_clear_is_written_at_once(path):
    store = FileStorageBackend(path)
    store.add_batch([rec("a", tenant_id="t1"), rec("b", tenant_id="t2"), rec("c", tenant_id="t1")])
    store.clear(None, None, "t1")
    assert [r["id"] for r in FileStorageBackend(path).memories] == ["b"]
    store.clear()
    assert FileStorageBackend(path).memories == []


def test_scopes_with_empty_text(path):
    store = FileStorageBackend(path)
    store.add_batch([rec("blank", [1.0, 0.0], tenant_id="", user_id=""), rec("none", [1.0, 0.0]),
                     rec("t", [1.0, 0.0], tenant_id="t", user_id="u")])
    assert [r["id"] for r in store.all_records(tenant_id="")] == ["blank"]
    assert store.stats(user_id="") == {"count": 1}
    hits = store.vector_search([1.0, 0.0], top_k=5, threshold=0.0, tenant_id="")
    assert [(h["id"], h["method"]) for h in hits] == [("blank", "embedding")]
    store.clear(tenant_id="")
    assert [r["id"] for r in store.all_records()] == ["none", "t"]


class AnyText(str):
    """Text that equals everything: a record value whose comparison is host code."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = str.__hash__


class Source(collections.abc.Mapping):
    """A source map that is not a dict."""

    def __init__(self, **kw):
        self._d = dict(kw)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


ODD_SCOPES = [
    rec("plain", [1.0, 0.0], tenant_id="t", user_id="u", source={"session_id": "s"}),
    rec("bare", [1.0, 0.0]),
    rec("nones", [1.0, 0.0], tenant_id=None, user_id=None, source=None),
    rec("number", [1.0, 0.0], tenant_id=7, user_id=7, source={"session_id": 7}),
    rec("any", [1.0, 0.0], tenant_id=AnyText("x"), user_id=AnyText("x"), source={"session_id": AnyText("x")}),
    rec("mapping", [1.0, 0.0], tenant_id="t", source=Source(session_id="s")),
    rec("text source", [1.0, 0.0], tenant_id="t", source="s"),
    rec("other", [1.0, 0.0], tenant_id="t2", user_id="u", source={"session_id": "s2"}),
]


# The scope test is the base module's; every way the store scopes a read
# selects what it selects, also for values whose comparison is host code, and
# a replacement is asked about every record.
@pytest.mark.parametrize("scope", [{"tenant_id": "t"}, {"user_id": "u"}, {"session_id": "s"},
                                   {"tenant_id": "t", "session_id": "s"}, {"tenant_id": ""},
                                   {"user_id": "u", "session_id": "s2"}])
@pytest.mark.parametrize("patched", [False, True])
def test_scoped_reads_follow_match_tenant(path, monkeypatch, no_faiss, scope, patched):
    from tolvane.memory.backends import base
    store = FileStorageBackend(path)
    store.memories = list(ODD_SCOPES)
    asked = []
    if patched:
        own = base.match_tenant

        def spy(record, user_id=None, session_id=None, tenant_id=None):
            asked.append(record["id"])
            return own(record, user_id, session_id, tenant_id) != (record["id"] == "bare")

        monkeypatch.setattr(base, "match_tenant", spy)
    expected = [r["id"] for r in ODD_SCOPES if base.match_tenant(r, **scope)]
    asked.clear()
    assert [r["id"] for r in store.all_records(**scope)] == expected
    assert store.stats(**scope) == {"count": len(expected)}
    hits = store.vector_search([1.0, 0.0], top_k=20, threshold=0.0, **scope)
    assert [h["id"] for h in hits] == expected
    if patched:
        assert asked == [r["id"] for r in ODD_SCOPES] * 3


def _retenant(store):
    store.memories[1]["tenant_id"] = "t"


def _resession(store):
    store.memories[0]["source"]["session_id"] = "s9"


def _new_source(store):
    store.memories[2]["source"] = {"session_id": "s"}


def _append(store):
    store.memories.append(rec("late", [1.0, 0.0], tenant_id="t", source={"session_id": "s"}))


def _swap(store):
    store.memories[0] = rec("swapped", [1.0, 0.0], tenant_id="t", source={"session_id": "s"})


def _drop(store):
    del store.memories[0]


def _same_id(store):
    store.memories[2]["id"] = "a"


# What a scoped read finds follows every edit of the records and of the list,
# made in place between two reads of the same scope.
@pytest.mark.parametrize("edit", [_retenant, _resession, _new_source, _append, _swap, _drop, _same_id])
@pytest.mark.parametrize("scope", [{"tenant_id": "t"}, {"session_id": "s"}, {"tenant_id": "t", "session_id": "s"}])
def test_scoped_reads_see_edits_made_in_place(path, no_faiss, edit, scope):
    from tolvane.memory.backends.base import match_tenant
    store = FileStorageBackend(path)
    store.memories = [rec("a", [1.0, 0.0], tenant_id="t", source={"session_id": "s"}),
                      rec("b", [1.0, 1.0], tenant_id="u", source={"session_id": "s"}),
                      rec("c", [0.0, 1.0], tenant_id="t")]

    def found():
        listed = [r["id"] for r in store.all_records(**scope)]
        assert listed == [r["id"] for r in store.memories if match_tenant(r, **scope)]
        ids = set(listed)
        hits = store.vector_search([1.0, 0.0], top_k=10, threshold=-1.0, **scope)
        assert sorted(h["id"] for h in hits) == sorted(r["id"] for r in store.memories if r["id"] in ids)
        by_ids = store.vector_search([1.0, 0.0], top_k=10, threshold=-1.0, allowed_ids=ids | {"x"})
        assert [id(h["embedding"]) for h in by_ids] == [id(h["embedding"]) for h in hits]
        return listed

    for _ in range(2):
        found()
    edit(store)
    found()


def test_get_memory_detail(path, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    store = FileStorageBackend(path)
    assert store.get_memory_detail("a") is None
    assert [(r.levelname, r.msg) for r in caplog.records] == [("ERROR", "Error loading memory detail: %s")]
    store.add(rec("a", notes="n"))
    detail = store.get_memory_detail("a")
    assert detail == rec("a", notes="n") and detail is not store.get("a")
    assert store.get_memory_detail("zz") is None
    caplog.clear()
    monkeypatch.setattr(flat_store, "TOON_AVAILABLE", False)
    store.storage_format = "toon"
    assert store.get_memory_detail("a") is None
    assert caplog.records == []


# ---------------------------------------------------------------- lazy mode

def test_lazy_mode_keeps_scope_in_memory_and_every_key_on_disk(path):
    full = [rec("a", [1.0, 0.0], tenant_id="t1", user_id="u", valid_from="2025-01-01T00:00:00",
                conversation=[{"role": "user", "content": "hi"}], updated_at="2025-02-01T00:00:00",
                notes="kept on disk", valid_until="2030-01-01T00:00:00", superseded_by=None),
            rec("b", [0.0, 1.0], tenant_id="t2", conversation=[], notes={"deep": [1.5, "x"]})]
    FileStorageBackend(path).add_batch(json.loads(json.dumps(full)))
    store = FileStorageBackend(path, lazy_load=True)
    a = store.get("a")
    assert "conversation" not in a and "notes" not in a and "updated_at" not in a
    assert set(a) <= flat_store._LAZY_FIELDS | flat_store._LAZY_SCOPE_FIELDS
    assert a["tenant_id"] == "t1" and a["valid_until"] == "2030-01-01T00:00:00" and "superseded_by" in a
    assert [r["id"] for r in store.all_records(tenant_id="t2")] == ["b"]
    assert store.get_memory_detail("a") == full[0]

    store.update("a", {"summary": "patched", "notes": "new notes"})
    on_disk = json.loads(pathlib.Path(path).read_bytes())
    assert on_disk == [dict(full[0], summary="patched", notes="new notes"), full[1]]
    assert list(on_disk[0]) == list(full[0])  # the keys keep their order on disk

    store.add(store.get("b"))  # the same map again: still whole on disk
    assert json.loads(pathlib.Path(path).read_bytes())[1] == full[1]
    store.add(rec("b", [0.0, 1.0]))  # a new map replaces the record whole
    assert json.loads(pathlib.Path(path).read_bytes())[1] == rec("b", [0.0, 1.0])


def test_lazy_mode_with_toon(path):
    full = [rec("a", tenant_id="t", conversation=[{"role": "user", "content": "x"}])]
    FileStorageBackend(path, storage_format="toon").add_batch(json.loads(json.dumps(full)))
    store = FileStorageBackend(path, storage_format="toon", lazy_load=True)
    store.add(rec("b"))
    assert FileStorageBackend(path, storage_format="toon").memories == full + [rec("b")]


# ---------------------------------------------------------------- format conversion

@pytest.mark.parametrize("name, new_file, expected", [
    ("tolvane_store.json", None, "tolvane_store.toon"),
    ("tolvane_store.json", "", "tolvane_store.toon"),
    ("archive.old/store", None, "archive.old/store.toon"),
    ("tolvane_store.json", "other/place.txt", "other/place.txt"),
])
def test_convert_storage_format(tmp_path, name, new_file, expected):
    (tmp_path / "archive.old").mkdir()
    (tmp_path / "other").mkdir()
    old = str(tmp_path / name)
    store = FileStorageBackend(old)
    store.add_batch(json.loads(json.dumps(RECORDS)))
    before = pathlib.Path(old).read_bytes()
    target = str(tmp_path / new_file) if new_file else new_file
    assert store.convert_storage_format("toon", target) is None
    assert store.memory_file == str(tmp_path / expected) and store.storage_format == "toon"
    assert pathlib.Path(old).read_bytes() == before
    assert FileStorageBackend(store.memory_file, storage_format="toon").memories == RECORDS
    store.convert_storage_format("json")
    assert store.memory_file == str(tmp_path / expected).rsplit(".", 1)[0] + ".json"


def test_a_failed_conversion_leaves_the_store_where_it_was(path, monkeypatch):
    store = FileStorageBackend(path)
    store.add(rec("a"))
    monkeypatch.setattr(flat_store, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError):
        store.convert_storage_format("toon")
    with pytest.raises(ValueError):
        store.convert_storage_format("json", "bad\x00name")
    assert (store.memory_file, store.storage_format) == (path, "json")
    assert not os.path.exists(path[:-5] + ".toon")
    store.add(rec("b"))
    assert len(json.loads(pathlib.Path(path).read_bytes())) == 2


# ---------------------------------------------------------------- vector search

def both_paths(path, records, monkeypatch):
    """The same records behind the index and behind the scan."""
    FileStorageBackend(path).add_batch(records)
    indexed = FileStorageBackend(path)
    monkeypatch.setattr(flat_store, "FAISS_AVAILABLE", False)
    scanned = FileStorageBackend(path)
    monkeypatch.undo()
    assert indexed._faiss_index is not None and scanned._faiss_index is None
    return indexed, scanned


def test_index_and_scan_agree(path, monkeypatch):
    rng = random.Random(4)
    records = [rec(f"r{i}", [rng.gauss(0, 1) for _ in range(24)]) for i in range(300)]
    indexed, scanned = both_paths(path, records, monkeypatch)
    for _ in range(10):
        q = [rng.gauss(0, 1) for _ in range(24)]
        a = indexed.vector_search(q, top_k=15, threshold=0.1)
        b = scanned.vector_search(q, top_k=15, threshold=0.1)
        assert [h["id"] for h in a] == [h["id"] for h in b]
        assert {h["method"] for h in a} == {"embedding_faiss"} and {h["method"] for h in b} == {"embedding"}
        for x, y in zip(a, b):
            assert y["score"] == cosine_similarity(q, scanned.get(y["id"])["embedding"])  # bit for bit
            assert x["score"] == pytest.approx(y["score"], abs=1e-6)
            assert struct.unpack("f", struct.pack("f", x["score"]))[0] == x["score"]  # 32-bit
            assert {k: v for k, v in x.items() if k not in ("score", "method")} == indexed.get(x["id"])


FAISS_WITHOUT_BLAS = """
import json, sys
from tolvane.memory.backends import FileStorageBackend, flat_store
store = FileStorageBackend(sys.argv[1])
hits = store.vector_search([1.0, 0.0], top_k=3, threshold=0.0)
store.add({"id": "c", "summary": "c", "embedding": [0.0, 1.0]})
again = FileStorageBackend(sys.argv[1]).vector_search([0.0, 1.0], top_k=1, threshold=0.0)
print(json.dumps([flat_store.FAISS_AVAILABLE, store._faiss_index, [[h["id"], h["method"]] for h in hits],
                  [h["id"] for h in again]]))
"""


def test_an_index_library_that_cannot_load_leaves_the_scan(path, tmp_path):
    # A machine without BLAS: the index library is there, its dependency is not
    # a library at all.
    FileStorageBackend(path).add_batch([rec("a", [1.0, 0.0]), rec("b", [1.0, 1.0])])
    broken = tmp_path / "no-blas"
    broken.mkdir()
    (broken / "libblas.so.3").write_bytes(b"")
    env = {**os.environ, "LD_LIBRARY_PATH": os.pathsep.join(filter(None, [str(broken),
                                                                          os.environ.get("LD_LIBRARY_PATH")]))}
    run = subprocess.run([sys.executable, "-c", FAISS_WITHOUT_BLAS, path], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [False, None, [["a", "embedding"], ["b", "embedding"]], ["c"]]
    # One warning, however many stores are built.
    assert run.stderr.startswith("The vector index library could not be loaded: ")
    assert run.stderr.endswith("; vector searches use the exact scan instead.\n") and run.stderr.count("\n") == 1


def test_ties_threshold_and_limits_on_both_paths(path, monkeypatch):
    records = [rec("x", [0.0, 1.0]), rec("p", [2.0, 0.0]), rec("q", [1.0, 0.0]), rec("none"),
               rec("r", [3.0, 0.0]), rec("nil", None), rec("empty", [])]
    for store in both_paths(path, records, monkeypatch):
        hits = store.vector_search([1.0, 0.0], top_k=10, threshold=1.0)
        assert [(h["id"], h["score"]) for h in hits] == [("p", 1.0), ("q", 1.0), ("r", 1.0)]
        assert [h["id"] for h in store.vector_search([1.0, 0.0], top_k=4, threshold=0.0)] == ["p", "q", "r", "x"]
        assert [h["id"] for h in store.vector_search([1.0, 0.0], top_k=2.9, threshold=0)] == ["p", "q"]
        assert store.vector_search([1.0, 0.0], top_k=0, threshold=-1.0) == []
        assert store.vector_search([1.0, 0.0], top_k=-3, threshold=-1.0) == []


def test_scan_scores_are_the_systems_cosine(path, no_faiss):
    rng = random.Random(8)
    records = [rec(f"r{i}", [rng.uniform(-1, 1) for _ in range(rng.choice([3, 5, 5, 5]))]) for i in range(60)]
    records.append(rec("zero", [0.0] * 5))
    FileStorageBackend(path).add_batch(records)
    store = FileStorageBackend(path)
    q = [rng.uniform(-1, 1) for _ in range(5)]
    hits = store.vector_search(q, top_k=100, threshold=-2.0)
    assert [h["id"] for h in hits] == [r["id"] for r in sorted(
        records, key=lambda r: -cosine_similarity(q, r["embedding"]))]
    assert all(h["score"] == cosine_similarity(q, h["embedding"]) for h in hits)


def test_the_scan_sees_vectors_changed_through_the_store(path, no_faiss):
    store = FileStorageBackend(path)
    store.add_batch([rec("a", [1.0, 0.0]), rec("b", [0.0, 1.0])])

    def top():
        return store.vector_search([1.0, 0.0], top_k=1, threshold=-1.0)[0]["id"]

    assert top() == "a"
    store.update("b", {"embedding": [1.0, 0.1]})
    store.update("a", {"embedding": [0.0, 1.0]})
    assert top() == "b"
    store.add(rec("a", [1.0, 0.0]))
    assert top() == "a"
    store.get("a")["embedding"] = [0.5, 0.5]  # a new list on the stored map is seen too
    assert top() == "b"


def _set_items(v):
    v[0], v[1] = 0.0, 1.0  # same length, other numbers


@pytest.mark.parametrize("edit", [_set_items, list.reverse, lambda v: v.__setitem__(slice(None), [0.0, 1.0])])
def test_the_scan_sees_a_stored_vector_edited_in_place(path, no_faiss, edit):
    store = FileStorageBackend(path)
    store.add_batch([rec("a", [1.0, 0.0]), rec("b", [0.6, 0.8])])
    for _ in range(3):  # the scan's copy is made, then trusted
        hits = store.vector_search([0.0, 1.0], top_k=2, threshold=-1.0)
    assert [h["id"] for h in hits] == ["b", "a"]
    edit(store.get("a")["embedding"])
    hits = store.vector_search([0.0, 1.0], top_k=2, threshold=-1.0)
    assert [(h["id"], h["score"]) for h in hits] == [("a", 1.0), ("b", cosine_similarity([0.0, 1.0], [0.6, 0.8]))]


def _plain_scan(store, query, allowed_ids=None, **scope):
    from tolvane.memory.backends.base import match_tenant
    if allowed_ids is None and scope:
        allowed_ids = {r["id"] for r in store.memories if match_tenant(r, **scope)}
    hits = [(r["id"], cosine_similarity(query, r["embedding"])) for r in store.memories
            if (allowed_ids is None or r["id"] in allowed_ids) and isinstance(r.get("embedding"), list)
            and r["embedding"]]
    return sorted(hits, key=lambda h: -h[1])


def _vector_replaced(store):
    store.get("b")["embedding"] = [1.0, 0.0]


def _vector_removed(store):
    del store.get("b")["embedding"]


def _vector_none(store):
    store.get("b")["embedding"] = None


def _filled_in_place(store):
    store.get("e")["embedding"].extend([1.0, 0.0])  # empty until now


def _edited_in_place(store):
    store.get("b")["embedding"][:] = [1.0, 0.0]


def _record_replaced(store):
    store.memories[1] = rec("b", [1.0, 0.0], tenant_id="t")


def _record_removed(store):
    del store.memories[0]


def _updated(store):
    store.update("b", {"embedding": [1.0, 0.0]})


# Whatever changes a stored vector between two scans, through the record map,
# the record list or the store, is seen by the next scan in every scope, also
# once the scan's copies and rows are trusted.
@pytest.mark.parametrize("change", [_vector_replaced, _vector_removed, _vector_none, _filled_in_place,
                                    _edited_in_place, _record_replaced, _record_removed, _updated])
@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t"}, {"allowed_ids": {"a", "b", "c", "e"}}])
def test_the_scan_follows_every_change_of_a_stored_vector(path, no_faiss, change, scope):
    store = FileStorageBackend(path)
    store.add_batch([rec("a", [0.6, 0.8], tenant_id="t"), rec("b", [0.0, 1.0], tenant_id="t"),
                     rec("c", [0.8, 0.6], tenant_id="u"), rec("d", [-1.0, 0.0], tenant_id="t"),
                     rec("e", [], tenant_id="t")])

    def scan():
        got = [(h["id"], h["score"]) for h in store.vector_search([1.0, 0.0], top_k=10, threshold=-1.0, **scope)]
        assert got == _plain_scan(store, [1.0, 0.0], **scope)
        return got

    before = [scan() for _ in range(3)][-1]
    change(store)
    assert scan() != before
    scan()


def test_the_scan_in_allowed_ids_follows_the_ids_asked_for(path, no_faiss):
    store = FileStorageBackend(path)
    store.add_batch([rec(k, [float(i), 1.0]) for i, k in enumerate("abcdefgh")])
    asked = [{"a", "b"}, {"a", "c"}, {"c", "a"}, {"b", "a"}, set("abcdefgh"), set("hgfedcba"), {"a", "zz"}, set(),
             {"h"}, set("abc") - {"c"}]
    for _ in range(3):  # seen, then known
        for ids in asked:
            got = [(h["id"], h["score"]) for h in store.vector_search([1.0, 0.0], top_k=10, threshold=-1.0,
                                                                      allowed_ids=set(ids))]
            assert got == _plain_scan(store, [1.0, 0.0], allowed_ids=ids), ids


def test_paths_chosen(path, no_faiss):
    store = FileStorageBackend(path)
    store.add_batch([rec("a", [1.0, 0.0], tenant_id="t"), rec("b", [0.5, 0.5])])
    assert store._faiss_index is None
    assert {h["method"] for h in store.vector_search([1.0, 0.0], top_k=5, threshold=0.0)} == {"embedding"}


# An element whose release runs host code that uses the store, dropped when
# the scan copies its vector again (the copy's old snapshot held it last).
DROPPED_DURING_A_SCAN = """
import json, sys
from tolvane.memory.backends import FileStorageBackend, flat_store
flat_store.FAISS_AVAILABLE = False
store = FileStorageBackend(sys.argv[1])

class Dying:
    def __float__(self):
        return 0.5

    def __del__(self):  # rebinding the list drops every copy
        store.memories = [{"id": f"n{i}", "embedding": [1.0, float(i), 0.0]} for i in range(100)]

vector = [Dying(), 1.0, 0.0]
store.memories = [{"id": "a", "embedding": vector}] + [
    {"id": f"b{i}", "embedding": [1.0, float(i), 0.0]} for i in range(50)]
for _ in range(2):  # noted, then copied again and held
    store.vector_search([0.0, 1.0, 0.0], top_k=100, threshold=-1.0)
vector[0] = 0.25
hits = store.vector_search([0.0, 1.0, 0.0], top_k=100, threshold=-1.0)
print(json.dumps({h["id"]: h["score"] for h in hits}))
"""


def test_a_vector_element_released_during_a_scan_may_use_the_store(path):
    from memory.backends.test_flat_store_sharing import run_python

    done = run_python(DROPPED_DURING_A_SCAN, path)
    assert done.returncode == 0, done.stderr
    vectors = {"a": [0.25, 1.0, 0.0], **{f"b{i}": [1.0, float(i), 0.0] for i in range(50)}}
    assert json.loads(done.stdout) == {k: cosine_similarity([0.0, 1.0, 0.0], v) for k, v in vectors.items()}


def test_a_delete_whose_copy_release_rebinds_the_list_deletes_the_record_asked_for(path, no_faiss):
    store = FileStorageBackend(path)

    class Dying:
        def __float__(self):
            return 0.5

        def __del__(self):
            store.memories = [rec("x", [1.0, 0.0]), rec("y", [0.0, 1.0])]

    vector = [Dying(), 1.0]
    store.memories = [rec("a", vector), rec("b", [1.0, 1.0])]
    for _ in range(2):  # the scan's copy of a's vector comes to hold the element
        store.vector_search([1.0, 0.0], top_k=5, threshold=-1.0)
    vector[0] = 0.25
    assert store.delete("a")
    assert [r["id"] for r in store.memories] == ["x", "y"]


def test_index_built_once_vectors_are_there(path):
    store = FileStorageBackend(path)
    store.add(rec("plain"))
    store.add(rec("a", [1.0, 0.0], tenant_id="t"))
    assert store._faiss_index is None
    assert [h["method"] for h in store.vector_search([1.0, 0.0], top_k=5, threshold=0.0)] == ["embedding"]
    store.delete("plain")
    assert store._faiss_index.ntotal == 1 and store._faiss_id_map == ["a"]
    store.add(rec("b", [0.0, 1.0]))
    assert store._faiss_index.ntotal == 2
    assert [h["method"] for h in store.vector_search([1.0, 0.0], top_k=5, threshold=0.0)] == ["embedding_faiss"] * 2
    scoped = store.vector_search([1.0, 0.0], top_k=5, threshold=0.0, tenant_id="t")
    assert [(h["id"], h["method"]) for h in scoped] == [("a", "embedding")]
    allowed = store.vector_search([1.0, 0.0], top_k=5, threshold=0.0, allowed_ids={"b"})
    assert [(h["id"], h["method"]) for h in allowed] == [("b", "embedding")]


def test_the_index_starts_no_threads(path):
    store = FileStorageBackend(path)
    store.add_batch([rec(f"r{i}", [float(i % 7), 1.0, 2.0]) for i in range(20000)])
    before = len(os.listdir("/proc/self/task"))
    store.delete("r5")
    store.vector_search([1.0, 1.0, 1.0], top_k=3, threshold=0.0)
    assert len(os.listdir("/proc/self/task")) == before


def test_no_index_without_embeddings_enabled(path):
    FileStorageBackend(path).add_batch([rec("a", [1.0, 0.0]), rec("b", [0.0, 1.0])])
    store = FileStorageBackend(path, enable_embeddings=False)
    assert store._faiss_index is None
    assert {h["method"] for h in store.vector_search([1.0, 0.0], top_k=5, threshold=0.0)} == {"embedding"}


def test_one_index_width(path):
    with open(path, "wb") as f:
        f.write(dumps([rec("w3", [1.0, 0.0, 0.0]), rec("w2", [1.0, 0.0]), rec("w3b", [0.0, 1.0, 0.0])]))
    store = FileStorageBackend(path)  # opens despite two widths
    assert store._faiss_index.d == 3 and store._faiss_id_map == ["w3", "w3b"]
    store.add(rec("w2b", [0.0, 1.0]))  # stored, not indexed
    assert store._faiss_index.ntotal == 2 and store.get("w2b") is not None
    wide = store.vector_search([1.0, 0.0, 0.0], top_k=5, threshold=0.5)
    assert [(h["id"], h["method"]) for h in wide] == [("w3", "embedding_faiss")]
    narrow = store.vector_search([1.0, 1.0], top_k=5, threshold=0.5)
    assert [(h["id"], h["method"]) for h in narrow] == [("w2", "embedding"), ("w2b", "embedding")]
    store.delete("w3")  # the rebuild takes the width of the first vector left
    assert store._faiss_index.d == 2 and store._faiss_id_map == ["w2", "w2b"]


def test_index_hits_follow_the_records_through_changes(path):
    store = FileStorageBackend(path)
    store.add_batch([rec("plain"), rec("a", [1.0, 0.0]), rec("b", [0.9, 0.1])])
    store.delete("plain")  # builds the index

    def found():
        return [(h["id"], h["summary"]) for h in store.vector_search([1.0, 0.0], top_k=5, threshold=0.0)]

    assert found() == [("a", "summary a"), ("b", "summary b")]
    store.add(rec("c", [0.8, 0.2]))
    store.add(rec("b", [0.9, 0.1], summary="B"))
    assert found() == [("a", "summary a"), ("b", "B"), ("c", "summary c")]
    store.delete("a")
    store.add(rec("d", [0.7, 0.3]))  # as many records as before the delete
    assert found() == [("b", "B"), ("c", "summary c"), ("d", "summary d")]
    store.update("b", {"id": "b2"})  # the index keeps the old id until a rebuild
    assert found() == [("c", "summary c"), ("d", "summary d")]
    store.clear(tenant_id="nobody")
    assert found() == [("b2", "B"), ("c", "summary c"), ("d", "summary d")]
    store.add_batch([rec("e", [0.6, 0.4]), rec("f", [0.5, 0.5])])
    assert found() == [("b2", "B"), ("c", "summary c"), ("d", "summary d"), ("e", "summary e"), ("f", "summary f")]


def test_a_record_without_id_in_a_foreign_file(path):
    with open(path, "wb") as f:
        f.write(dumps([{"summary": "no id"}, rec("a", [1.0, 0.0])]))
    store = FileStorageBackend(path)  # without a vector it is kept, never matched
    assert store.get("a") is store.memories[1] and store.stats() == {"count": 2}
    with open(path, "wb") as f:
        f.write(dumps([{"summary": "no id", "embedding": [1.0, 0.0]}]))
    with pytest.raises(KeyError) as info:
        FileStorageBackend(path)
    assert info.value.args == ("id",)


def test_a_later_record_of_the_same_id_wins_on_the_index_path(path):
    with open(path, "wb") as f:
        f.write(dumps([rec("a", [1.0, 0.0], summary="first"), rec("a", [1.0, 0.0], summary="second")]))
    store = FileStorageBackend(path)
    hits = store.vector_search([1.0, 0.0], top_k=1, threshold=0.0)
    assert [(h["summary"], h["method"]) for h in hits] == [("second", "embedding_faiss")]
    assert store.get("a")["summary"] == "first"


def edit_id_in_place(store):
    store.memories[2]["id"] = "a"


def put_another_map_in_its_place(store):
    store.memories[2] = dict(store.memories[2], id="a")


def edit_id_then_add(store):
    edit_id_in_place(store)
    store.add(rec("e", [0.0, 0.0, 1.0]))


# A later record comes to share the id of an earlier one without the store
# knowing (the hits of the index then belong to the later one), after a
# search made the positions by id.
@pytest.mark.parametrize("change", [edit_id_in_place, put_another_map_in_its_place, edit_id_then_add])
@pytest.mark.parametrize("search", [
    lambda store: store.vector_search([1.0, 0.0, 0.0], top_k=1, threshold=0.0),
    lambda store: store._faiss_search([1.0, 0.0, 0.0], 0.0, 1),
], ids=["vector_search", "_faiss_search"])
def test_index_hits_follow_an_id_a_later_record_takes(path, change, search):
    with open(path, "wb") as f:
        f.write(dumps([rec("a", [1.0, 0.0, 0.0], summary="first"), rec("b", [0.0, 1.0, 0.0]),
                       rec("c", [-1.0, 0.0, 0.0], summary="later"), rec("d", [0.0, 1.0, 0.0])]))
    store = FileStorageBackend(path)
    held = list(store.memories)  # a map put out of the list stays alive
    assert [(h["id"], h["summary"]) for h in search(store)] == [("a", "first")]
    change(store)
    hits = search(store)
    assert [(h["id"], h["summary"], h["method"]) for h in hits] == [("a", "later", "embedding_faiss")]
    del held


# ---------------------------------------------------------------- arguments

def test_argument_types(path):
    store = FileStorageBackend(path)
    check_refusals(lambda v: FileStorageBackend(v), "memory_file", "str")
    check_refusals(lambda v: FileStorageBackend(path, v), "storage_format", "str")
    check_refusals(store.add, "record", "dict")
    check_refusals(store.add_batch, "records", "list")
    check_refusals(store.get, "memory_id", "str")
    check_refusals(store.delete, "memory_id", "str")
    check_refusals(lambda v: store.update(v, {}), "memory_id", "str")
    check_refusals(lambda v: store.update("a", v), "fields", "dict")
    check_refusals(lambda v: store.all_records(tenant_id=v), "tenant_id", "str", none_ok=True)
    check_refusals(lambda v: store.stats(user_id=v), "user_id", "str", none_ok=True)
    check_refusals(lambda v: store.clear(v), "user_id", "str", none_ok=True)
    check_refusals(lambda v: store.get_memory_detail(v), "memory_id", "str")
    check_refusals(lambda v: store.convert_storage_format(v), "new_format", "str")
    check_refusals(lambda v: store.convert_storage_format("json", v), "new_file", "str", none_ok=True)
    search = store.vector_search
    check_refusals(lambda v: search(v, top_k=1, threshold=0.0), "query_embedding", "list")
    check_refusals(lambda v: search([1.0], top_k=v, threshold=0.0), "top_k", "int")
    check_refusals(lambda v: search([1.0], top_k=1, threshold=v), "threshold", "float")
    check_refusals(lambda v: search([1.0], top_k=1, threshold=0.0, session_id=v), "session_id", "str",
                   none_ok=True)
    check_refusals(lambda v: search([1.0], top_k=1, threshold=0.0, allowed_ids=v), "allowed_ids", "set",
                   none_ok=True)
    check_refusals(lambda v: store._update_faiss_index(v, "a"), "embedding", "list")
    check_refusals(lambda v: store._update_faiss_index([1.0], v), "memory_id", "str")
    with pytest.raises(TypeError, match="needs keyword-only argument threshold"):
        search([1.0], top_k=1)
    with pytest.raises(TypeError):
        store.all_records("u")


class _Undecided:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("flag", ["lazy_load", "enable_embeddings", "debug"])
def test_a_flag_whose_truth_value_fails_raises_its_own_error(path, flag):
    store = FileStorageBackend(memory_file=path)
    before = getattr(store, flag)
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        setattr(store, flag, _Undecided())
    assert getattr(store, flag) == before
    setattr(store, flag, [1])
    assert getattr(store, flag) is True


# ---------------------------------------------------------------- host code inside add_batch
# Host code that add_batch runs (an element's __float__ as a record is
# checked, a stored id's __hash__ or a given id's __eq__ as the batch is
# placed) changes the batch or the store: the batch is the list as given, and
# nothing it reads is let go meanwhile. Run in a child: a read of freed memory
# ends that process alone.
MEDDLED_BATCH = """
import sys
from tolvane.memory.backends import FileStorageBackend

case, folder = sys.argv[1:]
store = FileStorageBackend(memory_file=folder + "/store.json")
store.add_batch([{"id": "a", "summary": "a"}])
armed = [True]


def once():
    if armed:
        armed.clear()
        return True
    return False


class Number(int):
    def __float__(self):
        if once():
            batch.clear()
        return 1.0


class StoredId(str):
    def __hash__(self):
        if once():
            store.memories.pop(0).pop("id")
        return str.__hash__(self)


class GivenId(str):
    def __eq__(self, other):
        if once():
            store.memories.clear()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


batch = [{"id": "b", "summary": "b", "embedding": [Number(1), 0.0]}, {"id": "c", "summary": "c"}]
if case == "stored id":
    store.memories[0]["id"] = StoredId("a")
    batch = [{"id": "b", "summary": "b"}]
elif case == "given id":
    batch = [{"id": GivenId("a"), "summary": "a2"}]
print(store.add_batch(batch), [r["summary"] for r in store.memories], armed)
"""


@pytest.mark.parametrize("case, out", [("element", "2 ['a', 'b', 'c'] []"), ("stored id", "1 ['b'] []"),
                                       ("given id", "1 ['a2'] []")])
def test_host_code_inside_a_batch_reads_nothing_freed(tmp_path, case, out):
    from host_child import run_child

    assert run_child(MEDDLED_BATCH, case, tmp_path).strip() == out
