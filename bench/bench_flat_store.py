"""FileStorageBackend: saving, loading and vector search against their baselines.

- save: the store's own save (native JSON text, atomic replace with fsync)
  against the host's json.dumps(indent=2, ensure_ascii=False) plus a plain
  write of the text, and against writing the very same bytes with one write()
  and an fsync (what the disk allows).
- load: the store's constructor against json.loads of the file's text; with
  the index, against json.loads plus numpy building the normalised matrix.
- search: an unscoped vector search of 100,000 x 384 through the FAISS index
  and through the scan, beside numpy's matrix-vector product on the same rows.
- scoped search: the scan in one of ten tenants of 10,000 and 100,000 hook
  records x 384, against numpy's whole search: the tenant's rows (built once
  per tenant, or found by a comparison of tenant codes at each search), their
  cosines, a stable ranking and the hits' copies. Both must return the same
  ids with scores within 1e-12 before they are timed.

    .venv/bin/python bench/run.py flat_store
"""
import json
import os
import random
import shutil
import tempfile
import time

import numpy as np

from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend

SAVE_SIZES = [(1_000, 384), (1_000, 1_536), (10_000, 384), (10_000, 1_536)]
SEARCH_ROWS, SEARCH_DIM = 100_000, 384


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def records(n, dim, seed=1):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, dim)).tolist()
    out = []
    for i in range(n):
        out.append({
            "id": f"{i:08x}-0000-4000-8000-000000000000",
            "summary": f"Decided to move the nightly export to the queue worker (note {i}); café ✓",
            "tags": ["export", "queue", f"t{i % 17}"],
            "entities": ["worker", "postgres"],
            "key_points": ["nightly export moved", "retry on failure"],
            "created_at": "2026-03-01T10:15:30.123456",
            "embedding": vectors[i],
            "source": {"origin": "claude-code", "author": None, "session_id": f"s{i % 50}"},
            "tenant_id": "acme",
            "user_id": f"u{i % 7}",
        })
    return out


def write_plain(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_once(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def run():
    folder = tempfile.mkdtemp(prefix="tolvane-bench-flat-")
    try:
        yield from save_and_load(folder)
        yield from search()
        yield from scoped_search(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def save_and_load(folder):
    for n, dim in SAVE_SIZES:
        repeat = 5 if n * dim <= 2_000_000 else 2
        recs = records(n, dim)
        path = os.path.join(folder, f"store-{n}-{dim}.json")
        store = FileStorageBackend(path, enable_embeddings=False)
        store.memories = recs
        ours = best(store._save_to_file, repeat)
        with open(path, "rb") as f:
            data = f.read()

        def host():
            write_plain(path + ".host", json.dumps(recs, indent=2, ensure_ascii=False))

        base = best(host, max(1, repeat // 2))
        with open(path + ".host", "rb") as f:
            assert f.read() == data, "the native text differs from the host's"
        disk = best(lambda: write_once(path + ".raw", data), repeat)
        mb = len(data) / 1e6
        label = f"save {n:,} x {dim} ({mb:.0f} MB)"
        yield (f"{label} vs json.dumps+write", ours, base, "")
        yield (f"{label} vs one write()+fsync", ours, disk, "ratio = disk/ours; 0.33 means 3x the disk time")

        # One save as a caller makes it: add() of one new record rewrites the
        # whole file; the baseline writes the bytes that add() left, with fsync.
        fresh = iter(range(1 << 30))

        def one_add():
            r = dict(recs[0], id=f"added-{next(fresh)}")
            store.add(r)

        ours_add = best(one_add, repeat)
        with open(path, "rb") as f:
            added = f.read()
        disk_add = best(lambda: write_once(path + ".raw", added), repeat)
        yield (f"one save into {n:,} x {dim} vs one write()+fsync", ours_add, disk_add,
               "target: ratio >= 0.5 (within 2x the disk time)")

        def host_load():
            with open(path, encoding="utf-8") as f:
                json.loads(f.read())

        ours_load = best(lambda: FileStorageBackend(path, enable_embeddings=False), repeat)
        yield (f"load {n:,} x {dim}", ours_load, best(host_load, repeat), "")

        def host_load_index():
            with open(path, encoding="utf-8") as f:
                loaded = json.loads(f.read())
            m = np.array([r["embedding"] for r in loaded], dtype=np.float32)
            m /= np.linalg.norm(m, axis=1, keepdims=True)

        ours_index = best(lambda: FileStorageBackend(path), repeat)
        yield (f"load + index {n:,} x {dim}", ours_index, best(host_load_index, repeat), "baseline builds numpy rows")
        for p in (path, path + ".host", path + ".raw"):
            os.remove(p)


def search():
    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((SEARCH_ROWS, SEARCH_DIM)).astype(np.float32)
    recs = [{"id": f"r{i}", "summary": "s", "embedding": row} for i, row in enumerate(matrix.tolist())]
    normalised = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)
    queries = [rng.standard_normal(SEARCH_DIM).tolist() for _ in range(20)]
    qmat = [np.asarray(q, dtype=np.float32) for q in queries]

    folder = tempfile.mkdtemp(prefix="tolvane-bench-flat-search-")
    try:
        indexed = FileStorageBackend(os.path.join(folder, "a.json"))
        indexed.memories = recs
        indexed._build_faiss_index()
        flat_store.FAISS_AVAILABLE = False
        try:
            scanned = FileStorageBackend(os.path.join(folder, "b.json"))
        finally:
            flat_store.FAISS_AVAILABLE = True
        scanned.memories = recs
        assert indexed._faiss_index.ntotal == SEARCH_ROWS and scanned._faiss_index is None

        got = indexed.vector_search(queries[0], top_k=10, threshold=-1.0)
        want = np.argsort(-(normalised @ qmat[0]), kind="stable")[:10]
        assert [h["id"] for h in got] == [f"r{i}" for i in want]
        assert [h["id"] for h in scanned.vector_search(queries[0], top_k=10, threshold=-1.0)] == [h["id"] for h in got]
        time.sleep(0.5)

        def numpy_product():
            for q in qmat:
                normalised @ q

        # numpy's BLAS threads keep spinning for a while after a product and
        # would take the cores from whatever runs next: ours go first, and
        # each side gets a quiet machine.
        ours = best(lambda: [indexed.vector_search(q, top_k=10, threshold=-1.0) for q in queries], 5) / len(queries)
        scanned2 = FileStorageBackend(os.path.join(folder, "c.json"), enable_embeddings=False)
        scanned2.memories = recs
        first = best(lambda: scanned2.vector_search(queries[1], top_k=10, threshold=-1.0), 1)
        scan = best(lambda: [scanned.vector_search(q, top_k=10, threshold=-1.0) for q in queries[:5]], 3) / 5
        time.sleep(0.5)
        base = best(numpy_product, 5) / len(qmat)
        yield (f"search {SEARCH_ROWS:,} x {SEARCH_DIM}, index, top 10", ours, base, "baseline: numpy M @ q (float32)")
        yield (f"search {SEARCH_ROWS:,} x {SEARCH_DIM}, scan, top 10", scan, base, "baseline: numpy M @ q (float32)")
        yield (f"search {SEARCH_ROWS:,} x {SEARCH_DIM}, scan, first", first, base,
               "the first scan reads every vector from its list")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def scoped_search(folder):
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import hook_fixture

    tenant = "claude-project-api"
    for n in (10_000, 100_000):
        recs = hook_fixture.records(n, 384)
        flat_store.FAISS_AVAILABLE = False
        try:
            store = FileStorageBackend(os.path.join(folder, f"scoped-{n}.json"))
        finally:
            flat_store.FAISS_AVAILABLE = True
        store.memories = recs
        matrix = np.array([r["embedding"] for r in recs])
        norms = np.linalg.norm(matrix, axis=1)
        names = sorted({r["tenant_id"] for r in recs})
        codes = np.array([names.index(r["tenant_id"]) for r in recs])
        rows_of = {t: np.flatnonzero(codes == k) for k, t in enumerate(names)}
        queries = [recs[k]["embedding"] for k in range(0, 200, 10)]

        def numpy_search(q, rows):
            q = np.asarray(q)
            s = (matrix[rows] @ q) / (norms[rows] * np.linalg.norm(q))
            top = np.argsort(-s, kind="stable")[:10]
            return [dict(recs[rows[k]], score=float(s[k]), method="embedding") for k in top if s[k] >= 0.0]

        def built(q):
            return numpy_search(q, rows_of[tenant])

        def compared(q):
            return numpy_search(q, np.flatnonzero(codes == names.index(tenant)))

        def ours(q):
            return store.vector_search(q, top_k=10, threshold=0.0, tenant_id=tenant)

        for q in queries[:3]:
            got, want = ours(q), built(q)
            assert [h["id"] for h in got] == [h["id"] for h in want] == [h["id"] for h in compared(q)]
            assert all(abs(a["score"] - b["score"]) <= 1e-12 for a, b in zip(got, want))
        time.sleep(0.5)
        t_ours = best(lambda: [ours(q) for q in queries], 5) / len(queries)
        t_built = best(lambda: [built(q) for q in queries], 5) / len(queries)
        t_compared = best(lambda: [compared(q) for q in queries], 5) / len(queries)
        label = f"scan {n:,} x 384, one of ten tenants, top 10"
        yield (f"{label} vs numpy (tenant rows built once)", t_ours, t_built, "baseline: numpy whole search")
        yield (f"{label} vs numpy (tenant rows found per search)", t_ours, t_compared, "baseline: numpy whole search")
        del store, recs, matrix
