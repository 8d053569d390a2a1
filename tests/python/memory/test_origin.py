import os

import pytest

from argcheck import StrSub, check_refusals
from tolvane.memory.origin import KNOWN_ORIGINS, apply_source_origin, resolve_origin

ENV = "TOLVANE_ORIGIN"


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv(ENV, "")  # recorded, so a value a test sets directly is undone too
    monkeypatch.delenv(ENV)
    return monkeypatch


def test_known_origins():
    assert KNOWN_ORIGINS == ("claude-code", "codex", "grok", "api", "custom")


@pytest.mark.parametrize("env_value, explicit, expected", [
    (None, None, None),
    ("  Claude-Code \t", None, "claude-code"),
    ("   ", None, None),
    ("", None, None),
    ("grok", "", None),            # an explicit blank never falls back
    ("grok", "   ", None),
    (None, "API", "api"),
    (None, "  My-Bot_2 ", "my-bot_2"),  # any token, not only the known ones
    ("grok", "Codex", "codex"),
    (None, "\u3000ÄPI\u00a0", "äpi"),     # Unicode white space and case mapping
    (None, "ΟΔΟΣ", "οδος"),                 # final sigma, as the host maps it
    (None, "İ", "i̇"),
])
def test_resolve_origin(env, env_value, explicit, expected):
    if env_value is not None:
        env.setenv(ENV, env_value)
    assert resolve_origin(explicit) == expected
    assert resolve_origin(explicit=explicit) == expected


@pytest.mark.parametrize("text", ["ΟΔΟΣ", "ΣΑΣ Σ", "\u1680X\u2029", "\x1cA\x1f", "ﬃ", "\u200bA\u200b", "Ǆ"])
def test_normalisation_is_the_hosts(env, text):
    expected = text.strip().lower() or None
    assert resolve_origin(text) == expected
    env.setenv(ENV, text)
    assert resolve_origin() == expected


def test_environment_is_read_at_every_call(env):
    assert resolve_origin() is None
    os.environ[ENV] = "Grok"
    assert resolve_origin() == "grok"
    del os.environ[ENV]
    assert resolve_origin() is None


def test_undecodable_environment_bytes(env):
    env.setenv(ENV, " Bot\udcff ")  # how os.environ keeps bytes that are not UTF-8
    assert resolve_origin() == "bot\udcff"


def test_resolve_origin_argument_checks():
    check_refusals(lambda v: resolve_origin(v), "explicit", "str", none_ok=True)
    with pytest.raises(TypeError):
        resolve_origin("a", "b")
    with pytest.raises(TypeError):
        resolve_origin(origin="a")


def test_unstamped_record_is_left_exactly_as_it_was(env):
    record = {"id": "r"}
    assert apply_source_origin(record) is record
    assert record == {"id": "r"}


def test_stamp_from_environment_keeps_author_first_in_a_new_map(env):
    env.setenv(ENV, "CODEX")
    source = {"author": "ana"}
    record = {"id": "r", "source": source, "tail": 1}
    apply_source_origin(record)
    assert record["source"] is not source and source == {"author": "ana"}
    assert list(record["source"].items()) == [("author", "ana"), ("origin", "codex")]
    assert list(record) == ["id", "source", "tail"]  # an existing key keeps its place


def test_new_source_goes_last(env):
    record = {"id": "r", "summary": "s"}
    apply_source_origin(record, "API")
    assert list(record) == ["id", "summary", "source"]
    assert record["source"] == {"origin": "api"}


@pytest.mark.parametrize("stored, explicit, env_value, expected, stamped", [
    (" GROK ", None, None, "grok", True),      # the record's own origin is normalised
    (" GROK ", "api", None, "api", True),       # explicit wins
    (" GROK ", "", "api", " GROK ", False),     # explicit blank: untouched
    ("", None, "api", "", False),               # the record's blank origin: untouched, env not read
    (None, None, "api", "api", True),           # a None origin falls through to the environment
    ("grok", None, "api", "grok", True),        # already normal: stamped all the same
    ("Grok", "  ", None, "Grok", False),
])
def test_precedence(env, stored, explicit, env_value, expected, stamped):
    if env_value is not None:
        env.setenv(ENV, env_value)
    source = {"origin": stored, "session_id": "s1"}
    record = {"source": source}
    apply_source_origin(record, explicit)
    assert record["source"]["origin"] == expected
    assert record["source"]["session_id"] == "s1"
    assert (record["source"] is not source) is stamped
    assert source == {"origin": stored, "session_id": "s1"}


@pytest.mark.parametrize("empty", [None, {}, ""])
def test_empty_source_gets_a_new_map_with_origin_only(env, empty):
    env.setenv(ENV, "api")
    record = {"source": empty}
    apply_source_origin(record)
    assert record["source"] == {"origin": "api"} and record["source"] is not empty


def test_empty_source_map_is_kept_when_nothing_resolves(env):
    source = {}
    record = {"source": source}
    apply_source_origin(record)
    assert record["source"] is source


def test_non_text_stored_origin(env):
    env.setenv(ENV, "api")
    record = {"source": {"origin": 5}}
    with pytest.raises(TypeError) as err:
        apply_source_origin(record)
    assert str(err.value) == "Argument 'explicit' has incorrect type (expected str, got int)"
    assert record == {"source": {"origin": 5}}
    apply_source_origin(record, "Custom")
    assert record == {"source": {"origin": "custom"}}


def test_stored_origin_of_a_str_subclass_is_refused(env):
    with pytest.raises(TypeError, match="'explicit'"):
        apply_source_origin({"source": {"origin": StrSub("grok")}})


def test_source_that_is_not_a_map(env):
    record = {"source": ["grok"]}
    with pytest.raises(TypeError, match="'source' must be a map, got list"):
        apply_source_origin(record, "api")
    assert record == {"source": ["grok"]}


def test_session_and_author_are_copied_never_changed(env):
    record = {"source": {"session_id": "s", "author": "a", "origin": "Grok", "extra": [1]}}
    extra = record["source"]["extra"]
    apply_source_origin(record, "codex")
    assert record["source"] == {"session_id": "s", "author": "a", "origin": "codex", "extra": [1]}
    assert record["source"]["extra"] is extra  # a shallow copy


def test_apply_source_origin_argument_checks():
    check_refusals(lambda v: apply_source_origin(v), "data", "dict")
    check_refusals(lambda v: apply_source_origin({}, v), "origin", "str", none_ok=True)
    check_refusals(lambda v: apply_source_origin(data={}, origin=v), "origin", "str", none_ok=True)
    with pytest.raises(TypeError):
        apply_source_origin()
    with pytest.raises(TypeError):
        apply_source_origin({}, None, None)


def test_environment_is_the_hosts_os_environ(monkeypatch):
    # Not the C library's copy: Python code that swaps or edits os.environ is seen.
    monkeypatch.setattr(os, "environ", {ENV: " Custom "})
    assert resolve_origin() == "custom"
    record = {}
    apply_source_origin(record)
    assert record == {"source": {"origin": "custom"}}
