"""Secret redaction: the native redactor against the host's own regular expression
for the same rules (`_SECRET_PATTERNS.sub`), in the same run.

    .venv/bin/python bench/run.py redaction

Texts: the raw lines of a 1 MB Claude Code transcript (tool calls, their outputs,
JSON around them); the same with one credential of some family every 4 KB; a 1 MB
question and a 1 MB reply of prose, as a stop redacts them; and a worst case of
places where many rules start and few end, at 1, 2 and 10 MB, where the 10 MB run
is set against five times the 2 MB one (a ratio near 1 is linear). Our timings
are the median of several runs; the regular expression, far slower over all of its
rules, is timed once."""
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

# Words of developer prose: names of secrets, commands and flags among them, as a
# question and an answer about code use them.
PROSE_WORDS = (
    "the a of to and in is it that for on with as this be by are was from or an at not but we you can will "
    "if when so then which should would could there their they these those has have had function value key "
    "keys token tokens secret password pass passes public private access auth login user users request "
    "response server client cache build test tests error errors config database query table index file path "
    "line code change changes commit branch merge deploy docker kubectl curl mysql redis git npm pip python "
    "rust go java TypeScript React API JSON UserAccount getUserById handleLogin v2 2024 42 3.14 id ids field "
    "fields option flag -p -u sk-learn x64 node_modules src/app/main.py README.md https://example.com/docs").split()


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


def prose(chars, seed):
    rng = random.Random(seed)
    out, size = [], 0
    while size < chars:
        sentence = " ".join(rng.choice(PROSE_WORDS) for _ in range(rng.randint(6, 22)))
        sentence = sentence[0].upper() + sentence[1:] + rng.choice([". ", ". ", "? ", ": ", ".\n", "; "])
        out.append(sentence)
        size += len(sentence)
    return "".join(out)[:chars]


# Places where many rules start and few end: labels whose values run on, commands
# without their option on long lines, unclosed quotes, prefixes without their body,
# password-file lines without a password.
WORST_MOTIFS = [
    "key=" * 64, "pass=a.b;" * 16, "docker login mysql redis-cli smbclient openssl curl sshpass sqlcmd " * 8,
    '"token": "' * 16, "sk-" * 32, "eyJ" * 32, "Bearer " * 16, "ab_cd_ef_" * 16, "db:5432:shop:app:\n" * 8,
    '"d":"' * 16, "$2b$12$" * 16, "AAAA" * 32, "SSWS " * 16, "password " * 16, "Unseal Key 1: " * 8,
    "UserAccountId2024Index" * 8, "--password " * 16, "-----BEGIN X-----" * 4, "x" * 256, "\n",
]


def worst_case(chars, seed=3):
    rng = random.Random(seed)
    out, size = [], 0
    while size < chars:
        motif = rng.choice(WORST_MOTIFS)
        out.append(motif)
        size += len(motif)
    return "".join(out)[:chars]


def median_time(fn, runs=RUNS, cpu=None):
    """Median wall time; with `cpu` (a list), the median processor time is appended to it."""
    times, cpu_times = [], []
    for _ in range(runs):
        t, c = time.perf_counter(), time.thread_time()
        fn()
        times.append(time.perf_counter() - t)
        cpu_times.append(time.thread_time() - c)
    if cpu is not None:
        cpu.append(statistics.median(cpu_times))
    return statistics.median(times)


def run():
    pattern = hooks._SECRET_PATTERNS
    plain = transcript_text()
    for name, text in (("1 MB Claude Code transcript", plain), ("same, a credential every 4 KB", with_secrets(plain))):
        assert hooks.redact_secrets(text) == pattern.sub("<REDACTED>", text)
        cpu = []
        ours = median_time(lambda: hooks.redact_secrets(text), cpu=cpu)
        base = median_time(lambda: pattern.sub("<REDACTED>", text), runs=1)
        yield name, ours, base, f"median of {RUNS} (cpu {cpu[0] * 1e3:.1f} ms), {len(text) / 1e6:.2f} M characters"

    question, reply = prose(1_000_000, 1), prose(1_000_000, 2)
    both = (question, reply)
    assert all(hooks.redact_secrets(t) == pattern.sub("<REDACTED>", t) for t in both)
    cpu = []
    ours = median_time(lambda: [hooks.redact_secrets(t) for t in both], cpu=cpu)
    base = median_time(lambda: [pattern.sub("<REDACTED>", t) for t in both], runs=1)
    yield "1 MB question and 1 MB reply of prose", ours, base, f"median of {RUNS} (cpu {cpu[0] * 1e3:.1f} ms)"

    large = worst_case(10_000_000)
    assert hooks.redact_secrets(large[:100_000]) == pattern.sub("<REDACTED>", large[:100_000])
    cpu, per_mb = [], []
    for mb in (1, 2, 10):
        text = large[:mb * 1_000_000]
        per_mb.append(median_time(lambda: hooks.redact_secrets(text), runs=3, cpu=cpu) / mb)
    # 1 MB fits the processor's caches and 2 MB or more does not: the 10 MB run is
    # set against five times the 2 MB one.
    yield ("worst case, 10 MB against five times 2 MB", 10 * per_mb[2], 10 * per_mb[1],
           "ms per MB at 1, 2, 10 MB: " + ", ".join(f"{t * 1e3:.1f}" for t in per_mb) +
           " (cpu " + ", ".join(f"{c / mb * 1e3:.1f}" for c, mb in zip(cpu, (1, 2, 10))) + ")")
