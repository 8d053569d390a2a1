"""The sealed recall index beside an encrypted memory file: a prompt's recall
read from it prints exactly what the full load of the encrypted store prints,
and what the plain file of the same records prints; nothing of a record lies in
the clear beside the store; the index opens only with the store's key, only for
the very file it was made from, and is rebuilt when stale, damaged or gone."""
import json
import os
import pathlib
import random
import struct
import subprocess
import sys

import pytest
from hooks.test_recall_index import VOCAB, Recall, busy, random_record
from hooks.test_recall_index_screen import PROMPT as SCREEN_PROMPT
from hooks.test_recall_index_screen import WIDTH as SCREEN_WIDTH
from hooks.test_recall_index_screen import at_cosine, embed_through, near_records, records_about
from reference.index_file import seal_older_screen, seal_older_vectors, seal_segmented, unseal
from reference.loopback_embeddings import EmbeddingServer, vector_for

from tolvane import mcp_server
from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend
from tolvane.memory.repository import MemoryRepository
from tolvane.utils.encryption import FileEncryptor

CWDS = ["/home/dev/api", "/home/dev/web", "/home/dev/infra", "/home/dev/nothing", "/"]


def sealed_files(memory_file):
    return (pathlib.Path(f"{memory_file}.recall-sealed"), pathlib.Path(f"{memory_file}.recall-sealed-vectors"),
            pathlib.Path(f"{memory_file}.recall-sealed-screen"))


class Pair:
    """The same records in an encrypted store and in a plain one, written by
    the same operations, and the hook's recall over each."""

    def __init__(self, monkeypatch, tmp_path, key, embeddings=False):
        self.key = key
        self.secret = tmp_path / "secret" / "memoria.json"
        self.plain = tmp_path / "plain" / "memoria.json"
        self.secret.parent.mkdir()
        self.plain.parent.mkdir()
        self.recall = Recall(monkeypatch, tmp_path, self.secret)
        self.mp = monkeypatch
        self.stores = [FileStorageBackend(memory_file=str(self.secret), enable_embeddings=False,
                                          encryptor=FileEncryptor(key)),
                       FileStorageBackend(memory_file=str(self.plain), enable_embeddings=False)]

    def apply(self, op, *args):
        for store in self.stores:
            getattr(store, op)(*args)

    def supersede(self, old, new):
        for store, key in zip(self.stores, (self.key, None)):
            MemoryRepository(memory_file=store.memory_file, enable_embeddings=False,
                             encryption_key=key).supersede(old, new)

    def on(self, which):
        self.mp.setenv("MEMORY_FILE", str(self.secret if which == "secret" else self.plain))
        if which == "secret":
            self.mp.setenv("TOLVANE_ENCRYPTION_KEY", self.key)
        else:
            self.mp.delenv("TOLVANE_ENCRYPTION_KEY", raising=False)

    def check(self, rng, prompts=3, expect_index=True):
        """Each prompt: the encrypted store from its index, by the full load,
        and the plain store from its index print the same."""
        printed = 0
        for _ in range(prompts):
            prompt = "why does the " + " ".join(rng.sample(VOCAB, rng.randint(1, 4)))
            cwd = rng.choice(CWDS)
            session = f"s{rng.randrange(8)}"
            self.on("secret")
            fast, full, from_index = self.recall.both(prompt, cwd, session)
            self.on("plain")
            plain, _, _ = self.recall.both(prompt, cwd, session)
            assert fast == full == plain, (prompt, cwd)
            assert expect_index is None or from_index == expect_index
            printed += bool(fast)
        return printed


@pytest.fixture
def key():
    return FileEncryptor.generate_key()


@pytest.fixture
def pair(monkeypatch, tmp_path, key):
    return Pair(monkeypatch, tmp_path, key)


@pytest.mark.parametrize("seed", range(4))
def test_the_encrypted_store_recalls_what_the_plain_store_recalls_through_every_kind_of_write(pair, seed):
    rng = random.Random(seed)
    if seed % 2:
        pair.mp.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", "0.3")
        pair.mp.setenv("TOLVANE_MEMORY_THRESHOLD", "0.1")
    pair.apply("add_batch", [random_record(rng, n) for n in range(rng.randint(5, 40))])
    printed = pair.check(rng)
    assert sealed_files(pair.secret)[0].is_file()
    n = 100
    for step in range(10):
        ids = [m["id"] for m in pair.stores[1].all_records()]
        op = rng.choice(["add", "batch", "refresh", "delete", "supersede"])
        if op == "add":
            pair.apply("add", random_record(rng, n))
        elif op == "batch":
            pair.apply("add_batch", [random_record(rng, n + k) for k in range(rng.randint(1, 4))])
        elif op == "refresh":
            fresh = random_record(rng, n)
            fresh.pop("id")
            pair.apply("update", rng.choice(ids), fresh)
        elif op == "delete":
            pair.apply("delete", rng.choice(ids))
        else:
            pair.supersede(*rng.sample(ids, 2))
        n += 10
        printed += pair.check(rng)
    assert printed > 0


def test_saves_keep_the_sealed_index_and_recalls_never_rebuild_it(pair, monkeypatch):
    rng = random.Random(3)
    pair.apply("add_batch", [random_record(rng, n) for n in range(30)])
    pair.check(rng, prompts=1)
    index, vectors, screen = sealed_files(pair.secret)
    builds = []
    real = flat_store._build_recall_index
    monkeypatch.setattr(flat_store, "_build_recall_index", lambda *a: builds.append(a) or real(*a))
    for n in range(6):
        was = index.read_bytes(), vectors.read_bytes(), screen.read_bytes()
        rec = random_record(rng, 50 + n)
        pair.apply("add", rec)
        # The vectors change only by the new record's vector, sealed after the others.
        assert index.read_bytes() != was[0]
        assert (vectors.read_bytes() != was[1]) == (screen.read_bytes() != was[2]) == bool(rec.get("embedding"))
        pair.check(rng, prompts=2)
    assert builds == []


def test_a_save_describes_only_the_records_it_changed_as_the_plain_stores_save_does(pair, monkeypatch):
    from tolvane.utils import text

    rng = random.Random(21)
    pair.apply("add_batch", [random_record(rng, n) for n in range(30)])
    pair.check(rng, prompts=1)
    described = []
    real = text.normalize_items
    ids = [m["id"] for m in pair.stores[1].all_records()]
    ops = [("add", random_record(rng, 40)), ("update", ids[3], {"tags": ["kafka", "gateway"]}),
           ("delete", ids[7]), ("add_batch", [random_record(rng, 41), random_record(rng, 42)])]
    for op, *args in ops:
        counts = []
        for store in pair.stores:
            described.clear()
            with monkeypatch.context() as m:
                m.setattr(text, "normalize_items", lambda *a, **k: described.append(a) or real(*a, **k))
                getattr(store, op)(*json.loads(json.dumps(args)))
            counts.append(len(described))
        assert counts[0] == counts[1] <= 6, op
        pair.check(rng, prompts=1)


def test_updates_that_leave_the_sealed_vectors_mostly_unused_write_them_anew(pair):
    rng = random.Random(22)
    records = [random_record(rng, n) for n in range(6)]
    for rec in records:
        rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(2048)]
    pair.apply("add_batch", records)
    pair.check(rng, prompts=1)
    vectors = sealed_files(pair.secret)[1]
    sizes = [vectors.stat().st_size]
    for _ in range(12):
        pair.apply("update", records[0]["id"], {"embedding": [rng.gauss(0.0, 1.0) for _ in range(2048)]})
        sizes.append(vectors.stat().st_size)
        pair.check(rng, prompts=1)
    # Each update seals the record's new vector after the others; once most of
    # the file is vectors no record uses, it is written with only those in use.
    assert sizes[1] > sizes[0]
    assert any(later < earlier for earlier, later in zip(sizes, sizes[1:]))


@pytest.mark.parametrize("threshold", ["0.9996", "0.99955", "0.5"])
def test_cosines_at_the_threshold_within_the_screens_bound_are_taken_exactly(pair, threshold):
    # Most vectors lie so near one another that their cosines straddle the
    # threshold by less than the screen can tell apart; the
    # others lie far from it.
    rng = random.Random(23)
    pair.mp.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", threshold)
    base = [rng.gauss(0.0, 1.0) for _ in range(64)]
    records = [random_record(rng, n) for n in range(40)]
    for n, rec in enumerate(records):
        if n % 4:
            rec["embedding"] = [x + rng.gauss(0.0, 0.02) for x in base]
        else:
            rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(64)]
    pair.apply("add_batch", records)
    assert pair.check(rng, prompts=8) > 0


def test_an_encrypted_store_whose_records_are_never_recalled_keeps_nothing_beside_its_file(pair):
    rng = random.Random(13)
    store = pair.stores[0]
    store.add_batch([random_record(rng, n) for n in range(10)])
    store.add(random_record(rng, 20))
    store.delete(store.all_records()[0]["id"])
    assert sorted(p.name for p in pair.secret.parent.iterdir()) == ["memoria.json", "memoria.json.lock"]


def test_an_encryptor_of_the_callers_own_leaves_the_recall_to_the_full_load(pair, monkeypatch):
    from tolvane.memory import repository

    rng = random.Random(14)
    pair.apply("add_batch", [random_record(rng, n) for n in range(20)])
    pair.check(rng, prompts=1)

    class Mine(FileEncryptor):
        __slots__ = ()

    monkeypatch.setattr(repository, "FileEncryptor", Mine)
    pair.check(rng, prompts=3, expect_index=False)


def _secret_texts(records):
    return [r["summary"].split(": ", 1)[1].encode() for r in records] + [r["id"].encode() for r in records]


def _vector_bytes(records):
    out = []
    for r in records:
        v = r.get("embedding")
        if isinstance(v, list) and len(v) >= 3 and all(isinstance(x, float) for x in v):
            out += [struct.pack("<3d", *v[:3]), struct.pack("<3f", *v[:3]), repr(v[0]).encode()]
    return out


def _every_file(folder):
    return [p for p in pathlib.Path(folder).rglob("*") if p.is_file()]


def test_nothing_of_a_record_lies_in_the_clear_beside_the_store(pair, tmp_path):
    rng = random.Random(8)
    records = [random_record(rng, n) for n in range(40)]
    for n, rec in enumerate(records):
        rec["summary"] = f"Session {n}: confidential-{n:04d}-{rng.randrange(10 ** 9)}"
        rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(16)]
    pair.stores[0].add_batch(records)
    pair.on("secret")
    pair.recall.both("why does the kafka gateway retry", CWDS[0])
    pair.stores[0].add(random_record(rng, 99))
    pair.recall.both("why does the kafka gateway retry", CWDS[1])
    folder = pair.secret.parent
    names = sorted(p.name for p in _every_file(folder))
    assert names == ["memoria.json", "memoria.json.lock", "memoria.json.recall-sealed",
                     "memoria.json.recall-sealed-screen", "memoria.json.recall-sealed-vectors"]
    needles = _secret_texts(records) + _vector_bytes(records)
    for path in _every_file(folder):
        data = path.read_bytes()
        assert not [n for n in needles if n in data], path
    # The plain store's own index does hold them: the needles are real.
    pair.stores[1].add_batch(records)
    pair.on("plain")
    pair.recall.both("why does the kafka gateway retry", CWDS[0])
    beside = b"".join(p.read_bytes() for p in _every_file(pair.plain.parent))
    assert all(n in beside for n in needles[:3])
    assert any(n in beside for n in _vector_bytes(records))


def test_the_index_opens_only_with_the_stores_key(pair):
    rng = random.Random(4)
    pair.apply("add_batch", [random_record(rng, n) for n in range(20)])
    pair.check(rng, prompts=1)
    sealed = [p.read_bytes() for p in sealed_files(pair.secret)]
    env = {"prompt": "why does the kafka gateway retry", "cwd": CWDS[0], "session_id": "now"}
    for other in (FileEncryptor.generate_key(), None):
        pair.on("secret")
        if other:
            pair.mp.setenv("TOLVANE_ENCRYPTION_KEY", other)
        else:
            pair.mp.delenv("TOLVANE_ENCRYPTION_KEY")
        # As before the index: a wrong key fails to decrypt, no key reads no record.
        fast, full, from_index = pair.recall.both(env["prompt"], env["cwd"])
        assert fast == full == "" and not from_index
    assert [p.read_bytes() for p in sealed_files(pair.secret)] == sealed
    pair.on("secret")
    assert pair.check(rng, prompts=4) > 0


def _flip(path, at):
    data = bytearray(path.read_bytes())
    data[at % len(data)] ^= 0x01
    path.write_bytes(bytes(data))


def _reencrypt(memory_file, key):
    # The same records in a new token (another IV and time): the same size, another tag.
    enc = FileEncryptor(key)
    text = enc.decrypt_text(memory_file.read_bytes())
    memory_file.write_bytes(enc.encrypt_text(text))


# Each damage, and whether a prompt can still answer from the index: a
# search decrypts the screen whole but an exact vector only as it reads it,
# so a damaged vector is met (and the index built anew) only by a search
# that reads it; what it read was authentic either way.
DAMAGE = {
    "index byte": (lambda f, k: _flip(sealed_files(f)[0], 200), False),
    "index header": (lambda f, k: _flip(sealed_files(f)[0], 3), False),
    "vectors byte": (lambda f, k: _flip(sealed_files(f)[1], 5000), None),
    "vectors cut": (lambda f, k: sealed_files(f)[1].write_bytes(sealed_files(f)[1].read_bytes()[:-100]), False),
    "screen byte": (lambda f, k: _flip(sealed_files(f)[2], 2000), False),
    "screen cut": (lambda f, k: sealed_files(f)[2].write_bytes(sealed_files(f)[2].read_bytes()[:-1]), False),
    "index gone": (lambda f, k: sealed_files(f)[0].unlink(), False),
    "vectors gone": (lambda f, k: sealed_files(f)[1].unlink(), False),
    "screen gone": (lambda f, k: sealed_files(f)[2].unlink(), False),
    "file copied": (lambda f, k: f.write_bytes(f.read_bytes()), False),
    "file encrypted anew": (_reencrypt, False),
}


@pytest.mark.parametrize("damage,from_index", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_stale_or_missing_index_is_never_believed_and_is_built_anew(pair, damage, from_index):
    rng = random.Random(6)
    records = [random_record(rng, n) for n in range(30)]
    for rec in records:
        rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(64)]
    pair.apply("add_batch", records)
    pair.check(rng, prompts=1)
    damage(pair.secret, pair.key)
    with busy(pair.secret):
        pair.check(rng, prompts=3, expect_index=from_index)
    assert pair.check(rng, prompts=4) > 0
    assert all(p.is_file() for p in sealed_files(pair.secret))


def test_an_edit_of_the_encrypted_file_in_place_is_caught(pair):
    rng = random.Random(7)
    pair.apply("add_batch", [random_record(rng, n) for n in range(30)])
    pair.check(rng, prompts=1)
    data = bytearray(pair.secret.read_bytes())
    data[len(data) // 2] = ord("A") if data[len(data) // 2] != ord("A") else ord("B")
    with open(pair.secret, "r+b") as f:
        f.write(data)
    pair.on("secret")
    fast, full, from_index = pair.recall.both("why does the kafka gateway retry", CWDS[0])
    assert fast == full == "" and not from_index


def test_a_file_written_before_the_index_is_read_and_indexed_by_its_first_recall(pair):
    rng = random.Random(9)
    records = [random_record(rng, n) for n in range(25)]
    # As today's version wrote it: the token of the indented JSON, nothing beside it.
    text = json.dumps(records, indent=2, ensure_ascii=False)
    pair.secret.write_bytes(FileEncryptor(pair.key).encrypt_text(text))
    pair.stores[1].add_batch(records)
    with busy(pair.secret):
        pair.check(rng, expect_index=False)
    assert not any(p.exists() for p in sealed_files(pair.secret))
    assert pair.check(rng, prompts=5) > 0
    assert all(p.is_file() for p in sealed_files(pair.secret))


def test_records_the_index_cannot_describe_leave_the_recall_to_the_full_load(pair):
    rng = random.Random(10)
    records = [random_record(rng, n) for n in range(10)]
    records.append(dict(records[0]))  # two records of one id
    pair.secret.write_bytes(FileEncryptor(pair.key).encrypt_text(json.dumps(records, indent=2)))
    pair.stores[1].add_batch(records)
    pair.check(rng, expect_index=False)
    assert sealed_files(pair.secret)[0].is_file()  # an index that says so, so nobody builds again


RUN = """
import sys
from tolvane.mcp_server import main
code = main(["hook", "UserPromptSubmit"])
sys.stderr.write(" ".join(sorted(sys.modules)))
sys.exit(code)
"""


def test_the_hook_process_recalls_without_loading_the_encryption_package(pair, tmp_path):
    rng = random.Random(11)
    records = [random_record(rng, n) for n in range(20)]
    for rec in records:
        rec.update(tenant_id="claude-project-api", tags=["kafka", "gateway"])
        rec.pop("valid_until", None), rec.pop("valid_from", None), rec.pop("superseded_by", None)
    pair.apply("add_batch", records)
    pair.check(rng, prompts=1)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_"))}
    env.update(HOME=str(tmp_path), MEMORY_FILE=str(pair.secret), TOLVANE_ENCRYPTION_KEY=pair.key)
    payload = json.dumps({"prompt": "why does the kafka gateway retry", "cwd": "/home/dev/api"}).encode()
    p = subprocess.run([sys.executable, "-c", RUN], input=payload, capture_output=True, env=env, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode().startswith("Memorias Tolvane relevantes")
    loaded = p.stderr.decode().split()
    assert not [m for m in loaded if m.startswith("cryptography")]
    assert "tolvane.memory.repository" not in loaded


def embedding_pair(monkeypatch, tmp_path, key, server, method):
    """A pair of stores whose recalls embed the prompt through `server`, by
    `method` (None: the default)."""
    pair = Pair(monkeypatch, tmp_path, key)
    embed_through(monkeypatch, server, "0.05", method)
    return pair


@pytest.mark.parametrize("method", [None, "graph", "embedding"])
def test_with_embeddings_the_encrypted_store_recalls_what_the_plain_store_recalls(monkeypatch, tmp_path, key,
                                                                                  method):
    server = EmbeddingServer(width=64)
    try:
        pair = embedding_pair(monkeypatch, tmp_path, key, server, method)
        rng = random.Random(12)
        prompts = ["why does the kafka gateway retry", "where do we cache the user token"]
        records = [random_record(rng, n) for n in range(30)]
        for rec in records:
            rec["embedding"] = [x + rng.gauss(0.0, 0.5) for x in vector_for(rng.choice(prompts), 64)]
        pair.apply("add_batch", records)
        printed = 0
        for prompt in prompts * 2:
            cwd = rng.choice(CWDS)
            pair.on("secret")
            fast, full, from_index = pair.recall.both(prompt, cwd)
            pair.on("plain")
            plain, _, _ = pair.recall.both(prompt, cwd)
            assert fast == full == plain and from_index
            printed += bool(fast)
        assert printed > 0
    finally:
        server.close()


def test_query_cosines_at_one_half_within_the_screens_bound_are_taken_exactly(monkeypatch, tmp_path, key):
    # The graph search gives a record a point when its vector's cosine with
    # the query's reaches 0.5: here many lie nearer 0.5 than the screen can tell.
    server = EmbeddingServer(width=64)
    try:
        pair = embedding_pair(monkeypatch, tmp_path, key, server, "graph")
        rng = random.Random(24)
        prompt = "why does the kafka gateway retry"
        from tolvane.assistant_hooks import _sanitize
        q = vector_for(_sanitize(prompt), 64)
        norm = sum(x * x for x in q) ** 0.5
        q = [x / norm for x in q]
        records = [random_record(rng, n) for n in range(80)]
        for n, rec in enumerate(records):
            for field in ("tags", "entities", "key_points"):
                rec.pop(field, None)
            w = [rng.gauss(0.0, 1.0) for _ in range(64)]
            along = sum(a * b for a, b in zip(w, q))
            w = [a - along * b for a, b in zip(w, q)]
            wn = sum(x * x for x in w) ** 0.5
            c = 0.5 + rng.uniform(-3e-5, 3e-5) if n % 5 else rng.uniform(-1.0, 1.0)
            s = (1.0 - c * c) ** 0.5
            rec["embedding"] = [c * a + s * b / wn for a, b in zip(q, w)]
        pair.apply("add_batch", records)
        for cwd in CWDS * 2:
            pair.on("secret")
            fast, full, from_index = pair.recall.both(prompt, cwd)
            pair.on("plain")
            plain, _, _ = pair.recall.both(prompt, cwd)
            assert fast == full == plain and from_index
    finally:
        server.close()


def _query(prompt, width):
    from tolvane.assistant_hooks import _sanitize
    q = vector_for(_sanitize(prompt), width)
    norm = sum(x * x for x in q) ** 0.5
    return [x / norm for x in q]


# Where the store's vector search runs: through its vector index (no tenant,
# every record valid now) or by the scan over one project's records.
SCOPES = {"index": "/", "scan": "/home/dev/api"}


@pytest.mark.parametrize("method", [None, "embedding"])
@pytest.mark.parametrize("scope", SCOPES.values(), ids=SCOPES.keys())
def test_vector_search_cosines_within_the_screens_bound_of_the_hits_and_the_threshold_are_taken_exactly(
        monkeypatch, tmp_path, key, method, scope):
    # The embedding search ranks from the vectors' screen: here
    # most cosines lie nearer the threshold, or each other, than the screen
    # can tell, some records share one vector (equal scores, kept in store
    # order), and the rest lie far apart (ruled out without their vectors) or
    # have another width.
    server = EmbeddingServer(width=64)
    try:
        pair = embedding_pair(monkeypatch, tmp_path, key, server, method)
        monkeypatch.setenv("TOLVANE_MEMORY_THRESHOLD", "0.7")
        rng = random.Random(31)
        prompt = "why does the kafka gateway retry"
        q = _query(prompt, 64)
        records, top, tied = records_about(rng, q, 120)
        pair.apply("add_batch", records)
        printed = 0
        # The best records, then records of one vector and of equal scores,
        # then records about the threshold.
        for gone in ([], top[:3], top[3:] + tied):
            for record_id in gone:
                pair.apply("delete", record_id)
            pair.on("secret")
            fast, full, from_index = pair.recall.both(prompt, scope)
            pair.on("plain")
            plain, _, _ = pair.recall.both(prompt, scope)
            assert fast == full == plain and from_index
            printed += fast.count("\n- ")
        assert printed >= 10
    finally:
        server.close()


# A damaged screen opens nothing; a damaged vector is met when the search
# decrypts it for a record the screen cannot rule out.
VECTOR_DAMAGE = {
    "screen byte": lambda f: _flip(sealed_files(f)[2], 2000),
    "vectors byte": lambda f: _flip(sealed_files(f)[1], 5000),
}


@pytest.mark.parametrize("scope", SCOPES.values(), ids=SCOPES.keys())
@pytest.mark.parametrize("damage", VECTOR_DAMAGE.values(), ids=VECTOR_DAMAGE.keys())
def test_a_vector_search_that_meets_a_damaged_screen_or_vector_is_not_believed(monkeypatch, tmp_path, key, scope,
                                                                                damage):
    server = EmbeddingServer(width=64)
    try:
        pair = embedding_pair(monkeypatch, tmp_path, key, server, "embedding")
        rng = random.Random(32)
        prompt = "why does the kafka gateway retry"
        q = _query(prompt, 64)
        records = [random_record(rng, n) for n in range(30)]
        for rec in records:
            for field in ("valid_until", "valid_from", "superseded_by"):
                rec.pop(field, None)
            rec["tenant_id"] = "claude-project-api"
            rec["embedding"] = at_cosine(rng, q, rng.uniform(0.2, 0.95))
        pair.apply("add_batch", records)
        pair.on("secret")
        assert pair.recall.both(prompt, scope)[2]
        damage(pair.secret)
        with busy(pair.secret):
            fast, full, from_index = pair.recall.both(prompt, scope)
            assert fast == full and fast and not from_index
        fast, full, from_index = pair.recall.both(prompt, scope)
        assert fast == full and from_index
    finally:
        server.close()


@pytest.mark.parametrize("method", ["graph", "embedding"])
@pytest.mark.parametrize("threshold", ["0.75", "0.5"])
def test_cosines_within_the_byte_screens_bound_are_taken_exactly(monkeypatch, tmp_path, key, threshold, method):
    # Records whose cosines lie nearer the similarity threshold, 0.5 and the
    # memory threshold than the byte screen can tell apart, and vectors no
    # screen serves (zero, huge or tiny components, another width).
    server = EmbeddingServer(width=SCREEN_WIDTH)
    try:
        pair = embedding_pair(monkeypatch, tmp_path, key, server, method)
        monkeypatch.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", threshold)
        if method == "embedding":
            monkeypatch.setenv("TOLVANE_MEMORY_THRESHOLD", "0.5")
        rng = random.Random(44)
        pair.apply("add_batch", near_records(rng, float(threshold)))
        printed = 0
        for cwd in CWDS:
            pair.on("secret")
            fast, full, from_index = pair.recall.both(SCREEN_PROMPT, cwd)
            pair.on("plain")
            plain, _, _ = pair.recall.both(SCREEN_PROMPT, cwd)
            assert fast == full == plain and from_index, cwd
            printed += bool(fast)
        assert printed
        monkeypatch.delenv("OPENAI_API_KEY")
        monkeypatch.setenv("TOLVANE_RECALL_METHOD", "graph")
        pair.check(rng, prompts=4)
    finally:
        server.close()


def _screen_byte_changed(memory_file, key):
    # A byte screen sealed with the store's key whose bytes no longer match a
    # record's check: that record is compared exactly.
    index, _, screen = unseal(memory_file, key)
    screen = bytearray(screen)
    screen[len(screen) // 3] ^= 0x11
    seal_segmented(sealed_files(memory_file)[2], key, b"TLVSSC02", index[32:48], bytes(screen))


# Each forged screen, whether a prompt still answers from the index, and
# whether the writes after it keep it as it is.
FORGED_SCREENS = {
    "older layout": (seal_older_screen, False),
    "vectors of the older layout": (seal_older_vectors, False),
    "a byte changed": (_screen_byte_changed, True),
}


@pytest.mark.parametrize("then", ["prompt", "save"])
@pytest.mark.parametrize("forge,from_index", FORGED_SCREENS.values(), ids=FORGED_SCREENS.keys())
def test_a_screen_of_the_older_layout_is_refused_and_built_anew_and_a_changed_byte_is_taken_exactly(
        pair, key, forge, from_index, then):
    pair.mp.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", "0.75")
    rng = random.Random(45)
    pair.apply("add_batch", near_records(rng, 0.75))
    pair.check(rng, prompts=1)
    forge(pair.secret, key)
    if then == "save":
        pair.apply("add", random_record(rng, 900) | {"embedding": [rng.gauss(0.0, 1.0) for _ in range(SCREEN_WIDTH)]})
    with busy(pair.secret):
        pair.check(rng, prompts=4, expect_index=from_index)
    assert pair.check(rng, prompts=4) > 0
    index, vectors, screen = unseal(pair.secret, key)
    assert sealed_files(pair.secret)[2].read_bytes()[:8] == b"TLVSSC02"
    # The exact vectors in segments of 16 KiB: a prompt decrypts about the
    # vectors it reads.
    head = sealed_files(pair.secret)[1].read_bytes()[:48]
    assert head[:8] == b"TLVSVX03" and struct.unpack_from("<Q", head, 32)[0] == 1 << 14
    assert len(screen) * 8 == len(vectors)
