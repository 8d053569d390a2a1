"""The cold stop hook when its embedding provider misbehaves: a new session's
`tolvane-mcp hook Stop` on a store of 1,000 session memories with 1,536-wide
vectors (its recall index built), embeddings on, the provider a server on
loopback that sends an endless chunked body, 300 MB after a valid answer,
endless `100 Continue` lines or header lines, its answer a byte at a time, or
a 429 asking for a wait of 100 s. Each against the same stop whose provider
answers at once: wall time p50 and peak memory. The time-out is 2 s with one
retry, so no stop should pass 4 s nor hold more than a few MB beyond the
normal stop's.

    .venv/bin/python bench/run.py hook_provider      (BENCH_PROVIDER_RUNS=3;
                                                      BENCH_PROVIDER_ROWS=a,b to choose rows by name)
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

RUNS = int(os.environ.get("BENCH_PROVIDER_RUNS", "3"))
TIMEOUT, RETRIES = "2", "1"


def _rows():
    from reference import misbehaving_http as m
    return [("endless chunked body", m.endless_chunked), ("300 MB after a valid answer", m.huge_after_valid),
            ("endless 100 Continue", m.endless_continue), ("endless header lines", m.endless_headers),
            ("a byte each 0.2 s", m.drip(0.2)), ("retry-after-ms 100000", m.status(429, b"retry-after-ms: 100000\r\n"))]


def run():
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here.parent / "tests" / "python"))
    sys.path.insert(0, str(here))
    from bench_hook import _PEAK, clean_env, hook_command, session_records
    from reference.misbehaving_http import Server, normal
    from tolvane.memory.backends import flat_store
    from tolvane.memory.backends.flat_store import FileStorageBackend

    chosen = os.environ.get("BENCH_PROVIDER_ROWS")
    rows = [r for r in _rows() if not chosen or any(c in r[0] for c in chosen.split(","))]
    folder = tempfile.mkdtemp(prefix="tolvane-bench-provider-")
    try:
        home = os.path.join(folder, "home")
        os.makedirs(home)
        memory_file = os.path.join(folder, "memoria.json")
        FileStorageBackend(memory_file=memory_file, enable_embeddings=False).add_batch(session_records(1_000, 1_536))
        flat_store._build_recall_index(os.fsencode(memory_file))
        transcript = os.path.join(folder, "session.jsonl")
        with open(transcript, "w", encoding="utf-8") as f:
            f.write(json.dumps({"type": "user", "message": {"content": "Why does the billing queue stall?"}}) + "\n")
            f.write(json.dumps({"type": "assistant", "message": {"content": "A stale lease; renewed now."}}) + "\n")
        hook = hook_command() + ["hook", "Stop"]
        count = [0]

        def stop(server):
            count[0] += 1
            env = dict(clean_env(home, memory_file), OPENAI_API_KEY="sk-bench",
                       OPENAI_BASE_URL=f"http://127.0.0.1:{server.port}/v1", TOLVANE_EMBEDDING_TIMEOUT=TIMEOUT,
                       TOLVANE_EMBEDDING_MAX_RETRIES=RETRIES)
            payload = json.dumps({"session_id": f"bench-{count[0]}", "cwd": "/home/dev/billing",
                                  "transcript_path": transcript}).encode()
            t = time.perf_counter()
            p = subprocess.run([sys.executable, "-c", _PEAK, *hook], input=payload, capture_output=True, env=env)
            seconds = time.perf_counter() - t
            if p.returncode != 0:
                raise RuntimeError(p.stderr.decode()[-400:])
            return seconds, int(p.stdout) / 1024, p.stderr.decode()

        servers = {"normal": Server(normal, serve_for=30.0)}
        for name, behave in rows:
            servers[name] = Server(behave, serve_for=30.0)
        try:
            got = {name: [] for name in servers}
            for _ in range(RUNS):
                for name, server in servers.items():
                    got[name].append(stop(server))
            base_time = statistics.median(s for s, _, _ in got["normal"])
            base_peak = max(p for _, p, _ in got["normal"])
            for name, _ in rows:
                seconds = statistics.median(s for s, _, _ in got[name])
                peak = max(p for _, p, _ in got[name])
                said = got[name][-1][2].strip().splitlines()
                yield (f"cold Stop, provider: {name} p50", seconds, base_time, "vs a provider answering at once")
                print(f"    peak memory, {name}: {peak:.0f} MB against {base_peak:.0f} MB "
                      f"({peak - base_peak:+.1f} MB); the hook said: {said[-1][-150:] if said else '-'}", flush=True)
        finally:
            for server in servers.values():
                server.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
