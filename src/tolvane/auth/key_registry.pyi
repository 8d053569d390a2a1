from collections.abc import Callable, Iterable
import datetime
import logging
import os
import pathlib
from typing import Any

from tolvane.utils.encryption import FileEncryptor as FileEncryptor
from tolvane.utils.text import (
    validate_file_path as validate_file_path
)


logger: logging.Logger = ...

class Token:
    """
    The record of one API key: who holds it, what it may do, until when and how often.

    Token(token_id, name, hashed_key, created_at, expires_at=None, last_used=None,
          permissions=['read', 'write'], rate_limit=0, is_active=True, metadata={},
          _request_timestamps=[])

    The key itself is never held, only its SHA-256 digest. Container defaults are fresh
    for each record; given containers are kept by reference. Values are not checked.
    """

    def __init__(self, token_id: str, name: str, hashed_key: str, created_at: str, expires_at: str | None = None, last_used: str | None = None, permissions: list[str] = ..., rate_limit: int = 0, is_active: bool = True, metadata: dict[str, Any] = ..., _request_timestamps: list[float] = ...) -> None:
        """A record of the given fields; see the class."""

    @property
    def token_id(self) -> Any: ...

    @token_id.setter
    def token_id(self, value: Any, /) -> None: ...

    @property
    def name(self) -> Any: ...

    @name.setter
    def name(self, value: Any, /) -> None: ...

    @property
    def hashed_key(self) -> Any: ...

    @hashed_key.setter
    def hashed_key(self, value: Any, /) -> None: ...

    @property
    def created_at(self) -> Any: ...

    @created_at.setter
    def created_at(self, value: Any, /) -> None: ...

    @property
    def expires_at(self) -> Any: ...

    @expires_at.setter
    def expires_at(self, value: Any, /) -> None: ...

    @property
    def last_used(self) -> Any: ...

    @last_used.setter
    def last_used(self, value: Any, /) -> None: ...

    @property
    def permissions(self) -> Any: ...

    @permissions.setter
    def permissions(self, value: Any, /) -> None: ...

    @property
    def rate_limit(self) -> Any: ...

    @rate_limit.setter
    def rate_limit(self, value: Any, /) -> None: ...

    @property
    def is_active(self) -> Any: ...

    @is_active.setter
    def is_active(self, value: Any, /) -> None: ...

    @property
    def metadata(self) -> Any: ...

    @metadata.setter
    def metadata(self, value: Any, /) -> None: ...

    @property
    def _request_timestamps(self) -> list[float]:
        """
        Monotonic-clock seconds of recent successful validations; never saved. Reading gives a copy.
        """

    @_request_timestamps.setter
    def _request_timestamps(self, value: Iterable[float], /) -> None: ...

    def is_expired(self) -> bool:
        """
        Whether the expiry moment has passed (strictly later local time).

        Returns: bool; False when expires_at is None.
        Raises: ValueError for an expires_at that is not ISO-8601 text.
        """

    def has_permission(self, permission: str) -> bool:
        """
        Whether the record grants `permission`; "admin" grants every permission.

        Args: permission: str (exact, case-sensitive).
        Returns: bool.
        Raises: TypeError when permission is not a str.
        """

    def is_rate_limited(self) -> bool:
        """
        Whether another validation would exceed rate_limit within 60 seconds.

        Drops request times that have left the window. A limit of 0 or less never limits.
        Returns: bool.
        """

    def record_request(self) -> None:
        """
        Notes one successful validation now (dropping times older than 60 seconds).
        """

    def to_dict(self) -> dict[str, Any]:
        """
        The ten persistent fields as a new dict, in field order, containers copied deeply.
        """

    @staticmethod
    def from_dict(data: dict[str, Any]) -> Token:
        """
        A new Token from a stored map; a _request_timestamps entry is ignored.

        Args: data: dict.
        Returns: Token, missing optional fields at their defaults.
        Raises: TypeError when data is not a dict, lacks a required field or has an unknown key.
        """

    def __eq__(self, other: object, /) -> bool: ...

    def __repr__(self, /) -> str: ...

    def __reduce__(self) -> tuple: ...

    __hash__: None  # type: ignore[assignment]

    __match_args__: tuple = ...

class KeyRegistry:
    """
    API keys for the outside server, kept as SHA-256 digests in one JSON key file.

    KeyRegistry(tokens_file='tolvane_tokens.json', encryption_key=None)

    Every change rewrites the file whole, atomically and with mode 0600, encrypted
    when a key is given, under an exclusive lock on "<file>.lock" and against the
    file's newest content: registries in several processes share one file and lose
    none of each other's changes. One registry serves one thread at a time.

    A key file that cannot be read (a permission), or that looks encrypted while no
    key is given, loads as empty and is never written over; one whose content is
    damaged is moved aside to "<file>.unreadable-<time>" before the first save.
    create_token and regenerate_key raise OSError when their save fails; the other
    changes log it.
    """

    def __init__(self, tokens_file: str = 'tolvane_tokens\x2ejson', encryption_key: str | None = None) -> None:
        """Opens (or starts) the key file."""

    TOKEN_PREFIX: str = 'qor_'

    @property
    def tokens_file(self) -> pathlib.Path:
        """The key file's path (pathlib.Path)."""

    @tokens_file.setter
    def tokens_file(self, value: str | os.PathLike[str], /) -> None: ...

    @property
    def tokens(self) -> dict[str, Token]:
        """Token id -> Token, in the key file's order."""

    @tokens.setter
    def tokens(self, value: dict[str, Token], /) -> None: ...

    @property
    def _encryptor(self) -> FileEncryptor | None: ...

    @_encryptor.setter
    def _encryptor(self, value: FileEncryptor | None, /) -> None: ...

    def create_token(self, name: str, permissions: list[str] | None = None, expires_days: int | None = None, rate_limit: int = 0, metadata: dict[str, Any] | None = None) -> tuple[str, Token]:
        """
        Issues a new API key.

        Args: name: str; permissions: list or None (None or empty gives ['read', 'write']);
        expires_days: int or None (None or 0: never expires); rate_limit: int (0: unlimited);
        metadata: dict or None.
        Returns: (api_key, Token). The key is shown only here; only its digest is kept.
        Raises: TypeError for a wrongly typed argument; OverflowError when the expiry leaves
        the representable dates; OSError when the key file cannot be written (its folder is
        missing or not writable, or the file could not be read or looks encrypted while no key
        was given). Nothing is stored then.
        """

    def validate_token(self, api_key: str) -> Token | None:
        """
        Checks a presented key against revocation, expiry and the per-minute rate limit.

        Args: api_key: str.
        Returns: the matching Token (its use noted and saved), or None when refused.
        Raises: TypeError when api_key is not a str.
        """

    def revoke_token(self, token_id: str) -> bool:
        """
        Deactivates a key for good.

        Args: token_id: str.
        Returns: True when the record exists.
        """

    def delete_token(self, token_id: str) -> bool:
        """
        Removes a record.

        Args: token_id: str.
        Returns: True when it existed.
        """

    def list_tokens(self, include_inactive: bool = False) -> list[Token]:
        """
        The records in order.

        Args: include_inactive: truth value (default False).
        Returns: a new list of Token.
        """

    def get_token(self, token_id: str) -> Token | None:
        """
        The record under an id.

        Args: token_id: str.
        Returns: Token or None.
        """

    def update_token(self, token_id: str, name: str | None = None, permissions: list[str] | None = None, rate_limit: int | None = None, metadata: dict[str, Any] | None = None) -> Token | None:
        """
        Changes a record's name, permissions or rate limit and merges into its metadata.

        Args: token_id: str; name: str or None; permissions: list or None (empty stays empty);
        rate_limit: int or None; metadata: dict or None (merged, no key removed).
        Returns: the Token, or None for an unknown id.
        """

    def regenerate_key(self, token_id: str) -> str | None:
        """
        Replaces a record's key; the old key stops validating.

        Args: token_id: str.
        Returns: the new API key (shown only here), or None for an unknown id.
        Raises: OSError when the key file cannot be written; the old key then stays.
        """

    def _hash_key(self, api_key: str) -> str:
        """SHA-256 of the key's UTF-8 bytes as 64 lowercase hex digits."""

    def _generate_key(self) -> str:
        """
        A new API key: "qor_" and 43 URL-safe base64 characters of 32 secure random bytes.
        """

    def _generate_token_id(self) -> str:
        """A new token id: "tok_" and 16 hex digits of 8 secure random bytes."""

    def _load_tokens(self) -> None:
        """Fills tokens from the key file (the constructor does this once)."""

    def _save_tokens(self) -> None:
        """
        Writes tokens to the key file; input/output and type errors are logged, not raised.
        """

def _set_clock(monotonic: Callable[[], float] | None = None, now: Callable[[], datetime.datetime] | None = None) -> None:
    """
    Test hook: replaces the monotonic clock (seconds) and the local time (a naive datetime).

    Args: monotonic, now: zero-argument callables, or None for the system's clocks.
    """
