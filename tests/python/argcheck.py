"""One table of argument-check cases, shared by every module's tests.

`values_refused(kind)` gives values that a parameter declared as `kind` must
refuse with the host's TypeError; `assert_refused` checks the exact text.
"""
import re

import pytest


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class SetSub(set):
    pass


REFUSED = {
    "str": [None, 1, 1.5, b"x", ["a"], StrSub("a")],
    "list": [None, (1, 2), "ab", {1: 2}, {1}, ListSub([1])],
    "dict": [None, [("a", 1)], "a", DictSub(a=1)],
    "set": [None, frozenset({1}), [1], SetSub({1})],
    "int": [None, "3", b"3", [1], 1j],
    "float": [None, "1.0", [1.0], 1j],
    "bool": [1, 0, "true", 1.0],
}

SUBCLASSES = (StrSub, ListSub, DictSub, SetSub)


def values_refused(kind, *, none_ok=False):
    vals = REFUSED[kind]
    return [v for v in vals if not (none_ok and v is None)]


def assert_refused(excinfo, name, expected, value):
    """The host's wording, and the note for a subclass of a built-in type."""
    msg = str(excinfo.value)
    want = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (
        name, expected, type(value).__name__)
    assert msg == want, msg
    notes = getattr(excinfo.value, "__notes__", [])
    if isinstance(value, SUBCLASSES):
        assert any(re.search("ubclass", n) for n in notes), notes


def check_refusals(call, name, kind, *, none_ok=False):
    """Calls `call(value)` with every refused value of `kind`."""
    for value in values_refused(kind, none_ok=none_ok):
        with pytest.raises(TypeError) as excinfo:
            call(value)
        assert_refused(excinfo, name, kind, value)
