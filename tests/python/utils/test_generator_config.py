import logging

import openai
import pytest

from argcheck import check_refusals
from tolvane.utils import embeddings as emb
from tolvane.utils.embeddings import EmbeddingGenerator

LOCAL_WARNING = "embedding_dim is ignored by the local provider: the model dimension is fixed by %s."
GOOGLE_WARNING = ("No embedding_dim configured for the google provider: %s returns its native width, which will "
                  "not match a pgvector column created for a different one. Set TOLVANE_EMBEDDING_DIM to the "
                  "store's dimension.")


def test_module_constants():
    assert emb.DEFAULT_EMBEDDING_TIMEOUT == 15.0 and type(emb.DEFAULT_EMBEDDING_TIMEOUT) is float
    assert emb.DEFAULT_EMBEDDING_MAX_RETRIES == 1
    assert emb.DEFAULT_LOCAL_EMBEDDING_MODEL == "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"
    assert emb.DEFAULT_GOOGLE_EMBEDDING_MODEL == "gemini-embedding-001"
    assert emb._VALID_PROVIDERS == ("openai", "azure", "local", "google", "gemini")
    assert emb._PROVIDER_ALIASES == {"gemini": "google"}
    assert emb._FATAL_EMBEDDING_ERRORS == (ImportError, ValueError, RuntimeError)


def test_defaults_without_environment():
    g = EmbeddingGenerator()
    assert (g.model, g.provider, g.use_azure, g.client, g.azure_deployment) == (
        "text-embedding-3-small", None, False, None, None)
    assert (g._timeout, g._max_retries, g.embedding_dim, g._max_cache_size) == (15.0, 1, None, 1024)
    assert type(g._timeout) is float
    assert g.azure_api_version == "2024-02-01"
    assert g._direct is None and g._cache == {}
    with pytest.raises(AttributeError):
        g.local_model
    with pytest.raises(AttributeError):
        g.google_model


# kwargs, environment, expected attributes
CASES = [
    ({"provider": "GEMINI"}, {}, {"provider": "google", "google_model": "gemini-embedding-001", "use_azure": False}),
    ({"provider": ""}, {"TOLVANE_EMBEDDING_PROVIDER": "Azure"}, {"provider": "azure", "use_azure": True}),
    ({"provider": "azure", "use_azure": False}, {}, {"use_azure": True, "azure_deployment": "text-embedding-3-small"}),
    ({"provider": "openai", "use_azure": True}, {"USE_AZURE_OPENAI": "true"}, {"use_azure": False,
                                                                              "azure_deployment": None}),
    ({"use_azure": True}, {"USE_AZURE_OPENAI": "false"}, {"provider": None, "use_azure": True}),
    ({}, {"USE_AZURE_OPENAI": "TRUE"}, {"use_azure": True}),
    ({}, {"USE_AZURE_OPENAI": "1"}, {"use_azure": False}),
    ({}, {"USE_AZURE_OPENAI": "yes"}, {"use_azure": False}),
    ({"model": "m"}, {"USE_AZURE_OPENAI": "True", "AZURE_OPENAI_API_KEY": "az"},
     {"use_azure": True, "azure_deployment": "m", "client": None}),
    ({"azure_deployment": ""}, {"USE_AZURE_OPENAI": "true", "AZURE_OPENAI_EMBEDDING_DEPLOYMENT": "dep"},
     {"azure_deployment": "dep"}),
    ({"provider": "local"}, {"TOLVANE_LOCAL_EMBEDDING_MODEL": "my/model"}, {"local_model": "my/model"}),
    ({"provider": "local", "local_model": "given"}, {"TOLVANE_LOCAL_EMBEDDING_MODEL": "env"}, {"local_model": "given"}),
    ({"provider": "google", "embedding_dim": 768}, {"TOLVANE_GOOGLE_EMBEDDING_MODEL": "g-model"},
     {"google_model": "g-model"}),
    ({}, {"TOLVANE_EMBEDDING_DIM": ""}, {"embedding_dim": None}),
    ({}, {"TOLVANE_EMBEDDING_DIM": "1536"}, {"embedding_dim": 1536}),
    ({}, {"TOLVANE_EMBEDDING_DIM": " 12 "}, {"embedding_dim": 12}),
    ({}, {"TOLVANE_EMBEDDING_DIM": "1_024"}, {"embedding_dim": 1024}),
    ({"embedding_dim": 0}, {"TOLVANE_EMBEDDING_DIM": "64"}, {"embedding_dim": 0}),
    ({"embedding_dim": 99.9}, {}, {"embedding_dim": 99}),
    ({"timeout": 5}, {"TOLVANE_EMBEDDING_TIMEOUT": "1"}, {"_timeout": 5.0}),
    ({}, {"TOLVANE_EMBEDDING_TIMEOUT": " 2.5 "}, {"_timeout": 2.5}),
    ({}, {"TOLVANE_EMBEDDING_MAX_RETRIES": "3"}, {"_max_retries": 3}),
    ({"max_retries": 2.9}, {"TOLVANE_EMBEDDING_MAX_RETRIES": "5"}, {"_max_retries": 2}),
    ({"max_cache_size": -1}, {}, {"_max_cache_size": -1}),
]


@pytest.mark.parametrize("kwargs, env, expected", CASES)
def test_configuration_table(clean_env, kwargs, env, expected):
    for k, v in env.items():
        clean_env.setenv(k, v)
    g = EmbeddingGenerator(**kwargs)
    got = {name: getattr(g, name) for name in expected}
    assert got == expected
    for name in ("_timeout",):
        if name in expected:
            assert type(got[name]) is float


@pytest.mark.parametrize(
    "env, message",
    [
        ({"TOLVANE_EMBEDDING_DIM": "abc"}, "invalid literal for int() with base 10: 'abc'"),
        ({"TOLVANE_EMBEDDING_MAX_RETRIES": "1.5"}, "invalid literal for int() with base 10: '1.5'"),
        ({"TOLVANE_EMBEDDING_TIMEOUT": "soon"}, "could not convert string to float: 'soon'"),
    ],
)
def test_unparsable_environment_refused(clean_env, env, message):
    for k, v in env.items():
        clean_env.setenv(k, v)
    with pytest.raises(ValueError) as excinfo:
        EmbeddingGenerator()
    assert str(excinfo.value) == message


def test_unknown_provider_named_as_lowered_before_anything_else(clean_env):
    clean_env.setenv("TOLVANE_EMBEDDING_DIM", "not a number")
    with pytest.raises(ValueError) as excinfo:
        EmbeddingGenerator(provider=" Local")
    assert str(excinfo.value) == ("Unknown embedding provider ' local'; expected one of ('openai', 'azure', "
                                  "'local', 'google', 'gemini').")


@pytest.mark.parametrize(
    "kwargs, warning",
    [
        ({"provider": "local", "embedding_dim": 768}, (LOCAL_WARNING, (emb.DEFAULT_LOCAL_EMBEDDING_MODEL,))),
        ({"provider": "gemini"}, (GOOGLE_WARNING, ("gemini-embedding-001",))),
        ({"provider": "google", "embedding_dim": 0, "google_model": "g"}, (GOOGLE_WARNING, ("g",))),
        ({"provider": "local"}, None),
        ({"provider": "google", "embedding_dim": 3072}, None),
        ({"embedding_dim": 768}, None),
    ],
)
def test_width_warnings(caplog, kwargs, warning):
    caplog.set_level(logging.WARNING, logger="tolvane.utils.embeddings")
    EmbeddingGenerator(**kwargs)
    got = [(r.msg, r.args) for r in caplog.records]
    assert got == ([warning] if warning else [])
    assert all(r.name == "tolvane.utils.embeddings" and r.levelno == logging.WARNING for r in caplog.records)


def test_local_provider_drops_a_supplied_client_but_keeps_the_width():
    client = openai.OpenAI(api_key="k")
    g = EmbeddingGenerator(client=client, provider="local", embedding_dim=768, use_azure=True)
    assert g.client is None and g.use_azure is False and g.azure_deployment is None
    assert type(g._direct) is emb._LocalEmbedder and g._direct.model_name == emb.DEFAULT_LOCAL_EMBEDDING_MODEL
    assert g._direct._model is None
    assert g._dimensions_kwargs() == {"dimensions": 768}
    assert EmbeddingGenerator(embedding_dim=0)._dimensions_kwargs() == {}
    assert EmbeddingGenerator()._dimensions_kwargs() == {}


def test_google_embedder_gets_the_generators_settings(clean_env):
    clean_env.setenv("TOLVANE_EMBEDDING_TIMEOUT", "2.5")
    g = EmbeddingGenerator(provider="google", api_key="", embedding_dim=256, max_retries=3)
    d = g._direct
    assert type(d) is emb._GoogleEmbedder
    assert (d.model_name, d._api_key, d._output_dim, d._timeout, d._max_retries, d._client) == (
        "gemini-embedding-001", "", 256, 2.5, 3, None)
    assert g.client is None and g.use_azure is False


def test_supplied_azure_client_decides_azure():
    client = openai.AzureOpenAI(api_key="k", api_version="2024-02-01", azure_endpoint="http://127.0.0.1:9")
    g = EmbeddingGenerator(client=client, provider="openai")
    assert g.client is client and g.use_azure is True and g.azure_deployment is None
    g = EmbeddingGenerator(client=client, azure_deployment="")
    assert g.azure_deployment == ""
    plain = openai.OpenAI(api_key="k")
    g = EmbeddingGenerator(client=plain, provider="azure", timeout=1.0)
    assert g.client is plain and g.use_azure is False
    assert plain.timeout != 1.0  # a supplied client keeps its own settings


def test_clients_built_at_construction(clean_env):
    clean_env.setenv("OPENAI_API_KEY", "sk-env")
    g = EmbeddingGenerator(api_key="sk-arg", timeout=0, max_retries=4)
    assert type(g.client) is openai.OpenAI
    assert (g.client.api_key, g.client.timeout, g.client.max_retries) == ("sk-arg", 0.0, 4)
    assert EmbeddingGenerator().client.api_key == "sk-env"

    clean_env.setenv("AZURE_OPENAI_ENDPOINT", "http://127.0.0.1:9")
    clean_env.setenv("AZURE_OPENAI_API_KEY", "az-env")
    g = EmbeddingGenerator(provider="azure", azure_api_version="2024-06-01", timeout=3)
    assert type(g.client) is openai.AzureOpenAI
    assert (g.client.api_key, g.client._api_version, g.client.timeout, g.client.max_retries) == (
        "az-env", "2024-06-01", 3.0, 1)
    assert str(g.client.base_url).startswith("http://127.0.0.1:9/openai")


@pytest.mark.parametrize(
    "env",
    [
        {"AZURE_OPENAI_API_KEY": "az"},                      # no endpoint
        {"AZURE_OPENAI_ENDPOINT": "http://127.0.0.1:9"},     # no key
        {"AZURE_OPENAI_ENDPOINT": "http://127.0.0.1:9", "OPENAI_API_KEY": "sk-openai-only"},
    ],
)
def test_azure_client_needs_its_own_key_and_an_endpoint(clean_env, env):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert EmbeddingGenerator(use_azure=True).client is None


def test_openai_key_never_goes_to_azure_and_back(clean_env):
    clean_env.setenv("AZURE_OPENAI_API_KEY", "az-only")
    assert EmbeddingGenerator().client is None


def test_resolvers_read_the_environment_at_each_call(clean_env):
    assert EmbeddingGenerator._resolve_timeout(None) == 15.0
    assert EmbeddingGenerator._resolve_timeout(-2) == -2.0
    clean_env.setenv("TOLVANE_EMBEDDING_TIMEOUT", "7")
    assert EmbeddingGenerator._resolve_timeout(None) == 7.0
    assert EmbeddingGenerator._resolve_max_retries(None) == 1
    clean_env.setenv("TOLVANE_EMBEDDING_MAX_RETRIES", "0")
    assert EmbeddingGenerator._resolve_max_retries(None) == 0
    assert EmbeddingGenerator._resolve_max_retries(3.7) == 3


PARAM_KINDS = [
    ("model", "str", False), ("use_azure", "bool", True), ("azure_endpoint", "str", True),
    ("azure_api_version", "str", False), ("azure_deployment", "str", True), ("api_key", "str", True),
    ("max_cache_size", "int", False), ("embedding_dim", "int", True), ("timeout", "float", True),
    ("max_retries", "int", True), ("provider", "str", True), ("local_model", "str", True),
    ("google_model", "str", True),
]


@pytest.mark.parametrize("name, kind, none_ok", PARAM_KINDS)
def test_constructor_argument_types(name, kind, none_ok):
    check_refusals(lambda v: EmbeddingGenerator(**{name: v}), name, kind, none_ok=none_ok)


def test_constructor_takes_fourteen_arguments_by_position(clean_env):
    clean_env.setenv("AZURE_OPENAI_API_KEY", "az")
    g = EmbeddingGenerator("m", None, True, "http://127.0.0.1:9", "v1", "dep", None, 5, 16, 2.0, 0, "azure",
                           None, None)
    assert (g.model, g.use_azure, g.azure_api_version, g.azure_deployment, g._max_cache_size, g.embedding_dim,
            g._timeout, g._max_retries, g.provider) == ("m", True, "v1", "dep", 5, 16, 2.0, 0, "azure")
    assert g.client.api_key == "az"
    with pytest.raises(TypeError, match="takes from 0 to 14 positional arguments"):
        EmbeddingGenerator(*([None] * 15))
