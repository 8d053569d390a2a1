from datetime import datetime, timedelta, timezone

import pytest

from tolvane.memory.backends.base import is_valid_at, match_tenant, parse_timestamp

RECORD = {"id": "r", "tenant_id": "t1", "user_id": "u1", "source": {"session_id": "s1"}}
EMPTY_SCOPE = {"id": "e", "tenant_id": "", "user_id": "", "source": {"session_id": ""}}
BARE = {"id": "b"}


@pytest.mark.parametrize("record, scope, expected", [
    (RECORD, {}, True),
    (BARE, {}, True),
    (RECORD, {"tenant_id": "t1"}, True),
    (RECORD, {"tenant_id": "t2"}, False),
    (RECORD, {"tenant_id": "t1", "user_id": "u1", "session_id": "s1"}, True),
    (RECORD, {"tenant_id": "t1", "user_id": "u2"}, False),
    (RECORD, {"session_id": "s2"}, False),
    # An empty text is a filter like any other value.
    (RECORD, {"tenant_id": ""}, False),
    (RECORD, {"user_id": ""}, False),
    (RECORD, {"session_id": ""}, False),
    (EMPTY_SCOPE, {"tenant_id": "", "user_id": "", "session_id": ""}, True),
    (BARE, {"tenant_id": ""}, False),
    (BARE, {"session_id": ""}, False),
    # The session lives in source only.
    ({"session_id": "s1"}, {"session_id": "s1"}, False),
    ({"source": None}, {"session_id": "s1"}, False),
])
def test_match_tenant(record, scope, expected):
    assert match_tenant(record, **scope) is expected


def test_match_tenant_positional_order_is_user_session_tenant():
    assert match_tenant(RECORD, "u1", "s1", "t1")
    assert not match_tenant(RECORD, "t1", None, None)


def test_match_tenant_refuses_a_non_map():
    with pytest.raises(TypeError):
        match_tenant(["t1"], None, None, "t1")


def iso(dt):
    return dt.isoformat()


NOW = datetime.now()
PAST = NOW - timedelta(days=10)
FUTURE = NOW + timedelta(days=10)


@pytest.mark.parametrize("record, as_of, expected", [
    ({}, None, True),
    ({"created_at": iso(FUTURE)}, None, True),              # no window: always valid now
    ({"valid_until": iso(PAST)}, None, False),
    ({"valid_until": iso(FUTURE)}, None, True),
    ({"valid_from": iso(FUTURE)}, None, False),
    ({"superseded_by": "n", "valid_until": iso(PAST)}, None, False),
    ({"superseded_by": "n", "valid_until": iso(PAST)}, PAST - timedelta(days=1), True),
    ({"superseded_by": "n"}, None, False),
    ({"created_at": iso(NOW)}, PAST, False),                 # created after the moment
    ({"created_at": iso(PAST)}, NOW, True),
    ({"created_at": iso(NOW), "valid_from": iso(PAST)}, PAST, True),  # start is inclusive
    ({"valid_until": iso(PAST)}, PAST, False),               # end is exclusive
    ({"valid_until": iso(PAST)}, PAST - timedelta(microseconds=1), True),
    ({"valid_until": "not a date"}, None, True),             # unreadable bounds set none
    ({"created_at": "2025-01-01"}, "2025-01-01", True),      # a date is midnight
    ({"created_at": "2025-01-01T12:00:00Z"}, "2025-01-01T11:59:59+00:00", False),
    ({"created_at": "2025-01-01T12:00:00+02:00"}, "2025-01-01T10:00:00Z", True),
])
def test_is_valid_at(record, as_of, expected):
    assert is_valid_at(record, as_of) is expected


def test_zone_less_times_are_local():
    local_now = datetime.now().astimezone()
    aware_past = (local_now - timedelta(hours=1)).astimezone(timezone.utc)
    naive_now = local_now.replace(tzinfo=None)
    assert is_valid_at({"created_at": naive_now.isoformat()}, aware_past) is False
    assert is_valid_at({"created_at": aware_past.isoformat()}, naive_now) is True


def test_bad_as_of_text_is_a_value_error():
    with pytest.raises(ValueError, match="as_of"):
        is_valid_at({}, "yesterday")


@pytest.mark.parametrize("text, expected", [
    ("2026-03-01T14:05:09.250000", datetime(2026, 3, 1, 14, 5, 9, 250000)),
    ("2026-03-01T14:05:09", datetime(2026, 3, 1, 14, 5, 9)),
    ("2026-03-01", datetime(2026, 3, 1)),
    ("2026-03-01T14:05:09Z", datetime(2026, 3, 1, 14, 5, 9, tzinfo=timezone.utc)),
    ("", None), (None, None), (5, None), ("03/01/2026", None),
])
def test_parse_timestamp(text, expected):
    assert parse_timestamp(text) == expected
