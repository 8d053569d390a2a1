"""Memory of a long-lived process holding a store: a fresh process opens a
repository over 10,000 records with 1,536-wide vectors (bench/hook_fixture.py),
embeddings on against a loopback provider, and runs one search of each method;
it prints its resident memory after opening, after each search, and after
two graph searches once the graph has gone stale (one record saved). The
growth past "opened" is what the searches keep: the records themselves are
Python objects made by the open, and a search's own Python objects are gone
when it returns.

    .venv/bin/python bench/memory_long_lived.py [COUNT] [DIM]      (default 10000 1536)
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

PROBE = r"""
import json, os, resource, sys
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
from tolvane.memory.repository import MemoryRepository
rows = []
def note(step):
    rows.append({"step": step, "rss_mib": round(rss(), 1)})
repo = MemoryRepository(memory_file=sys.argv[1], enable_embeddings=True)
note("opened")
query = sys.argv[2]
for method in ("graph", "embedding", "hybrid", "tags", "entities"):
    repo.search(query, method=method, limit=5)
    note("after " + method)
repo.save({"id": "long-lived-probe", "summary": "a probe record", "tags": ["probe"], "entities": ["api"],
           "key_points": ["probe"], "tenant_id": "claude-project-api"})
repo.search(query, method="graph", limit=5)
repo.search(query, method="graph", limit=5)
note("graph stale, two graph searches")
print(json.dumps({"rows": rows, "peak_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)}))
"""


def main():
    import hook_fixture
    from reference.loopback_embeddings import EmbeddingServer

    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 1_536
    folder = pathlib.Path(tempfile.gettempdir()) / "tolvane-long-lived"
    folder.mkdir(exist_ok=True)
    path = folder / f"memoria-{count}-{dim}.json"
    if not path.exists():
        hook_fixture.write(str(path), count, dim)
    server = EmbeddingServer(width=dim)
    try:
        env = dict(os.environ, OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.openai_url)
        out = subprocess.run([sys.executable, "-c", PROBE, str(path), hook_fixture.prompt(dim)],
                             env=env, check=True, capture_output=True, text=True)
    finally:
        server.close()
    result = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{count:,} x {dim}: peak {result['peak_mib']} MiB")
    opened = result["rows"][0]["rss_mib"]
    for row in result["rows"]:
        print(f"  {row['step']:<34} rss {row['rss_mib']:>8} MiB  (+{row['rss_mib'] - opened:.1f} MiB)")


if __name__ == "__main__":
    main()
