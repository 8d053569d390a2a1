import json
import logging
import pickle

import pytest
from cryptography.fernet import Fernet

from tolvane.utils.encryption import ENCRYPTION_AVAILABLE, DecryptionError, FileEncryptor

KEY = Fernet.generate_key().decode()


def test_available():
    assert ENCRYPTION_AVAILABLE is True


@pytest.mark.parametrize("text", ["", "[]", json.dumps([{"summary": "café ☕", "tags": ["x"]}]), "x" * 100_000])
def test_round_trip(text):
    enc = FileEncryptor(key=KEY)
    data = enc.encrypt_text(text)
    assert isinstance(data, bytes) and text.encode() not in data or text == ""
    assert FileEncryptor.is_encrypted(data)
    assert enc.decrypt_text(data) == text
    assert enc.decrypt_text(data + b"\n") == text
    assert FileEncryptor(key=KEY.encode()).decrypt_text(data.decode()) == text


@pytest.mark.parametrize("data", [
    b"", b"[]", b'[{"summary": "x"}]', "plain text".encode(), "summary: x\n".encode(),
    b"gAAAAA", b"gAAAAA" + b"A" * 200, "caf\u00e9".encode(), b"\x80\x00binary", None, 5, ["gAAAA"],
])
def test_plaintext_is_not_encrypted(data):
    assert FileEncryptor.is_encrypted(data) is False


def test_is_encrypted_asked_of_the_class_without_a_key():
    token = Fernet(Fernet.generate_key()).encrypt(b"{}")
    assert FileEncryptor.is_encrypted(token) and FileEncryptor.is_encrypted(token.decode())


def test_wrong_key_is_a_clear_value_error():
    data = FileEncryptor(KEY).encrypt_text("secret")
    with pytest.raises(DecryptionError, match="key is wrong or the data is damaged") as err:
        FileEncryptor(Fernet.generate_key()).decrypt_text(data)
    assert isinstance(err.value, ValueError) and not isinstance(err.value, (OSError, KeyError, TypeError))
    tampered = bytearray(data)
    tampered[-5] ^= 1
    with pytest.raises(DecryptionError):
        FileEncryptor(KEY).decrypt_text(bytes(tampered))


BAD_KEYS = ["", "   ", "not-a-key", KEY[:-4], KEY + "AAAA", "é" * 44, "*" * 44]


@pytest.mark.parametrize("key", BAD_KEYS, ids=["empty", "blank", "not a key", "short", "long", "not ascii", "stars"])
def test_bad_key_is_a_value_error_that_does_not_repeat_the_key(key, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as err:
        FileEncryptor(key=key)
    message = str(err.value)
    assert "key" in message
    if key.strip():
        assert key.strip() not in message
    assert err.value.__cause__ is None
    assert key.strip() == "" or key.strip() not in caplog.text


@pytest.mark.parametrize("key", [None, 5, ["k"]])
def test_key_of_another_kind_is_a_type_error(key):
    with pytest.raises(TypeError, match="encryption key must be text or bytes"):
        FileEncryptor(key)


def test_key_material_stays_out_of_repr_and_pickles():
    enc = FileEncryptor(KEY)
    assert KEY not in repr(enc) and repr(enc) == "<FileEncryptor>"
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(enc)


def test_generate_key_makes_a_usable_text_key():
    key = FileEncryptor.generate_key()
    assert isinstance(key, str) and len(key) == 44
    assert FileEncryptor(key).decrypt_text(FileEncryptor(key).encrypt_text("ok")) == "ok"


def test_argument_kinds():
    enc = FileEncryptor(KEY)
    with pytest.raises(TypeError):
        enc.encrypt_text(b"bytes")
    with pytest.raises(TypeError):
        enc.decrypt_text(None)
