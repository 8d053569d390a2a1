"""The recall hook as the assistant runs it: a cold `tolvane-mcp hook UserPromptSubmit`
process per prompt, beside a process that does nothing (`python -c pass`) and one
that only loads the same memory file (`python -c "import json; json.load(open(F))"`),
interleaved in the same run.

Memory files of 1,000, 10,000 and 50,000 session memories as the stop hook writes
them (summary, tags, entities, key points, source, tenant, times) with 384- and
1,536-dimension vectors stored, spread over ten projects; embeddings off, so
recall takes the graph method within the prompt's project. The store's first
recall builds the recall index beside the file (later saves keep it), and the
hook answers from it; the same hook on a copy without the index loads the whole
store, as it did before the index.

Rows: wall time p50 and p95 over RUNS cold processes (the full load and
json.load over fewer at 50,000), and the ratio to `python -c pass`; then the
cost of one save (a fresh process adding one record to a loaded store, as the
stop hook does) with and without the index; then where the time goes, from an
instrumented process doing the hook's steps.

Then the stop hook on a long session's transcript (50 MB, thousands of lines,
tool outputs of up to a few MB in one line): wall time and peak memory of a cold
`tolvane-mcp hook Stop` process, which must stay within 1 s and 200 MB, against
a process that reads the same transcript line by line with `json.loads`.

The cold stop hook on such a store, for a new session and for a refresh,
embeddings off and on (one vector asked of a provider on loopback for a new
session): it writes the session's record into a copy of the memory file
without parsing the others, so it is set against copying the file with an
fsync (`cp`, then `sync` of the copy) and against `python -c pass`, with peak
memory (BENCH_STOP_SIZES, BENCH_STOP_RUNS, BENCH_STOP_SLOW_RUNS). And the one stop
that writes the vectors file anew, from a file mostly of removed records, with
its peak memory (BENCH_HOOK_ONLY=compaction, BENCH_COMPACT_SIZES).

    .venv/bin/python bench/run.py hook          (BENCH_HOOK_RUNS=20 by default;
                                                 BENCH_HOOK_SIZES=1000x384,10000x1536 to choose;
                                                 BENCH_HOOK_ONLY=recall for the recall rows alone,
                                                 embeddings on and off)
"""
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend

SIZES = [(1_000, 384), (1_000, 1_536), (10_000, 384), (10_000, 1_536), (50_000, 1_536)]
if os.environ.get("BENCH_HOOK_SIZES"):
    SIZES = [tuple(int(x) for x in size.split("x")) for size in os.environ["BENCH_HOOK_SIZES"].split(",")]
RUNS = int(os.environ.get("BENCH_HOOK_RUNS", "20"))
# Processes that read the whole file take seconds each at the largest size.
SLOW_RUNS = int(os.environ.get("BENCH_HOOK_SLOW_RUNS", "3"))
SAVES = int(os.environ.get("BENCH_HOOK_SAVES", "5"))
PROJECTS = ["billing", "api-gateway", "web", "mobile", "infra", "search", "auth", "reports", "etl", "docs"]
# Session texts drawn from a technical-looking vocabulary whose word frequencies
# fall off as a power law (a few words are in many sessions, most in few), and
# made into records by the stop hook's own builder, so tags, key points and
# summaries are what the hook stores.
_SYLLABLES = ["ka", "lo", "mi", "ven", "tor", "sa", "rel", "qu", "den", "po", "lax", "ri", "mon", "fe", "gus",
              "ti", "bra", "nel", "cor", "shi"]


def session_records(n, dim, seed=5):
    from tolvane.assistant_hooks import build_session_memory

    rng = np.random.default_rng(seed)
    vocab = sorted({"".join(rng.choice(_SYLLABLES, size=rng.integers(2, 5))) for _ in range(9000)})
    rng.shuffle(vocab)
    weights = 1.0 / np.arange(1, len(vocab) + 1) ** 0.6
    weights /= weights.sum()

    def words(k):
        return " ".join(rng.choice(vocab, size=k, p=weights))

    out = []
    for i in range(n):
        project = PROJECTS[i % len(PROJECTS)]
        session = f"{i:08x}-5f3c-4e1a-9d2b-{i:012x}"
        task = words(rng.integers(6, 10)).capitalize() + "?"
        outcome = words(rng.integers(8, 13)).capitalize() + "."
        record = build_session_memory(session, "/home/dev/" + project, task, outcome, "claude-code")
        record["created_at"] = record["updated_at"]
        # Vectors as a provider returns them: about nine significant digits.
        record["embedding"] = np.round(rng.standard_normal(dim) * 0.03, 9).tolist()
        out.append(record)
    return out


def hook_command():
    script = pathlib.Path(sys.executable).with_name("tolvane-mcp")
    if script.exists():
        return [str(script)]
    return [sys.executable, "-c", "import sys; from tolvane.mcp_server import main; sys.exit(main())"]


# The detached builder a store's first prompt starts (beyond a small store),
# run here in the foreground and waited for.
BUILDER = [sys.executable, "-P", "-c",
           "from tolvane import assistant_hooks\nassert assistant_hooks._build_recall_index()"]


def build_index(env):
    subprocess.run(BUILDER, env=env, check=True)


def clean_env(home, memory_file):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_", "GOOGLE_", "GEMINI_")) and k != "MEMORY_FILE"}
    env.update(HOME=home, MEMORY_FILE=memory_file)
    return env


def _p50_p95(times):
    times = sorted(times)
    return statistics.median(times), times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]


def interleaved(commands, runs):
    """p50 and p95 of each command, run in turn so that each sees the same
    machine; a command is (argv, env, stdin, runs or None, check)."""
    times = [[] for _ in commands]
    for k in range(runs):
        for c, (argv, env, stdin, own_runs, check) in enumerate(commands):
            if own_runs is not None and k >= own_runs:
                continue
            t = time.perf_counter()
            p = subprocess.run(argv, input=stdin, capture_output=True, env=env)
            times[c].append(time.perf_counter() - t)
            if p.returncode != 0 or (check and not check(p.stdout)):
                raise RuntimeError(f"{argv[:3]} failed: rc={p.returncode} {p.stderr.decode()[-400:]}")
    return [_p50_p95(t) for t in times]


SAVE = r"""
import copy, sys, time
from tolvane.memory.backends import flat_store
flat_store._RECALL_INDEX = sys.argv[2] == "1"
store = flat_store.FileStorageBackend(memory_file=sys.argv[1], enable_embeddings=False)
record = copy.deepcopy(store.all_records()[-1])
record["id"] = "bench-save-" + str(time.time_ns())
t = time.perf_counter()
store.add(record)
sys.stdout.write(repr(time.perf_counter() - t))
"""


def save_costs(memory_file, env):
    """One save into the store in a fresh process, with and without the index
    (the second on a copy of the file that keeps none)."""
    plain = memory_file + ".noindex.json"
    shutil.copyfile(memory_file, plain)
    times = {True: [], False: []}
    try:
        for _ in range(SAVES):
            for on, path in ((True, memory_file), (False, plain)):
                p = subprocess.run([sys.executable, "-c", SAVE, path, "1" if on else "0"], capture_output=True,
                                   env=env, check=True)
                times[on].append(float(p.stdout))
    finally:
        os.unlink(plain)
    return statistics.median(times[True]), statistics.median(times[False])


# The hook's steps with a wall-clock stamp after each; the parent adds the
# stamps of the spawn and of the exit.
PROBE_INDEX = r"""
import json, os, sys, time
t0 = time.time()
import tolvane.assistant_hooks as hooks, tolvane.mcp_server
t1 = time.time()
env = hooks.normalize_payload(json.loads(sys.argv[1]), "user-prompt-submit")
first = hooks.handle_user_prompt_submit(env)
t2 = time.time()
second = hooks.handle_user_prompt_submit(env)
t3 = time.time()
assert first.startswith("Memorias"), "no recall"
sys.stdout.write(json.dumps([t0, t1, t2, t3]))
sys.stdout.flush()
os._exit(0)
"""


def breakdown_index(env, payload):
    rows = []
    for _ in range(5):
        start = time.time()
        p = subprocess.run([sys.executable, "-c", PROBE_INDEX, payload], capture_output=True, env=env, check=True)
        end = time.time()
        t0, t1, t2, t3 = json.loads(p.stdout)
        rows.append({"start": t0 - start, "imports": t1 - t0, "recall": t2 - t1, "again": t3 - t2,
                     "exit": end - t3})
    return {k: statistics.median(r[k] for r in rows) for k in rows[0]}


# What a prompt's recall cost before the index: the whole store loaded into
# the repository and searched (a prompt on a store without an index now
# recalls nothing and leaves the index to the detached builder).
FULL_LOAD = [sys.executable, "-c", r"""
import json, sys
import tolvane.assistant_hooks as hooks, tolvane.mcp_server as server
payload = json.load(sys.stdin)
hooks._default_memory_env()
repo = server.build_repository()
hits = hooks._recall(repo, hooks._sanitize(payload["prompt"].strip()), hooks.project_tenant(payload["cwd"]))
sys.stdout.write("Memorias Tolvane" if hits else "")
"""]

# The full load's steps.
PROBE = r"""
import json, sys, time
t0 = time.time()
import tolvane.assistant_hooks as hooks, tolvane.mcp_server as server
from tolvane.memory.repository import MemoryRepository
from tolvane.memory.backends import build_backend
from tolvane.core.config import MemoryConfig
t1 = time.time()
hooks._default_memory_env()
repo = server.build_repository()
t2 = time.time()
tenant = hooks.project_tenant(sys.argv[2])
first = server.search_memory(repo, hooks._sanitize(sys.argv[1]), method="graph", limit=5, tenant_id=tenant)
t3 = time.time()
second = server.search_memory(repo, hooks._sanitize(sys.argv[1] + " again"), method="graph", limit=5,
                              tenant_id=tenant)
t4 = time.time()
assert first, "no recall"
sys.stdout.write(json.dumps([t0, t1, t2, t3, t4]))
sys.stdout.flush()
"""


def breakdown(env, cwd, prompt, runs=3):
    rows = []
    for _ in range(runs):
        start = time.time()
        p = subprocess.run([sys.executable, "-c", PROBE, prompt, cwd], capture_output=True, env=env, check=True)
        end = time.time()
        t0, t1, t2, t3, t4 = json.loads(p.stdout)
        second = t4 - t3
        rows.append({"start": t0 - start, "imports": t1 - t0, "load": t2 - t1, "graph": max(0.0, t3 - t2 - second),
                     "search": second, "exit": end - t4})
    return {k: statistics.median(r[k] for r in rows) for k in rows[0]}


# ---------------------------------------------------------------- the stop hook on long transcripts
TRANSCRIPT_MB = 50
_WORDS = ("the build test fails because cache config worker queue retry timeout error stack path file module "
          "import gateway cookie session redirect token handler").split()


def write_transcript(path, megabytes=TRANSCRIPT_MB, seed=3, task=True):
    """A Claude Code transcript of a long session: a caveat and a question, then
    thousands of turns that each call a tool, whose outputs are mostly a few KB,
    some hundreds of KB and a few MB (each output twice in its line, as the
    tool result and as the entry's `toolUseResult`), and a last reply. Without
    `task` the person never asks a question, so the whole file is read."""
    rng = random.Random(seed)

    def words(n):
        return " ".join(rng.choice(_WORDS) for _ in range(n))

    def output(size):
        lines, n = [], 0
        while n < size:
            line = f"{rng.randrange(10**6):06d} {words(10)} src/app/{rng.choice(_WORDS)}.py:{rng.randrange(999)}"
            lines.append(line)
            n += len(line) + 1
        return "\n".join(lines)

    common = {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/dev/api",
              "sessionId": "5f3c0e1a", "version": "1.0.51", "gitBranch": "main"}
    lines = 0
    with open(path, "w", encoding="utf-8") as f:
        def entry(e):
            nonlocal lines
            f.write(json.dumps({**common, **e, "uuid": f"{rng.getrandbits(128):032x}",
                                "timestamp": "2026-01-05T10:00:00.000Z"}) + "\n")
            lines += 1

        entry({"type": "user", "isMeta": True, "message": {"role": "user", "content": (
            "Caveat: The messages below were generated by the user while running local commands.")}})
        if task:
            entry({"type": "user", "message": {"role": "user", "content": "Why does the login redirect loop "
                                                                          "after the cache change?"}})
        i = 0
        while f.tell() < megabytes * 1e6:
            i += 1
            entry({"type": "assistant", "message": {"role": "assistant", "model": "m", "content": [
                {"type": "text", "text": words(30)},
                {"type": "tool_use", "id": f"toolu_{i}", "name": "Bash", "input": {"command": "pytest -x"}}]}})
            r = rng.random()
            size = rng.randrange(1 << 20, 3 << 20) if r < 0.004 else rng.randrange(100_000, 400_000) if r < 0.02 \
                else rng.randrange(300, 6000)
            out = output(size // 2)
            entry({"type": "user", "message": {"role": "user", "content": [
                {"tool_use_id": f"toolu_{i}", "type": "tool_result", "content": out}]},
                "toolUseResult": {"stdout": out, "stderr": "", "interrupted": False}})
        entry({"type": "assistant", "message": {"role": "assistant", "content": [
            {"type": "text", "text": "Fixed: the session cookie now survives the redirect."}]}})
    return lines


PLAIN_READ = r"""
import json, sys
task = outcome = ""
for raw in open(sys.argv[1], encoding="utf-8"):
    try:
        e = json.loads(raw)
    except ValueError:
        continue
    m = e.get("message")
    c = m.get("content") if isinstance(m, dict) else e.get("content")
    text = c if isinstance(c, str) else "\n".join(b.get("text") or "" for b in c if isinstance(b, dict)
                                                  and b.get("type") == "text") if isinstance(c, list) else ""
    if e.get("type") == "user" and text and not task and not e.get("isMeta"):
        task = text
    elif e.get("type") == "assistant" and text:
        outcome = text
"""


def peak_mb(argv, env, stdin=b""):
    """Wall time, peak resident memory (MB) and standard error of one process."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    p.stdin.write(stdin)
    p.stdin.close()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - t, usage.ru_maxrss / 1024, err.decode()


def run_transcripts(folder):
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    for label, kwargs in (("a question, then tool output", {}), ("no question: every line read", {"task": False})):
        path = os.path.join(folder, "transcript.jsonl")
        n = write_transcript(path, **kwargs)
        size_mb = os.path.getsize(path) / 1e6
        env = clean_env(home, os.path.join(folder, "stop-memoria.json"))
        payload = json.dumps({"session_id": "bench", "cwd": "/home/dev/api", "transcript_path": path}).encode()
        runs = []
        for _ in range(5):
            if os.path.exists(env["MEMORY_FILE"]):
                os.unlink(env["MEMORY_FILE"])
            runs.append(peak_mb(hook_command() + ["hook", "Stop"], env, payload))
        plain = [peak_mb([sys.executable, "-c", PLAIN_READ, path], env) for _ in range(3)]
        # A transcript without a question is said to be one, and nothing is saved.
        said = "" if kwargs.get("task", True) else (
            f"tolvane hook: no question of the person found in the transcript, so the session was not saved: {path}\n")
        for who, r, want in (("stop hook", runs[0], said), ("plain read", plain[0], "")):
            if r[2] != want:
                raise RuntimeError(f"{who} reported: {r[2][-400:]}")
        wall = statistics.median(r[0] for r in runs)
        rss = max(r[1] for r in runs)
        base_wall = statistics.median(r[0] for r in plain)
        base_rss = max(r[1] for r in plain)
        name = f"cold Stop, {size_mb:.0f} MB transcript, {n:,} lines ({label})"
        yield (name, wall, base_wall, "vs json line-by-line read process")
        verdict = "within" if wall <= 1.0 and rss <= 200 else "OUTSIDE"
        print(f"    peak memory: stop hook {rss:.0f} MB, plain read {base_rss:.0f} MB; "
              f"{verdict} the bound of 1 s and 200 MB", flush=True)
        os.unlink(path)


# ---------------------------------------------------------------- the stop hook on a large store

STOP_SIZES = [(1_000, 384), (1_000, 1_536), (10_000, 1_536), (50_000, 1_536)]
if os.environ.get("BENCH_STOP_SIZES"):
    STOP_SIZES = [tuple(int(x) for x in size.split("x")) for size in os.environ["BENCH_STOP_SIZES"].split(",")]
STOP_RUNS = int(os.environ.get("BENCH_STOP_RUNS", "10"))
# Each run writes the whole file and waits for the disk: fewer at the largest sizes.
STOP_SLOW_RUNS = int(os.environ.get("BENCH_STOP_SLOW_RUNS", "4"))
# cp and fsync of the copy, as a process of its own.
COPY = ["sh", "-c", 'cp -- "$0" "$1" && sync -- "$1"']
# The stop hook, saying afterwards whether it loaded the repository (the long way).
STOP_CHECK = ("import sys\n"
              "from tolvane.assistant_hooks import run_hook\n"
              "run_hook('Stop')\n"
              "sys.stderr.write(str('tolvane.memory.repository' in sys.modules))\n")


def stop_peak_mb(argv, env, stdin):
    """Peak resident memory (MB) of one process, as GNU time reports it: a
    child of this large process would otherwise count the pages it shared
    with it before it loaded the hook."""
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, input=stdin, capture_output=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(p.stderr.decode()[-400:])
    return int(p.stderr.split()[-1]) / 1024


def write_stop_transcript(folder):
    """The path of a short session's transcript (a question and its answer) in
    `folder`, for the cold Stop benchmarks."""
    transcript = os.path.join(folder, "session.jsonl")
    with open(transcript, "w", encoding="utf-8") as f:
        f.write(json.dumps({"type": "user", "message": {"content": "Why does the billing retry queue stall "
                                                                   "after a deploy of the gateway?"}}) + "\n")
        f.write(json.dumps({"type": "assistant", "message": {"content": [
            {"type": "text", "text": "The retry worker held a stale lease; it now renews the lease before "
                                     "each batch and the queue drains after a deploy."}]}}) + "\n")
    return transcript


def stop_medians(cases, runs, new_session, after_run=None):
    """The median seconds of each case (name, argv, env, stdin), the cases taken
    in turn within each run so that a busy spell of the machine falls on all of
    them; a case whose stdin is None is given a new session each time."""
    times = {case[0]: [] for case in cases}
    for _ in range(runs):
        for name, argv, env, stdin in cases:
            data = new_session() if stdin is None else stdin
            t = time.perf_counter()
            p = subprocess.run(argv, input=data, capture_output=True, env=env)
            times[name].append(time.perf_counter() - t)
            if p.returncode != 0 or p.stderr:
                raise RuntimeError(f"{name} failed: {p.stderr.decode()[-400:]}")
        if after_run:
            after_run()
    return {k: statistics.median(v) for k, v in times.items()}


def run_stops(folder):
    """Cold `tolvane-mcp hook Stop` on a store of session memories, for a new
    session and for a refresh of one, embeddings off and on (a provider on
    loopback answering at once), against copying the memory file with an
    fsync and against `python -c pass`, with peak memory."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
    from reference.loopback_embeddings import EmbeddingServer

    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    transcript = write_stop_transcript(folder)
    for n, dim in STOP_SIZES:
        memory_file = os.path.join(folder, f"stop-{n}-{dim}.json")
        FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(session_records(n, dim))
        # The index a store's first recall builds.
        flat_store._build_recall_index(os.fsencode(memory_file))
        server = EmbeddingServer(width=dim)
        off = clean_env(home, memory_file)
        on = dict(off, OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url)
        size_mb = os.path.getsize(memory_file) / 1e6
        label = f"{n:,} x {dim} ({size_mb:.0f} MB)"
        runs = STOP_SLOW_RUNS if n >= 10_000 else STOP_RUNS
        count = [0]

        def new_session():
            count[0] += 1
            return json.dumps({"session_id": f"bench-new-{count[0]}", "cwd": "/home/dev/billing",
                               "transcript_path": transcript}).encode()

        refresh = json.dumps({"session_id": "bench-refresh", "cwd": "/home/dev/billing",
                              "transcript_path": transcript}).encode()
        hook = hook_command() + ["hook", "Stop"]
        for env in (off, on):
            for stdin in (refresh, new_session()):
                asked = len(server.inputs())
                check = subprocess.run([sys.executable, "-c", STOP_CHECK], input=stdin, capture_output=True,
                                       env=env)
                if check.returncode != 0 or check.stderr != b"False":
                    raise RuntimeError(f"the stop hook loaded the repository: {check.stderr.decode()[-400:]}")
                if len(server.inputs()) - asked != (env is on and stdin is not refresh):
                    raise RuntimeError("the stop hook did not ask for one vector exactly for a new session")
        copy_to = memory_file + ".copy"
        cases = [("new, embeddings off", hook, off, None), ("refresh, embeddings off", hook, off, refresh),
                 ("new, embeddings on", hook, on, None), ("refresh, embeddings on", hook, on, refresh),
                 ("copy", COPY + [memory_file, copy_to], off, b""), ("pass", [sys.executable, "-c", "pass"], off, b"")]
        med = stop_medians(cases, runs, new_session, after_run=lambda: os.unlink(copy_to))
        for name, _, env, stdin in cases[:4]:
            yield (f"cold Stop ({name}) p50, {label}", med[name], med["copy"], "vs cp + fsync of the file")
            yield (f"cold Stop ({name}) p50, {label}", med[name], med["pass"], "vs python -c pass")
        peaks = {name: stop_peak_mb(argv, env, new_session() if stdin is None else stdin)
                 for name, argv, env, stdin in cases[:4]}
        print(f"    peak memory, cold Stop {label}: " + ", ".join(f"{k} {v:.0f} MB" for k, v in peaks.items()),
              flush=True)
        server.close()
        for path in (memory_file, memory_file + ".recall", memory_file + ".recall-vectors",
                     memory_file + ".lock"):
            if os.path.exists(path):
                os.unlink(path)

# ---------------------------------------------------------------- a stop that rewrites the vectors file
COMPACT_SIZES = [(50_000, 1_536)]
if os.environ.get("BENCH_COMPACT_SIZES"):
    COMPACT_SIZES = [tuple(int(x) for x in size.split("x"))
                     for size in os.environ["BENCH_COMPACT_SIZES"].split(",")]


def run_compacting_stop(folder):
    """The cold stop whose refresh finds the vectors file mostly of removed
    records and writes it anew (a store that dropped just over half its
    records in one save, which only wiped their vectors in place): wall time
    against cp + fsync of the memory file, and peak memory, which must not
    grow with the dead part of the vectors file."""
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    transcript = os.path.join(folder, "session.jsonl")
    with open(transcript, "w", encoding="utf-8") as f:
        f.write(json.dumps({"type": "user", "message": {"content": "Why does the billing queue stall?"}}) + "\n")
        f.write(json.dumps({"type": "assistant", "message": {"content": [
            {"type": "text", "text": "A stale lease; it is renewed before each batch now."}]}}) + "\n")
    for n, dim in COMPACT_SIZES:
        memory_file = os.path.join(folder, f"compact-{n}-{dim}.json")
        vectors = memory_file + ".recall-vectors"
        records = session_records(n, dim)
        # Just enough records go that the save drops them in place and the
        # refresh's new vector tips the file over into a rewrite.
        keep = -(-(n * dim - 4096) // (2 * dim))
        for rec in records[keep:]:
            rec["tenant_id"] = "bench-drop"
        session = f"{0:08x}-5f3c-4e1a-9d2b-{0:012x}"  # the first record's, as session_records names it
        FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(records)
        del records
        flat_store._build_recall_index(os.fsencode(memory_file))
        FileStorageBackend(memory_file=memory_file, enable_embeddings=False).clear(tenant_id="bench-drop")
        before = os.path.getsize(vectors)
        env = clean_env(home, memory_file)
        payload = json.dumps({"session_id": session, "cwd": "/home/dev/" + PROJECTS[0],
                              "transcript_path": transcript}).encode()
        argv = [sys.executable, "-c", STOP_CHECK + "sys.stderr.write('\\n')\n"]
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, input=payload, capture_output=True, env=env)
        wall = time.perf_counter() - t
        if p.returncode != 0 or not p.stderr.startswith(b"False"):
            raise RuntimeError(f"the stop hook took the long way or failed: {p.stderr.decode()[-400:]}")
        peak = int(p.stderr.split()[-1]) / 1024
        after = os.path.getsize(vectors)
        if not after < before:
            raise RuntimeError(f"the vectors file was not written anew: {before} -> {after} bytes")
        copy_to = memory_file + ".copy"
        t = time.perf_counter()
        subprocess.run(COPY + [memory_file, copy_to], check=True)
        copy = time.perf_counter() - t
        os.unlink(copy_to)
        label = f"{keep:,} of {n:,} x {dim} kept ({before / 1e6:.0f} MB of vectors -> {after / 1e6:.0f} MB)"
        yield (f"cold Stop rewriting the vectors file, {label}", wall, copy, "vs cp + fsync of the file")
        print(f"    peak memory: {peak:.0f} MB", flush=True)
        for path in (memory_file, memory_file + ".recall", vectors, memory_file + ".lock"):
            if os.path.exists(path):
                os.unlink(path)


# ---------------------------------------------------------------- the index files: saves and fresh indexes
INDEX_FILE_SIZES = [(2_000, 384), (10_000, 1_536)]
INDEX_FILE_ROUNDS = int(os.environ.get("BENCH_HOOK_INDEX_ROUNDS", "5"))

# One save in a fresh process: `add` a copy of the last record under a new id,
# or `delete` the last record; the index switched on or off for the process.
SAVE_ONE = r"""
import copy, sys, time
from tolvane.memory.backends import flat_store
flat_store._RECALL_INDEX = sys.argv[2] == "1"
store = flat_store.FileStorageBackend(memory_file=sys.argv[1], enable_embeddings=False)
last = store.all_records()[-1]
t = time.perf_counter()
if sys.argv[3] == "add":
    record = copy.deepcopy(last)
    record["id"] = "bench-save-" + str(time.time_ns())
    store.add(record)
else:
    store.delete(last["id"])
sys.stdout.write(repr(time.perf_counter() - t))
"""


def _save_once(path, index_on, op, env):
    p = subprocess.run([sys.executable, "-c", SAVE_ONE, path, "1" if index_on else "0", op], capture_output=True,
                       env=env, check=True)
    return float(p.stdout)


def _index_files(path):
    return [path + ".recall", path + ".recall-vectors"]


def run_index_files():
    """Saves with and without the index (a store whose recall built one, and a
    library store that never recalled), and a cold recall right after a save
    against the same recall two seconds later, with peak memory, on tmpfs and
    on the disk the tests run on."""
    hook = hook_command() + ["hook", "UserPromptSubmit"]
    for root, where in (("/dev/shm", "tmpfs"), (None, "disk")):
        if root and not os.path.isdir(root):
            continue
        folder = tempfile.mkdtemp(prefix="tolvane-bench-index-", dir=root)
        try:
            home = os.path.join(folder, "home")
            os.mkdir(home)
            cwd = "/home/dev/" + PROJECTS[0]
            for n, dim in INDEX_FILE_SIZES:
                label = f"{n:,} x {dim}, {where}"
                indexed = os.path.join(folder, f"indexed-{n}-{dim}.json")
                plain = os.path.join(folder, f"plain-{n}-{dim}.json")
                records = session_records(n, dim)
                prompt = "why " + records[0]["key_points"][0].lower()
                payload = json.dumps({"session_id": "bench-session", "cwd": cwd, "prompt": prompt}).encode()
                FileStorageBackend(memory_file=indexed, enable_embeddings=False).add_batch(records)
                del records
                shutil.copyfile(indexed, plain)
                env = clean_env(home, indexed)
                # The builder the first recall starts makes the index where the hook recalls.
                build_index(env)
                for path in (indexed, plain):
                    # A save by this version keeps an index only where one exists.
                    if os.path.exists(path + ".recall") != (path == indexed):
                        raise RuntimeError(f"index files beside {path}: {os.path.exists(path + '.recall')}")
                times = {}
                cases = (("index", indexed, True), ("none", plain, True), ("off", plain, False))
                for _ in range(INDEX_FILE_ROUNDS):
                    for op in ("add", "delete"):
                        for case, path, on in cases:
                            times.setdefault((op, case), []).append(_save_once(path, on, op, env))
                if any(os.path.exists(f) for f in _index_files(plain)):
                    raise RuntimeError("a store that never recalled has index files")
                for op in ("add", "delete"):
                    med = {case: statistics.median(times[op, case]) for case, _, _ in cases}
                    yield (f"one save ({op}) with the index, {label}", med["index"], med["off"],
                           "vs the same save with the index switched off")
                    yield (f"one save ({op}), no index files, {label}", med["none"], med["off"],
                           "vs the same save with the index switched off")
                walls = {"after": [], "later": []}
                peaks = {"after": [], "later": []}
                for _ in range(INDEX_FILE_ROUNDS):
                    for when in ("after", "later"):
                        for measure in ("wall", "peak"):
                            if when == "after":
                                _save_once(indexed, True, "add", env)
                            if measure == "wall":
                                t = time.perf_counter()
                                p = subprocess.run(hook, input=payload, capture_output=True, env=env)
                                walls[when].append(time.perf_counter() - t)
                                if p.returncode != 0 or p.stderr or not p.stdout.startswith(b"Memorias Tolvane"):
                                    raise RuntimeError(f"recall failed: {p.stderr.decode()[-400:]}")
                            else:
                                peaks[when].append(stop_peak_mb(hook, env, payload))
                        if when == "after":
                            time.sleep(2.1)
                yield (f"cold recall right after a save, {label}", statistics.median(walls["after"]),
                       statistics.median(walls["later"]), "vs the same recall 2 s later")
                print(f"    peak memory: right after a save {max(peaks['after']):.0f} MB, "
                      f"2 s later {max(peaks['later']):.0f} MB", flush=True)
                for path in (indexed, plain):
                    for f in [path] + _index_files(path):
                        if os.path.exists(f):
                            os.unlink(f)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- recall with embeddings on
# Runs a command and reports its peak resident memory. A process forked from
# this one (which holds a whole store's records) starts its count at this
# one's size; a small process in between starts the count afresh.
_PEAK = r"""
import resource, subprocess, sys
p = subprocess.run(sys.argv[1:], input=sys.stdin.buffer.read(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
sys.stderr.buffer.write(p.stderr)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def child_peak_mb(argv, env, stdin=b""):
    """Peak resident memory (MB) and standard error of one process."""
    p = subprocess.run([sys.executable, "-c", _PEAK, *argv], input=stdin, capture_output=True, env=env, check=True)
    return int(p.stdout) / 1024, p.stderr.decode()


EMBEDDING_SIZES = [(1_000, 384), (1_000, 1_536), (10_000, 1_536), (50_000, 1_536)]
if os.environ.get("BENCH_HOOK_EMBEDDING_SIZES"):
    EMBEDDING_SIZES = [tuple(int(x) for x in size.split("x"))
                       for size in os.environ["BENCH_HOOK_EMBEDDING_SIZES"].split(",")]


def run_embeddings(folder):
    """Cold recall with an OpenAI key set, the provider on a loopback service
    answering at once: the graph method (concepts and the query vector) and
    the hybrid method (the store's embedding search), from the index and by
    the full load, against `python -c pass` and a `json.load` process, with
    the peak memory of each."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
    from reference.loopback_embeddings import EmbeddingServer, vector_for

    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    cwd = "/home/dev/" + PROJECTS[0]
    for n, dim in EMBEDDING_SIZES:
        server = EmbeddingServer(width=dim)
        memory_file = os.path.join(folder, f"memoria-emb-{n}-{dim}.json")
        try:
            records = session_records(n, dim)
            prompt = "why " + records[0]["key_points"][0].lower()
            # The text the hook asks a vector for.
            from tolvane.assistant_hooks import _sanitize
            query = _sanitize(prompt.strip())
            # A few of the project's sessions lie near the prompt's vector.
            rng = np.random.default_rng(11)
            near = np.array(vector_for(query, dim))
            for i in range(0, min(n, 400), 40):
                records[i]["embedding"] = np.round(near + rng.standard_normal(dim) * 0.3, 9).tolist()
            payload = json.dumps({"session_id": "bench-session", "cwd": cwd, "prompt": prompt}).encode()
            FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(records)
            del records
            # The index a store's first recall builds.
            flat_store._build_recall_index(os.fsencode(memory_file))
            size_mb = os.path.getsize(memory_file) / 1e6
            shutil.copyfile(memory_file, memory_file + ".full.json")
            label = f"{n:,} x {dim} ({size_mb:.0f} MB)"
            hook = hook_command() + ["hook", "UserPromptSubmit"]
            recalled = lambda out: out.startswith(b"Memorias Tolvane")  # noqa: E731
            for method in ("graph", "hybrid"):
                env = clean_env(home, memory_file)
                env.update(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url, TOLVANE_RECALL_METHOD=method)
                no_index = dict(env, MEMORY_FILE=memory_file + ".full.json")
                slow = SLOW_RUNS if n >= 10_000 else None
                (hook_p50, hook_p95), (full_p50, _), (pass_p50, _), (load_p50, _) = interleaved([
                    (hook, env, payload, None, recalled),
                    (FULL_LOAD, no_index, payload, slow, recalled),
                    ([sys.executable, "-c", "pass"], env, b"", None, None),
                    ([sys.executable, "-c", "import json, sys; json.load(open(sys.argv[1]))", memory_file], env,
                     b"", slow if n > 10_000 else None, None),
                ], RUNS)
                name = f"cold recall embeddings on, {method}, {label}"
                yield (name + " p50", hook_p50, pass_p50, "vs python -c pass p50")
                yield (name + " p95", hook_p95, pass_p50, "vs python -c pass p50")
                yield (name + " p50", hook_p50, load_p50, "vs json.load process p50")
                yield (name + " p50", hook_p50, full_p50, "vs full load (no index) p50")
                peaks = [child_peak_mb(hook, env, payload) for _ in range(3)]
                full_peak = child_peak_mb(FULL_LOAD, no_index, payload)
                load_peak = child_peak_mb([sys.executable, "-c", "import json, sys; json.load(open(sys.argv[1]))",
                                           memory_file], env)
                for who, r in (("recall", peaks[0]), ("full load", full_peak)):
                    if r[1]:
                        raise RuntimeError(f"{who} reported: {r[1][-400:]}")
                print(f"    peak memory, {method}, {label}: recall {max(r[0] for r in peaks):.0f} MB, "
                      f"full load {full_peak[0]:.0f} MB, json.load {load_peak[0]:.0f} MB", flush=True)
        finally:
            server.close()
            for path in (memory_file, memory_file + ".full.json", memory_file + ".recall",
                         memory_file + ".recall-vectors"):
                if os.path.exists(path):
                    os.unlink(path)


def _in_folder(rows):
    """The rows `rows(folder)` gives, in a new folder removed afterwards."""
    folder = tempfile.mkdtemp(prefix="tolvane-bench-hook-")
    try:
        yield from rows(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _compile_package():
    """The package's bytecode written beside its sources, as an installed
    package has it: a development tree run with PYTHONDONTWRITEBYTECODE set
    would otherwise compile every module in every hook process."""
    import compileall

    import tolvane
    compileall.compile_dir(os.path.dirname(tolvane.__file__), quiet=1)


def run():
    _compile_package()
    only = os.environ.get("BENCH_HOOK_ONLY")
    if only == "embeddings":
        yield from _in_folder(run_embeddings)
        return
    if only == "index":
        yield from run_index_files()
        return
    if only == "compaction":
        yield from _in_folder(run_compacting_stop)
        return
    if only != "recall":
        yield from run_index_files()
        yield from _in_folder(run_stops)
        yield from _in_folder(run_transcripts)
    folder = tempfile.mkdtemp(prefix="tolvane-bench-hook-")
    try:
        home = os.path.join(folder, "home")
        os.mkdir(home)
        cwd = "/home/dev/" + PROJECTS[0]
        for n, dim in SIZES:
            memory_file = os.path.join(folder, f"memoria-{n}-{dim}.json")
            records = session_records(n, dim)
            # A prompt that shares words with the project's sessions.
            prompt = "why " + records[0]["key_points"][0].lower()
            payload = json.dumps({"session_id": "bench-session", "cwd": cwd, "prompt": prompt})
            FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(records)
            del records
            # The index a store's first recall builds.
            flat_store._build_recall_index(os.fsencode(memory_file))
            size_mb = os.path.getsize(memory_file) / 1e6
            env = clean_env(home, memory_file)
            # The full load reads a copy without an index (a hard link would
            # change the file's change time, and with it the index's verdict).
            no_index = dict(env, MEMORY_FILE=memory_file + ".full.json")
            shutil.copyfile(memory_file, memory_file + ".full.json")
            recalled = lambda out: out.startswith(b"Memorias Tolvane")  # noqa: E731
            hook = hook_command() + ["hook", "UserPromptSubmit"]
            slow = SLOW_RUNS if n > 10_000 else None
            (hook_p50, hook_p95), (full_p50, full_p95), (pass_p50, pass_p95), (load_p50, load_p95) = interleaved([
                (hook, env, payload.encode(), None, recalled),
                (FULL_LOAD, no_index, payload.encode(), SLOW_RUNS if n >= 10_000 else None, recalled),
                ([sys.executable, "-c", "pass"], env, b"", None, None),
                ([sys.executable, "-c", "import json, sys; json.load(open(sys.argv[1]))", memory_file], env, b"",
                 slow, None),
            ], RUNS)
            label = f"{n:,} x {dim} ({size_mb:.0f} MB)"
            yield (f"cold recall p50, {label}", hook_p50, pass_p50, "vs python -c pass p50")
            yield (f"cold recall p95, {label}", hook_p95, pass_p95, "vs python -c pass p95")
            yield (f"cold recall p50, {label}", hook_p50, full_p50, "vs full load (no index) p50")
            yield (f"cold recall p50, {label}", hook_p50, load_p50, "vs json.load process p50")
            parts = breakdown_index(env, payload)
            note = "  ".join(f"{k} {v * 1e3:.0f} ms" for k, v in parts.items())
            print(f"    where the time goes, recall from the index ({label}): {note}", flush=True)
            with_index, without = save_costs(memory_file, env)
            yield (f"one save, {label}", with_index, without, "vs the same save without the index")
            # Right after a save: the moment the writer recorded vouches for the file.
            subprocess.run([sys.executable, "-c", SAVE, memory_file, "1"], capture_output=True, env=env, check=True)
            (racy_p50, _), (pass2_p50, _) = interleaved([
                (hook, env, payload.encode(), None, recalled),
                ([sys.executable, "-c", "pass"], env, b"", None, None)], 3)
            yield (f"cold recall p50 just after a save, {label}", racy_p50, pass2_p50,
                   "vs python -c pass p50")
            if n <= 10_000 and only != "recall":
                parts = breakdown(no_index, cwd, prompt, runs=1 if n >= 10_000 else 3)
                note = "  ".join(f"{k} {v * 1e3:.0f} ms" for k, v in parts.items())
                print(f"    where the time goes, full load ({label}): {note}", flush=True)
            for path in (memory_file, memory_file + ".full.json", memory_file + ".recall",
                         memory_file + ".recall-vectors"):
                os.unlink(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    folder = tempfile.mkdtemp(prefix="tolvane-bench-hook-")
    try:
        yield from run_embeddings(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    for name, ours, base, note in run():
        print(f"{name:60} {ours * 1e3:9.1f} ms {base * 1e3:9.1f} ms  {base / ours:6.2f}x  {note}")
