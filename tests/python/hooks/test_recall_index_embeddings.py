"""Prompt recall with embeddings on, from the recall index: with the provider on
a loopback service, the recall prints exactly what the recall over the fully
loaded store prints, reports the same failures, logs the same lines and asks
the provider as often, for the graph, hybrid and embedding methods, at the
widths of the providers' models."""
import datetime
import json
import logging
import os
import random
import subprocess
import sys

import pytest

from reference.hook_env import CountedBuilds, clear_settings
from reference.loopback_embeddings import Drop, EmbeddingServer, Raw, Status, vector_for
from tolvane import assistant_hooks as hooks
from tolvane import mcp_server
from tolvane.memory.backends import flat_store
from tolvane.memory.backends.flat_store import FileStorageBackend

PROMPTS = ["why does the kafka gateway retry", "how is the payment webhook signed",
           "where do we cache the user token", "what broke the release pipeline schema"]
WORDS = ["kafka", "gateway", "retry", "payment", "webhook", "cache", "token", "release", "pipeline", "schema"]
PROJECTS = ["api", "web"]
CWDS = ["/home/dev/api", "/home/dev/web", "/home/dev/other"]


def noisy(rng, width, prompt):
    """A vector near the service's vector of `prompt`, some nearer than others."""
    spread = rng.choice([0.05, 0.4, 1.0, 3.0])
    return [x + rng.gauss(0.0, spread) for x in vector_for(prompt, width)]


def record(rng, n, width, windows=True):
    rec = {"id": f"mem-{n}-{rng.randrange(10 ** 6)}",
           "summary": f"Session {n}: " + " ".join(rng.sample(WORDS, 3))}
    if rng.random() < 0.7:
        rec["tags"] = rng.sample(WORDS, rng.randint(0, 2))
    if rng.random() < 0.85:
        rec["tenant_id"] = "claude-project-" + rng.choice(PROJECTS)
    if rng.random() < 0.8:
        at = datetime.datetime.now() - datetime.timedelta(days=rng.randint(0, 400), hours=rng.randint(0, 23))
        rec["created_at"] = at.isoformat()
    r = rng.random()
    if r < 0.75:
        rec["embedding"] = noisy(rng, width, rng.choice(PROMPTS))
    elif r < 0.8:
        rec["embedding"] = [0.0] * width
    elif r < 0.85:
        rec["embedding"] = [rng.gauss(0.0, 1.0) for _ in range(8)]  # another width
    elif r < 0.9:
        rec["embedding"] = []
    r = rng.random() if windows else 1.0
    if r < 0.06:
        rec["valid_until"] = "2020-01-01T00:00:00Z"
    elif r < 0.1:
        rec["valid_until"] = "2999-01-01"
    rec["source"] = {"session_id": f"s{rng.randrange(4)}", "origin": "claude-code"}
    return rec


class Recall(CountedBuilds):
    """One prompt recalled from the index and by the full load, with what each
    printed, reported and logged and how many requests each made."""

    def __init__(self, monkeypatch, tmp_path, server, capsys, caplog):
        clear_settings(monkeypatch, tmp_path)
        self.memory_file = tmp_path / "memoria.json"
        monkeypatch.setenv("MEMORY_FILE", str(self.memory_file))
        monkeypatch.setenv("OPENAI_API_KEY", "sk-recall")
        monkeypatch.setenv("OPENAI_BASE_URL", server.openai_url)
        monkeypatch.setenv("TOLVANE_EMBEDDING_MAX_RETRIES", "0")
        monkeypatch.setenv("TOLVANE_EMBEDDING_TIMEOUT", "2")
        self.mp, self.server, self.capsys, self.caplog = monkeypatch, server, capsys, caplog
        super().__init__(monkeypatch)

    def once(self, env, replies):
        self.server._script.clear()
        self.server.push(*replies)
        asked = len(self.server.requests)
        self.capsys.readouterr()
        self.caplog.clear()
        before = self.builds
        out = hooks.handle_user_prompt_submit(env)
        logged = [(r.name, r.levelno, r.getMessage()) for r in self.caplog.records]
        return (out, self.capsys.readouterr().err, logged, len(self.server.requests) - asked), self.builds == before

    def both(self, prompt, cwd, session="now", replies=()):
        env = hooks.normalize_payload({"prompt": prompt, "cwd": cwd, "session_id": session}, "user-prompt-submit")
        fast, from_index = self.once(env, replies)
        self.mp.setattr(mcp_server, "_PLAIN", ())
        full, _ = self.once(env, replies)
        self.mp.setattr(mcp_server, "_PLAIN", self.plain)
        return fast, full, from_index


@pytest.fixture(params=[384, 1536], ids=["384", "1536"])
def width(request):
    return request.param


@pytest.fixture
def server(width):
    s = EmbeddingServer(width=width)
    yield s
    s.close()


@pytest.fixture
def recall(monkeypatch, tmp_path, server, capsys, caplog):
    caplog.set_level(logging.INFO)
    return Recall(monkeypatch, tmp_path, server, capsys, caplog)


def store_of(recall, rng, width, count, windows=True):
    store = FileStorageBackend(memory_file=str(recall.memory_file), enable_embeddings=False)
    store.add_batch([record(rng, n, width, windows) for n in range(count)])
    return store


@pytest.mark.parametrize("method", [None, "graph", "embedding"])
@pytest.mark.parametrize("seed", range(3))
def test_recall_with_embeddings_equals_the_full_load(recall, width, method, seed):
    rng = random.Random(seed * 7 + width)
    if method:
        recall.mp.setenv("TOLVANE_RECALL_METHOD", method)
    if seed == 2:
        recall.mp.setenv("TOLVANE_MEMORY_THRESHOLD", "0.05")
        recall.mp.setenv("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", "0.2")
    store = store_of(recall, rng, width, rng.randint(5, 40))
    printed = 0
    for step in range(8):
        for prompt in rng.sample(PROMPTS, 2) + ["nothing here matches at all"]:
            cwd = rng.choice(CWDS)
            fast, full, from_index = recall.both(prompt, cwd, session=f"s{rng.randrange(5)}")
            assert fast == full, (prompt, cwd)
            assert from_index
            printed += bool(fast[0])
        ids = [m["id"] for m in store.all_records()]
        op = rng.choice(["add", "refresh", "delete"])
        if op == "add" or not ids:
            store.add(record(rng, 100 + step, width))
        elif op == "refresh":
            fresh = record(rng, 100 + step, width)
            fresh.pop("id")
            store.update(rng.choice(ids), fresh)
        else:
            store.delete(rng.choice(ids))
    assert printed > 0


FAILURES = [
    Status(401, {"error": {"message": "Incorrect API key provided"}}),
    Status(429, {"error": {"message": "Rate limit reached for requests"}}),
    Status(429, {"error": {"message": "You exceeded your current quota", "code": "insufficient_quota"}}),
    Status(500, {"error": {"message": "The server had an error"}}),
    Raw(b'{"data": []}'),
    Drop(),
]


@pytest.mark.parametrize("method", [None, "graph"])
@pytest.mark.parametrize("reply", FAILURES, ids=["401", "429", "quota", "500", "no-data", "dropped"])
def test_provider_failures_are_reported_the_same_way(recall, width, method, reply):
    rng = random.Random(5)
    if method:
        recall.mp.setenv("TOLVANE_RECALL_METHOD", method)
    store_of(recall, rng, width, 25)
    for prompt in [PROMPTS[0], "nothing here matches at all"]:
        for failures in (1, 3):
            fast, full, from_index = recall.both(prompt, CWDS[0], replies=[reply] * failures)
            assert fast == full and from_index
            assert fast[3] >= 1


def test_a_query_vector_of_another_width_than_the_store(recall, width):
    rng = random.Random(9)
    store_of(recall, rng, width, 20)
    recall.mp.setenv("TOLVANE_EMBEDDING_DIM", "16")
    for method in ("hybrid", "graph"):
        recall.mp.setenv("TOLVANE_RECALL_METHOD", method)
        fast, full, from_index = recall.both(PROMPTS[1], CWDS[1])
        assert fast == full and from_index


@pytest.mark.parametrize("faiss", [True, False], ids=["vector-index", "scan"])
@pytest.mark.parametrize("first_width", [None, 8], ids=["one-width", "another-width-first"])
def test_an_unscoped_recall_searches_as_the_store_does(recall, width, faiss, first_width):
    # Without a tenant every record is a candidate, and the store answers
    # through its vector index of float32 rows when it has one.
    recall.mp.setattr(flat_store, "FAISS_AVAILABLE", faiss)
    recall.mp.setenv("TOLVANE_MEMORY_THRESHOLD", "0.01")
    rng = random.Random(3)
    store = store_of(recall, rng, width, 30, windows=False)
    if first_width:
        first = store.all_records()[0]
        store.update(first["id"], {**first, "embedding": [0.5] * first_width})
    for method in ("hybrid", "graph", "embedding"):
        recall.mp.setenv("TOLVANE_RECALL_METHOD", method)
        for prompt in PROMPTS + ["nothing here matches at all"]:
            fast, full, from_index = recall.both(prompt, "/")
            assert fast == full and from_index, (method, prompt)


HOOK = ("import sys\n"
        "from tolvane.assistant_hooks import run_hook\n"
        "sys.exit(run_hook('UserPromptSubmit'))\n")


@pytest.mark.parametrize("reply", [None, Status(429, {"error": {"message": "Rate limit reached"}}), Drop()],
                         ids=["answered", "429", "dropped"])
def test_the_hook_process_prints_and_reports_as_the_full_load(tmp_path, server, width, reply):
    rng = random.Random(8)
    memory_file = tmp_path / "memoria.json"
    FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False).add_batch(
        [record(rng, n, width) for n in range(30)])
    # Built beforehand, so that the recall's process loads no more than a recall's (no logging until a line is logged).
    assert flat_store._build_recall_index(os.fsencode(memory_file))
    full_file = tmp_path / "full.json"
    full_file.write_bytes(memory_file.read_bytes())  # a store without an index beside it
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_"))}
    env.update(HOME=str(tmp_path), OPENAI_API_KEY="sk-hook", OPENAI_BASE_URL=server.openai_url,
               TOLVANE_EMBEDDING_MAX_RETRIES="0")
    payload = json.dumps({"prompt": PROMPTS[0], "cwd": "/home/dev/api", "session_id": "now"}).encode()
    seen = []
    for path in (memory_file, full_file):
        server._script.clear()
        if reply is not None:
            server.push(*[reply] * 5)
        asked = len(server.requests)
        p = subprocess.run([sys.executable, "-c", HOOK], input=payload, capture_output=True,
                           env=dict(env, MEMORY_FILE=str(path)), timeout=60)
        seen.append((p.returncode, p.stdout, p.stderr, len(server.requests) - asked))
    assert seen[0] == seen[1]
    if reply is not None:
        assert b"tolvane hook: embedding generation failed" in seen[0][2]


RUN = ("import sys\n"
       "from tolvane.assistant_hooks import run_hook\n"
       "run_hook('UserPromptSubmit')\n"
       "sys.stdout.flush()\n"
       "sys.stderr.write(' '.join(sorted({'openai', 'logging'} & set(sys.modules))) or 'neither')\n")


@pytest.mark.parametrize("provider", ["openai", "azure"])
def test_the_hook_process_embeds_without_the_openai_package_or_logging(tmp_path, server, width, provider):
    rng = random.Random(4)
    memory_file = tmp_path / "memoria.json"
    store = FileStorageBackend(memory_file=str(memory_file), enable_embeddings=False)
    records = [record(rng, n, width) for n in range(20)]
    for rec in records:
        rec.update(tenant_id="claude-project-api", embedding=vector_for(PROMPTS[0], width))
        rec.pop("valid_until", None)
    store.add_batch(records)
    # The index a first recall builds (building it loads the store's module, and with it logging).
    assert flat_store._build_recall_index(os.fsencode(memory_file))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_"))}
    env.update(HOME=str(tmp_path), MEMORY_FILE=str(memory_file))
    if provider == "openai":
        env.update(OPENAI_API_KEY="sk-hook", OPENAI_BASE_URL=server.openai_url)
    else:
        env.update(TOLVANE_EMBEDDING_PROVIDER="azure", AZURE_OPENAI_API_KEY="k", AZURE_OPENAI_ENDPOINT=server.url)
    payload = json.dumps({"prompt": PROMPTS[0], "cwd": "/home/dev/api", "session_id": "now"}).encode()
    p = subprocess.run([sys.executable, "-c", RUN], input=payload, capture_output=True, env=env, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode().startswith("Memorias Tolvane relevantes")
    # Neither is needed by a recall that has nothing to log, and each costs more than its search.
    assert p.stderr.decode() == "neither"
    assert len(server.requests) == 1


def test_the_vector_index_ranks_by_float32_scores(recall, width):
    # Two records whose cosines with the query differ about where float32's
    # precision ends: the scan ranks them by the exact cosine, the store's
    # vector index by float32 scores, ties in store order. The recall follows
    # whichever the store takes, and for some of these pairs they disagree.
    query = vector_for(PROMPTS[0], width)
    store = FileStorageBackend(memory_file=str(recall.memory_file), enable_embeddings=False)
    disagreements = 0
    for k in range(8):
        near = list(query)
        near[k] += 1e-4 * (k + 1)
        store.clear()
        store.add_batch([{"id": "a", "summary": "near", "embedding": near, "source": {"session_id": "x"}},
                         {"id": "b", "summary": "same", "embedding": query, "source": {"session_id": "x"}}])
        printed = {}
        for faiss in (True, False):
            recall.mp.setattr(flat_store, "FAISS_AVAILABLE", faiss)
            fast, full, from_index = recall.both(PROMPTS[0], "/")
            assert fast == full and from_index
            printed[faiss] = fast[0]
        assert printed[False].index("same") < printed[False].index("near")
        disagreements += printed[True] != printed[False]
    assert disagreements > 0
