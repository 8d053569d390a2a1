import pickle

import openai
import pytest

from argcheck import check_refusals
from reference.loopback_embeddings import Drop, Slow, Status
from tolvane.utils import embeddings as emb
from tolvane.utils.embeddings import EmbeddingProviderError, classify_embedding_error

HINTS = {
    "quota_exhausted": "the account is out of credits/quota \u2014 top it up or raise the limit "
                       "(this is billing, not a bad key)",
    "invalid_credential": "the credential was rejected \u2014 check or rotate the API key",
    "rate_limited": "too many requests \u2014 back off and retry",
    "connection": "could not reach the provider \u2014 check network/endpoint",
    "unknown": "see the provider error above",
}


def test_kinds_and_hints():
    assert (emb.EMBEDDING_ERROR_QUOTA, emb.EMBEDDING_ERROR_CREDENTIAL, emb.EMBEDDING_ERROR_RATE_LIMIT,
            emb.EMBEDDING_ERROR_CONNECTION, emb.EMBEDDING_ERROR_UNKNOWN) == tuple(HINTS)
    assert list(emb.EMBEDDING_ERROR_HINTS.items()) == list(HINTS.items())


def test_error_carries_message_and_kind():
    e = EmbeddingProviderError("boom")
    assert isinstance(e, RuntimeError)
    assert str(e) == "boom" and e.args == ("boom",) and e.kind == "unknown"
    e = EmbeddingProviderError(message="m", kind="connection")
    assert (str(e), e.kind) == ("m", "connection")
    assert EmbeddingProviderError("m", "not-a-kind").kind == "not-a-kind"
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), str(back), back.kind) == (EmbeddingProviderError, "m", "connection")


@pytest.mark.parametrize("name", ["message", "kind"])
def test_error_arguments_must_be_text(name):
    def call(value):
        args = {"message": "m", "kind": "unknown", name: value}
        return EmbeddingProviderError(**args)

    check_refusals(call, name, "str")


def real_openai_error(server, reply):
    """The exception the real client raises for one reply of the loopback service."""
    server.push(reply)
    # The reference's time-out: short where the reply is the slow one, else
    # long enough for a loaded machine.
    timeout = 0.3 if isinstance(reply, Slow) else 30.0
    client = openai.OpenAI(api_key="sk-test", base_url=server.openai_url, max_retries=0, timeout=timeout)
    with pytest.raises(openai.OpenAIError) as excinfo:
        client.embeddings.create(model="m", input="x")
    return excinfo.value


@pytest.mark.parametrize(
    "reply, cls, kind",
    [
        (Status(429, {"error": {"message": "You exceeded your current quota", "code": "insufficient_quota"}}),
         openai.RateLimitError, "quota_exhausted"),
        (Status(401, {"error": {"message": "Incorrect API key provided"}}), openai.AuthenticationError,
         "invalid_credential"),
        (Status(403, {"error": {"message": "not allowed"}}), openai.PermissionDeniedError, "invalid_credential"),
        (Status(429, {"error": {"message": "Rate limit reached"}}), openai.RateLimitError, "rate_limited"),
        (Status(500, {"error": {"message": "server fault"}}), openai.InternalServerError, "unknown"),
        (Slow(30.0), openai.APITimeoutError, "connection"),
        (Drop(), openai.APIConnectionError, "connection"),
    ],
    ids=["quota-429", "401", "403", "429", "500", "slow", "dropped"],
)
def test_real_client_errors(server, reply, cls, kind):
    exc = real_openai_error(server, reply)
    assert type(exc) is cls
    assert classify_embedding_error(exc) == kind


def test_class_alone_decides_credential(server):
    exc = real_openai_error(server, Status(401, {"error": {"message": "nope"}}))
    exc.args = ("",)
    exc.message = ""
    assert str(exc) == ""
    assert classify_embedding_error(exc) == "invalid_credential"


class Quiet(Exception):
    def __str__(self):
        return ""


@pytest.mark.parametrize(
    "exc, kind",
    [
        (RuntimeError("BILLING limit"), "quota_exhausted"),
        (ValueError("RESOURCE_EXHAUSTED: try later"), "quota_exhausted"),
        (Exception("API key not valid. Please pass a valid API key."), "invalid_credential"),
        (Exception("request 94031 failed"), "invalid_credential"),
        (Exception("429 connection reset"), "rate_limited"),
        (TimeoutError("timed out"), "connection"),
        (OSError("host unreachable"), "connection"),
        (Exception(""), "unknown"),
        (Quiet(), "unknown"),
        (KeyboardInterrupt("Rate limit"), "rate_limited"),
    ],
)
def test_text_rules(exc, kind):
    assert classify_embedding_error(exc) == kind


def test_classify_needs_an_exception_object():
    for value in (None, "429", RuntimeError):
        with pytest.raises(TypeError, match="Argument 'exc' has incorrect type"):
            classify_embedding_error(value)
