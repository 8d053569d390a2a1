import logging
from typing import Any


import collections.abc
import typing
TOON_AVAILABLE: bool
toon_encode: collections.abc.Callable[[typing.Any], str] | None
toon_decode: collections.abc.Callable[[str], typing.Any] | None
def __getattr__(name: str) -> object: ...

FAISS_AVAILABLE: bool

_RECALL_INDEX: bool = True

_SEALED_BUILD_WINDOW: int = 1048576

def _build_recall_index(path: bytes, key: bytes | None = None, detached: bool = False) -> bool:
    """
    Builds the recall index of a JSON memory file from its bytes, when the store's lock is free: in the clear beside a plain file, or, with the store's key, sealed beside an encrypted one.

    Args: path: the memory file's path, as the file system's bytes; key: the store's 32 key bytes, or None for a plain file; detached: the builder off the prompt path, which waits for the store's lock and lets it go while it describes the records.
    Returns: True when the file now has an index a recall can use (or one that says its records cannot be described); False when the lock is busy, the file cannot be read (or opened with this key) or the index is switched off.
    """

_LAZY_FIELDS: frozenset = ...

_LAZY_SCOPE_FIELDS: frozenset = ...

logger: logging.Logger = ...

class IndexFlatIP:
    """The store's FAISS index (read-only view)."""

    @property
    def d(self) -> int:
        """Width of the indexed vectors."""

    @property
    def ntotal(self) -> int:
        """Number of indexed vectors."""

class FileStorageBackend:
    """
    The flat-file store: every record in memory, mirrored in one JSON or TOON file, optionally encrypted, with a FAISS index for searches over the whole store.
    """

    def __init__(self, memory_file: str = 'tolvane_store\x2ejson', storage_format: str = 'json', encryptor: Any = None, lazy_load: bool = False, enable_embeddings: bool = True, debug: bool = False) -> None:
        """
        Opens the store on its memory file.

        Args: memory_file (str, default "tolvane_store.json"), storage_format (str, "toon" for the TOON
        form, anything else JSON), encryptor (FileEncryptor or None), lazy_load, enable_embeddings, debug.
        Raises: TypeError for a non-str path or format; what validate_file_path raises; ImportError for a
        non-blank TOON file without the TOON package; UnicodeDecodeError, decryption errors and TOON decoder
        errors. A missing file gives an empty store; so does a damaged one, which is moved aside before the
        first write over it. A file that looks encrypted while no encryptor is given, or that cannot be read
        for a reason other than its content (a permission), also gives an empty store, but is never moved
        or written over: every save raises OSError naming the file and what to do.
        """

    @property
    def memory_file(self) -> object:
        """Path of the memory file."""

    @memory_file.setter
    def memory_file(self, arg: object, /) -> None: ...

    @property
    def storage_format(self) -> object:
        """"toon" for the TOON form; any other text means JSON."""

    @storage_format.setter
    def storage_format(self, arg: object, /) -> None: ...

    @property
    def _encryptor(self) -> object:
        """The file encryptor or None."""

    @_encryptor.setter
    def _encryptor(self, arg: object, /) -> None: ...

    @property
    def lazy_load(self) -> bool: ...

    @lazy_load.setter
    def lazy_load(self, arg: object, /) -> None: ...

    @property
    def enable_embeddings(self) -> bool: ...

    @enable_embeddings.setter
    def enable_embeddings(self, arg: object, /) -> None: ...

    @property
    def debug(self) -> bool: ...

    @debug.setter
    def debug(self, arg: object, /) -> None: ...

    @property
    def _lock(self) -> object:
        """The store's re-entrant lock."""

    @property
    def memories(self) -> object:
        """The stored records, in store order (the store's own list)."""

    @memories.setter
    def memories(self, arg: object, /) -> None: ...

    @property
    def _faiss_index(self) -> object:
        """The vector index, or None while there is none."""

    @property
    def _faiss_id_map(self) -> object:
        """Record ids of the index's rows, in row order."""

    def add(self, record: dict) -> None:
        """
        Stores a record under its id, replacing a stored record of that id, and saves.

        Args: record (dict with a str 'id' and, optionally, an 'embedding' list of numbers).
        Raises: KeyError('id') or TypeError before anything changes; the save's errors after.
        """

    def add_batch(self, records: list[dict]) -> int:
        """
        Stores each record as add() would and saves once.

        Args: records (list of dicts). Returns: the number of records given.
        Raises: KeyError('id') or TypeError before anything changes; the save's errors after.
        """

    def get(self, memory_id: str) -> dict | None:
        """
        The stored record of that id (the stored map itself), or None.

        Args: memory_id (str).
        """

    def update(self, memory_id: str, fields: dict) -> bool:
        """
        Sets each key of fields on the stored record and saves; the vector index is left as it is.

        Args: memory_id (str), fields (dict). Returns: True when the record was found.
        """

    def delete(self, memory_id: str) -> bool:
        """
        Removes the record of that id, saves and rebuilds the index.

        Args: memory_id (str). Returns: True when the record was found.
        """

    def all_records(self, *, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> list[dict[str, Any]]:
        """
        The stored records: the store's own list when unscoped, else a new list of those in scope.

        Args (by name): user_id, session_id, tenant_id (str or None).
        """

    def stats(self, *, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> dict[str, int]:
        """
        {'count': n}, the number of stored records in the scope.

        Args (by name): user_id, session_id, tenant_id (str or None).
        """

    def clear(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> None:
        """
        Removes every record, or those in scope, rebuilds the index and saves.

        Args: user_id, session_id, tenant_id (str or None).
        """

    def get_memory_detail(self, memory_id: str) -> dict | None:
        """
        The full record of that id as the memory file holds it, or None.

        Args: memory_id (str). Read and parse errors are logged and give None.
        """

    def convert_storage_format(self, new_format: str, new_file: str | None = None) -> None:
        """
        Writes the store in another form and moves to that file once it is written.

        Args: new_format (str), new_file (str or None: the file name's suffix is replaced).
        Raises: what validate_file_path raises; ImportError for TOON without the package; write errors.
        """

    def vector_search(self, query_embedding: list[float], *, top_k: int, threshold: float, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, allowed_ids: set[str] | None = None) -> list[dict]:
        """
        Records whose vector is closest to the query, as copies with 'score' and 'method'.

        Args: query_embedding (list); by name: top_k (int), threshold (float), user_id, session_id,
        tenant_id (str or None), allowed_ids (set or None).
        Returns: at most top_k hits, best first, each with score >= threshold.
        """

    def _load(self) -> None:
        """Reads the memory file into memories."""

    def _save_to_file(self) -> None:
        """
        Writes memories to the memory file as they are (under the file's lock, without reading it first).
        """

    def _build_faiss_index(self) -> None:
        """
        Builds the vector index from the stored vectors of the first width found.
        """

    @property
    def _reloads(self) -> int:
        """
        How many writes found the memory file replaced by another writer and read it again first; the
        records in memories are then new maps.
        """

    def _update_faiss_index(self, embedding: list[float], memory_id: str) -> None:
        """Adds one vector to the index when there is one and the width matches."""

    def _faiss_search(self, query_embedding: list[float], threshold: float, limit: int) -> list[dict]:
        """Searches the index: hits with method "embedding_faiss", best first."""

    def _scope_ids(self, user_id: str | None, session_id: str | None, allowed_ids: set[str] | None, tenant_id: str | None = None) -> set[str] | None:
        """The ids a search may return, or None for the whole store."""
