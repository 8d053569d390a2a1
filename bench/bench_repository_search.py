"""MemoryRepository.search by each method against numpy's whole search, driver
included, over stores of 10,000 and 100,000 records with 384-dimension vectors
and one of 100,000 records without vectors (five concepts each, ten tenants).
Each vector method runs unscoped and in one tenant.

numpy's side (one BLAS thread) has its matrices, norms, a dict from concept to
node positions and each tenant's row codes built once; each search runs its
scope and validity pass over those arrays and scores only the rows left. The
flat-file store runs without FAISS, so every vector search is the exact scan
and both sides must return the same hits, scores within 1e-12, before they are
timed. The 10,000-record graph is built before timing; at 100,000 records the
graph search builds the rows it needs itself, and numpy, which would need every
node's density, has no row there. "scoring only" rows time the search methods
without the driver. Tags and entities have no numpy form: their baseline is
the plain rendering, driver included. numpy's postings come from the records,
as the graph makes its nodes' sets; a row of the 100,000-record store without
vectors times the graph search after every node's sets were read by the host,
which makes each of them checked at every search.

A last row times a graph search in a long-lived process with embeddings off on
10,000 hook records with 1,536-dimension vectors, from the third search on,
against the 10 ms it should take at most.
"""
import atexit
import pathlib
import random
import shutil
import sys
import tempfile
import time

from run import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import numpy as np  # noqa: E402

from reference.plain_search import PlainSearch  # noqa: E402
from reference.search_store import VectorTable  # noqa: E402
from tolvane.memory.backends import base, flat_store  # noqa: E402
from tolvane.memory.repository import MemoryRepository  # noqa: E402
from tolvane.utils.text import normalize_items  # noqa: E402

VOCABULARY = [f"term{i:04d}" for i in range(4000)]
QUERIES = ["term0001 term0002 term0003", "term0100, term0200 term0300 term0400", "term3999 nothing"]
TENANTS = [f"t{k}" for k in range(10)]
ONE_TENANT = "t3"


def build(count, width, seed, graph=True):
    rng = random.Random(seed)
    records = []
    for i in range(count):
        concepts = rng.sample(VOCABULARY, 5)
        r = {"id": f"m{i}", "summary": " ".join(concepts), "tags": concepts[:2], "entities": concepts[2:4],
             "key_points": concepts[4:], "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
             "tenant_id": TENANTS[i % len(TENANTS)]}
        if width:
            r["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(width)]
            r["embedding_identifier"] = [rng.gauss(0.0, 1.0) for _ in range(width)] if i % 2 else []
        records.append(r)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-search-"))
    atexit.register(shutil.rmtree, folder, True)
    flat_store.FAISS_AVAILABLE = False
    try:
        repo = MemoryRepository(memory_file=str(folder / "store.json"), enable_embeddings=bool(width),
                                preserve_identifiers=True)
    finally:
        flat_store.FAISS_AVAILABLE = True
    if width:
        # Query vectors near some records, so the vector bonus and the
        # hybrid threshold are met by a few hundred records, not by none.
        table = {}
        for q in QUERIES:
            base = records[rng.randrange(count)]["embedding"]
            table[q] = [x + rng.gauss(0.0, 1.2) for x in base]
        repo.embedding_generator = VectorTable(table)
    repo._backend.add_batch(records)
    if graph:
        repo.concept_graph  # built before timing
    return repo


class NumpySearch(PlainSearch):
    """Graph and hybrid searches over matrices built once; the rest as plain."""

    def __init__(self, repo, graph=True):
        super().__init__(repo)
        self.stored = list(repo.memories)
        self.row_of = {id(r): i for i, r in enumerate(self.stored)}
        self.summary = self._matrix([r.get("embedding") for r in self.stored])
        self.identifier = self._matrix([r.get("embedding_identifier") for r in self.stored])
        codes = {t: k for k, t in enumerate(TENANTS)}
        self.tenant_code = np.array([codes.get(r.get("tenant_id"), -1) for r in self.stored])
        self.code_of = codes
        # Which records have a validity window; asked about now, the others are valid.
        self.windowed = np.array([any(k in r for k in ("valid_from", "valid_until", "superseded_by"))
                                  for r in self.stored])
        self.has_graph = graph
        if graph:
            self._graph_arrays(repo)

    def _graph_arrays(self, repo):
        nodes = list(repo.concept_graph.nodes.values())
        self.nodes = nodes
        self.node_records = [n.memoria for n in nodes]
        self.ids = [r.get("id") for r in self.node_records]
        self.density = np.minimum(np.array([n.density for n in nodes]), 1.0)
        # The concepts come from the records, as the graph makes its nodes'
        # sets: a set handed to the host is checked at every search, which a
        # process that never reads nodes does not pay (a row below does).
        self.postings = {}
        for i, r in enumerate(self.node_records):
            for c in set().union(*(normalize_items(r.get(k)) for k in ("tags", "entities", "key_points"))):
                self.postings.setdefault(c, []).append(i)
        self.postings = {c: np.array(v) for c, v in self.postings.items()}
        self.node_vectors = self._matrix([n.embedding for n in nodes])
        self.node_row = np.array([self.row_of[id(r)] for r in self.node_records])

    @staticmethod
    def _matrix(vectors):
        width = max((len(v) for v in vectors if isinstance(v, list)), default=0)
        m = np.zeros((len(vectors), max(width, 1)))
        for i, v in enumerate(vectors):
            if isinstance(v, list) and len(v) == width and width:
                m[i] = v
        norms = np.linalg.norm(m, axis=1)
        return m, norms

    @staticmethod
    def _cosines(matrix, q, rows=None):
        m, norms = matrix
        if rows is not None:
            m, norms = m[rows], norms[rows]
        q = np.asarray(q, dtype=float)
        if q.shape[0] != m.shape[1]:
            return np.zeros(m.shape[0])
        qn = np.linalg.norm(q)
        denom = norms * qn
        out = np.zeros(m.shape[0])
        ok = denom != 0
        out[ok] = (m @ q)[ok] / denom[ok]
        return out

    def _mask(self, allowed_ids):
        if allowed_ids is None:
            return None
        if isinstance(allowed_ids, np.ndarray):  # store rows, from the numpy driver
            return allowed_ids[self.node_row]
        return np.array([i in allowed_ids for i in self.ids])

    # ------------------------------------------------------------ the whole search
    def whole(self, query, method, limit, tenant_id=None):
        """The driver over numpy arrays: the scope and validity pass gives a mask
        of store rows, and each method scores those rows only."""
        repo = self.repo
        threshold = repo.threshold
        mask = ~self.windowed
        if self.windowed.any():  # records with a window are asked one by one
            for i in np.flatnonzero(self.windowed):
                mask[i] = base.is_valid_at(self.stored[i])
        if tenant_id is not None:
            mask &= self.tenant_code == self.code_of.get(tenant_id, -2)
        rows = np.flatnonzero(mask)
        if rows.size == 0:
            return []
        scoped = rows.size < len(self.stored)
        if method == "graph":
            return self.graph_search(query, threshold, limit, allowed_ids=mask if scoped else None)
        if method == "hybrid":
            return self._hybrid_rows(query, threshold, limit, rows if scoped else None)
        return self._embedding_rows(query, threshold, limit, rows if scoped else None)

    def _embedding_rows(self, query, threshold, limit, rows):
        qvec = self.repo._embed(query, True)
        s = self._cosines(self.summary, qvec, rows)
        has = self.summary[1][rows] != 0 if rows is not None else self.summary[1] != 0
        keep = np.flatnonzero((s >= threshold) & has)
        order = keep[np.argsort(-s[keep], kind="stable")][:limit]
        out = []
        for k in order:
            record = self.stored[rows[k] if rows is not None else k]
            out.append({"memoria": dict(record), "similaridade": float(s[k]), "method": "embedding"})
        return out

    def _hybrid_rows(self, query, threshold, limit, rows):
        qvec = self.repo._embed(query, True)
        s_sum = self._cosines(self.summary, qvec, rows)
        s_id = self._cosines(self.identifier, qvec, rows)
        best = np.maximum(s_sum, s_id)
        keep = np.flatnonzero(best >= threshold)
        order = keep[np.argsort(-best[keep], kind="stable")][:limit]
        return [{"memoria": self.stored[rows[k] if rows is not None else k], "similaridade": float(best[k]),
                 "sim_summary": float(s_sum[k]), "sim_identifier": float(s_id[k]), "method": "hybrid"}
                for k in order]

    def graph_search(self, query, threshold, limit, allowed_ids=None):
        profile = self.profile(query)
        qvec, terms = profile.get("embedding", []), profile.get("terms", set())
        score = np.zeros(len(self.nodes), dtype=np.int64)
        for t in terms:
            hit = self.postings.get(t)
            if hit is not None:
                score[hit] += 1
        mask = self._mask(allowed_ids)
        if qvec:
            if mask is None:
                score += self._cosines(self.node_vectors, qvec) >= 0.5
            else:
                rows = np.flatnonzero(mask)
                score[rows] += self._cosines(self.node_vectors, qvec, rows) >= 0.5
        if mask is not None:
            score[~mask] = 0
        picked = np.flatnonzero(score > 0)
        if picked.size == 0:
            if isinstance(allowed_ids, np.ndarray):
                return self._embedding_rows(query, threshold, limit, np.flatnonzero(allowed_ids))
            return self.embedding_search(query, threshold, limit, allowed_ids=allowed_ids)
        w = self.repo._graph_weights
        hits = []
        for i in picked:
            record = self.node_records[i]
            s = int(score[i])
            recency = self.recency(record)
            density = float(self.density[i])
            sim = (w.score_concept_weight * (s / max(len(terms), 1)) + w.score_density_weight * density
                   + w.score_temporal_weight * recency)
            if sim >= threshold:
                hits.append({"memoria": record, "similaridade": sim, "concept_matches": s,
                             "graph_density": density, "temporal_decay": recency, "method": "graph"})
        return self._top(hits, limit)

    @staticmethod
    def _top(hits, limit):
        if not hits:
            return []
        order = np.argsort(-np.array([h["similaridade"] for h in hits]), kind="stable")
        return [hits[i] for i in order[:limit]]

    def hybrid_search(self, query, threshold, limit, allowed_ids=None, memories=None):
        repo = self.repo
        if not repo.preserve_identifiers or not repo.enable_embeddings:
            return super().hybrid_search(query, threshold, limit, allowed_ids, memories)
        qvec = repo._embed(query, True)
        if memories is None:
            memories = [r for r in self.stored if allowed_ids is None or r.get("id") in allowed_ids]
        rows = np.array([self.row_of[id(r)] for r in memories], dtype=np.int64)
        s_sum = self._cosines(self.summary, qvec)[rows]
        s_id = self._cosines(self.identifier, qvec)[rows]
        best = np.maximum(s_sum, s_id)
        hits = [{"memoria": memories[k], "similaridade": float(best[k]), "sim_summary": float(s_sum[k]),
                 "sim_identifier": float(s_id[k]), "method": "hybrid"} for k in np.flatnonzero(best >= threshold)]
        return self._top(hits, limit)


def same_hits(ours, base):
    """The same records in the same order, scores equal up to the last bits of a
    BLAS dot product."""
    if [h["memoria"].get("id") for h in ours] != [h["memoria"].get("id") for h in base]:
        return False
    return all(abs(a["similaridade"] - b["similaridade"]) <= 1e-12 for a, b in zip(ours, base))


def signature(hits):
    return [(id(h["memoria"]) if h["method"] != "embedding" else h["memoria"]["id"], h["similaridade"].hex())
            for h in hits]


def timed(ours, theirs):
    time.sleep(0.2)  # numpy's BLAS threads stop spinning before ours run
    t_ours = best_of(ours, repeat=3, min_time=0.1)
    t_base = best_of(theirs, repeat=3, min_time=0.1)
    return t_ours, t_base


def vector_rows(label, repo, base, methods):
    q = QUERIES[1]
    for method in methods:
        for scope, tenant in (("", None), (", one tenant", ONE_TENANT)):
            for query in QUERIES[:2]:
                ours = repo.search(query, method, limit=10, tenant_id=tenant)
                theirs = base.whole(query, method, 10, tenant_id=tenant)
                assert same_hits(ours, theirs), (label, method, scope, query)
            t_ours, t_base = timed(lambda: repo.search(q, method, limit=10, tenant_id=tenant),
                                   lambda: base.whole(q, method, 10, tenant_id=tenant))
            yield f"{label}: {method}{scope}", t_ours, t_base, "baseline: numpy, driver included"
        if method in ("graph", "hybrid") and (method != "graph" or base.has_graph):
            # The scoring alone, without the driver's scope and validity pass.
            mine = repo._graph_search if method == "graph" else repo._hybrid_search
            theirs = base.graph_search if method == "graph" else base.hybrid_search
            assert same_hits(mine(q, 0.3, 10), theirs(q, 0.3, 10)), (label, method)
            t_ours, t_base = timed(lambda: mine(q, 0.3, 10), lambda: theirs(q, 0.3, 10))
            yield f"{label}: {method}, scoring only", t_ours, t_base, "baseline: numpy"
            if method == "graph":
                allowed = {r["id"] for r in repo.memories if r.get("tenant_id") == ONE_TENANT}
                rows = base.tenant_code == base.code_of[ONE_TENANT]
                assert same_hits(mine(q, 0.3, 10, allowed), theirs(q, 0.3, 10, rows)), (label, method)
                t_ours, t_base = timed(lambda: mine(q, 0.3, 10, allowed), lambda: theirs(q, 0.3, 10, rows))
                yield f"{label}: {method}, scoring only, one tenant", t_ours, t_base, "baseline: numpy"


def plain_rows(label, repo, methods):
    plain = PlainSearch(repo)
    q = QUERIES[1]
    for method in methods:
        for query in QUERIES[:2]:
            assert signature(repo.search(query, method, limit=10)) == signature(plain.search(query, method, limit=10))
        t_ours, t_base = timed(lambda: repo.search(q, method, limit=10), lambda: plain.search(q, method, limit=10))
        yield f"{label}: {method}", t_ours, t_base, "baseline: plain rendering, driver included"


def long_lived_graph_search():
    """Graph searches without a query vector on hook records, in one process."""
    import hook_fixture

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-search-hook-"))
    atexit.register(shutil.rmtree, folder, True)
    path = folder / "memoria.json"
    hook_fixture.write(path, 10_000, 1536)
    repo = MemoryRepository(memory_file=str(path), enable_embeddings=False)
    query = hook_fixture.prompt(1536)
    firsts = []
    for _ in range(2):
        t = time.perf_counter()
        repo.search(query, "graph", limit=5)
        firsts.append(time.perf_counter() - t)
    steady = best_of(lambda: repo.search(query, "graph", limit=5), repeat=5, min_time=0.2)
    scoped = best_of(lambda: repo.search(query, "graph", limit=5, tenant_id="claude-project-api"), repeat=5,
                     min_time=0.2)
    note = f"first {firsts[0] * 1e3:.0f} ms, second {firsts[1] * 1e3:.0f} ms; baseline: the 10 ms target"
    yield "10k hook records x 1536, no query vector: graph", steady, 0.010, note
    yield "10k hook records x 1536, no query vector: graph, one tenant", scoped, 0.010, "baseline: the 10 ms target"


def run():
    for label, count, width in (("10k x 384", 10_000, 384), ("100k x 384", 100_000, 384)):
        graph = count <= 10_000
        repo = build(count, width, 1, graph=graph)
        base = NumpySearch(repo, graph=graph)
        methods = ("graph", "hybrid", "embedding") if graph else ("hybrid", "embedding")
        yield from vector_rows(label, repo, base, methods)
        if graph:
            yield from plain_rows(label, repo, ("tags", "entities"))
            q = QUERIES[0]
            plain = PlainSearch(repo)
            t_ours, t_base = timed(lambda: repo.search(q, "hybrid", limit=10, diversity=0.5),
                                   lambda: plain.search(q, "hybrid", limit=10, diversity=0.5))
            yield f"{label}: hybrid, diversity 0.5", t_ours, t_base, "baseline: plain rendering"
        if not graph:
            t = time.perf_counter()
            repo.search(QUERIES[1], "graph", limit=10)
            yield (f"{label}: graph, first search (rows built)", time.perf_counter() - t, float("nan"),
                   "no numpy row: it would need every node's density")
            t_ours = best_of(lambda: repo.search(QUERIES[1], "graph", limit=10), repeat=3, min_time=0.1)
            t_one = best_of(lambda: repo.search(QUERIES[1], "graph", limit=10, tenant_id=ONE_TENANT), repeat=3,
                            min_time=0.1)
            yield f"{label}: graph", t_ours, float("nan"), f"one tenant {t_one * 1e3:.1f} ms; no numpy row"
        del repo, base
    repo = build(100_000, 0, 2)
    base = NumpySearch(repo)
    q = QUERIES[1]
    for scope, tenant in (("", None), (", one tenant", ONE_TENANT)):
        assert same_hits(repo.search(q, "graph", limit=10, tenant_id=tenant), base.whole(q, "graph", 10, tenant))
        t_ours, t_base = timed(lambda: repo.search(q, "graph", limit=10, tenant_id=tenant),
                               lambda: base.whole(q, "graph", 10, tenant))
        yield f"100k, no vectors: graph{scope}", t_ours, t_base, "baseline: numpy, driver included"
    # Every node's sets handed to the host: each is checked at every search.
    for n in repo.concept_graph.nodes.values():
        n.tags, n.entities, n.key_points
    assert same_hits(repo.search(q, "graph", limit=10), base.whole(q, "graph", 10))
    t_ours, t_base = timed(lambda: repo.search(q, "graph", limit=10), lambda: base.whole(q, "graph", 10))
    yield "100k, no vectors: graph, every node's sets read", t_ours, t_base, "baseline: numpy, driver included"
    yield from plain_rows("100k, no vectors", repo, ("tags", "entities"))
    del repo, base
    yield from long_lived_graph_search()
