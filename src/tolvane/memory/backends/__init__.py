"""Storage backends.

`FileStorageBackend` (the flat-file store) and `PostgresVectorBackend` are
native modules loaded on first use, so this package imports without either and
the PostgreSQL client is only needed by a process that asks for that store.
`build_backend` turns a configuration's backend choice into a store.
"""
from __future__ import annotations

import importlib
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from tolvane.core.config import MemoryConfig

__all__ = ["FileStorageBackend", "PostgresVectorBackend", "StorageBackend", "build_backend", "is_valid_at",
           "match_tenant"]

# The record tests load on first use too: a prompt on the PostgreSQL store
# that needs none of them is spared their imports.
_ON_DEMAND = {
    "FileStorageBackend": "flat_store",
    "PostgresVectorBackend": "pg_store",
    "StorageBackend": "base",
    "is_valid_at": "base",
    "match_tenant": "base",
}


def __getattr__(name: str) -> Any:
    module_name = _ON_DEMAND.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    # A missing module or client package is an ImportError and reaches the caller.
    value = getattr(importlib.import_module(f"{__name__}.{module_name}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_ON_DEMAND))


def build_backend(config: MemoryConfig) -> Any:
    """The storage backend a configuration chooses.

    `config.storage_backend` (TOLVANE_STORAGE_BACKEND) names it, in any case;
    none or empty means "file". Returns None for "file" (the repository then
    builds the flat-file store on `config.memory_file` itself) or a new
    `PostgresVectorBackend` on `config.postgres_dsn` with `config.embedding_dim`
    as its vector width for "postgres". The name is lower-cased, not trimmed.

    Raises ValueError for "postgres" without a connection string or without a
    vector width (before any PostgreSQL module is loaded) and for any other
    name; the PostgreSQL store's import, connection and schema errors pass
    unchanged.
    """
    name = (config.storage_backend or "file").lower()
    if name == "file":
        return None
    if name == "postgres":
        if not config.postgres_dsn:
            raise ValueError("TOLVANE_STORAGE_BACKEND=postgres requires TOLVANE_POSTGRES_DSN to be set.")
        if config.embedding_dim is None:
            # The store's own check would name only its argument's type.
            raise ValueError("TOLVANE_STORAGE_BACKEND=postgres requires TOLVANE_EMBEDDING_DIM to be set "
                             "(the embedding_dim setting: the width of the vector column).")
        # Through the package object, so a class already bound here (or put
        # here by a host) is the one used, and the module loads on demand.
        store = getattr(sys.modules[__name__], "PostgresVectorBackend")
        return store(dsn=config.postgres_dsn, embedding_dim=config.embedding_dim)
    raise ValueError(f"Unknown TOLVANE_STORAGE_BACKEND {name!r}; expected 'file' or 'postgres'.")
