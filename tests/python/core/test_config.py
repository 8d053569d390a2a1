import dataclasses
import re

import pytest

from tolvane.core.config import DEFAULT_IDENTIFIER_REGEX, ENV_VARIABLES, GraphWeights, MemoryConfig

WEIGHTS = {
    "similarity_threshold": 0.75, "tag_weight": 1.0, "entity_weight": 1.2, "key_point_weight": 1.1,
    "embedding_weight": 2.5, "score_concept_weight": 0.6, "score_density_weight": 0.2,
    "score_temporal_weight": 0.2,
}


@pytest.fixture
def clean_env(monkeypatch):
    for variable, _ in ENV_VARIABLES.values():
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.delenv("MEMORY_FILE", raising=False)
    for name in WEIGHTS:
        monkeypatch.delenv("TOLVANE_GRAPH_" + name.upper(), raising=False)
    return monkeypatch


def test_graph_weights_defaults():
    assert dataclasses.asdict(GraphWeights()) == WEIGHTS


def test_keyword_construction_keeps_values_as_given():
    weights = GraphWeights(tag_weight=2)
    config = MemoryConfig(memory_file="m.json", embedding_dim=384, tenant_id="", graph_weights=weights)
    assert (config.memory_file, config.embedding_dim, config.tenant_id) == ("m.json", 384, "")
    assert config.graph_weights is weights
    assert config  # the facade tests a given configuration for truth
    # Consumers check kinds with their own error texts, so nothing is refused here.
    assert MemoryConfig(tenant_id=5).tenant_id == 5


def test_configurations_do_not_share_weights():
    assert MemoryConfig().graph_weights is not MemoryConfig().graph_weights


def test_from_env_defaults(clean_env):
    assert MemoryConfig.from_env() == MemoryConfig()


def test_from_env_reads_every_setting(clean_env):
    env = {
        "TOLVANE_MEMORY_FILE": "/tmp/m.toon", "TOLVANE_EMBEDDING_MODEL": "text-embedding-3-large",
        "TOLVANE_EMBEDDING_DIM": "1536", "TOLVANE_ENABLE_EMBEDDINGS": "false", "TOLVANE_DEBUG": "Yes",
        "TOLVANE_MEMORY_LIMIT": "9", "TOLVANE_MEMORY_THRESHOLD": "0.45", "TOLVANE_STORAGE_FORMAT": "TOON",
        "TOLVANE_OUTPUT_FORMAT": "text", "TOLVANE_ENCRYPTION_KEY": "k", "TOLVANE_PRESERVE_IDENTIFIERS": "1",
        "TOLVANE_IDENTIFIER_REGEX": r"#\d+", "TOLVANE_MODEL": "gpt-x", "TOLVANE_STORAGE_BACKEND": "Postgres",
        "TOLVANE_POSTGRES_DSN": "postgresql://u:pw@localhost/db", "TOLVANE_MEMORY_METHOD": "hybrid",
        "TOLVANE_MEMORY_ENABLED": "off", "TOLVANE_TENANT_ID": "acme", "TOLVANE_GRAPH_TAG_WEIGHT": "3",
    }
    for k, v in env.items():
        clean_env.setenv(k, v)
    c = MemoryConfig.from_env()
    assert (c.memory_file, c.embedding_model, c.embedding_dim) == ("/tmp/m.toon", "text-embedding-3-large", 1536)
    assert (c.enable_embeddings, c.debug, c.preserve_identifiers, c.background_memory_enabled) == (
        False, True, True, False)
    assert (c.background_memory_limit, c.background_memory_threshold) == (9, 0.45)
    assert (c.storage_format, c.output_format, c.background_memory_method) == ("toon", "text", "hybrid")
    assert (c.encryption_key, c.identifier_regex, c.model) == ("k", r"#\d+", "gpt-x")
    assert (c.storage_backend, c.postgres_dsn, c.tenant_id) == ("postgres", "postgresql://u:pw@localhost/db", "acme")
    assert c.graph_weights.tag_weight == 3.0 and c.graph_weights.entity_weight == 1.2


def test_from_env_memory_file_falls_back_to_memory_file_variable(clean_env):
    clean_env.setenv("MEMORY_FILE", "/tmp/hooks.json")
    assert MemoryConfig.from_env().memory_file == "/tmp/hooks.json"
    clean_env.setenv("TOLVANE_MEMORY_FILE", "/tmp/own.json")
    assert MemoryConfig.from_env().memory_file == "/tmp/own.json"


def test_blank_variables_keep_defaults(clean_env):
    clean_env.setenv("TOLVANE_EMBEDDING_DIM", "  ")
    clean_env.setenv("TOLVANE_STORAGE_BACKEND", "")
    c = MemoryConfig.from_env()
    assert c.embedding_dim is None and c.storage_backend == "file"


@pytest.mark.parametrize("variable, value", [
    ("TOLVANE_EMBEDDING_DIM", "abc"), ("TOLVANE_EMBEDDING_DIM", "0"), ("TOLVANE_MEMORY_LIMIT", "2.5"),
    ("TOLVANE_MEMORY_THRESHOLD", "high"), ("TOLVANE_DEBUG", "maybe"), ("TOLVANE_STORAGE_FORMAT", "xml"),
    ("TOLVANE_STORAGE_BACKEND", "sqlite"), ("TOLVANE_MEMORY_METHOD", "fuzzy"),
    ("TOLVANE_GRAPH_SCORE_DENSITY_WEIGHT", "x"),
    # Values that parse but leave nothing to find: no hit at all, every score unordered.
    ("TOLVANE_MEMORY_LIMIT", "-3"), ("TOLVANE_MEMORY_LIMIT", "0"), ("TOLVANE_MEMORY_THRESHOLD", "nan"),
    ("TOLVANE_GRAPH_TAG_WEIGHT", "inf"), ("TOLVANE_GRAPH_SIMILARITY_THRESHOLD", "-Infinity"),
    ("TOLVANE_IDENTIFIER_REGEX", "v(\\d+"),
])
def test_from_env_refuses_unusable_values(clean_env, variable, value):
    clean_env.setenv(variable, value)
    with pytest.raises(ValueError, match=f"^{variable} must be .*, got {re.escape(repr(value))}( \\(.*\\))?$"):
        MemoryConfig.from_env()


def test_repr_hides_secrets():
    text = repr(MemoryConfig(encryption_key="s3cret-key", postgres_dsn="postgresql://bob:hunter2@db/x"))
    assert "s3cret-key" not in text and "hunter2" not in text
    assert "bob" in text and "<set>" in text
    assert "pw9" not in repr(MemoryConfig(postgres_dsn="host=db user=bob password=pw9"))


@pytest.mark.parametrize("text, tokens", [
    ("bumped to 1.2.3", ["1.2.3"]),
    ("fixes #42, see 1.2.3.", ["#42", "1.2.3"]),
    ("release v2.0.1-rc.1 is out", ["v2.0.1-rc.1"]),
    ("set MAX_RETRIES and TOLVANE_ORIGIN", ["MAX_RETRIES", "TOLVANE_ORIGIN"]),
    ("use timeout=30. and retries=3, ok", ["timeout=30", "retries=3"]),
    ("plain words, API and 42 only", []),
])
def test_default_identifier_regex(text, tokens):
    pattern = re.compile(DEFAULT_IDENTIFIER_REGEX)
    assert pattern.groups == 0
    assert pattern.findall(text) == tokens


# The settings the facade reads, and what their consumers accept.
FACADE_SETTINGS = {
    "memory_file": (str,), "embedding_model": (str,), "embedding_dim": (type(None), int),
    "enable_embeddings": (bool,), "debug": (bool,), "background_memory_limit": (int,),
    "background_memory_threshold": (float, int), "storage_format": (str,), "output_format": (str,),
    "encryption_key": (type(None), str), "preserve_identifiers": (bool,), "identifier_regex": (type(None), str),
    "graph_weights": (GraphWeights, type(None)), "model": (str,), "storage_backend": (type(None), str),
    "postgres_dsn": (type(None), str), "background_memory_method": (str,), "background_memory_enabled": (bool,),
    "tenant_id": (type(None), str),
}


def test_every_setting_the_facade_reads_has_a_usable_default(clean_env):
    names = [f.name for f in dataclasses.fields(MemoryConfig)]
    assert set(FACADE_SETTINGS) <= set(names) and len(FACADE_SETTINGS) == 19
    for config in (MemoryConfig(), MemoryConfig.from_env()):
        for name, kinds in FACADE_SETTINGS.items():
            assert type(getattr(config, name)) in kinds, name
    assert MemoryConfig().storage_backend == "file" and MemoryConfig().background_memory_method == "graph"


def test_the_records_are_dataclasses_to_every_reader():
    import dataclasses
    import inspect

    assert dataclasses.is_dataclass(MemoryConfig) and dataclasses.is_dataclass(GraphWeights())
    weights = GraphWeights(tag_weight=2.0)
    assert dataclasses.replace(weights, entity_weight=3.0) == GraphWeights(tag_weight=2.0, entity_weight=3.0)
    assert weights != GraphWeights() and GraphWeights.__hash__ is None
    assert repr(GraphWeights()) == ("GraphWeights(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2, "
                                    "key_point_weight=1.1, embedding_weight=2.5, score_concept_weight=0.6, "
                                    "score_density_weight=0.2, score_temporal_weight=0.2)")
    params = inspect.signature(MemoryConfig).parameters
    assert list(params) == [f.name for f in dataclasses.fields(MemoryConfig)]
    assert repr(params["graph_weights"].default) == "<factory>"
    a, b = MemoryConfig(), MemoryConfig()
    assert a == b and a.graph_weights is not b.graph_weights
    assert [f.name for f in dataclasses.fields(MemoryConfig) if not f.repr] == ["encryption_key", "postgres_dsn"]
    with pytest.raises(TypeError):
        MemoryConfig("a", memory_file="b")


@pytest.mark.parametrize("name, variable, value", [
    ("storage_format", "TOLVANE_STORAGE_FORMAT", "yaml"),
    ("output_format", "TOLVANE_OUTPUT_FORMAT", "markdown"),
])
def test_a_format_read_as_json_is_refused_by_keyword_as_from_the_environment(clean_env, name, variable, value):
    # The store and the formatter would read it as JSON without a word.
    clean_env.setenv(variable, value)
    with pytest.raises(ValueError) as from_env:
        MemoryConfig.from_env()
    with pytest.raises(ValueError) as by_keyword:
        MemoryConfig(**{name: value})
    assert str(from_env.value) == str(by_keyword.value).replace(name, variable, 1)
    assert str(by_keyword.value).startswith(f"{name} must be one of ")


@pytest.mark.parametrize("kwargs", [{"storage_format": "TOON"}, {"output_format": None}, {"output_format": "Text"}])
def test_keyword_formats_are_compared_exactly(kwargs):
    # Upper case or None would be read as JSON too.
    with pytest.raises(ValueError, match=next(iter(kwargs)) + " must be one of"):
        MemoryConfig(**kwargs)
    config = MemoryConfig(storage_format="toon", output_format="raw")
    with pytest.raises(ValueError, match="output_format must be one of json, toon, text, raw, got 'md'"):
        dataclasses.replace(config, output_format="md")
