import asyncio
import contextvars
import importlib
import sys
import threading

import pytest

from tolvane.utils.async_helpers import run_sync

VAR = contextvars.ContextVar("VAR", default="unset")


def test_run_sync_runs_off_the_loop_thread_and_gives_the_result():
    async def main():
        loop_thread = threading.get_ident()
        VAR.set("seen")

        def work(a, b, *, c):
            return a + b + c, threading.get_ident() != loop_thread, VAR.get()

        return await run_sync(work, 1, 2, c=3)

    assert asyncio.run(main()) == (6, True, "seen")


def test_run_sync_raises_the_calls_error():
    def boom():
        raise KeyError("k")

    with pytest.raises(KeyError):
        asyncio.run(run_sync(boom))


def test_run_sync_refuses_a_non_callable():
    with pytest.raises(TypeError, match="callable"):
        asyncio.run(run_sync(5))


def test_backends_package_loads_stores_on_demand(monkeypatch):
    for name in ["tolvane.memory.backends", "tolvane.memory.backends.pg_store"]:
        monkeypatch.delitem(sys.modules, name, raising=False)
    backends = importlib.import_module("tolvane.memory.backends")
    assert "tolvane.memory.backends.pg_store" not in sys.modules
    assert "PostgresVectorBackend" in dir(backends)
    assert callable(backends.match_tenant) and callable(backends.is_valid_at)
    with pytest.raises(AttributeError):
        backends.NoSuchBackend


def test_a_missing_store_is_an_import_error(monkeypatch):
    backends = importlib.import_module("tolvane.memory.backends")
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", None)
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend", raising=False)
    with pytest.raises(ImportError):
        from tolvane.memory.backends import PostgresVectorBackend  # noqa: F401


def test_a_loaded_store_is_handed_out(monkeypatch):
    backends = importlib.import_module("tolvane.memory.backends")
    fake = type(sys)("tolvane.memory.backends.pg_store")

    class PostgresVectorBackend:
        pass

    fake.PostgresVectorBackend = PostgresVectorBackend
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", fake)
    # Recorded first, so the undo puts back exactly what was there before
    # (the lookup below caches the fake class in the package).
    monkeypatch.setitem(backends.__dict__, "PostgresVectorBackend", None)
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend")
    from tolvane.memory.backends import PostgresVectorBackend as got
    assert got is PostgresVectorBackend
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend")
