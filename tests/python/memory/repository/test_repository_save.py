"""save and save_batch: completed records, vectors, errors and the graph."""
import json
import logging
import re
import threading

import pytest

from argcheck import check_refusals
from repo_fakes import ContractBackend, EmbeddingProviderError, FailingBackend, FakeGenerator, vector
from tolvane.memory.repository import MemoryRepository

LOGGER = "tolvane.memory.repository"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LOCAL_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    monkeypatch.delenv("TOLVANE_STRICT_EMBEDDINGS", raising=False)
    monkeypatch.delenv("TOLVANE_ORIGIN", raising=False)


def make(tmp_path, backend=None, generator=True, **kw):
    """A repository over the real flat-file store (or `backend`), with a fake provider."""
    repo = MemoryRepository(str(tmp_path / "mem.json"), backend=backend, **kw)
    if generator and repo.enable_embeddings:
        repo.embedding_generator = generator if generator is not True else FakeGenerator()
    return repo


def test_single_save_completes_the_callers_map(tmp_path, monkeypatch):
    monkeypatch.setenv("TOLVANE_ORIGIN", " Codex ")
    repo = make(tmp_path, preserve_identifiers=True, identifier_regex=r"\d+\.\d+\.\d+")
    rec = {"summary": "moved to 1.4.0", "custom": {"k": [1]}}
    assert repo.save(rec) is True
    assert list(rec) == ["summary", "custom", "id", "created_at", "source", "embedding", "identifiers",
                         "embedding_identifier"]
    assert UUID4.match(rec["id"]) and LOCAL_TIME.match(rec["created_at"])
    assert rec["source"] == {"origin": "codex"}
    assert rec["embedding"] == vector("moved to 1.4.0")
    assert rec["identifiers"] == ["1.4.0"]
    assert rec["embedding_identifier"] == vector("moved to 1.4.0 1.4.0")
    assert repo.memories[0] is rec  # the flat store keeps the very map
    stored = json.loads((tmp_path / "mem.json").read_text())
    assert stored[0]["custom"] == {"k": [1]}
    reopened = MemoryRepository(str(tmp_path / "mem.json"), enable_embeddings=False)
    assert reopened.memories[0]["custom"] == {"k": [1]}


def test_present_keys_are_kept(tmp_path):
    repo = make(tmp_path, preserve_identifiers=True)
    gen = repo.embedding_generator
    rec = {"id": "", "created_at": "yesterday", "summary": "s", "embedding": [0.5], "embedding_identifier": [],
           "identifiers": ["x"]}
    assert repo.save(rec)
    assert (rec["id"], rec["created_at"], rec["embedding"], rec["embedding_identifier"]) == ("", "yesterday", [0.5], [])
    assert gen.calls == []


def test_own_identifiers_feed_the_identifier_text(tmp_path):
    repo = make(tmp_path, preserve_identifiers=True)
    rec = {"summary": "s", "identifiers": ["ABC_DEF"]}
    repo.save(rec)
    assert rec["identifiers"] == ["ABC_DEF"]
    assert ("generate", "s ABC_DEF", False) in repo.embedding_generator.calls


def test_strict_failure_raises_and_stores_nothing(tmp_path):
    backend = ContractBackend()
    repo = make(tmp_path, backend=backend, generator=FakeGenerator(fail=True), strict_embeddings=True)
    rec = {"summary": "s"}
    with pytest.raises(EmbeddingProviderError):
        repo.save(rec)
    assert backend.calls == []
    with pytest.raises(EmbeddingProviderError):
        repo.save_batch([{"summary": "s"}])
    assert backend.calls == []


def test_lenient_failure_stores_an_empty_vector(tmp_path):
    repo = make(tmp_path, generator=FakeGenerator(fail=True), preserve_identifiers=True)
    rec = {"summary": "s 1.2.3"}
    assert repo.save(rec) is True
    assert rec["embedding"] == [] and rec["embedding_identifier"] == []
    # Identifier vectors are never asked strictly, even in strict mode.
    strict = make(tmp_path, backend=ContractBackend(), strict_embeddings=True, preserve_identifiers=True)
    strict.save({"summary": "s 1.2.3"})
    assert [c[2] for c in strict.embedding_generator.calls] == [True, False]


@pytest.mark.parametrize("embeddings,record,single,batch", [
    (False, {"summary": "s"}, {}, {"embedding": []}),
    (True, {"summary": "", "embedding": None}, {"embedding": []}, {"embedding": None}),
    (True, {"summary": "s", "embedding": None}, {"embedding": vector("s")}, {"embedding": vector("s")}),
    (True, {}, {"embedding": []}, {"embedding": []}),
])
def test_single_and_batch_differ(tmp_path, embeddings, record, single, batch):
    repo = make(tmp_path, backend=ContractBackend(), enable_embeddings=embeddings)
    one, many = dict(record), dict(record)
    repo.save(one)
    repo.save_batch([many])
    for key in ("embedding",):
        assert one.get(key, "absent") == single.get(key, "absent")
        assert many.get(key, "absent") == batch.get(key, "absent")


def test_batch_stamps_no_origin(tmp_path, monkeypatch):
    monkeypatch.setenv("TOLVANE_ORIGIN", "codex")
    repo = make(tmp_path, backend=ContractBackend())
    one, many = {"summary": "s"}, {"summary": "s"}
    repo.save(one)
    repo.save_batch([many])
    assert one["source"] == {"origin": "codex"} and "source" not in many


def test_batch_makes_one_call_per_vector_kind(tmp_path):
    repo = make(tmp_path, preserve_identifiers=True, identifier_regex=r"#\d+", strict_embeddings=True)
    recs = [{"summary": "fix #1"}, {"summary": "fix #2", "embedding": [0.1]}, {"summary": ""},
            {"summary": "plain", "embedding_identifier": []}]
    assert repo.save_batch(recs) == 4
    calls = repo.embedding_generator.calls
    assert calls == [("generate_batch", ["fix #1", "plain"], True),
                     ("generate_batch", ["fix #1 #1", "fix #2 #2"], False)]
    assert recs[0]["embedding"] == vector("fix #1") and recs[1]["embedding"] == [0.1]
    assert recs[1]["embedding_identifier"] == vector("fix #2 #2")
    assert recs[2]["embedding"] == [] and recs[2]["embedding_identifier"] == [] and recs[2]["identifiers"] == []
    assert "identifiers" not in recs[3]
    assert [r["id"] for r in repo.memories] == [r["id"] for r in recs]


def test_batch_identifier_keys_without_embeddings(tmp_path):
    repo = make(tmp_path, backend=ContractBackend(), enable_embeddings=False, preserve_identifiers=True)
    rec = {"summary": "v 1.2.3"}
    repo.save_batch([rec])
    assert rec["embedding_identifier"] == [] and "identifiers" not in rec


def test_batch_pairs_vectors_up_to_the_shorter_list(tmp_path):
    class Short(FakeGenerator):
        def generate_batch(self, texts, **kw):
            return super().generate_batch(texts, **kw)[:1]
    repo = make(tmp_path, generator=Short())
    a, b = {"summary": "a"}, {"summary": "b"}
    assert repo.save_batch([a, b]) == 2
    assert a["embedding"] == vector("a") and "embedding" not in b


def test_empty_batch_takes_no_lock(tmp_path, caplog):
    repo = make(tmp_path)
    repo._query_cache["q"] = (0.0, {})
    held, release = threading.Event(), threading.Event()

    def holder():
        with repo._lock:
            held.set()
            release.wait(5)
    t = threading.Thread(target=holder)
    t.start()
    held.wait(5)
    try:
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert repo.save_batch([]) == 0
    finally:
        release.set()
        t.join()
    assert caplog.records == [] and "q" in repo._query_cache


@pytest.mark.parametrize("error,caught", [
    (PermissionError(13, "Permission denied"), True),
    (TimeoutError("slow disk"), True),
    (json.JSONDecodeError("Expecting value", "x", 0), True),
    (KeyError("id"), True),
    (TypeError("bad"), True),
    (ValueError("x"), False),
    (RuntimeError("db down"), False),
])
def test_caught_errors(tmp_path, caplog, error, caught):
    repo = make(tmp_path, backend=FailingBackend(error), enable_embeddings=False)
    repo._query_cache["q"] = (0.0, {})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        if caught:
            assert repo.save({"summary": "s"}) is False
            assert repo.save_batch([{"summary": "s"}]) == 0
        else:
            with pytest.raises(type(error)):
                repo.save({"summary": "s"})
    if caught:
        assert [r.getMessage() for r in caplog.records] == [
            "Error saving memory: %s" % error, "Error in batch save: %s" % error]
        assert "q" in repo._query_cache  # nothing is undone or cleared after the failure
    if isinstance(error, KeyError):
        assert caplog.records[0].getMessage() == "Error saving memory: 'id'"


def test_bad_items_and_arguments(tmp_path):
    repo = make(tmp_path, backend=ContractBackend())
    assert repo.save_batch([{"summary": "a"}, "not a record"]) == 0
    check_refusals(lambda v: repo.save(v), "data", "dict")
    check_refusals(lambda v: repo.save_batch(v), "data_list", "list")

    class NoneBatch(FakeGenerator):
        def generate_batch(self, texts, **kw):
            return None
    repo.embedding_generator = NoneBatch()
    assert repo.save_batch([{"summary": "a"}]) == 0


def test_saves_clear_the_query_cache(tmp_path):
    repo = make(tmp_path)
    cache = repo._query_cache
    for save in (lambda: repo.save({"summary": "a"}), lambda: repo.save_batch([{"summary": "b"}])):
        cache["q"] = (0.0, {})
        save()
        assert cache == {} and repo._query_cache is cache


def test_debug_lines(tmp_path, caplog):
    repo = make(tmp_path, debug=True, enable_embeddings=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        repo.save({"summary": "first"})
        repo.save({"tags": ["x"]})
        repo.save_batch([{"summary": "b"}])
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    path = repo.memory_file
    assert msgs == ["Saved: first", "File: %s (JSON, 1 sessions)" % path,
                    "Saved: No summary", "File: %s (JSON, 2 sessions)" % path,
                    "Batch saved 1 memories"]
