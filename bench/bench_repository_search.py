"""MemoryRepository.search by each method against a baseline of the same method,
over a store of 10,000 records with 384-dimension vectors and one of 100,000
records without vectors (five concepts each; the graph is built before timing).

The graph and hybrid baselines are numpy (one BLAS thread, the vector matrices
and a dict from concept to node positions built once); the others are the plain
rendering, which does no vector arithmetic of its own. Both sides must return
the same hits before they are timed.
"""
import pathlib
import random
import sys
import tempfile

from run import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import numpy as np  # noqa: E402

from reference.plain_search import PlainSearch  # noqa: E402
from reference.search_store import VectorTable  # noqa: E402
from tolvane.memory.repository import MemoryRepository  # noqa: E402

VOCABULARY = [f"term{i:04d}" for i in range(4000)]
QUERIES = ["term0001 term0002 term0003", "term0100, term0200 term0300 term0400", "term3999 nothing"]


def build(count, width, seed):
    rng = random.Random(seed)
    records = []
    for i in range(count):
        concepts = rng.sample(VOCABULARY, 5)
        r = {"id": f"m{i}", "summary": " ".join(concepts), "tags": concepts[:2], "entities": concepts[2:4],
             "key_points": concepts[4:], "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
             "tenant_id": "t1"}
        if width:
            r["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(width)]
            r["embedding_identifier"] = [rng.gauss(0.0, 1.0) for _ in range(width)] if i % 2 else []
        records.append(r)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-search-"))
    repo = MemoryRepository(memory_file=str(folder / "store.json"), enable_embeddings=bool(width),
                            preserve_identifiers=True)
    if width:
        # Query vectors near some records, so the vector bonus and the
        # hybrid threshold are met by a few hundred records, not by none.
        table = {}
        for q in QUERIES:
            base = records[rng.randrange(count)]["embedding"]
            table[q] = [x + rng.gauss(0.0, 1.2) for x in base]
        repo.embedding_generator = VectorTable(table)
    repo._backend.add_batch(records)
    repo.concept_graph  # built before timing
    return repo


class NumpySearch(PlainSearch):
    """Graph and hybrid searches over matrices built once; the rest as plain."""

    def __init__(self, repo):
        super().__init__(repo)
        nodes = list(repo.concept_graph.nodes.values())
        self.nodes = nodes
        self.node_records = [n.memoria for n in nodes]
        self.ids = [r.get("id") for r in self.node_records]
        self.density = np.minimum(np.array([n.density for n in nodes]), 1.0)
        self.postings = {}
        for i, n in enumerate(nodes):
            for c in n.tags | n.entities | n.key_points:
                self.postings.setdefault(c, []).append(i)
        self.postings = {c: np.array(v) for c, v in self.postings.items()}
        self.node_vectors = self._matrix([n.embedding for n in nodes])
        self.stored = list(repo.memories)
        self.row_of = {id(r): i for i, r in enumerate(self.stored)}
        self.summary = self._matrix([r.get("embedding") for r in self.stored])
        self.identifier = self._matrix([r.get("embedding_identifier") for r in self.stored])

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
    def _cosines(matrix, q):
        m, norms = matrix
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
        return np.array([i in allowed_ids for i in self.ids])

    def graph_search(self, query, threshold, limit, allowed_ids=None):
        profile = self.profile(query)
        qvec, terms = profile.get("embedding", []), profile.get("terms", set())
        score = np.zeros(len(self.nodes), dtype=np.int64)
        for t in terms:
            hit = self.postings.get(t)
            if hit is not None:
                score[hit] += 1
        if qvec:
            score += self._cosines(self.node_vectors, qvec) >= 0.5
        mask = self._mask(allowed_ids)
        if mask is not None:
            score[~mask] = 0
        picked = np.flatnonzero(score > 0)
        if picked.size == 0:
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


def run():
    stores = [("10k x 384", build(10_000, 384, 1), ("graph", "hybrid", "tags", "entities", "embedding")),
              ("100k, no vectors", build(100_000, 0, 2), ("graph", "tags", "entities"))]
    for label, repo, methods in stores:
        plain = NumpySearch(repo)
        for method in methods:
            for q in QUERIES[:2]:
                kwargs = {"limit": 10}
                ours = repo.search(q, method, **kwargs)
                base = plain.search(q, method, **kwargs)
                if method in ("graph", "hybrid"):
                    assert same_hits(ours, base), (label, method, q)
                else:
                    assert signature(ours) == signature(base), (label, method, q)
            q = QUERIES[1]
            t_ours = best_of(lambda: repo.search(q, method, limit=10), repeat=3, min_time=0.1)
            t_base = best_of(lambda: plain.search(q, method, limit=10), repeat=3, min_time=0.1)
            yield f"{label}: {method}", t_ours, t_base, ""
            if method in ("graph", "hybrid"):
                # The scoring alone, without the driver's scope and validity pass.
                mine = repo._graph_search if method == "graph" else repo._hybrid_search
                theirs = plain.graph_search if method == "graph" else plain.hybrid_search
                assert same_hits(mine(q, 0.3, 10), theirs(q, 0.3, 10)), (label, method)
                t_ours = best_of(lambda: mine(q, 0.3, 10), repeat=3, min_time=0.1)
                t_base = best_of(lambda: theirs(q, 0.3, 10), repeat=3, min_time=0.1)
                yield f"{label}: {method}, scoring only", t_ours, t_base, "baseline: numpy"
        q = QUERIES[0]
        if "hybrid" in methods:
            t_ours = best_of(lambda: repo.search(q, "hybrid", limit=10, diversity=0.5), repeat=3, min_time=0.1)
            t_base = best_of(lambda: plain.search(q, "hybrid", limit=10, diversity=0.5), repeat=3, min_time=0.1)
            yield f"{label}: hybrid, diversity 0.5", t_ours, t_base, ""
