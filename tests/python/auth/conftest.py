"""Fixtures of the key registry's tests: controllable clocks and a key file."""
import datetime

import pytest

from tolvane.auth import key_registry


class Clock:
    """Both clocks the registry reads: monotonic seconds and local wall time."""

    def __init__(self):
        self.mono = 1000.0
        self.wall = datetime.datetime(2026, 3, 14, 15, 9, 26, 535897)

    def advance(self, seconds):
        self.mono += seconds
        self.wall += datetime.timedelta(seconds=seconds)


@pytest.fixture
def clock():
    c = Clock()
    key_registry._set_clock(monotonic=lambda: c.mono, now=lambda: c.wall)
    try:
        yield c
    finally:
        key_registry._set_clock()


@pytest.fixture
def key_file(tmp_path):
    return tmp_path / "tokens.json"
