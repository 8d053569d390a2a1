"""Record liveness and scope tests shared by the storage backends and the repository.

A record's scope is its top-level `tenant_id` and `user_id` and its
`source.session_id`: exactly the three columns the PostgreSQL store fills and
filters on, so both stores select the same records for the same scope.
"""
from collections.abc import Mapping
from datetime import date, datetime, time, timezone
from typing import Any, Protocol, runtime_checkable

__all__ = ["StorageBackend", "is_valid_at", "match_tenant", "parse_timestamp"]


@runtime_checkable
class StorageBackend(Protocol):
    """What the repository and the hooks use of a store; met by shape, not by base class."""

    def add(self, record: dict) -> bool: ...
    def add_batch(self, records: list) -> int: ...
    def get(self, memory_id: str) -> dict | None: ...
    def update(self, memory_id: str, fields: dict) -> bool: ...
    def delete(self, memory_id: str) -> bool: ...
    def all_records(self, *args: Any, **kwargs: Any) -> list: ...
    def vector_search(self, *args: Any, **kwargs: Any) -> list: ...
    def stats(self, *args: Any, **kwargs: Any) -> dict: ...
    def clear(self, *args: Any, **kwargs: Any) -> Any: ...
    def convert_storage_format(self, *args: Any, **kwargs: Any) -> Any: ...


def _check_record(record: object) -> None:
    if not isinstance(record, Mapping):
        raise TypeError(f"record must be a map, got {type(record).__name__}")


def match_tenant(record: Mapping[str, Any], user_id: str | None = None, session_id: str | None = None,
                 tenant_id: str | None = None) -> bool:
    """True when `record` lies in the scope.

    A scope value of None sets no condition; any other value, the empty text
    included, must equal the record's own (a record without the key never equals
    a given value).
    """
    _check_record(record)
    if tenant_id is not None and record.get("tenant_id") != tenant_id:
        return False
    if user_id is not None and record.get("user_id") != user_id:
        return False
    if session_id is not None:
        source = record.get("source")
        own = source.get("session_id") if isinstance(source, Mapping) else None
        if own != session_id:
            return False
    return True


def parse_timestamp(value: object) -> datetime | None:
    """A stored timestamp as a datetime, or None when absent or unreadable.

    Takes ISO-8601 dates (midnight) and date-times, with or without a fraction,
    a zone offset or a trailing "Z"; a datetime or date is taken as it is.
    """
    if isinstance(value, datetime):
        return value
    if isinstance(value, date):
        return datetime.combine(value, time())
    if not isinstance(value, str):
        return None
    text = value.strip()
    if not text:
        return None
    if text[-1] in "Zz":
        text = text[:-1] + "+00:00"
    try:
        return datetime.fromisoformat(text)
    except ValueError:
        return None


def _aware(moment: datetime) -> datetime:
    """Zone-less moments are local time; comparing in one frame avoids the host's
    refusal to order naive and aware date-times."""
    if moment.tzinfo is not None and moment.utcoffset() is not None:
        return moment
    try:
        return moment.astimezone()
    except (OverflowError, OSError, ValueError):
        return moment.replace(tzinfo=timezone.utc)


def is_valid_at(record: Mapping[str, Any], as_of: datetime | date | str | None = None) -> bool:
    """True when `record` is valid at `as_of` (a date-time, a date, ISO text, or
    None for now).

    The window runs from `valid_from` (at a given moment, falling back to
    `created_at`) up to `valid_until`, exclusive. Asked about now, a record
    without `valid_from` and `valid_until` is valid whatever its `created_at`,
    but one that names a successor in `superseded_by` without an end is not.
    Timestamps that do not parse set no bound.
    """
    _check_record(record)
    if as_of is None:
        moment = datetime.now().astimezone()
    else:
        parsed = parse_timestamp(as_of)
        if parsed is None:
            raise ValueError(f"as_of is not an ISO-8601 date or date-time: {as_of!r}")
        moment = _aware(parsed)

    until = parse_timestamp(record.get("valid_until"))
    if until is not None and not moment < _aware(until):
        return False

    start_value = record.get("valid_from")
    if start_value in (None, "") and as_of is not None:
        start_value = record.get("created_at")
    start = parse_timestamp(start_value)
    if start is not None and _aware(start) > moment:
        return False

    if as_of is None and until is None and record.get("superseded_by"):
        return False
    return True
