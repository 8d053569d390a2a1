"""MemoryRepository.search by each method against the plain-Python rendering of
the same method, over a store of 10,000 records with 384-dimension vectors and
one of 100,000 records without vectors (five concepts each; the graph is built
before timing). Both sides must return the same hits before they are timed.
"""
import pathlib
import random
import sys
import tempfile

from run import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from repository.plain_search import PlainSearch  # noqa: E402
from repository.search_store import VectorTable  # noqa: E402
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


def signature(hits):
    return [(id(h["memoria"]) if h["method"] != "embedding" else h["memoria"]["id"], h["similaridade"].hex())
            for h in hits]


def run():
    stores = [("10k x 384", build(10_000, 384, 1), ("graph", "hybrid", "tags", "entities", "embedding")),
              ("100k, no vectors", build(100_000, 0, 2), ("graph", "tags", "entities"))]
    for label, repo, methods in stores:
        plain = PlainSearch(repo)
        for method in methods:
            for q in QUERIES[:2]:
                kwargs = {"limit": 10}
                ours = repo.search(q, method, **kwargs)
                base = plain.search(q, method, **kwargs)
                assert signature(ours) == signature(base), (label, method, q)
            q = QUERIES[1]
            t_ours = best_of(lambda: repo.search(q, method, limit=10), repeat=3, min_time=0.1)
            t_base = best_of(lambda: plain.search(q, method, limit=10), repeat=3, min_time=0.1)
            yield f"{label}: {method}", t_ours, t_base, ""
        q = QUERIES[0]
        if "hybrid" in methods:
            t_ours = best_of(lambda: repo.search(q, "hybrid", limit=10, diversity=0.5), repeat=3, min_time=0.1)
            t_base = best_of(lambda: plain.search(q, "hybrid", limit=10, diversity=0.5), repeat=3, min_time=0.1)
            yield f"{label}: hybrid, diversity 0.5", t_ours, t_base, ""
