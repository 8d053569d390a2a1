"""ConceptGraph.add_conversations over synthetic records (384-dimension vectors, five
tags, five entities and five key points each from a vocabulary of 3,000 words, one
record in five a near-duplicate of an earlier one) against the same algorithm in
plain Python (tests/python/reference/graph_plain.py), with the extra peak memory of each build.

Each build runs in a fresh process, so peak memory is that build's alone. Two
rows per size: with the real text normaliser (its cost is the same in both and
bounds the ratio), and with the normaliser replaced by set() in both, which times
the linking itself. The plain baseline at 10,000 records needs its full n x n
matrix as Python floats (measured once: 77 s and 4.6 GiB extra), so by default its
10,000-record time is the 2,000-record time times 25, the growth of its pair loop
(a lower bound: the measured run took 77 s); set BENCH_GRAPH_BASELINE_10K=1 to run it.

At scale, on hook records (bench/hook_fixture.py: ten projects, each session
carrying its project's entity, 384-dimension vectors), a fresh process opens
the memory file through the facade and times the global graph's build (the
`graph` property), `get_graph_stats` and `get_top_memories`, with the peak
memory above the opened store and the memory each edge takes; then saves of
new sessions after the build: the first one whole, the next one whole, its
graph steps alone (linking and the refresh of the new node and its
neighbours) and the store's write alone; the peak covers the build, the reads
and the saves. The build rows' baseline
column is the time they should take at most: 2 s at 10,000 records, 30 s at
50,000. A size whose projected peak (edges grow with the square of the
records) exceeds the machine's available memory is not run: its row says so.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
VOCAB = 3000
WIDTH = 384


def records(n, seed=1):
    import numpy as np
    rng = np.random.default_rng(seed)
    vocab = [f"t{k:04d}" for k in range(VOCAB)]
    vecs = rng.standard_normal((n, WIDTH))
    for i in range(n):
        if i and rng.random() < 0.2:  # a near-duplicate: cosine about 0.8 to 0.95
            vecs[i] = vecs[rng.integers(0, i)] + rng.standard_normal(WIDTH) * rng.uniform(0.3, 0.75)
    out = []
    for i in range(n):
        pick = lambda: [vocab[k] for k in rng.choice(VOCAB, 5, replace=False)]  # noqa: E731
        out.append({"id": f"mem-{i:06d}", "summary": f"memory {i}", "tags": pick(), "entities": pick(),
                    "key_points": pick(), "embedding": vecs[i].tolist(), "created_at": "2024-05-01T10:00:00"})
    return out


def _status(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def measure(which, n, plain_normalize):
    """One build in this process: prints seconds, extra peak bytes and the edge count."""
    import gc

    import tolvane.utils.text as text
    if plain_normalize:
        text.normalize_items = set
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    from reference import graph_plain
    if plain_normalize:
        graph_plain.normalize_items = set
    from tolvane.graph.concept_graph import ConceptGraph
    recs = records(n)
    graph = ConceptGraph() if which == "ours" else graph_plain.PlainGraph()
    gc.collect()
    before = _status("VmRSS")
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")  # restart the peak count
    except OSError:
        pass
    t = time.perf_counter()
    graph.add_conversations(recs)
    seconds = time.perf_counter() - t
    peak = _status("VmHWM")
    sample = sorted((k, e.shared_tags, e.shared_entities, e.shared_key_points, e.embedding_similarity, e.weight)
                    for k, e in graph.edges.items())
    print(json.dumps({"seconds": seconds, "extra_bytes": max(peak - before, 0), "edges": len(graph.edges),
                      "sample": sample[:: max(1, len(sample) // 2000)]}))


def _run(which, n, plain_normalize):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # numpy's idle threads would compete with the timed build
    out = subprocess.run([sys.executable, __file__, which, str(n), str(int(plain_normalize))], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def _same(a, b):
    if a["edges"] != b["edges"] or len(a["sample"]) != len(b["sample"]):
        return False
    for x, y in zip(a["sample"], b["sample"]):
        if x[:4] != y[:4] or abs(x[4] - y[4]) > 1e-12 or abs(x[5] - y[5]) > 1e-11:
            return False
    return True


def run():
    mib = 1 << 20
    big = os.environ.get("BENCH_GRAPH_BASELINE_10K") == "1"
    for plain_normalize in (True, False):
        label = "linking (normaliser = set)" if plain_normalize else "with text normaliser"
        small = {}
        for n in (2000, 10000):
            ours = min((_run("ours", n, plain_normalize) for _ in range(3)), key=lambda r: r["seconds"])
            note = f"{ours['edges']} edges; extra peak {ours['extra_bytes'] / mib:.0f} MiB"
            if n == 2000 or big:
                base = _run("plain", n, plain_normalize)
                assert _same(ours, base), "the two builds disagree"
                base_s = base["seconds"]
                note += f" (baseline {base['extra_bytes'] / mib:.0f} MiB)"
                name = f"add_conversations {n} records, {label}"
            else:
                # The plain loop visits every pair: 25 times the pairs of 2,000.
                base_s = small["base"] * 25
                name = f"add_conversations {n} records, {label} (baseline: 2,000 x 25)"
            if n == 2000:
                small = {"ours": ours["seconds"], "base": base_s}
            else:
                note += f"; ours grew x{ours['seconds'] / small['ours']:.1f} from 2,000 (pairs x25)"
            yield name, ours["seconds"], base_s, note
    yield from run_hook_scale()


def measure_hook(n):
    """One facade over n hook records in this process: prints times, memory and edges."""
    import gc
    import shutil
    import tempfile

    sys.path.insert(0, str(HERE))
    import hook_fixture
    from tolvane.core.config import MemoryConfig
    from tolvane.core.tolvane import Tolvane

    folder = tempfile.mkdtemp(prefix="bench-graph-hook-")
    path = os.path.join(folder, "memoria.json")
    hook_fixture.write(path, n, WIDTH)
    memory = Tolvane(MemoryConfig(memory_file=path, enable_embeddings=False))
    memory.memory_count  # the store opened before timing
    gc.collect()
    before = _status("VmRSS")
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass
    t = time.perf_counter()
    graph = memory.graph
    build = time.perf_counter() - t
    built = _status("VmRSS")
    t = time.perf_counter()
    graph_stats = memory.get_graph_stats()
    stats = time.perf_counter() - t
    t = time.perf_counter()
    memory.get_top_memories()
    top = time.perf_counter() - t
    # The count from the statistics: reading graph.edges would build every edge as a host object.
    edges = graph_stats["total_edges"]
    # New sessions (other ids, the same projects' entities): two saved whole
    # (the first after a build also pays for what the first write and the
    # first link after opening do once), one linked by the graph steps of a
    # save alone, one written by the store alone.
    first_rec, whole_rec, graph_rec, store_rec = hook_fixture.records(4, WIDTH, seed=99)
    repo = memory._repository
    t = time.perf_counter()
    assert repo.save(first_rec)
    first_save = time.perf_counter() - t
    t = time.perf_counter()
    assert repo.save(whole_rec)
    save = time.perf_counter() - t
    t = time.perf_counter()
    node = graph.add_conversation(graph_rec)
    linked = time.perf_counter() - t
    # The node's neighbours from the concepts it shares (no vectors come near the
    # threshold here); reading its `neighbors` would build every map.
    mine = (node.tags, node.entities, node.key_points)
    affected = {node.session_id} | {
        key for key, other in graph.nodes.items()
        if key != node.session_id and any(a & b for a, b in zip(mine, (other.tags, other.entities, other.key_points)))}
    t = time.perf_counter()
    graph.calculate_densities_for(affected)
    graph.calculate_centralities_for(affected)
    graph_share = linked + time.perf_counter() - t
    t = time.perf_counter()
    repo._backend.add(store_rec)
    store = time.perf_counter() - t
    shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps({"build": build, "stats": stats, "top": top, "edges": edges, "first_save": first_save, "save": save,
                      "save_graph": graph_share, "save_store": store, "affected": len(affected),
                      "peak": max(_status("VmHWM") - before, 0), "per_edge": (built - before) / max(edges, 1)}))


def _available():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def run_hook_scale():
    mib = 1 << 20
    seen = None
    for n, target in ((5_000, None), (10_000, 2.0), (50_000, 30.0)):
        if seen is not None:
            projected = seen["peak"] * (n / seen["n"]) ** 2
            if projected > 0.8 * _available():
                yield (f"hook records {n:,}: not run", float("nan"), target or float("nan"),
                       f"projected peak {projected / (1 << 30):.1f} GiB > 80% of available memory")
                continue
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "hook", str(n)], env=env, check=True, capture_output=True,
                             text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        seen = {"n": n, "peak": r["peak"]}
        note = (f"{r['edges']:,} edges, {r['per_edge']:.0f} bytes/edge, peak {r['peak'] / mib:.0f} MiB"
                + (" (target 600 MiB)" if n == 10_000 else " (target 6 GiB)" if n == 50_000 else ""))
        base = target or float("nan")
        yield f"hook records {n:,}: graph build", r["build"], base, note
        yield f"hook records {n:,}: get_graph_stats", r["stats"], base, "baseline: the target time"
        yield f"hook records {n:,}: get_top_memories", r["top"], base, "baseline: the target time"
        yield (f"hook records {n:,}: all three", r["build"] + r["stats"] + r["top"], base,
               "baseline: the target time")
        yield (f"hook records {n:,}: first save after the build", r["first_save"], r["save"],
               "baseline: the next save")
        yield (f"hook records {n:,}: one save, graph steps", r["save_graph"], r["save"],
               f"baseline: the whole save; {r['affected']:,} nodes refreshed")
        yield (f"hook records {n:,}: one save, store write", r["save_store"], r["save"],
               "baseline: the whole save (the flat file rewritten whole)")


if __name__ == "__main__":
    if sys.argv[1] == "hook":
        measure_hook(int(sys.argv[2]))
    else:
        measure(sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1")
