"""The memory file is read natively: what loads must be what the host's
json.loads makes of the same text (types, float bits, key order, repeated
keys), and text it refuses must be refused with its own message."""
import json
import logging
import random

import pytest

from tolvane.memory.backends import FileStorageBackend


def same(a, b):
    """Equal values of the same types, floats to the bit, keys in order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a.hex() == b.hex() or (a != a and b != b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def number_text(rng):
    return rng.choice([
        lambda: str(rng.randint(-10**6, 10**6)),
        lambda: str(rng.randint(-10**18 + 1, 10**18 - 1)),
        lambda: repr(rng.gauss(0.0, 1.0)),
        lambda: f"{rng.gauss(0.0, 1.0):.9g}",
        lambda: f"{rng.uniform(-1, 1):.3e}",
        lambda: rng.choice(["0", "-0", "0.0", "-0.0", "1E5", "1e-5", "2.5E+3", "1e308", "-1.7976931348623157e308",
                            "2.2250738585072014e-308", "0.1", "123456789012345678", "-999999999999999999"]),
    ])()


def string_text(rng):
    pieces = ["plain", "café ✓", "日本語", "😀", "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b\\f\\r", "\\u00e9",
              "\\ud83d\\ude00", "\\u0000", " spaced ", "", "tab\\tin", "\\u2028"]
    return '"' + "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 5))) + '"'


def value_text(rng, depth=0):
    roll = rng.random()
    if depth > 3 or roll < 0.35:
        return number_text(rng)
    if roll < 0.6:
        return string_text(rng)
    if roll < 0.68:
        return rng.choice(["true", "false", "null"])
    if roll < 0.84:
        return "[" + ", ".join(value_text(rng, depth + 1) for _ in range(rng.randrange(0, 4))) + "]"
    keys = [string_text(rng) for _ in range(rng.randrange(0, 4))]
    if keys and rng.random() < 0.3:
        keys.append(keys[0])  # a repeated key
    ws = rng.choice(["", " ", "\n  ", "\t", "\r\n"])
    return "{" + ws + ("," + ws).join(f"{k}{ws}:{ws}{value_text(rng, depth + 1)}" for k in keys) + ws + "}"


def document(rng, n):
    records = []
    for i in range(n):
        body = f'"id": "r{i}", "summary": {string_text(rng)}, "payload": {value_text(rng)}'
        records.append("{" + body + "}")
    return "[\n" + ",\n".join(records) + "\n]\n"


def load(tmp_path, text):
    path = tmp_path / "store.json"
    path.write_text(text, encoding="utf-8")
    return FileStorageBackend(str(path), enable_embeddings=False).memories


@pytest.mark.parametrize("seed", range(6))
def test_random_documents_load_as_the_host_reads_them(tmp_path, monkeypatch, seed):
    text = document(random.Random(seed), 60)
    want = json.loads(text)

    def host_reader(*args, **kwargs):
        raise AssertionError("these documents are read natively")

    monkeypatch.setattr(json, "loads", host_reader)
    assert same(load(tmp_path, text), want)


@pytest.mark.parametrize("text", [
    '[{"id": "a", "v": NaN, "w": -Infinity, "x": Infinity}]',
    '[{"id": "a", "big": 123456789012345678901234567890, "neg": -99999999999999999999}]',
    '[{"id": "a", "lone": "\\ud800 and \\udc00"}]',
    '[{"id": "a", "deep": ' + "[" * 300 + "]" * 300 + "}]",
    '[{"id": "a", "e": 1E400, "tiny": 1e-400}]',
    ' \t\r\n[{"id": "a"}]  \n',
    '[{"id": "a", "id": "b"}]',
])
def test_what_the_native_reader_leaves_to_the_host(tmp_path, text):
    assert same(load(tmp_path, text), json.loads(text))


@pytest.mark.parametrize("text", [
    '[{"id": "a"}',
    '[{"id": "a"},]',
    '[{"id": "a", "n": 01}]',
    '[{"id": "a", "n": 1.}]',
    '[{"id": "a", "n": 1e}]',
    '[{"id": "a", "n": -}]',
    '[{"id": "a", "s": "raw\tcontrol"}]',
    '[{"id": "a", "s": "\\x"}]',
    '[{"id": "a", "s": "\\u12"}]',
    '[{"id": "a"}] trailing',
    '[{"id": "a", "t": tru}]',
    '[{id: "a"}]',
])
def test_text_the_host_refuses_is_refused_with_its_message(tmp_path, caplog, text):
    with pytest.raises(json.JSONDecodeError) as host:
        json.loads(text)
    caplog.set_level(logging.WARNING, logger="tolvane.memory.backends.flat_store")
    assert load(tmp_path, text) == []
    said = [r.getMessage() for r in caplog.records]
    assert len(said) == 1 and said[0].startswith(f"Error loading file: {host.value}. The records of ")
