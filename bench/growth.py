"""How the hook's work grows with the store: for memory files of 1,000, 10,000
and 50,000 session memories (bench/hook_fixture.py), a fresh process each for
opening the repository, one save into it, and one graph search within a
project tenant (embeddings off), with the process's peak memory.

    .venv/bin/python bench/growth.py [DIM] [COUNTS...]      (default 384; 1000 10000 50000)

Files are made once under $TMPDIR/tolvane-growth and kept for later runs.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent

PROBE = r"""
import json, resource, sys, time
t0 = time.perf_counter()
from tolvane.memory.repository import MemoryRepository
t1 = time.perf_counter()
repo = MemoryRepository(memory_file=sys.argv[1], enable_embeddings=False)
t2 = time.perf_counter()
if sys.argv[3] == "save":
    ok = repo.save({"id": "claude-session-growth", "summary": "Claude Code session in api: growth probe",
                    "tags": ["growth", "probe"], "entities": ["api"], "key_points": ["growth probe"],
                    "source": {"session_id": "growth", "origin": "claude-code"},
                    "tenant_id": "claude-project-api"})
    assert ok
else:
    hits = repo.search(sys.argv[2], method="graph", limit=5, tenant_id="claude-project-api")
    assert hits
t3 = time.perf_counter()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"import": t1 - t0, "open": t2 - t1, "op": t3 - t2, "peak_mb": peak}))
"""


def probe(path, prompt, op):
    out = subprocess.run([sys.executable, "-c", PROBE, str(path), prompt, op], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def main(argv):
    dim = int(argv[1]) if len(argv) > 1 else 384
    counts = [int(a) for a in argv[2:]] or [1_000, 10_000, 50_000]
    sys.path.insert(0, str(HERE))
    import hook_fixture

    folder = pathlib.Path(tempfile.gettempdir()) / "tolvane-growth"
    folder.mkdir(exist_ok=True)
    print(f"{'memories':>9} {'dim':>5} {'MB':>6} {'open':>9} {'one save':>9} {'graph search':>13} "
          f"{'peak (search)':>14}")
    for n in counts:
        path = folder / f"m{n}_{dim}.json"
        if not path.exists():
            hook_fixture.write(path, n, dim)
        size = path.stat().st_size / 1e6
        prompt = hook_fixture.prompt(dim)
        search = probe(path, prompt, "search")
        saving = folder / f"save_{n}_{dim}.json"
        saving.write_bytes(path.read_bytes())
        save = probe(saving, prompt, "save")
        saving.unlink()
        print(f"{n:>9,} {dim:>5} {size:>6.0f} {search['open'] * 1e3:>7.0f}ms {save['op'] * 1e3:>7.0f}ms "
              f"{search['op'] * 1e3:>11.0f}ms {search['peak_mb']:>11.0f} MB", flush=True)


if __name__ == "__main__":
    main(sys.argv)
