import hashlib
import logging
import time

import openai
import pytest

from argcheck import check_refusals
from reference.loopback_embeddings import Drop, Raw, Short, Slow, Status, vector_for
from tolvane.utils.embeddings import EMBEDDING_ERROR_HINTS, EmbeddingGenerator, EmbeddingProviderError

LOGGER = "tolvane.utils.embeddings"
NO_KEY = ("embedding generation failed [invalid_credential]: no API key available. Set OPENAI_API_KEY, "
          "or use TOLVANE_EMBEDDING_PROVIDER=local with the on-device runner installed (pip install fastembed).")
NO_AZURE_KEY = ("embedding generation failed [invalid_credential]: no API key available. Set "
                "AZURE_OPENAI_API_KEY, or use TOLVANE_EMBEDDING_PROVIDER=local with the on-device runner installed "
                "(pip install fastembed).")
NO_ENDPOINT = ("Azure endpoint not configured, cannot generate embeddings [invalid_credential]: set "
               "AZURE_OPENAI_ENDPOINT.")
SECRET = "sk-secret-do-not-log"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def records(caplog):
    return [(r.levelno, r.msg % r.args) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def keyed(server, clean_env):
    clean_env.setenv("OPENAI_API_KEY", SECRET)
    return server


def make(**kwargs):
    kwargs.setdefault("max_retries", 0)
    kwargs.setdefault("timeout", 2.0)
    return EmbeddingGenerator(**kwargs)


def failure_text(what, provider, kind, cause):
    return f"{what} failed via provider {provider} [{kind}]: {EMBEDDING_ERROR_HINTS[kind]}. Provider said: {cause}"


# ---------------------------------------------------------------- vectors and requests
def test_vectors_come_from_the_service(keyed):
    g = make()
    assert g.generate("hello") == vector_for("hello")
    assert g.generate_batch(["x", "y"]) == [vector_for("x"), vector_for("y")]
    (_, headers, single), (_, _, batch) = keyed.requests
    assert single["model"] == "text-embedding-3-small" and single["input"] == "hello"
    assert batch["input"] == ["x", "y"]
    assert "dimensions" not in single and "dimensions" not in batch
    assert headers["authorization"] == f"Bearer {SECRET}"


@pytest.mark.parametrize("dim, sent", [(512, 512), (0, None), (None, None)])
def test_configured_width_goes_into_every_request(keyed, dim, sent):
    g = make(embedding_dim=dim)
    assert len(g.generate("a")) == (sent or 8)
    g.generate_batch(["b"])
    assert [body.get("dimensions") for _, _, body in keyed.requests] == [sent, sent]


def test_blank_text_asks_nothing(server, logs):
    g = make()
    assert g.generate("   ", strict=True) == []
    assert g.generate("\u3000\n", True) == []
    assert g.generate_batch(["", " ", None], strict=True) == [[], [], []]
    assert server.requests == [] and records(logs) == []


# ---------------------------------------------------------------- cache
def test_repeats_come_from_the_cache(keyed):
    g = make()
    first = g.generate("same")
    second = g.generate("same")
    assert first == second and first is not second
    assert len(keyed.requests) == 1
    g.generate("same ")
    assert len(keyed.requests) == 2
    first.append(98.0)  # a caller's change never reaches the cache
    second.append(99.0)
    assert g.generate("same") == vector_for("same")


def test_cache_key_is_sha256_of_model_and_text(keyed):
    g = make(model="my-model")
    key = hashlib.sha256("my-model:Ünïcode text".encode()).hexdigest()
    assert g._cache_key("Ünïcode text") == key
    g.generate("Ünïcode text")
    assert list(g._cache) == [key]


def test_least_recently_used_is_evicted(keyed):
    g = make(max_cache_size=2)
    a, b, c = (g._cache_key(t) for t in "abc")
    g.generate("a")
    g.generate("b")
    g.generate("a")  # read: a becomes most recent
    g.generate("c")
    assert list(g._cache) == [a, c]
    assert len(keyed.requests) == 3
    g.generate("b")
    assert len(keyed.requests) == 4
    assert list(g._cache) == [c, b]


@pytest.mark.parametrize("capacity", [0, -3])
def test_disabled_cache_asks_every_time(keyed, capacity):
    g = make(max_cache_size=capacity)
    g.generate("a")
    g.generate("a")
    assert g.generate_batch(["a"]) == [vector_for("a")]
    assert len(keyed.requests) == 3 and g._cache == {}


def test_cache_operations():
    g = make(max_cache_size=2)
    k1, k2, k3 = (g._cache_key(t) for t in ("1", "2", "3"))
    assert g._cache_get(k1) is None
    g._cache_put(k1, [1.0])
    g._cache_put(k2, [2.0])
    g._cache_put(k1, [1.5])  # replaced and most recent
    g._cache_put(k3, [3.0])
    assert g._cache == {k1: [1.5], k3: [3.0]}
    assert g._cache_get(k1) == [1.5]
    assert list(g._cache) == [k3, k1]
    assert g._cache_get("not a key") is None
    with pytest.raises(ValueError):
        g._cache_put("not a key", [1.0])


# ---------------------------------------------------------------- batches
def test_batch_sends_misses_in_order_without_merging(keyed):
    g = make()
    out = g.generate_batch(["a", "", None, "a"])
    assert keyed.inputs() == [["a", "a"]]
    assert out == [vector_for("a"), [], [], vector_for("a")]
    assert out[0] is not out[3]
    g.generate("b")
    out = g.generate_batch(["b", "c", "a"])
    assert keyed.inputs()[-1] == ["c"]
    assert out == [vector_for("b"), vector_for("c"), vector_for("a")]


def test_batch_of_cached_and_blank_needs_no_credential(server, clean_env):
    clean_env.setenv("OPENAI_API_KEY", "k")
    g = make()
    g.generate("a")
    clean_env.delenv("OPENAI_API_KEY")
    h = make()
    h._cache_put(h._cache_key("a"), [0.5])
    assert h.generate_batch(["a", " ", None], strict=True) == [[0.5], [], []]
    assert len(server.requests) == 1


def test_large_batch_goes_in_consecutive_requests(keyed):
    texts = [f"text {i}" for i in range(2100)]
    g = make(max_cache_size=0)
    assert g.generate_batch(texts) == [vector_for(t) for t in texts]
    assert [len(i) for i in keyed.inputs()] == [2048, 52]


def test_batch_arguments():
    g = make()
    check_refusals(lambda v: g.generate_batch(v), "texts", "list")
    check_refusals(lambda v: g.generate(v), "text", "str")
    with pytest.raises(TypeError, match=r"texts\[1\] must be str or None, not int"):
        g.generate_batch(["a", 3])
    assert g.generate_batch([]) == []


def test_strict_is_taken_by_its_truth(server):
    g = make()
    with pytest.raises(EmbeddingProviderError):
        g.generate("a", strict=1)
    with pytest.raises(EmbeddingProviderError):
        g.generate_batch(["a"], "yes")
    assert g.generate("a", strict=0) == []


# ---------------------------------------------------------------- credentials
def test_missing_key_warns_or_raises(server, logs):
    g = make()
    g._cache_put(g._cache_key("cached"), [1.0])
    assert g.generate("a") == []
    assert g.generate_batch(["cached", "b"]) == [[1.0], []]
    assert records(logs) == [(logging.WARNING, NO_KEY)] * 2
    assert all(r.msg == "%s" for r in logs.records)
    logs.clear()
    for call in (lambda: g.generate("a", strict=True), lambda: g.generate_batch(["b"], strict=True)):
        with pytest.raises(EmbeddingProviderError) as excinfo:
            call()
        assert (str(excinfo.value), excinfo.value.kind) == (NO_KEY, "invalid_credential")
    assert records(logs) == [] and server.requests == [] and g.client is None


def test_client_built_at_first_use_from_the_environment(server, clean_env, logs):
    g = make()
    assert g.generate("a") == [] and g.client is None
    clean_env.setenv("OPENAI_API_KEY", "sk-later")
    assert g.generate("a") == vector_for("a")
    client = g.client
    assert type(client) is openai.OpenAI and client.api_key == "sk-later"
    assert (client.timeout, client.max_retries) == (2.0, 0)
    clean_env.setenv("OPENAI_API_KEY", "sk-changed")
    g.generate("b")
    assert g.client is client


def test_azure_key_never_serves_openai(server, clean_env, logs):
    clean_env.setenv("AZURE_OPENAI_API_KEY", SECRET)
    g = make()
    assert g.generate("a") == [] and g.client is None
    assert records(logs) == [(logging.WARNING, NO_KEY)]
    assert server.requests == []


def test_openai_key_never_serves_azure(server, clean_env, logs):
    clean_env.setenv("OPENAI_API_KEY", SECRET)
    clean_env.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    g = make(provider="azure")
    assert g.generate("a") == [] and g.client is None
    assert records(logs) == [(logging.WARNING, NO_AZURE_KEY)]
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("a", strict=True)
    assert str(excinfo.value) == str(g._no_credential(True)) == NO_AZURE_KEY


def test_azure_endpoint_found_later(server, clean_env, logs):
    clean_env.setenv("USE_AZURE_OPENAI", "true")
    clean_env.setenv("AZURE_OPENAI_API_KEY", "az-key")
    g = make(azure_deployment="emb-dep")
    assert g.generate("a") == []
    assert records(logs) == [(logging.WARNING, NO_ENDPOINT)]
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("a", strict=True)
    assert (str(excinfo.value), excinfo.value.kind) == (NO_ENDPOINT, "invalid_credential")
    clean_env.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    assert g.generate("a") == vector_for("a")
    assert type(g.client) is openai.AzureOpenAI
    path, headers, body = server.requests[-1]
    assert path.startswith("/openai/deployments/emb-dep/embeddings?api-version=2024-02-01")
    assert headers["api-key"] == "az-key" and body["model"] == "emb-dep"
    assert g._cache_key("a") == hashlib.sha256(b"emb-dep:a").hexdigest()


# ---------------------------------------------------------------- provider failures
FAILURES = [
    (Status(401, {"error": {"message": "Incorrect API key provided: sk-se***og"}}), openai.AuthenticationError,
     "invalid_credential"),
    (Status(403, {"error": {"message": "Project does not have access"}}), openai.PermissionDeniedError,
     "invalid_credential"),
    (Status(429, {"error": {"message": "Rate limit reached for requests"}}), openai.RateLimitError, "rate_limited"),
    (Status(429, {"error": {"message": "You exceeded your current quota", "code": "insufficient_quota"}}),
     openai.RateLimitError, "quota_exhausted"),
    (Status(500, {"error": {"message": "The server had an error"}}), openai.InternalServerError, "unknown"),
    (Status(503, {"error": {"message": "Service unavailable"}}), openai.InternalServerError, "unknown"),
    (Raw(b"{not json"), ValueError, "unknown"),
    (Raw(b"<html>gateway</html>", "text/html"), AttributeError, "unknown"),
    (Raw(b'{"data": 5}'), TypeError, "unknown"),
    (Raw(b'{"data": []}'), ValueError, "unknown"),
    (Slow(30.0), openai.APITimeoutError, "connection"),
    (Drop(), openai.APIConnectionError, "connection"),
]
IDS = ["401", "403", "429", "quota", "500", "503", "bad-json", "html", "wrong-shape", "no-data", "slow", "dropped"]


@pytest.mark.parametrize("reply, cause, kind", FAILURES, ids=IDS)
@pytest.mark.parametrize("batch", [False, True], ids=["one", "batch"])
def test_failures_are_classified_logged_and_raised_when_strict(keyed, logs, reply, cause, kind, batch):
    # Only the slow reply is about the time-out; the others get one that a
    # loaded machine does not reach.
    g = make(timeout=0.3 if isinstance(reply, Slow) else 30.0)
    what = "batch embedding generation" if batch else "embedding generation"
    call = (lambda s: g.generate_batch(["a"], strict=s)) if batch else (lambda s: g.generate("a", strict=s))
    keyed.push(reply)
    assert call(False) == ([[]] if batch else [])
    keyed.push(reply)
    with pytest.raises(EmbeddingProviderError) as excinfo:
        call(True)
    err = excinfo.value
    assert isinstance(err.__cause__, cause) and err.__context__ is err.__cause__
    assert err.kind == kind
    assert str(err) == failure_text(what, "openai", kind, err.__cause__)
    assert records(logs) == [(logging.ERROR, str(err))] * 2
    assert all(SECRET not in m for _, m in records(logs))
    assert g._cache == {}


def test_provider_named_in_failures(server, clean_env, logs):
    clean_env.setenv("AZURE_OPENAI_API_KEY", "k")
    clean_env.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    g = make(provider="azure")
    server.push(Status(429, {"error": {"message": "Rate limit reached"}}))
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("a", strict=True)
    assert str(excinfo.value).startswith("embedding generation failed via provider azure [rate_limited]: ")


def test_client_retries_then_succeeds(keyed):
    g = make(max_retries=1)
    keyed.push(Status(429, {"error": {"message": "Rate limit reached"}}, {"retry-after-ms": "1"}))
    assert g.generate("a", strict=True) == vector_for("a")
    assert len(keyed.requests) == 2


def test_client_gives_up_after_its_retries(keyed):
    g = make(max_retries=2)
    for _ in range(3):
        keyed.push(Status(500, {"error": {"message": "down"}}, {"retry-after-ms": "1"}))
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("a", strict=True)
    assert excinfo.value.kind == "unknown" and len(keyed.requests) == 3


def test_time_out_ends_a_slow_request(keyed):
    g = make(timeout=0.2)
    keyed.push(Slow(30.0))
    t = time.monotonic()
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate("a", strict=True)
    assert excinfo.value.kind == "connection"
    assert time.monotonic() - t < 1.5


def test_failed_batch_keeps_cached_vectors(keyed):
    g = make()
    g.generate("cached")
    keyed.push(Status(500))
    assert g.generate_batch(["cached", "new"]) == [vector_for("cached"), []]


def test_short_answer_is_a_provider_failure(keyed, logs):
    g = make()
    keyed.push(Short(1))
    assert g.generate_batch(["a", "b", "c"]) == [vector_for("a"), vector_for("b"), []]
    assert len(g._cache) == 2
    expected = failure_text("batch embedding generation", "openai", "unknown",
                            "the provider returned no vector for text 3 of 3")
    assert records(logs) == [(logging.ERROR, expected)]
    keyed.push(Short(2))
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate_batch(["c", "d", "e"], strict=True)
    assert excinfo.value.kind == "unknown" and excinfo.value.__cause__ is None
    assert len(g._cache) == 3  # "c" arrived before the gap


def test_other_errors_pass_unchanged(keyed):
    class Boom(Exception):
        pass

    class Client:
        class embeddings:
            @staticmethod
            def create(**kwargs):
                raise Boom("not a provider failure")

    g = make(client=Client())
    with pytest.raises(Boom):
        g.generate("a")


def test_an_answer_that_changes_while_it_is_read(keyed):
    # The first item's embedding is a property that empties the answer's list
    # of items (and makes new objects that may take the freed memory): every
    # vector of the answer as it came is still read.
    class Item:
        def __init__(self, data, vector):
            self._data, self._vector = data, vector

        @property
        def embedding(self):
            if self._data:
                self._data.clear()
                litter = [[float(i)] * 4 for i in range(64)]
                del litter
            return self._vector

    class Client:
        class embeddings:
            @staticmethod
            def create(**kwargs):
                answer = type("Answer", (), {})()
                answer.data = []
                answer.data.extend(Item(answer.data, vector_for(t)) for t in kwargs["input"])
                return answer

    g = make(client=Client())
    texts = ["a", "b", "c", "d"]
    assert g.generate_batch(texts) == [vector_for(t) for t in texts]


def test_failure_and_no_credential_helpers(logs):
    g = make(provider="openai")
    cause = RuntimeError("Rate limit exceeded")
    err = g._failure(cause, "embedding generation")
    assert type(err) is EmbeddingProviderError and err.kind == "rate_limited"
    assert str(err) == failure_text("embedding generation", "openai", "rate_limited", cause)
    assert records(logs) == [(logging.ERROR, str(err))]
    logs.clear()
    err = g._no_credential(True)
    assert (str(err), err.kind) == (NO_KEY, "invalid_credential") and records(logs) == []
    assert g._no_credential(False) is None
    assert records(logs) == [(logging.WARNING, NO_KEY)]


def test_one_generator_shared_by_threads(keyed):
    # Requests drop the interpreter lock, so callers interleave inside the
    # cache; every answer must still be the vector of its own text.
    import threading

    g = make(max_cache_size=16)
    errors = []

    def work(seed):
        try:
            for round_ in range(5):
                texts = [f"t{(seed * 7 + round_ * 3 + i) % 40}" for i in range(12)]
                assert g.generate_batch(texts) == [vector_for(t) for t in texts]
                assert g.generate(texts[0]) == vector_for(texts[0])
        except Exception as exc:  # reported below, in the test's own thread
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(g._cache) <= 16


def test_collector_sees_the_client_and_the_embedder():
    import gc

    class Client:
        pass

    client = Client()
    g = make(client=client)
    client.owner = g  # a cycle only the collector can break
    assert client in gc.get_referents(g)
    local = EmbeddingGenerator(provider="local")
    assert local._direct in gc.get_referents(local)
