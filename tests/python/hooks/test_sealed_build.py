"""The build of an encrypted store's recall index reads the Fernet token a
window at a time: it checks the whole token's HMAC first, then decrypts the
text window by window as its walks reach it. Whatever the windows, it writes
the index that the text held whole gives, and the plain file of the same text
gives; a token that does not check out builds nothing, reads no record and
leaves no decrypted text anywhere."""
import base64
import json
import os
import random

import pytest
from hooks.test_recall_index import Recall, random_record
from reference.index_file import HEADER_SIZE, SEALED_PREAMBLE, unseal

from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.utils.encryption import FileEncryptor, _key_bytes

KEY = FileEncryptor.generate_key()
WHOLE = 1 << 30  # one window holds any text here: the text decrypted whole


def records(n, seed=1):
    rng = random.Random(seed)
    out = []
    for k in range(n):
        rec = random_record(rng, k)
        # Records of many lengths, so that they begin and end anywhere in a window.
        words = ["kafka", "retry", "gateway", "é", "\\n"]
        rec["content"] = " ".join(rng.choice(words) for _ in range(rng.randint(0, 300)))
        out.append(rec)
    return out


def saved_text(n):
    """The text the store's own save writes for `n` records."""
    return json.dumps(records(n), indent=2, ensure_ascii=False)


TEXTS = {
    "empty text": "",
    "empty list": "[]",
    "one record": lambda: saved_text(1),
    "forty records": lambda: saved_text(40),
    # The plain file's load skips the mark; the encrypted store's refuses it.
    "byte-order mark": lambda: "\ufeff" + saved_text(3),
    "carriage returns": lambda: saved_text(3).replace("\n", "\r\n"),
    "two records of one id": lambda: json.dumps(records(2) + records(1), indent=2),
    "compact, one line": lambda: json.dumps(records(25), separators=(",", ":")),
}


def comparable(index):
    """The index's bytes but for what names when and where it was written
    (the files' identities, the moment, the header's own checksum) and the
    vectors' id each build draws."""
    b = bytearray(index)
    for at, n in ((32, 16), (SEALED_PREAMBLE + 24, 40), (SEALED_PREAMBLE + 72, 8), (SEALED_PREAMBLE + 144, 40),
                  (SEALED_PREAMBLE + 208, 8)):
        b[at:at + n] = bytes(n)
    return bytes(b)


@pytest.mark.parametrize("window", [16, 96, 4096, 4112])
@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_the_index_built_a_window_at_a_time_is_the_one_the_whole_text_gives(tmp_path, monkeypatch, text, window):
    text = text() if callable(text) else text
    secret, plain = tmp_path / "secret.json", tmp_path / "plain.json"
    secret.write_bytes(FileEncryptor(KEY).encrypt_text(text))
    plain.write_bytes(text.encode())
    monkeypatch.setattr(flat_store, "_SEALED_BUILD_WINDOW", WHOLE)
    assert flat_store._build_recall_index(os.fsencode(secret), _key_bytes(KEY))
    whole = unseal(secret, KEY)
    for p in tmp_path.glob("secret.json.recall*"):
        p.unlink()
    monkeypatch.setattr(flat_store, "_SEALED_BUILD_WINDOW", window)
    assert flat_store._build_recall_index(os.fsencode(secret), _key_bytes(KEY))
    windowed = unseal(secret, KEY)
    assert comparable(windowed[0]) == comparable(whole[0])
    assert windowed[1:] == whole[1:]
    # The plain file of the same text describes its records as the token's plaintext does.
    assert flat_store._build_recall_index(os.fsencode(plain))
    if text.startswith("\ufeff"):
        return
    assert windowed[0][SEALED_PREAMBLE + HEADER_SIZE:] == (tmp_path / "plain.json.recall").read_bytes()[HEADER_SIZE:]
    assert windowed[1] == (tmp_path / "plain.json.recall-vectors").read_bytes()


def flipped(token, at):
    raw = bytearray(base64.urlsafe_b64decode(token))
    raw[at % len(raw)] ^= 0x01
    return base64.urlsafe_b64encode(bytes(raw))


# Where in the token (its decoded bytes) one bit is flipped.
FLIPS = {"version": 0, "time": 5, "iv": 12, "first block": 25, "middle": 2000, "block before the last": -49,
         "last block": -33, "hmac": -1}


@pytest.mark.parametrize("window", [16, 1 << 20])
@pytest.mark.parametrize("at", FLIPS.values(), ids=FLIPS.keys())
def test_a_token_that_does_not_check_out_builds_nothing_and_reads_no_record(tmp_path, monkeypatch, at, window):
    memory_file = tmp_path / "memoria.json"
    recall = Recall(monkeypatch, tmp_path, memory_file)
    monkeypatch.setenv("TOLVANE_ENCRYPTION_KEY", KEY)
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False,
                       encryptor=FileEncryptor(KEY)).add_batch(records(30, seed=2))
    good = memory_file.read_bytes()
    memory_file.write_bytes(flipped(good, at))
    import tolvane.utils.text as text
    normalize, calls = text.normalize_items, [0]

    def counting(*args, **kwargs):
        calls[0] += 1
        return normalize(*args, **kwargs)

    monkeypatch.setattr(text, "normalize_items", counting)
    monkeypatch.setattr(flat_store, "_SEALED_BUILD_WINDOW", window)
    assert not flat_store._build_recall_index(os.fsencode(memory_file), _key_bytes(KEY))
    assert calls[0] == 0
    monkeypatch.setattr(text, "normalize_items", normalize)
    # Nothing beside the store: no index, and no decrypted text.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("memoria")) == ["memoria.json",
                                                                                           "memoria.json.lock"]
    fast, full, from_index = recall.both("why does the kafka gateway retry", "/home/dev/api")
    assert fast == full == "" and not from_index
    # The token put right, it builds (reading every record), and prompts answer from its index.
    memory_file.write_bytes(good)
    monkeypatch.setattr(text, "normalize_items", counting)
    assert flat_store._build_recall_index(os.fsencode(memory_file), _key_bytes(KEY))
    assert calls[0] >= 30
    monkeypatch.setattr(text, "normalize_items", normalize)
    recall.check(random.Random(4), prompts=4)


@pytest.mark.parametrize("change", ["same bytes", "one bit"])
def test_a_token_changed_in_place_while_it_is_decrypted_builds_nothing(tmp_path, monkeypatch, change):
    memory_file = tmp_path / "memoria.json"
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False,
                       encryptor=FileEncryptor(KEY)).add_batch(records(30, seed=5))
    good = memory_file.read_bytes()
    import tolvane.utils.text as text
    normalize, calls = text.normalize_items, [0]

    def editing(*args, **kwargs):
        # Half-way through the records, the token's later bytes are written
        # over in place (its size kept); what is decrypted from them on was
        # not the token whose HMAC held.
        calls[0] += 1
        if calls[0] == 40:
            with open(memory_file, "r+b") as f:
                f.write(good if change == "same bytes" else flipped(good, -200))
        return normalize(*args, **kwargs)

    monkeypatch.setattr(text, "normalize_items", editing)
    monkeypatch.setattr(flat_store, "_SEALED_BUILD_WINDOW", 16)
    assert not flat_store._build_recall_index(os.fsencode(memory_file), _key_bytes(KEY))
    assert calls[0] >= 40
    assert not list(tmp_path.glob("memoria.json.recall*"))
