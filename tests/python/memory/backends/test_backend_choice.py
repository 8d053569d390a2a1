"""The storage backend a configuration chooses (`build_backend`), shared by the
facade and the assistant hooks' repository."""
import sys

import pytest

import tolvane.memory.backends as backends
from tolvane.core.config import MemoryConfig
from tolvane.memory.backends import build_backend


class StubStore:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def stub_store(monkeypatch):
    monkeypatch.setattr(backends, "PostgresVectorBackend", StubStore, raising=False)
    return StubStore


@pytest.mark.parametrize("name", [None, "", "file", "FILE", "File"])
def test_file_in_any_case_gives_no_backend(name, stub_store):
    assert build_backend(MemoryConfig(storage_backend=name, postgres_dsn="postgresql://x")) is None


@pytest.mark.parametrize("name", ["postgres", "Postgres", "POSTGRES"])
def test_postgres_in_any_case_builds_the_store_by_keyword(name, stub_store):
    store = build_backend(MemoryConfig(storage_backend=name, postgres_dsn="postgresql://db/x", embedding_dim=384))
    assert isinstance(store, StubStore)
    assert store.kwargs == {"dsn": "postgresql://db/x", "embedding_dim": 384}


@pytest.mark.parametrize("name, shown", [
    (" file", "' file'"), ("file ", "'file '"), ("sqlite", "'sqlite'"), ("SQLite", "'sqlite'"),
    ("it's", '"it\'s"'), ("pg\n", "'pg\\n'"),
])
def test_unknown_names_are_refused_with_their_quoted_form(name, shown):
    with pytest.raises(ValueError) as excinfo:
        build_backend(MemoryConfig(storage_backend=name))
    assert str(excinfo.value) == f"Unknown TOLVANE_STORAGE_BACKEND {shown}; expected 'file' or 'postgres'."


@pytest.mark.parametrize("dsn", [None, ""])
def test_postgres_without_a_dsn_loads_nothing(dsn, monkeypatch):
    # A load attempt would now fail with ImportError instead of the ValueError.
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend", raising=False)
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", None)
    with pytest.raises(ValueError) as excinfo:
        build_backend(MemoryConfig(storage_backend="postgres", postgres_dsn=dsn))
    assert str(excinfo.value) == "TOLVANE_STORAGE_BACKEND=postgres requires TOLVANE_POSTGRES_DSN to be set."


def test_postgres_without_a_width_names_the_setting(monkeypatch):
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend", raising=False)
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", None)
    monkeypatch.setenv("TOLVANE_STORAGE_BACKEND", "postgres")
    monkeypatch.setenv("TOLVANE_POSTGRES_DSN", "postgresql://db/x")
    monkeypatch.delenv("TOLVANE_EMBEDDING_DIM", raising=False)
    with pytest.raises(ValueError) as excinfo:
        build_backend(MemoryConfig.from_env())
    assert str(excinfo.value) == ("TOLVANE_STORAGE_BACKEND=postgres requires TOLVANE_EMBEDDING_DIM to be set "
                                  "(the embedding_dim setting: the width of the vector column).")


def test_a_missing_postgres_client_is_an_import_error(monkeypatch):
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend", raising=False)
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", None)
    with pytest.raises(ImportError):
        build_backend(MemoryConfig(storage_backend="postgres", postgres_dsn="postgresql://db/x", embedding_dim=8))


def test_the_real_store_on_the_test_server(pg_database):
    store = build_backend(MemoryConfig(storage_backend="Postgres", postgres_dsn=pg_database, embedding_dim=8))
    assert type(store).__name__ == "PostgresVectorBackend"
    assert store._table == "qor_memories" and store._dim == 8
    assert store.stats() == {"count": 0}
