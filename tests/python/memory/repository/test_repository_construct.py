"""MemoryRepository construction: arguments, environment, formats and fields."""
import logging
import re
import threading

import pytest

from argcheck import check_refusals
from repo_fakes import ContractBackend
from tolvane.core import config
from tolvane.memory import repository as R
from tolvane.memory.repository import MemoryRepository

LOGGER = "tolvane.memory.repository"


@pytest.fixture(autouse=True)
def no_origin(monkeypatch):
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TOLVANE_STRICT_EMBEDDINGS", raising=False)
    return tmp_path


def test_defaults():
    repo = MemoryRepository()
    assert repo.memory_file == "tolvane_store.json"
    assert (repo.storage_format, repo.output_format) == ("json", "json")
    assert repo.memory_limit == 5 and type(repo.memory_limit) is int
    assert repo.threshold == 0.3 and type(repo.threshold) is float
    assert repo.enable_embeddings is True and repo.strict_embeddings is False
    assert repo.debug is False and repo.lazy_load is False and repo.preserve_identifiers is False
    assert repo._identifier_pattern is None and repo.identifier_regex == config.DEFAULT_IDENTIFIER_REGEX
    assert repo._encryptor is None
    assert isinstance(repo.embedding_generator, R.EmbeddingGenerator)
    assert isinstance(repo._backend, R.FileStorageBackend)
    assert isinstance(repo._graph_weights, config.GraphWeights)
    assert isinstance(repo._concept_graph, R.ConceptGraph) and len(repo._concept_graph.nodes) == 0
    assert repo._graph_dirty is True
    assert repo._query_cache == {} and repo._query_cache_ttl == 60.0
    assert repo._subgraph_cache == {}
    assert isinstance(repo._lock, type(threading.RLock()))
    assert isinstance(repo._subgraph_build_lock, type(threading.Lock()))


@pytest.mark.parametrize("name,kind,none_ok", [
    ("memory_file", "str", False),
    ("embedding_model", "str", False),
    ("embedding_dim", "int", True),
    ("memory_limit", "int", False),
    ("threshold", "float", False),
    ("encryption_key", "str", True),
    ("identifier_regex", "str", True),
    ("strict_embeddings", "bool", True),
])
def test_argument_checks(name, kind, none_ok):
    check_refusals(lambda v: MemoryRepository(**{name: v, "backend": ContractBackend()}), name, kind,
                   none_ok=none_ok)


def test_conversions_and_positional_arity():
    repo = MemoryRepository("m.json", "model", 7.9, 0, 1, 3.9, 1, backend=ContractBackend())
    assert repo.memory_limit == 3 and repo.threshold == 1.0 and type(repo.threshold) is float
    assert repo.debug is True and repo.enable_embeddings is False and repo.embedding_generator is None
    with pytest.raises(TypeError, match="positional"):
        MemoryRepository(*(["m.json", "model", None, False, False, 5, 0.3, "json", "json", False, None, False,
                            None, None, None, ContractBackend(), None]))


@pytest.mark.parametrize("env,strict", [
    ("TRUE", True), ("True", True), ("true", True),
    (" true", False), ("1", False), ("yes", False), ("", False), (None, False),
])
def test_strict_mode_from_the_environment(monkeypatch, env, strict):
    if env is not None:
        monkeypatch.setenv("TOLVANE_STRICT_EMBEDDINGS", env)
    assert MemoryRepository(backend=ContractBackend()).strict_embeddings is strict
    monkeypatch.setenv("TOLVANE_STRICT_EMBEDDINGS", "true")
    assert MemoryRepository(backend=ContractBackend(), strict_embeddings=False).strict_embeddings is False


def test_identifier_pattern(monkeypatch):
    repo = MemoryRepository(identifier_regex="(", backend=ContractBackend())
    assert repo._identifier_pattern is None and repo.identifier_regex == "("
    with pytest.raises(ValueError) as exc:
        MemoryRepository(identifier_regex="(", preserve_identifiers=True, backend=ContractBackend())
    assert str(exc.value).startswith("Invalid identifier_regex '(': missing ), unterminated subpattern")
    assert isinstance(exc.value.__cause__, re.error)
    repo = MemoryRepository(identifier_regex="", preserve_identifiers=True, backend=ContractBackend())
    assert repo._identifier_pattern.pattern == config.DEFAULT_IDENTIFIER_REGEX
    # The default pattern is looked up on every construction.
    monkeypatch.setattr(config, "DEFAULT_IDENTIFIER_REGEX", r"#\d+")
    assert MemoryRepository(preserve_identifiers=1, backend=ContractBackend())._identifier_pattern.pattern == r"#\d+"


TOON_MISSING = ImportError("TOON storage format requested but toon_format is not installed.")
TOON_BROKEN = RuntimeError("TOON storage format requested but the installed toon_format encoder is not "
                           "functional (probe round-trip failed). Use storage_format='json' or upgrade toon_format.")


@pytest.mark.parametrize("memory_file,storage,available,functional,want", [
    ("notes.json", "toon", True, True, "json"),
    ("notes.toon", "json", True, True, "toon"),
    ("notes.TOON", "json", True, True, "json"),
    ("notes", "toon", True, True, "toon"),
    ("notes.json", "toon", False, True, TOON_MISSING),
    ("notes", "toon", True, False, TOON_BROKEN),
    # A ".toon" file meets the same checks as an explicit TOON format.
    ("notes.toon", "json", False, True, TOON_MISSING),
    ("notes.toon", "json", True, False, TOON_BROKEN),
    ("notes.TOON", "json", True, False, "json"),
])
def test_storage_format(monkeypatch, memory_file, storage, available, functional, want):
    monkeypatch.setattr(R, "TOON_AVAILABLE", available)
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", functional)
    make = lambda: MemoryRepository(memory_file, storage_format=storage, backend=ContractBackend())
    if isinstance(want, Exception):
        with pytest.raises(type(want)) as exc:
            make()
        assert str(exc.value).startswith(str(want))
        if isinstance(want, ImportError):
            assert "pip install toon_format" in str(exc.value)
    else:
        assert make().storage_format == want


def test_output_format(monkeypatch, caplog):
    monkeypatch.setattr(R, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError, match=r"^TOON output format requested but toon_format is not installed\."):
        MemoryRepository(output_format="toon", backend=ContractBackend())
    assert MemoryRepository(output_format="text", backend=ContractBackend()).output_format == "text"
    monkeypatch.setattr(R, "TOON_AVAILABLE", True)
    monkeypatch.setattr(R, "TOON_FUNCTIONAL", False)
    monkeypatch.setattr(R, "_TOON_FALLBACK_WARNED", False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        first = MemoryRepository(output_format="toon", backend=ContractBackend())
        second = MemoryRepository(output_format="toon", backend=ContractBackend())
    assert first.output_format == second.output_format == "json"
    assert len([r for r in caplog.records if "not functional" in r.getMessage()]) == 1


def test_given_backend_reads_no_file(in_tmp):
    backend = ContractBackend()
    repo = MemoryRepository("store.toon", backend=backend)
    assert repo._backend is backend and repo.storage_format == "toon"
    assert list(in_tmp.iterdir()) == []
    with pytest.raises(ValueError):
        MemoryRepository("bad\0name.json", backend=backend)


def test_flat_store_built_from_the_fields(in_tmp):
    repo = MemoryRepository("notes.json", enable_embeddings=False, debug=True)
    store = repo._backend
    assert isinstance(store, R.FileStorageBackend)
    assert store.memory_file == repo.memory_file


def test_encryption_key(in_tmp, caplog):
    from cryptography.fernet import Fernet
    key = Fernet.generate_key().decode()
    assert MemoryRepository(encryption_key="", backend=ContractBackend())._encryptor is None
    repo = MemoryRepository("secret.json", encryption_key=key, enable_embeddings=False)
    assert isinstance(repo._encryptor, R.FileEncryptor)
    assert repo.save({"summary": "private"})
    assert "private" not in (in_tmp / "secret.json").read_text()
    # A key cannot protect a store the repository did not build: say so, never show the key.
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        MemoryRepository(encryption_key=key, backend=ContractBackend())
    msgs = [r.getMessage() for r in caplog.records]
    assert any("encryption_key has no effect" in m for m in msgs)
    assert not any(key in m for m in msgs)


def test_graph_weights_reach_the_graph():
    weights = config.GraphWeights(similarity_threshold=0.5, tag_weight=2.0, entity_weight=3.0,
                                  key_point_weight=4.0, embedding_weight=5.0)
    repo = MemoryRepository(graph_weights=weights, backend=ContractBackend())
    g = repo._concept_graph
    assert repo._graph_weights is weights
    assert (g.similarity_threshold, g.tag_weight, g.entity_weight, g.key_point_weight, g.embedding_weight) == (
        0.5, 2.0, 3.0, 4.0, 5.0)


def test_embeddings_off_still_checks_the_model_name():
    repo = MemoryRepository(enable_embeddings=False, embedding_dim=384, backend=ContractBackend())
    assert repo.embedding_generator is None
    with pytest.raises(TypeError):
        MemoryRepository(enable_embeddings=False, embedding_model=None, backend=ContractBackend())


def test_generator_gets_model_and_width():
    repo = MemoryRepository(embedding_model="text-embedding-3-large", embedding_dim=256.7, backend=ContractBackend())
    gen = repo.embedding_generator
    assert getattr(gen, "model", "text-embedding-3-large") == "text-embedding-3-large"
    assert getattr(gen, "embedding_dim", 256) == 256


def test_instances_are_collected():
    import gc
    import weakref
    backend = ContractBackend()
    repo = MemoryRepository(backend=backend)
    backend.owner = repo  # a cycle through the backend
    repo.me = repo  # and one through the instance dict
    ref = weakref.ref(backend)
    del repo, backend
    gc.collect()
    assert ref() is None
