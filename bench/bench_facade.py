"""Tolvane against its own repository called directly, in the same run and on
the same store: search by the graph and hybrid methods over 10,000 records
with 64-dimension vectors (identifiers preserved, so the hybrid method pools
both vectors; query vectors from the real openai client and the loopback
embeddings service, served from the generator's cache once asked), and
save_conversation on the precomputed road (the agent builds the record, the
origin is stamped, the repository embeds it and saves into the flat file).

"ours" is the facade, "baseline" the repository; the facade must add no
measurable cost, so the note gives facade/repository (target at most 1.05).
The two sides are timed in alternation, best of many rounds, so drift in the
machine's speed reaches both alike.
"""
import atexit
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from reference.loopback_embeddings import EmbeddingServer, vector_for  # noqa: E402
from run import best_of  # noqa: E402

from tolvane.core.config import MemoryConfig  # noqa: E402
from tolvane.core.tolvane import Tolvane  # noqa: E402
from tolvane.memory.origin import apply_source_origin  # noqa: E402

STORE = 10_000
WIDTH = 64
ROUNDS = 80
SAVES = 40
VOCABULARY = [f"term{i:04d}" for i in range(4000)]
QUERY = "term0100 term0200 term0300 term0400 gateway"


def store_records(rng):
    records = []
    for i in range(STORE):
        concepts = rng.sample(VOCABULARY, 5)
        summary = " ".join(concepts)
        records.append({"id": f"m{i}", "summary": summary, "tags": concepts[:2], "entities": concepts[2:4],
                        "key_points": concepts[4:], "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
                        "tenant_id": "t1" if i % 2 else "t2", "embedding": vector_for(summary, WIDTH)})
    return records


def alternate(ours, base, rounds):
    """Best time of each side, the two called in turn, and the median ratio of
    the back-to-back pairs (a pause of the machine hits one pair, not the figure)."""
    best_ours = best_base = float("inf")
    ratios = []
    for i in range(rounds):
        first, second = (ours, base) if i % 2 == 0 else (base, ours)
        t0 = time.perf_counter()
        first()
        t1 = time.perf_counter()
        second()
        t2 = time.perf_counter()
        t_ours, t_base = (t1 - t0, t2 - t1) if first is ours else (t2 - t1, t1 - t0)
        best_ours, best_base = min(best_ours, t_ours), min(best_base, t_base)
        ratios.append(t_ours / t_base)
    return best_ours, best_base, statistics.median(ratios)


def note(ratio):
    return f"facade/repository = {ratio:.3f} (median of pairs)"


def run():
    server = EmbeddingServer(width=WIDTH)
    try:
        with server.as_openai():
            folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-facade-"))
            atexit.register(shutil.rmtree, folder, True)
            config = MemoryConfig(memory_file=str(folder / "store.json"), embedding_dim=WIDTH, enable_embeddings=True,
                                  preserve_identifiers=True)
            facade = Tolvane(config)
            repo = facade.repository
            repo._backend.add_batch(store_records(random.Random(7)))
            repo.concept_graph  # built before timing

            for label, method, tenant in (("graph", "graph", None), ("graph, configured tenant", "graph", "t1"),
                                          ("hybrid", "hybrid", None)):
                config.tenant_id = tenant

                def ours():
                    return facade.search(QUERY, method=method, limit=10)

                def base():
                    return repo.search(QUERY, method=method, limit=10, user_id=None, session_id=None, tenant_id=tenant,
                                       as_of=None)

                assert [h["memoria"]["id"] for h in ours()] == [h["memoria"]["id"] for h in base()]
                t_ours, t_base, ratio = alternate(ours, base, ROUNDS)
                yield f"search {STORE} records, {label}", t_ours, t_base, note(ratio)
            config.tenant_id = None

            # The facade's own cost per call, where the search itself costs almost nothing.
            small = Tolvane(MemoryConfig(memory_file=str(folder / "small.json"), enable_embeddings=False))
            small.save_memory({"id": "a", "summary": "gateway", "tags": ["gateway"]})

            def ours_small():
                return small.search("gateway", method="tags", limit=10)

            def base_small():
                return small.repository.search("gateway", method="tags", limit=10, user_id=None, session_id=None,
                                               tenant_id=None, as_of=None)

            t_ours, t_base = best_of(ours_small), best_of(base_small)
            yield ("search 1 record, tags (the facade's own cost)", t_ours, t_base,
                   f"{(t_ours - t_base) * 1e6:+.2f} us per call")

            agent = facade.agent
            messages = [{"role": "user", "content": "Which port does the gateway use?"},
                        {"role": "assistant", "content": "8080, next to nginx on 80."}]
            counter = iter(range(1_000_000))

            def fields():
                n = next(counter)
                return {"summary": f"gateway port note {n}", "tags": ["gateway", f"tag{n % 9}"],
                        "entities": ["nginx"], "key_points": [f"point {n}"]}

            def ours():
                f = fields()
                assert facade.save_conversation(messages, user_id="u1", precomputed_summary=f["summary"],
                                                precomputed_tags=f["tags"], precomputed_entities=f["entities"],
                                                precomputed_key_points=f["key_points"])

            def base():
                f = fields()
                record = agent.build_precomputed_session_data(messages=messages, summary=f["summary"], user_id="u1",
                                                              session_id=None, tenant_id=None, tags=f["tags"],
                                                              entities=f["entities"], key_points=f["key_points"])
                apply_source_origin(record, None)
                assert repo.save(record)

            t_ours, t_base, ratio = alternate(ours, base, SAVES)
            yield (f"save_conversation, precomputed, into {STORE}", t_ours, t_base, note(ratio))
    finally:
        server.close()
