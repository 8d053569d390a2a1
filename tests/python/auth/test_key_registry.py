"""KeyRegistry: the key file, issue, validation and management of API keys."""
import hashlib
import json
import logging
import os
import re
import stat
import threading

import pytest

from argcheck import check_refusals
from as_nobody import nobody_folder, run_json
from tolvane.auth import key_registry
from tolvane.auth.key_registry import KeyRegistry, Token
from tolvane.utils.encryption import FileEncryptor

KEY_FORM = re.compile(r"^qor_[A-Za-z0-9_-]{43}$")
ID_FORM = re.compile(r"^tok_[0-9a-f]{16}$")
ASIDE_FORM = re.compile(r"^tokens\.json\.unreadable-\d{14}$")


def file_state(path):
    st = os.stat(path)
    return path.read_bytes(), st.st_ino, st.st_mtime_ns


def host_json(registry):
    return json.dumps({k: t.to_dict() for k, t in registry.tokens.items()}, indent=2, ensure_ascii=False)


@pytest.fixture
def reg(key_file):
    return KeyRegistry(str(key_file))


# ---------------------------------------------------------------- construction and the key file

def test_missing_file_gives_empty_registry_silently(key_file, caplog):
    caplog.set_level(logging.DEBUG, logger="tolvane.auth.key_registry")
    r = KeyRegistry(str(key_file))
    assert r.tokens == {} and r.tokens_file == key_file and r._encryptor is None
    assert caplog.records == [] and not key_file.exists()
    assert KeyRegistry.TOKEN_PREFIX == "qor_"


def test_constructor_arguments(key_file, monkeypatch):
    check_refusals(lambda v: KeyRegistry(v), "tokens_file", "str")
    check_refusals(lambda v: KeyRegistry(str(key_file), v), "encryption_key", "str", none_ok=True)
    with pytest.raises(TypeError):
        KeyRegistry(str(key_file), None, 3)
    with pytest.raises(ValueError):  # the path check's own refusal reaches the caller
        KeyRegistry("")
    assert KeyRegistry(str(key_file), "")._encryptor is None
    monkeypatch.chdir(key_file.parent)
    assert str(KeyRegistry().tokens_file) == "tolvane_tokens.json"


def test_file_layout_matches_host_json(reg, key_file):
    reg.create_token("Zoë \"quoted\" \\ tab\t", metadata={"nested": {"a": [1, 2.5, None, True]}, "e": {},
                                                        "l": [], "ctl": "\x01\x7f", "big": 10**30})
    reg.create_token("plain", permissions=["read"], expires_days=3)
    text = key_file.read_text(encoding="utf-8")
    assert text == host_json(reg)
    assert "Zoë" in text and '"expires_at": null' in text and not text.endswith("\n")


def test_file_parity_over_random_records(reg, key_file):
    import random
    rng = random.Random(7)
    alphabet = "aZ09 _-\"\\/\n\r\t\b\f\x00\x1f\x7fé€😀\u2028"

    def text():
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(8)))

    def value(depth):
        kind = rng.randrange(9 if depth < 4 else 6)
        if kind == 0:
            return text()
        if kind == 1:
            return rng.choice([0, -1, 7, 2**63 - 1, -2**63, 2**64, -(10**40)])
        if kind == 2:
            return rng.choice([0.0, -0.0, 0.1, 1e16, 1e-7, 123456.789, float("inf"), float("nan"), 5e-324])
        if kind == 3:
            return rng.choice([None, True, False])
        if kind == 4:
            return (1, "tuple")  # the host writes a tuple as a list
        if kind == 5:
            return {1: "int key", None: "none key", 2.5: "float key"}
        if kind in (6, 7):
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {text(): value(depth + 1) for _ in range(rng.randrange(4))}

    for i in range(60):
        reg.create_token(text() or "n", permissions=[text() for _ in range(rng.randrange(1, 3))],
                         metadata={text(): value(0) for _ in range(rng.randrange(1, 5))})
        if i % 6 == 0:
            assert key_file.read_text(encoding="utf-8") == host_json(reg)
    assert key_file.read_text(encoding="utf-8") == host_json(reg)


def test_round_trip_plain(reg, key_file):
    key, tok = reg.create_token("Zoë", permissions=["read", "x"], expires_days=2, rate_limit=4,
                                metadata={"team": {"id": 7}})
    reg.revoke_token(reg.create_token("second")[1].token_id)
    back = KeyRegistry(str(key_file))
    assert list(back.tokens) == list(reg.tokens)
    assert [t.to_dict() for t in back.tokens.values()] == [t.to_dict() for t in reg.tokens.values()]
    assert back.validate_token(key).name == "Zoë"


def test_round_trip_encrypted(key_file):
    secret = FileEncryptor.generate_key()
    reg = KeyRegistry(str(key_file), secret)
    key, tok = reg.create_token("enc", metadata={"é": 1})
    raw = key_file.read_bytes()
    assert FileEncryptor.is_encrypted(raw) and tok.token_id.encode() not in raw
    assert FileEncryptor(secret).decrypt_text(raw) == host_json(reg)
    back = KeyRegistry(str(key_file), secret)
    assert back.tokens[tok.token_id].to_dict() == tok.to_dict()
    assert back.validate_token(key) is back.tokens[tok.token_id]
    raw = key_file.read_bytes()
    with pytest.raises(ValueError):  # a wrong key refuses to start rather than lose the file
        KeyRegistry(str(key_file), FileEncryptor.generate_key())
    assert key_file.read_bytes() == raw


def test_plain_file_read_with_a_key_is_encrypted_at_next_save(reg, key_file, caplog):
    key, tok = reg.create_token("plain")
    secret = FileEncryptor.generate_key()
    with caplog.at_level(logging.WARNING, logger="tolvane.auth.key_registry"):
        enc = KeyRegistry(str(key_file), secret)
    assert any("not encrypted" in r.getMessage() for r in caplog.records)
    assert enc.tokens[tok.token_id].to_dict() == tok.to_dict()
    assert enc.validate_token(key) is not None
    raw = key_file.read_bytes()
    assert FileEncryptor.is_encrypted(raw)
    assert json.loads(FileEncryptor(secret).decrypt_text(raw))[tok.token_id]["name"] == "plain"


BAD_FILES = {
    "not json": b"this is not json",
    "numeric member": json.dumps({"tok_a": {"token_id": "tok_a", "name": "ok", "hashed_key": "h",
                                            "created_at": "c"}, "tok_b": 5}).encode(),
    "missing hashed_key": json.dumps({"tok_a": {"token_id": "tok_a", "name": "n", "created_at": "c"}}).encode(),
    "surplus field": json.dumps({"tok_a": {"token_id": "tok_a", "name": "n", "hashed_key": "h",
                                           "created_at": "c", "owner": "x"}}).encode(),
}


@pytest.mark.parametrize("content", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_unreadable_file_is_moved_aside_before_the_first_save(key_file, caplog, content):
    key_file.write_bytes(content)
    with caplog.at_level(logging.WARNING, logger="tolvane.auth.key_registry"):
        r = KeyRegistry(str(key_file))
    assert r.tokens == {}
    assert [rec.levelno for rec in caplog.records] == [logging.WARNING]
    assert caplog.records[0].getMessage().startswith("Error loading tokens: ")
    assert key_file.read_bytes() == content  # loading touches nothing
    key, tok = r.create_token("fresh")
    aside = [p for p in key_file.parent.iterdir() if p.name not in (key_file.name, key_file.name + ".lock")]
    assert len(aside) == 1 and ASIDE_FORM.match(aside[0].name)
    assert aside[0].read_bytes() == content
    assert list(json.loads(key_file.read_text())) == [tok.token_id]
    r.create_token("again")  # only the first save moves the file aside
    assert len(list(key_file.parent.iterdir())) == 3  # the file, the one set aside, the lock


@pytest.mark.parametrize("content, error", [
    (b"[1, 2]", AttributeError),
    (b'"text"', AttributeError),
    (b"\xff\xfe{}", UnicodeDecodeError),
])
def test_files_that_stop_the_constructor(key_file, content, error):
    key_file.write_bytes(content)
    with pytest.raises(error):
        KeyRegistry(str(key_file))
    assert key_file.read_bytes() == content


def test_file_is_created_0600_and_replaced_atomically(reg, key_file):
    old_umask = os.umask(0)
    try:
        reg.create_token("first")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    os.chmod(key_file, 0o644)
    before = os.stat(key_file).st_ino
    reg.create_token("second")
    st = os.stat(key_file)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_ino != before
    assert sorted(p.name for p in key_file.parent.iterdir()) == ["tokens.json", "tokens.json.lock"]
    assert stat.S_IMODE(os.stat(str(key_file) + ".lock").st_mode) == 0o600


def test_no_file_is_ever_readable_by_others(reg, key_file):
    """A watcher stats every file in the folder while saves run: none is ever group or world readable."""
    seen, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            for entry in os.scandir(key_file.parent):
                try:
                    seen.append(entry.stat().st_mode)
                except FileNotFoundError:
                    pass

    old_umask = os.umask(0)
    t = threading.Thread(target=watch)
    t.start()
    try:
        for i in range(150):
            reg.create_token(f"k{i}")
    finally:
        stop.set()
        t.join()
        os.umask(old_umask)
    assert seen and all(stat.S_IMODE(m) == 0o600 for m in seen)


def test_a_key_that_cannot_be_written_is_never_handed_out(tmp_path, caplog):
    folder = tmp_path / "missing"
    path = folder / "tokens.json"
    r = KeyRegistry(str(path))
    with pytest.raises(FileNotFoundError) as refused:
        r.create_token("lost")
    # It would stop working at the next start: the caller hears why, and where to act.
    assert str(refused.value) == (f"[Errno 2] No such file or directory: '{path}.lock'. The key file {path} was not "
                                  f"written: the folder {folder} does not exist; create it, or choose a file in a "
                                  "folder that exists.")
    assert r.tokens == {} and not folder.exists()
    folder.mkdir()
    key, tok = r.create_token("kept")
    # A rotation that cannot be written keeps the old key, in memory and in the file.
    lock = folder / "tokens.json.lock"
    lock.unlink()
    lock.mkdir()
    with pytest.raises(IsADirectoryError):
        r.regenerate_key(tok.token_id)
    with caplog.at_level(logging.CRITICAL, logger="tolvane.auth.key_registry"):
        assert r.validate_token(key) is tok  # its own save fails too, logged as before
    lock.rmdir()
    assert KeyRegistry(str(path)).validate_token(key).name == "kept"


@pytest.mark.parametrize("secret", [None, FileEncryptor.generate_key()], ids=["no key", "a key set"])
def test_a_byte_order_mark_is_read_as_nothing(reg, key_file, caplog, secret):
    # What an editor that writes "UTF-8 with BOM" leaves of a plain key file.
    key, tok = reg.create_token("edited by hand")
    key_file.write_bytes(b"\xef\xbb\xbf" + key_file.read_bytes())
    with caplog.at_level(logging.WARNING, logger="tolvane.auth.key_registry"):
        r = KeyRegistry(str(key_file), secret)
    assert [m.getMessage() for m in caplog.records if "Error" in m.getMessage()] == []
    assert r.validate_token(key).name == "edited by hand"
    assert [p.name for p in key_file.parent.iterdir() if ".unreadable-" in p.name] == []


# What a host meets with a key file it cannot read (run as nobody where a
# permission is the cause: root is not stopped by mode bits).
KEY_USER = """
    import json, sys
    from as_nobody import become
    from tolvane.auth.key_registry import KeyRegistry
    import tolvane.utils.encryption
    path, key, who, known = sys.argv[1], None if sys.argv[2] == "-" else sys.argv[2], sys.argv[3], sys.argv[4]
    # Imported first: the interpreter's own files may lie where nobody cannot read.
    said = become(who)
    registry = KeyRegistry(path, key)
    out = {"tokens": len(registry.tokens), "said at load": said[:]}
    del said[:]
    try:
        registry.create_token("new")
        out["create_token"] = None
    except OSError as e:
        out["create_token"] = [type(e).__name__, str(e)]
    out["revoked"] = registry.revoke_token(known)
    out["said at the writes"] = said
    print(json.dumps(out))
    """


@pytest.fixture
def open_folder():
    """A folder of the user nobody."""
    yield from nobody_folder("tolvane-keys-")


KEY_FILE_CASES = {"encrypted, no key": ("encrypted", "-", "root"),
                  "encrypted, an empty key": ("encrypted", "", "root"),
                  "another owner's file": ("plain", "-", "nobody")}


@pytest.mark.parametrize("case", KEY_FILE_CASES)
def test_a_key_file_that_cannot_be_read_is_neither_moved_nor_written(open_folder, case):
    form, key, who = KEY_FILE_CASES[case]
    path = open_folder / "tokens.json"
    secret = FileEncryptor.generate_key()
    issuer = KeyRegistry(str(path), secret if form == "encrypted" else None)
    keys = [issuer.create_token(f"k{i}")[0] for i in range(3)]
    known = next(iter(issuer.tokens))
    os.chown(path, 0, 0)
    path.chmod(0o600)
    (open_folder / "tokens.json.lock").unlink()
    before = path.read_bytes()
    got = run_json(KEY_USER, path, key, who, known)
    # Nothing moved aside, nothing written over it.
    assert sorted(p.name for p in open_folder.iterdir()) == ["tokens.json", "tokens.json.lock"]
    assert path.read_bytes() == before

    if form == "encrypted":
        warning = (f"WARNING Error loading tokens: the key file {path} looks encrypted and the registry has no key: "
                   "no key of it validates, and nothing is written over it. Give the registry the key it was "
                   "written with (KeyRegistry's encryption_key).")
        refusal = ["OSError", f"The key file {path} looks encrypted and the registry has no key, so nothing was "
                              "written over it: give the registry the key it was written with (KeyRegistry's "
                              "encryption_key)."]
    else:
        warning = (f"WARNING Error loading tokens: [Errno 13] Permission denied: '{path}'. No key of {path} "
                   "validates, and nothing is written over the file until it can be read: give this user read and "
                   "write access to it (its mode or owner).")
        refusal = ["PermissionError", f"[Errno 13] Permission denied: '{path}'. The key file {path} could not be "
                                      "read, so nothing was written over it: give this user read and write access "
                                      "to it (its mode or owner)."]
    assert got["tokens"] == 0 and got["said at load"] == [warning]
    assert got["create_token"] == refusal
    assert got["revoked"] is False and got["said at the writes"] == []
    # Given what it lacked, the registry knows every key again.
    os.chown(open_folder / "tokens.json.lock", 0, 0)  # no other user's lock file is taken
    again = KeyRegistry(str(path), secret if form == "encrypted" else None)
    assert all(again.validate_token(k) for k in keys)


def self_holding():
    loop = {}
    loop["self"] = loop
    return loop


@pytest.mark.parametrize("change, error", [
    ({"metadata": {"obj": object()}}, TypeError),
    ({"metadata": {"s": {1, 2}}}, TypeError),
    ({"metadata": {("a", "b"): 1}}, TypeError),
    ({"metadata": {"loop": self_holding()}}, ValueError),
    ({"permissions": ["read", {1}]}, TypeError),
])
def test_unwritable_values_are_refused_before_anything_changes(reg, key_file, change, error):
    good_key, good = reg.create_token("good")
    before = file_state(key_file)
    with pytest.raises(error):
        reg.create_token("bad", **change)
    with pytest.raises(error):
        reg.update_token(good.token_id, **change)
    assert file_state(key_file) == before and list(reg.tokens) == [good.token_id]
    assert good.to_dict() == KeyRegistry(str(key_file)).get_token(good.token_id).to_dict()
    # Nothing poisoned: the next change reaches the file.
    assert reg.revoke_token(good.token_id)
    assert KeyRegistry(str(key_file)).validate_token(good_key) is None


# ---------------------------------------------------------------- issue

def test_create_token_defaults(reg, key_file):
    key, tok = reg.create_token("svc")
    assert KEY_FORM.match(key) and ID_FORM.match(tok.token_id)
    assert tok.hashed_key == hashlib.sha256(key.encode()).hexdigest() == reg._hash_key(key)
    assert (tok.permissions, tok.rate_limit, tok.is_active, tok.metadata) == (["read", "write"], 0, True, {})
    assert tok.expires_at is None and tok.last_used is None
    assert reg.tokens == {tok.token_id: tok} and reg.get_token(tok.token_id) is tok
    raw = key_file.read_bytes()
    assert tok.hashed_key.encode() in raw and key.encode() not in raw and key[4:].encode() not in raw


def test_create_token_takes_callers_containers(reg):
    perms, meta = ["read"], {"a": 1}
    _, tok = reg.create_token("svc", perms, None, 0, meta)
    assert tok.permissions is perms and tok.metadata is meta
    _, tok = reg.create_token("svc", [], metadata={})
    assert tok.permissions == ["read", "write"] and tok.metadata == {}


def test_create_token_moments(reg, clock):
    _, tok = reg.create_token("svc", expires_days=2)
    assert tok.created_at == "2026-03-14T15:09:26.535897"
    assert tok.expires_at == "2026-03-16T15:09:26.535897"
    clock.wall = clock.wall.replace(microsecond=0)
    _, tok = reg.create_token("svc", expires_days=1.9)  # truncated to one day
    assert (tok.created_at, tok.expires_at) == ("2026-03-14T15:09:26", "2026-03-15T15:09:26")


@pytest.mark.parametrize("days", [10**30, -(10**30), 10**9, 999_999_999, 3_000_000])
def test_expiry_overflow_stores_nothing(reg, key_file, days):
    reg.create_token("before")
    before = file_state(key_file)
    with pytest.raises(OverflowError):
        reg.create_token("svc", expires_days=days)
    assert len(reg.tokens) == 1 and file_state(key_file) == before


CREATE_ARGS = [("name", "str", False), ("permissions", "list", True), ("expires_days", "int", True),
               ("rate_limit", "int", False), ("metadata", "dict", True)]


@pytest.mark.parametrize("name, kind, none_ok", CREATE_ARGS)
def test_create_token_argument_checks(reg, name, kind, none_ok):
    base = {"name": "svc"}
    check_refusals(lambda v: reg.create_token(**{**base, name: v}), name, kind, none_ok=none_ok)
    assert reg.tokens == {}


# ---------------------------------------------------------------- validation

def test_validation_accepts_and_records(reg, key_file, clock):
    key, tok = reg.create_token("svc")
    ino = os.stat(key_file).st_ino
    clock.advance(5)
    assert reg.validate_token(key) is tok
    assert tok.last_used == "2026-03-14T15:09:31.535897" and tok._request_timestamps == [clock.mono]
    assert os.stat(key_file).st_ino != ino
    assert json.loads(key_file.read_text())[tok.token_id]["last_used"] == tok.last_used
    assert reg.list_tokens() == [tok]


def refusal_case(reg, clock, case):
    """Makes the registry refuse `case`; returns the key to present."""
    key, tok = reg.create_token("svc", rate_limit=1)
    other, _ = reg.create_token("other")
    if case == "revoked":
        reg.revoke_token(tok.token_id)
    elif case == "expired":
        key = reg.create_token("old", expires_days=-1)[0]
    elif case == "over the rate":
        assert reg.validate_token(key) is tok
    elif case == "wrong key":
        key = key[:-1] + ("A" if key[-1] != "A" else "B")
    elif case == "unknown":
        key = "qor_" + "x" * 43
    elif case == "no prefix":
        key = key[4:]
    elif case == "empty":
        key = ""
    elif case == "prefix only":
        key = "qor_"
    elif case == "surrogate without prefix":
        key = "\ud800"
    return key


@pytest.mark.parametrize("case", ["revoked", "expired", "over the rate", "wrong key", "unknown", "no prefix",
                                  "empty", "prefix only", "surrogate without prefix"])
def test_refused_validation_writes_nothing(reg, key_file, clock, case):
    key = refusal_case(reg, clock, case)
    before = file_state(key_file)
    records = {t.token_id: t.to_dict() for t in reg.tokens.values()}
    assert reg.validate_token(key) is None
    assert file_state(key_file) == before
    assert {t.token_id: t.to_dict() for t in reg.tokens.values()} == records


def test_validate_argument_check(reg):
    check_refusals(reg.validate_token, "api_key", "str")


def test_rate_limit_of_three(reg, clock):
    key, tok = reg.create_token("svc", rate_limit=3)
    wrong = key[:-2] + "zz" if not key.endswith("zz") else key[:-2] + "yy"
    first = clock.mono
    for _ in range(3):
        assert reg.validate_token(key) is tok
        assert reg.validate_token(wrong) is None  # refusals do not count
        clock.advance(10)
    assert reg.validate_token(key) is None
    clock.mono = first + 60.0
    assert reg.validate_token(key) is tok
    assert reg.validate_token(key) is None


def test_unlimited_key_keeps_only_the_last_minute(reg, key_file, clock):
    key, tok = reg.create_token("svc")
    for _ in range(200):
        assert reg.validate_token(key) is tok
        clock.advance(0.5)
    assert len(tok._request_timestamps) == 120
    assert KeyRegistry(str(key_file)).tokens[tok.token_id]._request_timestamps == []


def test_expiry_days(reg, clock):
    never, t0 = reg.create_token("never", expires_days=0)
    day, t1 = reg.create_token("day", expires_days=1)
    past, t2 = reg.create_token("past", expires_days=-1)
    assert t0.expires_at is None
    assert reg.validate_token(day) is t1 and reg.validate_token(past) is None
    clock.advance(86400)
    assert reg.validate_token(day) is t1  # the very moment of expiry still passes
    clock.advance(1)
    assert reg.validate_token(day) is None and reg.validate_token(never) is t0


def test_hand_written_expiry_that_is_no_moment(reg):
    key, tok = reg.create_token("svc")
    tok.expires_at = "next tuesday"
    with pytest.raises(ValueError):
        reg.validate_token(key)
    reg.revoke_token(tok.token_id)
    assert reg.validate_token(key) is None  # inactive records are refused before the expiry is read


def test_keys_are_never_logged(reg, key_file, caplog):
    caplog.set_level(logging.DEBUG)
    key, tok = reg.create_token("svc")
    reg.validate_token(key)
    new = reg.regenerate_key(tok.token_id)
    reg.validate_token(key)
    KeyRegistry(str(key_file))
    text = "\n".join(r.getMessage() for r in caplog.records) + repr(reg.tokens) + key_file.read_text()
    for k in (key, new):
        assert k[4:] not in text


# ---------------------------------------------------------------- management

def test_revoke_delete_and_absent_ids(reg, key_file):
    key, tok = reg.create_token("svc")
    assert reg.revoke_token(tok.token_id) is True and tok.is_active is False
    assert reg.revoke_token(tok.token_id) is True
    before = file_state(key_file)
    assert reg.revoke_token("tok_absent") is False
    assert reg.delete_token("tok_absent") is False
    assert reg.update_token("tok_absent", name="x") is None
    assert reg.regenerate_key("tok_absent") is None
    assert reg.get_token("tok_absent") is None
    reg.list_tokens(True)
    assert file_state(key_file) == before
    assert reg.delete_token(tok.token_id) is True and reg.tokens == {}
    assert json.loads(key_file.read_text()) == {}
    assert reg.validate_token(key) is None


def test_list_tokens_order_and_inactive(reg):
    toks = [reg.create_token(f"t{i}")[1] for i in range(4)]
    reg.revoke_token(toks[1].token_id)
    assert reg.list_tokens() == [toks[0], toks[2], toks[3]]
    assert reg.list_tokens(include_inactive=True) == toks
    assert reg.list_tokens(1) == toks and reg.list_tokens("") == [toks[0], toks[2], toks[3]]
    assert reg.list_tokens() is not reg.list_tokens()


@pytest.mark.parametrize("change, expected", [
    (dict(permissions=[]), dict(permissions=[])),
    (dict(metadata={"new": 2}), dict(metadata={"old": 1, "new": 2})),
    (dict(metadata={"old": 3}), dict(metadata={"old": 3})),
    (dict(rate_limit=2.9), dict(rate_limit=2)),
    (dict(rate_limit=True), dict(rate_limit=1)),
    (dict(name="renamed"), dict(name="renamed")),
    (dict(rate_limit=None, name=None, permissions=None, metadata=None), {}),
])
def test_update_token(reg, key_file, change, expected):
    _, tok = reg.create_token("svc", permissions=["read"], rate_limit=5, metadata={"old": 1})
    want = {**tok.to_dict(), **expected}
    ino = os.stat(key_file).st_ino
    assert reg.update_token(tok.token_id, **change) is tok
    assert tok.to_dict() == want
    assert os.stat(key_file).st_ino != ino  # saved even when nothing changed
    assert json.loads(key_file.read_text())[tok.token_id] == want


UPDATE_ARGS = [("token_id", "str", False), ("name", "str", True), ("permissions", "list", True),
               ("rate_limit", "int", True), ("metadata", "dict", True)]


@pytest.mark.parametrize("name, kind, none_ok", UPDATE_ARGS)
def test_update_token_argument_checks(reg, name, kind, none_ok):
    _, tok = reg.create_token("svc")
    base = {"token_id": tok.token_id}
    check_refusals(lambda v: reg.update_token(**{**base, name: v}), name, kind, none_ok=none_ok)


@pytest.mark.parametrize("method", ["revoke_token", "delete_token", "get_token", "regenerate_key"])
def test_token_id_argument_checks(reg, method):
    check_refusals(getattr(reg, method), "token_id", "str")
    with pytest.raises(TypeError):
        getattr(reg, method)()


def test_regenerate_key(reg, clock):
    key, tok = reg.create_token("svc")
    reg.validate_token(key)
    kept = (tok.token_id, tok.created_at, tok.last_used, tok._request_timestamps)
    new = reg.regenerate_key(tok.token_id)
    assert KEY_FORM.match(new) and new != key
    assert reg.validate_token(key) is None
    assert (tok.token_id, tok.created_at, tok.last_used, tok._request_timestamps) == kept
    assert reg.validate_token(new) is tok
    reg.revoke_token(tok.token_id)
    newer = reg.regenerate_key(tok.token_id)
    assert tok.is_active is False and reg.validate_token(newer) is None


# ---------------------------------------------------------------- the host changing records and the map

def test_host_changes_to_records_and_map_are_seen(reg):
    k1, t1 = reg.create_token("one")
    k2, t2 = reg.create_token("two")
    assert reg.validate_token(k1) is t1
    t1.hashed_key = reg._hash_key(k2)  # now both records carry k2's digest: the first wins
    assert reg.validate_token(k1) is None and reg.validate_token(k2) is t1
    del reg.tokens[t1.token_id]
    assert reg.validate_token(k2) is t2
    k3 = reg._generate_key()
    t3 = Token("tok_host", "host", reg._hash_key(k3), "2026-01-01T00:00:00")
    reg.tokens["tok_host"] = t3
    assert reg.validate_token(k3) is t3
    reg.tokens = {"tok_host": t3}
    assert reg.validate_token(k2) is None and reg.validate_token(k3) is t3
    reg.tokens.clear()
    assert reg.validate_token(k3) is None


def test_records_of_other_kinds_in_the_map(reg, key_file):
    class Record:
        """A host-made record that lends its fields from a Token."""

        def __init__(self, tok):
            object.__setattr__(self, "_tok", tok)

        def __getattr__(self, name):
            return getattr(self._tok, name)

        def __setattr__(self, name, value):
            setattr(self._tok, name, value)

    key, tok = reg.create_token("wrapped")
    wrapper = Record(tok)
    reg.tokens[tok.token_id] = wrapper
    assert reg.validate_token(key) is wrapper and tok.last_used is not None
    assert json.loads(key_file.read_text())[tok.token_id]["last_used"] == tok.last_used


def test_many_keys(reg, key_file):
    issued = [reg.create_token(f"k{i}") for i in range(300)]
    back = KeyRegistry(str(key_file))
    for key, tok in issued[::37]:
        assert back.validate_token(key).token_id == tok.token_id
    assert back.validate_token(reg._generate_key()) is None


def test_internal_helpers(reg):
    assert ID_FORM.match(reg._generate_token_id()) and KEY_FORM.match(reg._generate_key())
    assert reg._hash_key("qor_é") == hashlib.sha256("qor_é".encode()).hexdigest()
    check_refusals(reg._hash_key, "api_key", "str")
    with pytest.raises(TypeError):
        reg._generate_key(1)


def test_module_binds_its_outside_names():
    from tolvane.utils import encryption, text
    assert key_registry.FileEncryptor is encryption.FileEncryptor
    assert key_registry.validate_file_path is text.validate_file_path
    assert key_registry.logger.name == "tolvane.auth.key_registry"


# ---------------------------------------------------------------- text the host holds but UTF-8 cannot

LONE = ["bad\ud800", "\udc80", "a\udfffb\ud83d"]


@pytest.mark.parametrize("text", LONE)
def test_lone_surrogates_are_stored_exactly(reg, key_file, text):
    k, t = reg.create_token("good")
    k2, t2 = reg.create_token("other")
    k3, t3 = reg.create_token(text, metadata={text: [text]})
    assert reg.revoke_token(t.token_id) and reg.delete_token(t2.token_id)
    reg.update_token(t3.token_id, name=text + "!")
    again = KeyRegistry(str(key_file))
    assert again.validate_token(k) is None and again.validate_token(k2) is None
    assert again.validate_token(k3).name == text + "!" and again.get_token(t3.token_id).metadata == {text: [text]}
    body = key_file.read_text()
    assert json.loads(body) == json.loads(json.dumps({i: tok.to_dict() for i, tok in again.tokens.items()}))
    assert all(f"\\u{ord(c):04x}" in body for c in text if 0xD800 <= ord(c) <= 0xDFFF)


def test_key_file_with_an_escaped_surrogate_stays_writable(reg, key_file):
    k, t = reg.create_token("good")
    k2, t2 = reg.create_token("other")
    data = json.loads(key_file.read_text())
    data[t2.token_id]["name"] = "\udc80"
    key_file.write_text(json.dumps(data, indent=2))
    r = KeyRegistry(str(key_file))
    assert r.revoke_token(t.token_id)
    again = KeyRegistry(str(key_file))
    assert again.validate_token(k) is None and again.get_token(t2.token_id).name == "\udc80"


def test_lone_surrogates_in_an_encrypted_key_file(key_file):
    secret = FileEncryptor.generate_key()
    r = KeyRegistry(str(key_file), encryption_key=secret)
    k, t = r.create_token("x\ud800")
    assert KeyRegistry(str(key_file), encryption_key=secret).validate_token(k).name == "x\ud800"
