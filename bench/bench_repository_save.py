"""MemoryRepository.save and save_batch into a flat-file store of 10,000 records,
beside the same operations written in plain Python over the host's json.

Two settings: embeddings disabled, and embeddings from the real OpenAI client
pointed at an embedding server of our own on 127.0.0.1. Both sides write the
whole file atomically on every change (temporary file, fsync, rename), as the
store does; the global graph is not built yet, so saves leave it alone.
"""
import http.server
import json
import os
import random
import tempfile
import threading
import time
import uuid
from datetime import datetime

STORE = 10_000
SAVES = 1_000
WIDTH = 64
# Every single save rewrites the whole file on both sides, so each costs the
# same; the plain-Python side, whose indented json.dumps is pure Python, is timed
# over the first BASE_SAVES saves and scaled to SAVES.
BASE_SAVES = 100


def record(i, rng):
    words = ["deploy", "gateway", "cache", "schema", "login", "token", "queue", "index", "retry", "backup"]
    return {"summary": f"note {i}: {' '.join(rng.sample(words, 4))}", "tags": rng.sample(words, 2),
            "entities": ["svc-%d" % (i % 50)], "key_points": ["point %d" % (i % 7)], "tenant_id": "acme"}


def seed_file(path, n, rng, with_vectors):
    rows = []
    for i in range(n):
        r = record(i, rng)
        r["id"] = str(uuid.uuid4())
        r["created_at"] = datetime.now().isoformat()
        r["embedding"] = [rng.uniform(-1, 1) for _ in range(WIDTH)] if with_vectors else []
        rows.append(r)
    with open(path, "w") as f:
        json.dump(rows, f, indent=2, ensure_ascii=False)


class EmbeddingServer(http.server.BaseHTTPRequestHandler):
    """Answers POST /v1/embeddings like the OpenAI API, with deterministic vectors."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        texts = body["input"] if isinstance(body["input"], list) else [body["input"]]
        data = []
        for i, t in enumerate(texts):
            rng = random.Random(t)
            data.append({"object": "embedding", "index": i, "embedding": [rng.uniform(-1, 1) for _ in range(WIDTH)]})
        out = json.dumps({"object": "list", "data": data, "model": body.get("model", "m"),
                          "usage": {"prompt_tokens": 1, "total_tokens": 1}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *a):
        pass


# ---------------------------------------------------------------- plain Python
class PlainRepository:
    """The save paths in plain Python: complete the map, embed, write the whole file."""

    def __init__(self, path, client=None):
        self.path = path
        self.client = client
        with open(path) as f:
            self.records = json.load(f)
        self.lock = threading.RLock()

    def _embed(self, texts):
        resp = self.client.embeddings.create(model="text-embedding-3-small", input=texts)
        return [d.embedding for d in resp.data]

    def _write(self):
        text = json.dumps(self.records, indent=2, ensure_ascii=False)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def _fill(self, data):
        if "id" not in data:
            data["id"] = str(uuid.uuid4())
        if "created_at" not in data:
            data["created_at"] = datetime.now().isoformat()

    def save(self, data):
        with self.lock:
            self._fill(data)
            if self.client is not None and not data.get("embedding"):
                data["embedding"] = self._embed([data["summary"]])[0] if data.get("summary") else []
            self.records.append(data)
            self._write()
            return True

    def save_batch(self, items):
        with self.lock:
            queued = []
            for d in items:
                self._fill(d)
                if self.client is not None and d.get("summary") and not d.get("embedding"):
                    queued.append(d)
                elif "embedding" not in d:
                    d["embedding"] = []
            if queued:
                for d, v in zip(queued, self._embed([d["summary"] for d in queued])):
                    d["embedding"] = v
            self.records.extend(items)
            self._write()
            return len(items)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def run():
    from tolvane.memory.repository import MemoryRepository

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmbeddingServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["OPENAI_API_KEY"] = "bench-key"
    os.environ["OPENAI_BASE_URL"] = "http://127.0.0.1:%d/v1" % server.server_address[1]
    import openai

    try:
        for label, embeddings in (("embeddings off", False), ("loopback embeddings", True)):
            with tempfile.TemporaryDirectory() as d:
                rng = random.Random(7)
                ours_path, base_path = os.path.join(d, "ours.json"), os.path.join(d, "base.json")
                seed_file(ours_path, STORE, rng, embeddings)
                seed_file(base_path, STORE, random.Random(7), embeddings)
                repo = MemoryRepository(ours_path, enable_embeddings=embeddings)
                client = openai.OpenAI(max_retries=0) if embeddings else None
                plain = PlainRepository(base_path, client)
                singles = [record(STORE + i, random.Random(i)) for i in range(SAVES)]
                batch = [record(2 * STORE + i, random.Random(-i)) for i in range(SAVES)]

                ours = timed(lambda: [repo.save(dict(r)) for r in singles])
                base = timed(lambda: [plain.save(dict(r)) for r in singles[:BASE_SAVES]]) * SAVES / BASE_SAVES
                # The saves not timed still join the plain store, so both batches meet a store of one size.
                filler = (lambda: [random.uniform(-1, 1) for _ in range(WIDTH)]) if embeddings else list
                plain.records.extend(dict(r, id=str(uuid.uuid4()), created_at=datetime.now().isoformat(),
                                          embedding=filler()) for r in singles[BASE_SAVES:])
                yield (f"{SAVES} single saves into {STORE}, {label}", ours, base,
                       f"(baseline: {BASE_SAVES} saves x {SAVES // BASE_SAVES})")
                ours = timed(lambda: repo.save_batch([dict(r) for r in batch]))
                base = timed(lambda: plain.save_batch([dict(r) for r in batch]))
                yield f"batch of {SAVES} into {STORE + SAVES}, {label}", ours, base, ""
                assert len(repo.memories) == len(plain.records)
    finally:
        server.shutdown()
