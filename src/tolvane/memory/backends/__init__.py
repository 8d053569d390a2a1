"""Storage backends.

`FileStorageBackend` (the flat-file store) and `PostgresVectorBackend` are
native modules loaded on first use, so this package imports without either and
the PostgreSQL client is only needed by a process that asks for that store.
"""
import importlib

from .base import StorageBackend, is_valid_at, match_tenant

__all__ = ["FileStorageBackend", "PostgresVectorBackend", "StorageBackend", "is_valid_at", "match_tenant"]

_ON_DEMAND = {
    "FileStorageBackend": "flat_store",
    "PostgresVectorBackend": "pg_store",
}


def __getattr__(name):
    module_name = _ON_DEMAND.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    # A missing module or client package is an ImportError and reaches the caller.
    value = getattr(importlib.import_module(f"{__name__}.{module_name}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_ON_DEMAND))
