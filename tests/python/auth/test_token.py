"""Token: defaults, permissions, expiry, the per-minute rate and the stored map."""
import copy
import pickle

import pytest

from argcheck import check_refusals
from tolvane.auth.key_registry import Token

REQUIRED = dict(token_id="tok_0123456789abcdef", name="svc", hashed_key="ab" * 32,
                created_at="2026-03-14T15:09:26")
PERSISTENT = ["token_id", "name", "hashed_key", "created_at", "expires_at", "last_used",
              "permissions", "rate_limit", "is_active", "metadata"]


def make(**fields):
    return Token(**{**REQUIRED, **fields})


def test_defaults_are_fresh_for_each_record():
    a, b = make(), make()
    assert (a.expires_at, a.last_used, a.rate_limit, a.is_active) == (None, None, 0, True)
    assert a.permissions == ["read", "write"] and a.metadata == {} and a._request_timestamps == []
    assert a.permissions is not b.permissions and a.metadata is not b.metadata
    a.permissions.append("admin")
    a.metadata["k"] = 1
    assert b.permissions == ["read", "write"] and b.metadata == {}


def test_positional_order_and_given_containers_kept_by_reference():
    perms, meta = ["x"], {"a": 1}
    t = Token("tok_1", "n", "h", "c", "e", "u", perms, 5, False, meta)
    assert [getattr(t, f) for f in PERSISTENT] == ["tok_1", "n", "h", "c", "e", "u", perms, 5, False, meta]
    assert t.permissions is perms and t.metadata is meta
    with pytest.raises(TypeError):
        Token("tok_1", "n", "h")
    with pytest.raises(TypeError):
        Token(*range(12))


@pytest.mark.parametrize("permissions, asked, granted", [
    (["read", "write"], "read", True),
    (["read", "write"], "delete", False),
    (["admin"], "delete", True),
    (["read", "admin"], "anything", True),
    (["read"], "Read", False),
    ([], "read", False),
])
def test_has_permission(permissions, asked, granted):
    assert make(permissions=permissions).has_permission(asked) is granted


def test_has_permission_refuses_non_text():
    check_refusals(make().has_permission, "permission", "str")


@pytest.mark.parametrize("expires_at, expired", [
    (None, False),
    ("2026-03-14T15:09:25.535897", True),     # one second ago
    ("2026-03-14T15:09:26.535897", False),    # the very moment: not yet
    ("2026-03-15T15:09:26.535897", False),    # a day ahead
    ("2026-03-14T15:09:26.535", True),        # other fraction widths go to the host's reader
    ("2026-03-14 15:09:27", False),
    ("2026-03-14T15:09:26.535897Z", None),    # an instant: compared as one, see below
])
def test_is_expired(clock, expires_at, expired):
    t = make(expires_at=expires_at)
    if expired is None:
        # 15:09:26 UTC against local now: expired exactly when local now is later.
        import datetime
        instant = datetime.datetime.fromisoformat(expires_at)
        expired = clock.wall.astimezone() > instant
    assert t.is_expired() is expired


@pytest.mark.parametrize("expires_at, error", [("junk", ValueError), ("", ValueError), (12, TypeError)])
def test_is_expired_on_bad_moments(expires_at, error):
    with pytest.raises(error):
        make(expires_at=expires_at).is_expired()


def test_rate_limit_window(clock):
    t = make(rate_limit=2)
    t.record_request()
    clock.advance(30)
    t.record_request()
    assert t.is_rate_limited()
    clock.advance(30)  # the first request is now exactly 60 s old
    assert not t.is_rate_limited()
    assert t._request_timestamps == [clock.mono - 30]


@pytest.mark.parametrize("limit", [0, -1])
def test_no_limit_never_limits(clock, limit):
    t = make(rate_limit=limit)
    for _ in range(50):
        t.record_request()
    assert not t.is_rate_limited()


def test_requests_without_a_limit_keep_no_unbounded_history(clock):
    t = make(rate_limit=0)
    for _ in range(1000):
        t.record_request()
        clock.advance(1.0)
    assert len(t._request_timestamps) == 60
    assert min(t._request_timestamps) == clock.mono - 60  # the last minute's 60 requests


def test_to_dict_is_a_deep_copy_without_the_transient_list(clock):
    t = make(metadata={"nested": {"list": [1]}})
    t.record_request()
    d = t.to_dict()
    assert list(d) == PERSISTENT
    d["permissions"].append("admin")
    d["metadata"]["nested"]["list"].append(2)
    assert t.permissions == ["read", "write"] and t.metadata == {"nested": {"list": [1]}}


def test_from_dict_round_trip(clock):
    t = make(expires_at="2030-01-01T00:00:00", permissions=["read"], rate_limit=3, metadata={"a": "é"})
    t.record_request()
    data = t.to_dict()
    data["_request_timestamps"] = [1.0, 2.0]
    back = Token.from_dict(data)
    assert back.to_dict() == t.to_dict()
    assert back._request_timestamps == []
    assert back != t  # equality covers the transient list too
    t._request_timestamps = []
    assert back == t


def test_from_dict_defaults_and_errors():
    assert Token.from_dict(dict(REQUIRED)).metadata == {}
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        Token.from_dict({**REQUIRED, "extra": 1})
    with pytest.raises(TypeError, match="hashed_key"):
        Token.from_dict({k: v for k, v in REQUIRED.items() if k != "hashed_key"})
    check_refusals(Token.from_dict, "data", "dict")


def test_repr_equality_and_copies():
    t = make()
    assert repr(t) == ("Token(token_id='tok_0123456789abcdef', name='svc', hashed_key='" + "ab" * 32 +
                       "', created_at='2026-03-14T15:09:26', expires_at=None, last_used=None, "
                       "permissions=['read', 'write'], rate_limit=0, is_active=True, metadata={})")
    assert t == make() and t != make(name="other") and t != t.to_dict()
    with pytest.raises(TypeError):
        hash(t)
    for other in (copy.copy(t), copy.deepcopy(t), pickle.loads(pickle.dumps(t))):
        assert other == t and other is not t
    assert copy.copy(t).permissions is t.permissions
    assert copy.deepcopy(t).permissions is not t.permissions
