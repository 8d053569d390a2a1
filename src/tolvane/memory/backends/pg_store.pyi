import threading
import types
from typing import Any


class Error(Exception):
    """Base class of the errors of this module."""

    sqlstate: str | None

class DatabaseError(Error):
    """
    An error reported by PostgreSQL or by its client library; `sqlstate` holds the server's code when the server sent one.
    """

    sqlstate: str | None

class OperationalError(DatabaseError):
    """
    The connection could not be opened or was lost, or the server refused the work for reasons outside the statement.
    """

    sqlstate: str | None

class DataError(DatabaseError):
    """
    The server refused a value: a vector of another width, JSON it cannot hold.
    """

    sqlstate: str | None

class IntegrityError(DatabaseError):
    """A constraint of the table failed."""

    sqlstate: str | None

class ProgrammingError(DatabaseError):
    """The statement does not fit the schema: a missing table or column."""

    sqlstate: str | None

class NotSupportedError(DatabaseError):
    """The server lacks a feature that the statement needs."""

    sqlstate: str | None

class InternalError(DatabaseError):
    """The server reported an internal error."""

    sqlstate: str | None

class _Connection:
    """The store's libpq connection, as handed to the block of `_conn()`."""

    @property
    def closed(self) -> bool:
        """True once the connection is closed or broken."""

    @property
    def backend_pid(self) -> int:
        """Process id of the server session behind the connection."""

    def execute(self, sql: str, params: list[Any] | None = None) -> list[tuple[str | None, ...]]:
        """
        Runs one parameterised statement ($1, $2, ... placeholders).

        Args: sql: the statement; params: list of values (text, numbers or None) or None.
        Returns: the result rows as tuples of text or None.
        Raises: DatabaseError and its subclasses; ValueError for a NUL character.
        """

class _ConnectionScope:
    """The scope returned by `PostgresVectorBackend._conn()`."""

    def __enter__(self) -> _Connection:
        """Takes the store's lock and makes sure a usable connection is at hand."""

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: types.TracebackType | None) -> bool:
        """Releases the store's lock."""

class PostgresVectorBackend:
    """
    Storage backend over one PostgreSQL table: scope columns, the whole record as jsonb and its summary vector in a pgvector column with an HNSW cosine index.
    """

    def __init__(self, dsn: str, *, embedding_dim: int, table: str = 'qor_memories', reset: bool = False) -> None:
        """
        Connects and makes sure the table and its indexes exist.

        Args: dsn: libpq connection string (positional); embedding_dim: width of the vector column (keyword); table: table name, letters, digits and underscores, not starting with a digit, at most 57 bytes (keyword, default "qor_memories"); reset: drop and recreate the table first (keyword, default False).
        Raises: TypeError for wrongly typed arguments; ValueError "Invalid table name ..." for a name outside the rule, before connecting; DatabaseError and its subclasses for connection and schema failures.
        """

    def add(self, record: dict[str, Any]) -> None:
        """
        Writes a record, replacing the row with the same id whole.

        Args: record: dict with an 'id'.
        Raises: KeyError 'id' when it has none; ValueError for a NUL character in a text column; TypeError for a value JSON cannot hold; DatabaseError when the server refuses it.
        """

    def add_batch(self, records: list[dict[str, Any]]) -> int:
        """
        Calls add() for each record in list order, each committed on its own.

        Args: records: list of dicts.
        Returns: the number of records given.
        Raises: the first error of add(); the records before it stay written.
        """

    def get(self, memory_id: str) -> dict[str, Any] | None:
        """
        Reads one record.

        Args: memory_id: text.
        Returns: a fresh dict, or None when no row has that id.
        Raises: ValueError for a NUL character; TypeError when the stored value is no JSON object.
        """

    def update(self, memory_id: str, fields: dict[str, Any]) -> bool:
        """
        Merges fields into the stored record at its top level, and refreshes the scope, summary and embedding columns from the merged record, all in one statement.

        Args: memory_id: text; fields: dict.
        Returns: True when a row with that id was patched, else False.
        Raises: ValueError for a NUL character; DatabaseError when the server refuses the patch.
        """

    def delete(self, memory_id: str) -> bool:
        """
        Removes one record.

        Args: memory_id: text.
        Returns: True when a row was removed, else False.
        """

    def vector_search(self, query_embedding: list[float], *, top_k: int, threshold: float, tenant_id: str | None = None, user_id: str | None = None, session_id: str | None = None, allowed_ids: set[str] | None = None) -> list[dict[str, Any]]:
        """
        Finds the stored records nearest to a query vector by cosine distance.

        Args: query_embedding: list of numbers (positional); by keyword: top_k (required), threshold (required), tenant_id, user_id, session_id (scope filters, None for none), allowed_ids (a set of ids; when given the scope is ignored).
        Returns: at most top_k hits, best first: copies of the records with 'score' (cosine similarity, at least threshold) and 'method' "embedding".
        Raises: ValueError for a NUL character; DatabaseError for a vector of another width or a negative top_k.
        """

    def all_records(self, *, tenant_id: str | None = None, user_id: str | None = None, session_id: str | None = None) -> list[dict[str, Any]]:
        """
        Lists the records of a scope (every record when unscoped) as fresh dicts, in no set order.

        Args: tenant_id, user_id, session_id by keyword, each text or None.
        """

    def stats(self, *, tenant_id: str | None = None, user_id: str | None = None, session_id: str | None = None) -> dict[str, int]:
        """
        Counts the records of a scope.

        Args: tenant_id, user_id, session_id by keyword, each text or None.
        Returns: {'count': int}.
        """

    def clear(self, tenant_id: str | None = None, user_id: str | None = None, session_id: str | None = None) -> None:
        """
        Deletes the records of a scope, every record when unscoped, in one statement.

        Args: tenant_id, user_id, session_id, in this order, by position or keyword.
        """

    def convert_storage_format(self, new_format: str, new_file: str | None = None) -> None:
        """
        Refused: this store has no on-disk format.

        Args: new_format: text; new_file: text or None.
        Raises: NotImplementedError always (after the argument checks).
        """

    def _conn(self) -> _ConnectionScope:
        """
        The connection scope: `with store._conn() as conn:` holds the store's lock and a usable connection for the block.
        """

    @staticmethod
    def _session_id(record: dict[str, Any]) -> str | None:
        """
        The record's source.session_id, or None.

        Raises: TypeError "Expected str, got ..." for a session id that is not text.
        """

    @staticmethod
    def _embedding_or_none(record: dict[str, Any]) -> list[float] | None:
        """The record's embedding when present and non-empty, else None."""

    @property
    def _dsn(self) -> str:
        """The connection string, as given."""

    @property
    def _dim(self) -> object:
        """The width of the vector column."""

    @property
    def _table(self) -> str:
        """The table name, as given."""

    @property
    def _ext_ensured(self) -> bool:
        """
        True once the extension statement has run on a connection of this store.
        """

    @property
    def _connection(self) -> object:
        """The connection the store keeps, or None before the first."""

    @property
    def _conn_pid(self) -> object:
        """The process that opened the connection, or None."""

    @property
    def _conn_lock(self) -> threading.Lock:
        """The store's lock (threading.Lock)."""

class _TableCache:
    """
    The recall index of a table, kept in this user's cache folder for the hooks.
    """

    def __init__(self, dsn: str, table: str) -> None:
        """
        A cache of the table `table` on the server of `dsn` (nothing is read yet).
        """

    def sync(self, whole: bool = True) -> bytes | bool | None:
        """
        Brings the cache up to date with the table, in one snapshot of it.

        Args: whole: whether a table the cache must read whole is read here at any size.
        Returns: the path of the rows file the index describes; False, without `whole`, when the cache
        would read more than one batch of rows of a table whole; None when the table keeps no stamps
        (or its triggers are not all enabled always), the server cannot be reached or a row cannot be described.
        """

    def lock_file(self) -> bytes:
        """The lock file of the cache's builder, as the file system's bytes."""

    def records(self, keys: list[str], gens: list[int], tenants: list[str | None]) -> list[dict[str, Any]] | None:
        """
        The records of these rows as the table holds them now.

        Args: keys: the rows' keys; gens: the stamp each row must have; tenants: the tenant column each
        row must have (None: NULL).
        Returns: the records in that order, or None when one is gone, changed or another tenant's.
        """

    def vector_search(self, query_embedding: list[float], top_k: int, threshold: float, allowed_ids: set[str] | None) -> list[dict[str, Any]] | None:
        """
        PostgresVectorBackend.vector_search on the cache's connection (no scope values).

        Returns: its hits, or None when the server fails the search.
        """
