"""The recall hook as the assistant runs it: a cold `tolvane-mcp hook UserPromptSubmit`
process per prompt, against a process that only loads the same memory file
(`python -c "import json; json.load(open(F))"`), in the same run.

Memory files of 1,000 and 10,000 session memories as the stop hook writes them
(summary, tags, entities, key points, source, tenant, times) with 384- and
1,536-dimension vectors stored, spread over ten projects; embeddings off, so
recall takes the graph method within the prompt's project. Wall time p50 and p95
over RUNS cold processes each, then where the time goes, from an instrumented
process doing the hook's steps: interpreter start, imports, loading the store,
the first search (which builds the project's graph), a second search, and exit.

    .venv/bin/python bench/run.py hook          (BENCH_HOOK_RUNS=20 by default)
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from tolvane.memory.backends.flat_store import FileStorageBackend

SIZES = [(1_000, 384), (1_000, 1_536), (10_000, 384), (10_000, 1_536)]
RUNS = int(os.environ.get("BENCH_HOOK_RUNS", "20"))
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


def clean_env(home, memory_file):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_", "GOOGLE_", "GEMINI_")) and k != "MEMORY_FILE"}
    env.update(HOME=home, MEMORY_FILE=memory_file)
    return env


def timed_runs(argv, env, stdin=b"", check_output=None):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        p = subprocess.run(argv, input=stdin, capture_output=True, env=env)
        times.append(time.perf_counter() - t)
        if p.returncode != 0 or (check_output and not check_output(p.stdout)):
            raise RuntimeError(f"{argv[0]} failed: rc={p.returncode} {p.stderr.decode()[-400:]}")
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]


# The hook's steps with a wall-clock stamp after each; the parent adds the stamps
# of the spawn and of the exit.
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


def breakdown(env, cwd, prompt):
    rows = []
    for _ in range(3):
        start = time.time()
        p = subprocess.run([sys.executable, "-c", PROBE, prompt, cwd], capture_output=True, env=env, check=True)
        end = time.time()
        t0, t1, t2, t3, t4 = json.loads(p.stdout)
        second = t4 - t3
        rows.append({"start": t0 - start, "imports": t1 - t0, "load": t2 - t1, "graph": max(0.0, t3 - t2 - second),
                     "search": second, "exit": end - t4})
    return {k: statistics.median(r[k] for r in rows) for k in rows[0]}


def run():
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
            payload = json.dumps({"session_id": "bench-session", "cwd": cwd, "prompt": prompt}).encode()
            FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(records)
            del records
            size_mb = os.path.getsize(memory_file) / 1e6
            env = clean_env(home, memory_file)
            recalled = lambda out: out.startswith(b"Memorias Tolvane")  # noqa: E731
            hook_p50, hook_p95 = timed_runs(hook_command() + ["hook", "UserPromptSubmit"], env, payload, recalled)
            load_p50, load_p95 = timed_runs([sys.executable, "-c", "import json, sys; json.load(open(sys.argv[1]))",
                                             memory_file], env)
            parts = breakdown(env, cwd, prompt)
            label = f"{n:,} x {dim} ({size_mb:.0f} MB)"
            yield (f"cold UserPromptSubmit p50, {label}", hook_p50, load_p50, "vs json.load process p50")
            yield (f"cold UserPromptSubmit p95, {label}", hook_p95, load_p95, "vs json.load process p95")
            note = "  ".join(f"{k} {v * 1e3:.0f} ms" for k, v in parts.items())
            print(f"    where the time goes ({label}): {note}", flush=True)
            os.unlink(memory_file)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    for name, ours, base, note in run():
        print(f"{name:60} {ours * 1e3:9.1f} ms {base * 1e3:9.1f} ms  {base / ours:6.2f}x  {note}")
