import logging
import sys
import types

import numpy as np
import pytest

from argcheck import check_refusals
from reference.loopback_embeddings import Short, Status, vector_for
from tolvane.utils import embeddings as emb
from tolvane.utils.embeddings import EmbeddingGenerator, EmbeddingProviderError, resolve_google_api_key

LOCAL_MISSING = "TOLVANE_EMBEDDING_PROVIDER=local requires the 'fastembed' package."
GOOGLE_MISSING = "TOLVANE_EMBEDDING_PROVIDER=google requires the 'google-genai' package."
GOOGLE_NO_KEY = ("TOLVANE_EMBEDDING_PROVIDER=google requires a credential: set GOOGLE_API_KEY or GEMINI_API_KEY, "
                 "or pass api_key.")


# ---------------------------------------------------------------- on-device runner (a stub fastembed)
class StubRunner:
    """Stands in for fastembed.TextEmbedding: 32-bit numpy vectors, 4 wide."""

    built = []

    def __init__(self, model_name):
        if model_name == "not-cached":
            raise OSError("model not found in the local cache and downloads are off")
        StubRunner.built.append(model_name)
        self.calls = []

    def embed(self, texts):
        self.calls.append(texts)
        for t in texts:
            if t == "explode":
                raise OSError("runner crashed")
            yield np.array(vector_for(t, 4), dtype=np.float32)


@pytest.fixture
def fastembed(monkeypatch):
    StubRunner.built = []
    mod = types.ModuleType("fastembed")
    mod.TextEmbedding = StubRunner
    monkeypatch.setitem(sys.modules, "fastembed", mod)
    return mod


def test_local_embedder_loads_once_and_converts(fastembed):
    e = emb._LocalEmbedder("my/model")
    assert e.model_name == "my/model" and e._model is None and StubRunner.built == []
    texts = ["a", "b"]
    out = e.embed(texts)
    assert out == [vector_for("a", 4), vector_for("b", 4)]
    assert all(type(x) is float for v in out for x in v)
    runner = e._model
    assert e._ensure() is runner and e.embed(["c"]) == [vector_for("c", 4)]
    assert StubRunner.built == ["my/model"] and runner.calls[0] is texts


@pytest.mark.parametrize("stub", [None, types.ModuleType("fastembed")], ids=["missing", "no-class"])
def test_local_embedder_without_runner(monkeypatch, stub):
    monkeypatch.setitem(sys.modules, "fastembed", stub)
    e = emb._LocalEmbedder("m")
    with pytest.raises(ImportError) as excinfo:
        e.embed(["a"])
    assert str(excinfo.value).startswith(LOCAL_MISSING + " ")
    assert "pip install fastembed" in str(excinfo.value)
    assert isinstance(excinfo.value.__cause__, (ImportError, AttributeError))


def test_local_model_failure_passes_and_retries_next_time(fastembed):
    e = emb._LocalEmbedder("not-cached")
    for _ in range(2):
        with pytest.raises(OSError):
            e.embed(["a"])
        assert e._model is None


def test_embedder_arguments():
    check_refusals(lambda v: emb._LocalEmbedder(v), "model_name", "str")
    check_refusals(lambda v: emb._LocalEmbedder("m").embed(v), "texts", "list")
    check_refusals(lambda v: emb._GoogleEmbedder(v), "model_name", "str")
    check_refusals(lambda v: emb._GoogleEmbedder("m", api_key=v), "api_key", "str", none_ok=True)
    check_refusals(lambda v: emb._GoogleEmbedder("m", output_dim=v), "output_dim", "int", none_ok=True)
    check_refusals(lambda v: emb._GoogleEmbedder("m", timeout=v), "timeout", "float", none_ok=True)
    check_refusals(lambda v: emb._GoogleEmbedder("m", max_retries=v), "max_retries", "int")
    g = emb._GoogleEmbedder("m", "k", 2.9, 3, 4.7)
    assert (g._api_key, g._output_dim, g._timeout, g._max_retries) == ("k", 2, 3.0, 4)
    assert type(g._timeout) is float
    d = emb._GoogleEmbedder("m")
    assert (d._api_key, d._output_dim, d._timeout, d._max_retries, d._client) == (None, None, None, 1, None)


def test_local_provider_in_the_generator(fastembed, logs_warning):
    g = EmbeddingGenerator(provider="local", local_model="tiny")
    assert g.generate("a") == vector_for("a", 4)
    assert g.generate_batch(["a", "b", ""]) == [vector_for("a", 4), vector_for("b", 4), []]
    assert g._direct._model.calls == [["a"], ["b"]]
    assert list(g._cache) == [g._cache_key("a"), g._cache_key("b")]
    assert g._cache_key("a") == __import__("hashlib").sha256(b"tiny:a").hexdigest()


@pytest.fixture
def logs_warning(caplog):
    caplog.set_level(logging.WARNING, logger="tolvane.utils.embeddings")
    return caplog


def test_local_fatal_errors_pass_even_when_lenient(monkeypatch):
    monkeypatch.setitem(sys.modules, "fastembed", None)
    g = EmbeddingGenerator(provider="local")
    with pytest.raises(ImportError):
        g.generate("a")
    with pytest.raises(ImportError):
        g.generate_batch(["a"])


def test_local_runner_failure_is_classified(fastembed, logs_warning):
    g = EmbeddingGenerator(provider="local")
    assert g.generate("explode") == []
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate_batch(["ok", "explode"], strict=True)
    assert isinstance(excinfo.value.__cause__, OSError)
    assert str(excinfo.value).startswith("batch embedding generation failed via provider local [unknown]: ")
    assert [r.levelno for r in logs_warning.records] == [logging.ERROR, logging.ERROR]


# ---------------------------------------------------------------- Gemini, real client on loopback
@pytest.fixture
def gemini(server, clean_env):
    clean_env.setenv("GOOGLE_API_KEY", "g-key")
    return server


def test_google_embedder_against_the_service(gemini):
    e = emb._GoogleEmbedder("gemini-embedding-001", output_dim=16, timeout=5.0)
    assert e.embed(["a", "b"]) == [vector_for("a", 16), vector_for("b", 16)]
    path, headers, body = gemini.requests[0]
    assert path.endswith("/models/gemini-embedding-001:batchEmbedContents")
    assert headers["x-goog-api-key"] == "g-key"
    assert [r["outputDimensionality"] for r in body["requests"]] == [16, 16]
    client = e._client
    e.embed(["c"])
    assert e._client is client


def test_google_without_width_sends_no_configuration(gemini):
    e = emb._GoogleEmbedder("m", output_dim=0)
    assert e.embed(["a"]) == [vector_for("a")]
    assert "outputDimensionality" not in gemini.requests[0][2]["requests"][0]


def test_google_width_mismatch_after_one_request(gemini):
    e = emb._GoogleEmbedder("gemini-embedding-001", output_dim=768)
    gemini.push(Status(200, {"embeddings": [{"values": [0.5] * 3072}]}))
    with pytest.raises(RuntimeError) as excinfo:
        e.embed(["a"])
    assert str(excinfo.value) == (
        "Google model 'gemini-embedding-001' returned 3072-dim vectors, but TOLVANE_EMBEDDING_DIM/embedding_dim "
        "is 768. Point the dimension at a width the model supports, or re-embed the store with "
        "'tolvane-mcp backfill-embeddings' after aligning it.")
    assert len(gemini.requests) == 1


@pytest.mark.parametrize(
    "retries, failures, requests, ok",
    [(0, 1, 1, False), (1, 1, 2, True), (1, 2, 2, False), (3, 2, 3, True), (-2, 1, 1, False)],
)
def test_google_retries(gemini, retries, failures, requests, ok):
    e = emb._GoogleEmbedder("m", max_retries=retries)
    for i in range(failures):
        gemini.push(Status(503, {"error": {"code": 503, "message": f"overloaded {i}", "status": "UNAVAILABLE"}}))
    if ok:
        assert e.embed(["a"]) == [vector_for("a")]
    else:
        with pytest.raises(Exception) as excinfo:
            e.embed(["a"])
        assert f"overloaded {failures - 1}" in str(excinfo.value)  # the last failure
    assert len(gemini.requests) == requests


def test_google_splits_long_lists(gemini):
    texts = [f"t{i}" for i in range(230)]
    assert emb._GoogleEmbedder("m").embed(texts) == [vector_for(t) for t in texts]
    assert [len(b["requests"]) for _, _, b in gemini.requests] == [100, 100, 30]


def test_google_short_chunk_ends_the_list(gemini):
    texts = [f"t{i}" for i in range(150)]
    gemini.push(Short(1))
    out = emb._GoogleEmbedder("m").embed(texts)
    assert out == [vector_for(t) for t in texts[:99]]
    assert len(gemini.requests) == 1


def test_google_credential_checked_at_first_embed(server, clean_env):
    e = emb._GoogleEmbedder("m")
    with pytest.raises(ValueError) as excinfo:
        e.embed(["a"])
    assert str(excinfo.value) == GOOGLE_NO_KEY and e._client is None
    clean_env.setenv("GEMINI_API_KEY", "later")
    assert e.embed(["a"]) == [vector_for("a")]
    assert server.requests[0][1]["x-goog-api-key"] == "later"


def test_google_package_checked_before_the_credential(monkeypatch):
    monkeypatch.setitem(sys.modules, "google.genai", None)
    with pytest.raises(ImportError) as excinfo:
        emb._GoogleEmbedder("m").embed(["a"])
    assert str(excinfo.value).startswith(GOOGLE_MISSING + " ")
    assert "pip install google-genai" in str(excinfo.value)


@pytest.mark.parametrize(
    "timeout, options",
    [(None, None), (0.0, None), (2.5, {"timeout": 2500}), (1.001, {"timeout": 1000}), (15.0, {"timeout": 15000})],
)
def test_google_client_options(monkeypatch, clean_env, timeout, options):
    built = []

    class Client:
        def __init__(self, **kwargs):
            built.append(kwargs)

    fake = types.ModuleType("google.genai")
    fake.Client = Client
    monkeypatch.setitem(sys.modules, "google.genai", fake)
    e = emb._GoogleEmbedder("m", api_key="explicit", timeout=timeout)
    assert type(e._ensure()) is Client
    assert built == [{"api_key": "explicit", "http_options": options}]


@pytest.mark.parametrize(
    "env, explicit, expected",
    [
        ({"GOOGLE_API_KEY": "", "GEMINI_API_KEY": "g"}, None, "g"),
        ({"GOOGLE_API_KEY": "goo", "GEMINI_API_KEY": "g"}, None, "goo"),
        ({"GOOGLE_API_KEY": "goo"}, "", "goo"),
        ({"GOOGLE_API_KEY": "goo"}, "mine", "mine"),
        ({}, None, None),
        ({"GEMINI_API_KEY": ""}, None, ""),
        ({"GOOGLE_API_KEY": "  "}, None, "  "),
    ],
)
def test_resolve_google_api_key(clean_env, env, explicit, expected):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert resolve_google_api_key(explicit) == expected
    check_refusals(lambda v: resolve_google_api_key(v), "explicit", "str", none_ok=True)


def test_google_provider_in_the_generator(gemini, caplog):
    caplog.set_level(logging.ERROR, logger="tolvane.utils.embeddings")
    g = EmbeddingGenerator(provider="gemini", embedding_dim=8)
    assert g.generate_batch(["a", "b"]) == [vector_for("a"), vector_for("b")]
    gemini.push(Status(429, {"error": {"code": 429, "message": "Resource has been exhausted (e.g. check quota).",
                                       "status": "RESOURCE_EXHAUSTED"}}))
    gemini.push(Status(429, {"error": {"code": 429, "message": "Resource has been exhausted", "status":
                                       "RESOURCE_EXHAUSTED"}}))
    assert g.generate("c") == []
    assert caplog.records[-1].getMessage().startswith("embedding generation failed via provider google [quota_exhausted]: ")


def test_google_fatal_errors_pass_even_when_lenient(server, clean_env):
    with pytest.raises(ValueError, match="requires a credential"):
        EmbeddingGenerator(provider="google", embedding_dim=8).generate("a")
    clean_env.setenv("GOOGLE_API_KEY", "k")
    g = EmbeddingGenerator(provider="google", embedding_dim=768)
    server.push(Status(200, {"embeddings": [{"values": vector_for("a")}]}))
    with pytest.raises(RuntimeError, match="returned 8-dim vectors"):
        g.generate_batch(["a"])
    assert g._cache == {}
