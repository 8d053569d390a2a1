"""The screen of a plain recall index (a byte per vector component beside the
vectors): a prompt's recall through it prints exactly what the full load prints,
with cosines nearer the similarity threshold and 0.5 than the screen can tell;
a screen that is gone, cut, damaged, older or another file's is never
believed, and the next write makes it anew."""
import os
import pathlib
import random
import shutil
import struct

import pytest
from hooks.test_recall_index import Recall, build_index, busy, index_files, random_record
from reference.index_file import HEADER_SCREEN, reseal
from reference.loopback_embeddings import EmbeddingServer, vector_for

from tolvane.assistant_hooks import _sanitize
from tolvane.memory.backends.flat_store import FileStorageBackend

PROMPT = "why does the kafka gateway retry"
CWDS = ["/home/dev/api", "/home/dev/web", "/home/dev/infra", "/home/dev/nothing", "/"]
WIDTH = 64


def screen_file(memory_file):
    return pathlib.Path(f"{memory_file}.recall-screen")


def screen_is_current(memory_file):
    """The index names the screen as it is, and the screen has a byte per double of the vectors."""
    index, vectors = index_files(memory_file)
    st = os.stat(screen_file(memory_file))
    named = struct.unpack_from("<QQqqq", index.read_bytes(), HEADER_SCREEN)
    return (named == (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
            and st.st_size * 8 == vectors.stat().st_size)


def unit(rng, width=WIDTH):
    v = [rng.gauss(0.0, 1.0) for _ in range(width)]
    n = sum(x * x for x in v) ** 0.5
    return [x / n for x in v]


def at_cosine(rng, u, c):
    """A unit vector whose cosine with the unit vector `u` is `c`."""
    w = unit(rng, len(u))
    along = sum(a * b for a, b in zip(w, u))
    w = [a - along * b for a, b in zip(w, u)]
    n = sum(x * x for x in w) ** 0.5
    s = (1.0 - c * c) ** 0.5
    return [c * a + s * b / n for a, b in zip(u, w)]


def embed_through(monkeypatch, server, threshold, method=None):
    """Recalls that embed the prompt through `server`, with the memory
    threshold `threshold`, by `method` (None: the default)."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-recall")
    monkeypatch.setenv("OPENAI_BASE_URL", server.openai_url)
    monkeypatch.setenv("TOLVANE_EMBEDDING_MAX_RETRIES", "0")
    monkeypatch.setenv("TOLVANE_MEMORY_THRESHOLD", threshold)
    if method:
        monkeypatch.setenv("TOLVANE_RECALL_METHOD", method)


def records_about(rng, q, count):
    """Records for a vector search by the unit vector `q` at the threshold 0.7,
    valid now, in two projects: a fourth share one vector just past the
    threshold (equal scores), a fourth lie about the threshold nearer than a
    screen can tell, six are the best hits within 3e-5 of each other, some
    have another width, the rest lie far below. Also the ids of the best and
    of those sharing one vector."""
    shared = at_cosine(rng, q, 0.7 + 2e-5)
    records = [random_record(rng, n) for n in range(count)]
    top, tied = [], []
    for n, rec in enumerate(records):
        for field in ("valid_until", "valid_from", "superseded_by"):
            rec.pop(field, None)
        rec["tenant_id"] = "claude-project-api" if n % 3 else "claude-project-web"
        if n % 4 == 0:
            rec["embedding"] = list(shared)
            tied.append(rec["id"])
        elif n % 4 == 1:
            rec["embedding"] = at_cosine(rng, q, 0.7 + rng.uniform(-4e-5, 1e-5))
        elif n % 4 == 2 and len(top) < 6:
            rec["embedding"] = at_cosine(rng, q, 0.9 + rng.choice([0.0, 1e-6, 3e-5]))
            top.append(rec["id"])
        elif n % 8 == 3:
            rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(3)]  # another width: a cosine of 0.0
        else:
            rec["embedding"] = at_cosine(rng, q, rng.uniform(-1.0, 0.6))
    return records, top, tied


def near_records(rng, near, count=160):
    """Records in fours: a random vector, one at a cosine with it nearer `near`
    than the screen can tell apart, one at such a cosine with the prompt's
    vector and 0.5, one far; and vectors no screen serves: zero, huge or tiny
    components, another width."""
    query = vector_for(_sanitize(PROMPT), WIDTH)
    n = sum(x * x for x in query) ** 0.5
    query = [x / n for x in query]
    records = [random_record(rng, i) for i in range(count)]
    for i, rec in enumerate(records):
        kind = i % 4
        if kind == 0:
            rec["embedding"] = unit(rng)
        elif kind == 1:
            rec["embedding"] = at_cosine(rng, records[i - 1]["embedding"], near + rng.uniform(-2e-3, 2e-3))
        elif kind == 2:
            rec["embedding"] = at_cosine(rng, query, 0.5 + rng.uniform(-2e-3, 2e-3))
        else:
            rec["embedding"] = at_cosine(rng, records[i - 3]["embedding"], rng.uniform(-1.0, 0.2) * near)
    records[8]["embedding"] = [0.0] * WIDTH
    records[12]["embedding"] = [x * 1e200 for x in records[13]["embedding"]]
    records[16]["embedding"] = [x * 1e-300 for x in records[17]["embedding"]]
    records[20]["embedding"] = [1e3] + records[21]["embedding"][1:]
    records[24]["embedding"] = [0.5, -0.25, 1.0]
    return records


@pytest.fixture
def recall(monkeypatch, tmp_path):
    memory_file = tmp_path / "memoria.json"
    return Recall(monkeypatch, tmp_path, memory_file), memory_file


@pytest.mark.parametrize("threshold", ["0.75", "0.5", "0.9"])
def test_cosines_within_the_screens_bound_of_the_threshold_and_of_one_half_are_taken_exactly(
        recall, monkeypatch, threshold):
    r, memory_file = recall
    server = EmbeddingServer(width=WIDTH)
    try:
        monkeypatch.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", threshold)
        rng = random.Random(41)
        store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
        store.add_batch(near_records(rng, float(threshold)))
        build_index(memory_file)
        assert screen_is_current(memory_file)
        # Concepts and the vectors' neighbours alone, then the query's vector too.
        r.check(rng, prompts=6)
        embed_through(monkeypatch, server, "0.05", "graph")
        printed = 0
        for cwd in CWDS:
            fast, full, from_index = r.both(PROMPT, cwd)
            assert fast == full and from_index, cwd
            printed += bool(fast)
        assert printed
    finally:
        server.close()


def _flip_and_repoint(memory_file):
    # A changed byte in a screen the index names as it now is: only its check can tell.
    screen = screen_file(memory_file)
    data = bytearray(screen.read_bytes())
    data[len(data) // 3] ^= 0x11
    screen.write_bytes(data)
    st = os.stat(screen)
    index = index_files(memory_file)[0]
    whole = bytearray(index.read_bytes())
    struct.pack_into("<QQqqq", whole, HEADER_SCREEN, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns,
                     st.st_ctime_ns)
    index.write_bytes(reseal(whole))


# Each change to the screen, made after a save; the index itself stays trusted.
DAMAGE = {
    "gone": lambda f, old: screen_file(f).unlink(),
    "cut": lambda f, old: screen_file(f).write_bytes(screen_file(f).read_bytes()[:-1]),
    "older": lambda f, old: shutil.copyfile(old, screen_file(f)),
    "another file's": lambda f, old: screen_file(f).write_bytes(os.urandom(screen_file(f).stat().st_size)),
    "damaged, named by the index": lambda f, old: _flip_and_repoint(f),
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_screen_that_is_not_the_one_the_index_names_is_never_believed_and_the_next_write_makes_it_anew(
        recall, tmp_path, damage):
    r, memory_file = recall
    rng = random.Random(42)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    store.add_batch(near_records(rng, 0.75))
    build_index(memory_file)
    shutil.copy2(screen_file(memory_file), tmp_path / "old-screen")
    store.add(random_record(rng, 500) | {"embedding": unit(rng)})
    assert screen_is_current(memory_file)
    damage(memory_file, tmp_path / "old-screen")
    # Answered from the index all the same, reading the exact vectors instead.
    with busy(memory_file):
        r.check(rng, prompts=6, expect_index=True)
    assert r.recalled
    if damage is DAMAGE["damaged, named by the index"]:
        # A prompt that met the damage let the screen go.
        assert not screen_file(memory_file).exists()
    store.add(random_record(rng, 501) | {"embedding": unit(rng)})
    assert screen_is_current(memory_file)
    r.check(rng, prompts=3)


@pytest.mark.parametrize("kept", [["vectors"], ["vectors", "screen"]], ids=["the vectors", "the vectors and the screen"])
@pytest.mark.parametrize("appends", [True, False], ids=["appending", "rewriting"])
def test_a_write_killed_after_the_vectors_leaves_an_index_nobody_trusts_and_the_next_write_mends_it(
        recall, tmp_path, kept, appends):
    # A write puts the vectors, then the screen, then the index in place: a
    # write killed before the index leaves the old index beside what it got to.
    r, memory_file = recall
    rng = random.Random(43)
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    records = near_records(rng, 0.75)
    for n, rec in enumerate(records):
        rec["tenant_id"] = "claude-project-" + ("web" if n < 150 else "api")
    store.add_batch(records)
    build_index(memory_file)
    index, vectors = index_files(memory_file)
    old = {"index": tmp_path / "index", "vectors": tmp_path / "vectors", "screen": tmp_path / "screen"}
    for name, path in (("index", index), ("vectors", vectors), ("screen", screen_file(memory_file))):
        shutil.copy2(path, old[name])
    before = vectors.stat().st_size
    if appends:
        store.add(random_record(rng, 600) | {"embedding": unit(rng)})
    else:
        # Most of the vectors no longer used: the write copies the rest to a new file.
        store.clear(tenant_id="claude-project-web")
    assert (vectors.stat().st_size > before) == appends and vectors.stat().st_size != before
    state = {"index": index, "vectors": vectors, "screen": screen_file(memory_file)}
    for name in ("index", "vectors", "screen"):
        if name not in kept:
            shutil.copy2(old[name], state[name])
    with busy(memory_file):
        r.check(rng, prompts=3, expect_index=False)
    store.add(random_record(rng, 601) | {"embedding": unit(rng)})
    assert screen_is_current(memory_file)
    r.check(rng, prompts=3)


def _flip_every_byte(memory_file):
    # Every record's screen fails its check: the search reads every exact vector.
    screen = screen_file(memory_file)
    screen.write_bytes(bytes(b ^ 0x11 for b in screen.read_bytes()))
    _flip_and_repoint(memory_file)


# The screen as a prompt finds it: whole, or taken (in part or whole) from
# the search, which then reads the exact vectors it no longer rules out.
SCREEN_STATE = {
    "whole": None,
    "gone": lambda f: screen_file(f).unlink(),
    "one byte damaged": _flip_and_repoint,
    "every byte damaged": _flip_every_byte,
}
# Where the store's vector search runs: through its vector index (no project,
# every record valid now) or by the scan over one project's records.
SCOPES = {"index": "/", "scan": "/home/dev/api"}


@pytest.mark.parametrize("state", SCREEN_STATE.values(), ids=SCREEN_STATE.keys())
@pytest.mark.parametrize("method", [None, "embedding"], ids=["hybrid", "embedding"])
@pytest.mark.parametrize("scope", SCOPES.values(), ids=SCOPES.keys())
def test_the_vector_search_ranks_from_the_screen_and_takes_exactly_what_it_cannot_tell_apart(
        recall, monkeypatch, method, scope, state):
    # Most cosines lie nearer the threshold, or each other, than the screen
    # can tell; some records share one vector (equal scores, kept in store
    # order); the rest lie far apart (ruled out without reading their
    # vectors), have another width, or have vectors no screen serves.
    r, memory_file = recall
    server = EmbeddingServer(width=WIDTH)
    try:
        embed_through(monkeypatch, server, "0.7", method)
        rng = random.Random(44)
        q = vector_for(_sanitize(PROMPT), WIDTH)
        norm = sum(x * x for x in q) ** 0.5
        q = [x / norm for x in q]
        records, top, tied = records_about(rng, q, 160)
        records[10]["embedding"] = [0.0] * WIDTH
        records[14]["embedding"] = [x * 1e200 for x in records[13]["embedding"]]
        records[18]["embedding"] = [x * 1e-300 for x in records[17]["embedding"]]
        records[22]["embedding"] = [1e3] + records[21]["embedding"][1:]
        store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
        store.add_batch(records)
        build_index(memory_file)
        printed = 0
        # The best records, then records of one vector and of equal scores,
        # then records about the threshold.
        for gone in ([], top[:3], top[3:] + tied):
            for record_id in gone:
                store.delete(record_id)
            # Each write makes the screen anew.
            assert screen_is_current(memory_file)
            if state:
                state(memory_file)
            with busy(memory_file):
                fast, full, from_index = r.both(PROMPT, scope)
            assert fast == full and from_index
            printed += fast.count("\n- ")
            if state is _flip_every_byte:
                # The search met the damage and let the screen go, for the next write to make anew.
                assert not screen_file(memory_file).exists()
        assert printed >= 10
    finally:
        server.close()
