"""Secret redaction over 1 MB of transcript: the native redactor against the host's
own regular expression for the same rules (`_SECRET_PATTERNS.sub`), in the same run.

    .venv/bin/python bench/run.py redaction

Two texts: the raw lines of a Claude Code transcript (tool calls, their outputs,
JSON around them) and the same text with one credential of some family every
4 KB. Each timing is the median of several runs."""
import pathlib
import random
import statistics
import sys
import tempfile
import time

from bench_hook import write_transcript

from tolvane import assistant_hooks as hooks

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from secret_shapes import secret_cases  # noqa: E402

RUNS = 7


def transcript_text(megabytes=1.0):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "t.jsonl"
        write_transcript(path, megabytes=megabytes)
        return path.read_text(encoding="utf-8")[:int(megabytes * 1_000_000)]


def with_secrets(text, every=4096, seed=9):
    rng = random.Random(seed)
    pieces, secrets = [], []
    for at in range(0, len(text), every):
        if not secrets:
            secrets = [t for _, t, _ in secret_cases(rng.randrange(1 << 30))]
            rng.shuffle(secrets)
        pieces += [text[at:at + every], " ", secrets.pop(), " "]
    return "".join(pieces)


def median_time(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def run():
    plain = transcript_text()
    pattern = hooks._SECRET_PATTERNS
    for name, text in (("1 MB Claude Code transcript", plain), ("same, a credential every 4 KB", with_secrets(plain))):
        assert hooks.redact_secrets(text) == pattern.sub("<REDACTED>", text)
        ours = median_time(lambda: hooks.redact_secrets(text))
        base = median_time(lambda: pattern.sub("<REDACTED>", text))
        yield name, ours, base, f"median of {RUNS}, {len(text) / 1e6:.2f} M characters"
