"""Repository lifecycle operations beside plain-Python renderings of the same work:

- format_for_llm of 10 hits in each format;
- get_stats over 10,000 records with one superseded record (so the answer comes
  from a per-scope subgraph): cold (the subgraph is built) and cached;
- backfill_embeddings of 10,000 records with the real OpenAI client against an
  embedding server of our own on 127.0.0.1. Both sides keep the records in an
  in-memory store, so the figure is the repository's and the provider's cost,
  not 10,000 whole-file rewrites.
"""
import hashlib
import http.server
import json
import math
import os
import random
import threading
import time

from bench_repository_save import EmbeddingServer

N = 10_000
# A vocabulary of 400 tags: each record shares a tag with about 1% of the others,
# about 680,000 edges over 10,000 records.
_STEMS = ["deploy", "gateway", "cache", "schema", "login", "token", "queue", "index", "retry", "backup",
          "latency", "billing", "search", "export", "webhook", "tenant", "quota", "shard", "replica", "audit"]
WORDS = ["%s-%d" % (s, i) for s in _STEMS for i in range(20)]


def make_records(n, rng, vectors=True):
    out = []
    for i in range(n):
        r = {"id": "r%05d" % i, "summary": "note %d about %s" % (i, " ".join(rng.sample(WORDS, 3))),
             "tags": rng.sample(WORDS, 2), "entities": ["svc-%d" % rng.randrange(400)],
             "key_points": ["kp-%d" % rng.randrange(900)], "created_at": "2025-01-%02dT10:00:00" % (1 + i % 28),
             "tenant_id": "acme", "sentiment": "neutral",
             "conversation": [{"role": "user", "content": "q %d" % i}, {"role": "assistant", "content": "a %d" % i}]}
        if vectors:
            r["embedding"] = [rng.uniform(-1, 1) for _ in range(384)]
        out.append(r)
    return out


class MemoryStore:
    """An in-memory store with the backend operations the repository calls."""

    def __init__(self, records):
        self.records = records
        self.memory_file = "memory"

    def all_records(self, **scope):
        return self.records

    def add(self, record):
        pass  # the record map is the stored one already

    def add_batch(self, records):
        return len(records)

    def stats(self, **scope):
        return {"count": len(self.records)}


# ---------------------------------------------------------------- plain Python
def plain_json(hits):
    items = []
    for h in hits:
        item = {k: v for k, v in h["memoria"].items() if k != "embedding"}
        item["relevance"] = h["similaridade"]
        items.append(item)
    return json.dumps(items, indent=2, ensure_ascii=False)


def plain_text(hits):
    out = "\n\n\U0001F9E0 BACKGROUND MEMORY (relevant conversations from previous sessions):\n"
    for i, h in enumerate(hits, 1):
        m = h["memoria"]
        out += f"\n{i}. {m.get('summary', 'No summary')}\n"
        out += "   Tags: " + ", ".join(m.get("tags", [])) + "\n"
        out += "   Entities: " + ", ".join(m.get("entities", [])) + "\n"
        out += f"   Sentiment: {m.get('sentiment', 'N/A')}\n"
        out += f"   Relevance: {h['similaridade']:.3f}\n"
    return out + "\nUse this information as additional context for more personalized responses.\n"


def plain_toon(hits):
    import toon_format
    items = []
    for h in hits:
        item = {k: v for k, v in h["memoria"].items() if k != "embedding"}
        item["relevance"] = round(h["similaridade"], 3)
        items.append(item)
    return toon_format.encode(items)


def plain_raw(hits):
    entries = []
    for h in hits:
        conv = (h.get("memoria") or {}).get("conversation") or []
        entry = ""
        for msg in conv:
            if isinstance(msg, dict) and msg.get("role") == "assistant":
                entry = msg.get("content") or ""
                break
        entries.append(entry)
    return "\n\n---\n\n".join(entries)


def norm(items):
    return {str(i).strip().lower() for i in items if str(i).strip()}


class PlainGraph:
    """The concept graph's batch build, measures and statistics in plain Python."""

    def __init__(self, memories, w=(1.0, 1.2, 1.1)):
        self.nodes = {}
        for m in memories:
            self.nodes[m["id"]] = {"summary": m.get("summary", ""), "tags": norm(m.get("tags", [])),
                                   "entities": norm(m.get("entities", [])),
                                   "key_points": norm(m.get("key_points", [])), "neighbors": {},
                                   "density": 0.0, "centrality": 0.0}
        ids = list(self.nodes)
        nodes = [self.nodes[i] for i in ids]
        edges = 0
        for i in range(len(nodes)):
            a = nodes[i]
            for j in range(i + 1, len(nodes)):
                b = nodes[j]
                st = len(a["tags"] & b["tags"])
                se = len(a["entities"] & b["entities"])
                sk = len(a["key_points"] & b["key_points"])
                if st or se or sk:
                    weight = st * w[0] + se * w[1] + sk * w[2]
                    a["neighbors"][ids[j]] = b["neighbors"][ids[i]] = weight
                    edges += 1
        self.edges = edges

    def measures(self):
        n = max(len(self.nodes), 1)
        for node in self.nodes.values():
            ws = list(node["neighbors"].values())
            node["density"] = math.fsum(ws) / len(ws) if ws else 0.0
            node["centrality"] = (len(ws) * 0.4 + math.fsum(ws) * 0.6) / n

    def stats(self):
        self.measures()
        n = len(self.nodes)
        dens = [x["density"] for x in self.nodes.values()]
        pairs = n * (n - 1) / 2
        top = sorted(self.nodes.values(), key=lambda x: -x["density"])[:10]
        topc = sorted(self.nodes.values(), key=lambda x: -x["centrality"])[:10]
        return {"total_nodes": n, "total_edges": self.edges, "avg_density": math.fsum(dens) / max(n, 1),
                "global_density": self.edges / pairs if pairs else 0.0,
                "top_density": [(x["summary"], x["density"]) for x in top],
                "top_centrality": [(x["summary"], x["centrality"]) for x in topc]}


def plain_fingerprint(memories):
    h = hashlib.sha1()
    for m in memories:
        src = m.get("source") or {}
        h.update(repr((m.get("id"), m.get("summary"), m.get("tags"), m.get("entities"), m.get("key_points"),
                       m.get("valid_from"), m.get("valid_until"), m.get("superseded_by"), src.get("author"),
                       src.get("origin"), bool(m.get("embedding")))).encode())
    return h.hexdigest()


class PlainStats:
    def __init__(self, records):
        self.records = records
        self.cache = {}

    def get_stats(self):
        from tolvane.memory.backends.base import is_valid_at
        live = [r for r in self.records if is_valid_at(r)]
        key = plain_fingerprint(live)
        graph = self.cache.get(key)
        if graph is None:
            graph = self.cache[key] = PlainGraph(live)
        return {"total_memories": len(self.records), "live_memories": len(live),
                "superseded": sum(1 for r in self.records if r.get("superseded_by")),
                "graph_stats": graph.stats()}


def plain_backfill(records, client, batch_size=64):
    todo = [r for r in records if not r.get("embedding") and r.get("summary")]
    for start in range(0, len(todo), batch_size):
        chunk = todo[start:start + batch_size]
        resp = client.embeddings.create(model="text-embedding-3-small", input=[r["summary"] for r in chunk])
        for r, d in zip(chunk, resp.data):
            r["embedding"] = d.embedding
    return len(todo)


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def run():
    from run import best_of
    from tolvane.memory.repository import MemoryRepository

    rng = random.Random(3)
    hits = [{"memoria": r, "similaridade": rng.random(), "method": "graph"} for r in make_records(10, rng)]
    repo = MemoryRepository(backend=MemoryStore([]), enable_embeddings=False)
    for fmt, plain in (("json", plain_json), ("text", plain_text), ("toon", plain_toon), ("raw", plain_raw)):
        assert repo.format_for_llm(hits, fmt) == plain(hits), fmt
        yield (f"format_for_llm, 10 hits, {fmt}", best_of(lambda: repo.format_for_llm(hits, fmt)),
               best_of(lambda: plain(hits)), "")

    records = make_records(N, random.Random(5), vectors=False)
    records[0]["superseded_by"] = "r00001"
    records[0]["valid_until"] = "2000-01-01T00:00:00"
    repo = MemoryRepository(backend=MemoryStore(records), enable_embeddings=False)
    plain = PlainStats(records)
    ours_cold = timed(repo.get_stats)
    base_cold = timed(plain.get_stats)
    ours_stats, base_stats = repo.get_stats(), plain.get_stats()
    assert ours_stats["graph_stats"]["total_nodes"] == base_stats["graph_stats"]["total_nodes"] == N - 1
    assert ours_stats["graph_stats"]["total_edges"] == base_stats["graph_stats"]["total_edges"]
    yield f"get_stats over {N}, cold subgraph", ours_cold, base_cold, ""
    yield f"get_stats over {N}, cached subgraph", timed(repo.get_stats, 5), timed(plain.get_stats, 5), ""

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmbeddingServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["OPENAI_API_KEY"] = "bench-key"
    os.environ["OPENAI_BASE_URL"] = "http://127.0.0.1:%d/v1" % server.server_address[1]
    try:
        import openai
        ours_records = make_records(N, random.Random(9), vectors=False)
        base_records = make_records(N, random.Random(9), vectors=False)
        repo = MemoryRepository(backend=MemoryStore(ours_records))
        client = openai.OpenAI(max_retries=0)
        ours = timed(lambda: repo.backfill_embeddings())
        base = timed(lambda: plain_backfill(base_records, client))
        assert all(r["embedding"] for r in ours_records)
        assert ours_records[17]["embedding"] == base_records[17]["embedding"]
        yield f"backfill_embeddings of {N}, loopback embeddings", ours, base, ""
    finally:
        server.shutdown()
