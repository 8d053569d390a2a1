"""Module set-up of tolvane.memory.repository: names, flags, the TOON probe,
public_record and the graph fingerprint."""
import hashlib
import logging
import os
import re
import subprocess
import sys
import textwrap
import typing

import pytest

from argcheck import check_refusals
from tolvane.memory import repository as R
from tolvane.memory.backends import base


def test_constants_and_imported_names():
    assert R.PRIVATE_FIELDS == ("embedding", "embedding_identifier")
    assert isinstance(R._FIELD_TOKEN_SPLIT, re.Pattern)
    assert R._FIELD_TOKEN_SPLIT.pattern == r"[-_\s]+" and R._FIELD_TOKEN_SPLIT.flags == re.UNICODE
    assert R.MemoryRepository._RAW_DELIMITER == "\n\n---\n\n"
    assert R.MemoryRepository._SUBGRAPH_CACHE_SIZE == 8 and type(R.MemoryRepository._SUBGRAPH_CACHE_SIZE) is int
    assert typing.get_args(R.StorageFormat) == ("json", "toon")
    assert typing.get_args(R.OutputFormat) == ("json", "toon", "text", "raw")
    assert R.logger is logging.getLogger("tolvane.memory.repository")
    # The facade imports this alias from here at call time.
    assert R._match_tenant is base.match_tenant and R._is_valid_at is base.is_valid_at
    for name in ("GraphWeights", "ConceptGraph", "extract_concepts", "normalize_items", "normalize_term",
                 "validate_file_path", "EmbeddingGenerator", "cosine_similarity", "FileEncryptor",
                 "ENCRYPTION_AVAILABLE", "FileStorageBackend", "StorageBackend", "apply_source_origin"):
        assert hasattr(R, name), name


def run_fresh(code, toon_source=None, tmp_path=None):
    """Loads the module in a fresh interpreter, with an optional toon_format stub first on the path."""
    env = dict(os.environ)
    path = [p for p in sys.path if p]
    if toon_source is not None:
        (tmp_path / "toon_format.py").write_text(textwrap.dedent(toon_source))
        path.insert(0, str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join(path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


FLAGS = """
from tolvane.memory import repository as R
print(R.TOON_AVAILABLE, R.TOON_FUNCTIONAL, R.toon_encode is None, R.toon_decode is None,
      R._TOON_FALLBACK_WARNED, R._MMR_NO_EMBED_WARNED)
"""

TOON_CASES = {
    "working": ("def encode(v): return repr(v)\ndef decode(t): return eval(t)\n", "True True False False"),
    "float one": ("def encode(v): return 'x'\ndef decode(t): return [{'_probe': 1.0}]\n", "True True False False"),
    "no decode": ("def encode(v): return 'x'\n", "False False True True"),
    "empty list": ("def encode(v): return 'x'\ndef decode(t): return []\n", "True False False False"),
    "a map": ("def encode(v): return 'x'\ndef decode(t): return {'_probe': 1}\n", "True False False False"),
    "other value": ("def encode(v): return 'x'\ndef decode(t): return [{'_probe': 2}]\n", "True False False False"),
    "text one": ("def encode(v): return 'x'\ndef decode(t): return [{'_probe': '1'}]\n", "True False False False"),
    "item not a map": ("def encode(v): return 'x'\ndef decode(t): return [1]\n", "True False False False"),
    "stub encoder": ("def encode(v): raise NotImplementedError\ndef decode(t): return []\n",
                     "True False False False"),
}


@pytest.mark.parametrize("case", TOON_CASES)
def test_toon_flags_settled_at_load(case, tmp_path):
    source, want = TOON_CASES[case]
    out = run_fresh(FLAGS, source, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == (want + " False False").split()
    assert "toon" not in out.stderr.lower()  # nothing is logged while loading


def test_toon_missing_package(tmp_path):
    out = run_fresh("import sys; sys.modules['toon_format'] = None\n" + FLAGS)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == "False False True True False False".split()


def test_toon_package_that_fails_otherwise_reaches_the_first_reader(tmp_path):
    out = run_fresh(FLAGS, "raise RuntimeError('broken install')\n", tmp_path)
    assert out.returncode != 0 and "broken install" in out.stderr


# What a hook's read loads: no optional package that the call does not use.
LOADED = """
import sys
from tolvane.memory import repository as R
from tolvane.memory.backends import flat_store as F
heavy = ("toon_format", "numpy", "openai", "cryptography", "httpx", "dataclasses", "inspect")
print(sorted(m for m in sys.modules if m.split(".")[0] in heavy))
print(R.TOON_AVAILABLE, F.TOON_AVAILABLE, "toon_format" in sys.modules)
import os
# No BLAS thread pool until a vector index is built.
print(len(os.listdir("/proc/self/task")), F.FAISS_AVAILABLE)
"""


def test_loading_imports_no_optional_package_until_read(tmp_path):
    out = run_fresh(LOADED, "def encode(v): return repr(v)\ndef decode(t): return eval(t)\n", tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["[]", "True True True", "1 True"]


def test_a_patched_flag_survives_the_first_read(tmp_path):
    out = run_fresh("""
from tolvane.memory import repository as R
R.toon_encode = "patched"
print(R.toon_encode, R.TOON_AVAILABLE, R.TOON_FUNCTIONAL)
""", "def encode(v): return repr(v)\ndef decode(t): return eval(t)\n", tmp_path)
    assert out.returncode == 0, out.stderr
    # The probe of the flag tries the package's own encoder, not the patch.
    assert out.stdout.split() == ["patched", "True", "True"]


def test_real_toon_package_is_functional():
    assert R.TOON_AVAILABLE is True and R.TOON_FUNCTIONAL is True


@pytest.mark.parametrize("encode,decode,want", [
    (lambda v: "t", lambda t: [{"_probe": 1}], True),
    (lambda v: "t", lambda t: [], False),
    (lambda v: "t", lambda t: [{"_probe": "1"}], False),
    (lambda v: (_ for _ in ()).throw(NotImplementedError()), lambda t: [{"_probe": 1}], False),
    (lambda v: "t", lambda t: (_ for _ in ()).throw(ValueError("bad")), False),
])
def test_probe_reads_the_module_functions_at_call(monkeypatch, encode, decode, want):
    monkeypatch.setattr(R, "toon_encode", encode)
    monkeypatch.setattr(R, "toon_decode", decode)
    assert R._probe_toon_functional() is want
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    assert R._probe_toon_functional() is False


def test_probe_lets_interpreter_exits_pass(monkeypatch):
    monkeypatch.setattr(R, "toon_encode", lambda v: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        R._probe_toon_functional()


def test_toon_fallback_warning_once(monkeypatch, caplog):
    monkeypatch.setattr(R, "_TOON_FALLBACK_WARNED", False)
    with caplog.at_level(logging.WARNING, logger="tolvane.memory.repository"):
        R._warn_toon_fallback_once()
        R._warn_toon_fallback_once()
    assert [r.getMessage() for r in caplog.records] == [
        "toon_format is installed but the encoder is not functional (stub or incompatible version). Falling "
        "back to JSON for memory context. Pin a working toon_format release or set output_format='json'."]
    assert R._TOON_FALLBACK_WARNED is True


# ---------------------------------------------------------------- public_record
def test_public_record_drops_the_vectors_only():
    rec = {"id": "1", "embedding": [0.1], "summary": "s", "embedding_identifier": [0.2], "tags": ["a"],
           "created_at": "t", "extra": {"k": 1}}
    out = R.public_record(rec)
    assert list(out) == ["id", "summary", "tags", "created_at", "extra"]
    assert out["tags"] is rec["tags"] and out["extra"] is rec["extra"]
    assert rec["embedding"] == [0.1] and rec["embedding_identifier"] == [0.2]


def test_public_record_is_a_new_map_even_without_vectors():
    rec = {"id": "1"}
    out = R.public_record(rec)
    assert out == rec and out is not rec


def test_public_record_argument():
    check_refusals(lambda v: R.public_record(v), "record", "dict")


# ---------------------------------------------------------------- fingerprint
BASE = {"id": "a", "summary": "s", "tags": ["t1", "t2"], "entities": ["e"], "key_points": ["k"],
        "valid_from": "2025-01-01", "valid_until": None, "superseded_by": None,
        "source": {"author": "ann", "origin": "codex", "session_id": "s1"}, "embedding": [0.1, 0.2],
        "created_at": "2025-01-01T00:00:00", "tenant_id": "t", "conversation": [{"role": "user", "content": "x"}]}


def fp(*records):
    return R._graph_fingerprint([dict(r) for r in records])


def changed(**kw):
    r = dict(BASE)
    r.update(kw)
    return r


@pytest.mark.parametrize("other", [
    changed(summary="s2"),
    changed(tags=["t1", "t3"]),
    changed(tags=["t2", "t1"]),
    changed(valid_until="2026-01-01"),
    changed(superseded_by="b"),
    changed(source={"author": "ann", "origin": "grok"}),
    changed(embedding=[]),
    changed(id=1),
])
def test_fingerprint_changes_with_what_the_graph_shows(other):
    assert fp(BASE) != fp(other)


@pytest.mark.parametrize("other", [
    changed(embedding=[0.3, 0.4, 0.5]),
    changed(created_at="2030-01-01"),
    changed(tenant_id="u"),
    changed(conversation=[]),
    changed(identifiers=["x"], embedding_identifier=[1.0]),
])
def test_fingerprint_ignores_the_rest(other):
    assert fp(BASE) == fp(other)


def test_fingerprint_sources_without_author_or_origin_agree():
    bare = {k: v for k, v in BASE.items() if k != "source"}
    assert fp(bare) == fp(changed(source={})) == fp(changed(source=None)) == fp(changed(source={"session_id": "x"}))


@pytest.mark.parametrize("left,right", [
    ({"id": "a"}, {"id": "a", "tags": []}),
    ({"id": "a", "tags": None}, {"id": "a", "tags": ""}),
    ({"id": "a", "tags": ["a', 'b"]}, {"id": "a", "tags": ["a", "b"]}),
    ({"id": "a", "summary": 'x"), ("y'}, {"id": "a", "summary": "x"}),
    ({"id": "a", "summary": 1}, {"id": "a", "summary": 1.0}),
])
def test_fingerprint_is_injective(left, right):
    assert fp(left) != fp(right)


def test_fingerprint_order_and_stability():
    a, b = changed(id="a"), changed(id="b")
    assert fp(a, b) == fp(a, b)
    assert fp(a, b) != fp(b, a)
    assert fp(a) != fp(a, a)
    assert R._graph_fingerprint([]) == hashlib.sha1(b"").hexdigest()
    assert re.fullmatch("[0-9a-f]{40}", fp(a))


def test_fingerprint_errors():
    check_refusals(lambda v: R._graph_fingerprint(v), "memories", "list")
    with pytest.raises(AttributeError):
        R._graph_fingerprint([5])
    with pytest.raises(AttributeError):
        R._graph_fingerprint([{"id": "a", "source": "codex"}])
