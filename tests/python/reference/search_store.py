"""Random stores for the search tests and the benchmark.

Vectors are drawn from small integers so that equal scores, cosines of exactly
0.5 and scores equal to a threshold come up often; concepts come from a small
vocabulary with hyphenated, underscored and spaced items.
"""
import json
import random
from datetime import datetime, timedelta, timezone

from tolvane.memory.repository import MemoryRepository

WORDS = ["kafka", "redis", "postgres", "gateway", "deploy", "deployment", "auth", "token", "cache", "queue",
         "paris", "eiffel", "python", "rust", "index", "vector", "graph", "search", "api", "login"]
ITEMS = WORDS + ["api-gateway", "eiffel tower", "auth_token", "vector-index search", "cache--queue", "-redis-"]


class VectorTable:
    """An embedding generator that knows a fixed vector per text ([] for others)."""

    def __init__(self, table=None):
        self.table = dict(table or {})
        self.calls = []

    def generate(self, text, strict=False):
        self.calls.append(text)
        return list(self.table.get(text, []))

    def generate_batch(self, texts, strict=False):
        return [self.generate(t, strict) for t in texts]


def small_vector(rng, width):
    while True:
        v = [float(rng.choice((-1, 0, 0, 1, 1, 2))) for _ in range(width)]
        if any(v):
            return v


def created_text(rng, now):
    kind = rng.randrange(8)
    moment = now - timedelta(days=rng.choice((0, 3, 40, 200, 328, 329, 400, -2)), hours=rng.randrange(1, 23))
    if kind == 0:
        return moment.isoformat()
    if kind == 1:
        return moment.astimezone(timezone.utc).replace(tzinfo=None).isoformat() + "Z"
    if kind == 2:
        return moment.astimezone(timezone(timedelta(hours=5, minutes=30))).isoformat()
    if kind == 3:
        return moment.date().isoformat()
    if kind == 4:
        return "not a date"
    if kind == 5:
        return ""
    if kind == 6:
        return None  # left out
    return moment.isoformat(timespec="seconds")


def random_records(seed, count, width=4, with_vectors=True):
    rng = random.Random(seed)
    now = datetime.now()
    records = []
    for i in range(count):
        r = {"id": f"r{i}", "summary": " ".join(rng.sample(WORDS, 3))}
        for key in ("tags", "entities", "key_points"):
            r[key] = rng.sample(ITEMS, rng.randrange(0, 5))
        created = created_text(rng, now)
        if created is not None:
            r["created_at"] = created
        r["tenant_id"] = rng.choice(("t1", "t2"))
        r["user_id"] = rng.choice(("u1", "u2", "u3"))
        if with_vectors:
            roll = rng.random()
            r["embedding"] = [] if roll < 0.15 else small_vector(rng, width if roll > 0.2 else width + 1)
            r["embedding_identifier"] = small_vector(rng, width) if rng.random() < 0.5 else []
        if rng.random() < 0.1:
            r["valid_until"] = (now - timedelta(days=2)).isoformat()
            r["superseded_by"] = f"r{rng.randrange(count)}"
        elif rng.random() < 0.05:
            r["valid_from"] = (now + timedelta(days=5)).isoformat()
        records.append(r)
    return records


def make_repository(tmp_path, records, *, preserve_identifiers=True, enable_embeddings=True, vectors=None,
                    **kwargs):
    repo = MemoryRepository(memory_file=str(tmp_path / "store.json"), enable_embeddings=enable_embeddings,
                            preserve_identifiers=preserve_identifiers, **kwargs)
    if enable_embeddings:
        repo.embedding_generator = VectorTable(vectors)
    repo._backend.add_batch(records)
    return repo


def assert_reads_follow_an_edit(tmp_path, records, edit, reads, vectors=None):
    """A repository over `records` whose reads have come to trust what they
    keep, then edited in place (`edit` of its record list), reads what a
    repository made afresh from the edited records reads."""
    (tmp_path / "kept").mkdir()
    repo = make_repository(tmp_path / "kept", [], vectors=vectors)
    repo._backend.memories = records
    for _ in range(3):  # noted, copied and held, then trusted
        reads(repo)
    edit(repo._backend.memories)
    (tmp_path / "fresh").mkdir()
    fresh = make_repository(tmp_path / "fresh", [], vectors=vectors)
    fresh._backend.memories = json.loads(json.dumps(repo._backend.memories))
    expected = reads(fresh)
    assert reads(repo) == expected
    assert reads(repo) == expected
