"""Configuration of a memory store: `MemoryConfig`, `GraphWeights` and the
default identifier pattern.

A `MemoryConfig` is built by keyword or read from the environment with
`MemoryConfig.from_env()`. Keyword construction stores values as given: the
components that use a setting check it, with their own error texts.
"""
import dataclasses
import os
import re
from dataclasses import dataclass, field

__all__ = ["DEFAULT_IDENTIFIER_REGEX", "ENV_VARIABLES", "GraphWeights", "MemoryConfig"]

# Identifier tokens worth a vector of their own: version numbers (1.2.3, v2.0.1-rc.1),
# issue references (#42), upper-case constant names (MAX_RETRIES) and lower-case
# key=value pairs (timeout=30). No capturing groups, so a find-all gives whole matches.
DEFAULT_IDENTIFIER_REGEX = (
    r"\bv?\d+(?:\.\d+)+(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?\b"
    r"|#\d+\b"
    r"|\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b"
    r"|\b[a-z][a-z0-9_]*=[^\s,;'\"]*[^\s,;'\".)\]]"
)


@dataclass
class GraphWeights:
    """Weights of the concept graph's edges and of the graph search's score.

    The first five configure every graph (edge weight from shared tags, entities
    and key points, and from summary vectors whose cosine reaches
    `similarity_threshold`); the last three weigh a graph hit's concept overlap,
    its node's density and its recency. Read at each use, so a change takes
    effect at the next search.
    """

    similarity_threshold: float = 0.75
    tag_weight: float = 1.0
    entity_weight: float = 1.2
    key_point_weight: float = 1.1
    embedding_weight: float = 2.5
    score_concept_weight: float = 0.6
    score_density_weight: float = 0.2
    score_temporal_weight: float = 0.2


STORAGE_FORMATS = ("json", "toon")
OUTPUT_FORMATS = ("json", "toon", "text", "raw")
SEARCH_METHODS = ("graph", "embedding", "hybrid", "tags", "entities")
STORAGE_BACKENDS = ("file", "postgres")


@dataclass
class MemoryConfig:
    """Settings of a memory store and its facade."""

    memory_file: str = "tolvane_store.json"
    embedding_model: str = "text-embedding-3-small"
    embedding_dim: int | None = None
    enable_embeddings: bool = True
    debug: bool = False
    background_memory_limit: int = 5
    background_memory_threshold: float = 0.3
    storage_format: str = "json"
    output_format: str = "json"
    encryption_key: str | None = field(default=None, repr=False)
    preserve_identifiers: bool = False
    identifier_regex: str | None = None
    graph_weights: GraphWeights | None = field(default_factory=GraphWeights)
    model: str = "gpt-4o-mini"
    storage_backend: str | None = "file"
    postgres_dsn: str | None = field(default=None, repr=False)
    background_memory_method: str = "graph"
    background_memory_enabled: bool = True
    tenant_id: str | None = None

    def __repr__(self):
        # Secrets never reach a log line or a traceback through repr().
        shown = []
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name == "encryption_key" and value:
                value = "<set>"
            elif f.name == "postgres_dsn" and isinstance(value, str):
                value = _mask_dsn(value)
            shown.append(f"{f.name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    @classmethod
    def from_env(cls):
        """A configuration from the `TOLVANE_*` environment variables (see
        `ENV_VARIABLES`); unset or blank variables keep the defaults. A value that
        cannot be used is a ValueError naming the variable."""
        values = {}
        for name, (variable, parse) in ENV_VARIABLES.items():
            raw = os.environ.get(variable)
            if raw is None and name == "memory_file":
                raw = os.environ.get("MEMORY_FILE")
            if raw is None or not raw.strip():
                continue
            values[name] = parse(variable, raw)
        weights = GraphWeights()
        for f in dataclasses.fields(GraphWeights):
            variable = "TOLVANE_GRAPH_" + f.name.upper()
            raw = os.environ.get(variable)
            if raw is not None and raw.strip():
                setattr(weights, f.name, _parse_float(variable, raw))
        values["graph_weights"] = weights
        return cls(**values)


def _mask_dsn(dsn):
    dsn = re.sub(r"(://[^:/@]*:)[^@]*@", r"\1***@", dsn)
    return re.sub(r"(password\s*=\s*)('[^']*'|\S+)", r"\1***", dsn, flags=re.IGNORECASE)


def _parse_text(variable, raw):
    return raw.strip()


def _parse_raw(variable, raw):
    # A pattern's blanks are part of it.
    return raw


def _parse_secret(variable, raw):
    return raw.strip()


def _parse_int(variable, raw):
    try:
        value = int(raw.strip())
    except ValueError:
        raise ValueError(f"{variable} must be an integer, got {raw.strip()!r}") from None
    return value


def _parse_positive_int(variable, raw):
    value = _parse_int(variable, raw)
    if value <= 0:
        raise ValueError(f"{variable} must be a positive integer, got {raw.strip()!r}")
    return value


def _parse_float(variable, raw):
    try:
        return float(raw.strip())
    except ValueError:
        raise ValueError(f"{variable} must be a number, got {raw.strip()!r}") from None


_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")


def _parse_bool(variable, raw):
    word = raw.strip().lower()
    if word in _TRUE:
        return True
    if word in _FALSE:
        return False
    raise ValueError(f"{variable} must be one of {', '.join(_TRUE + _FALSE)}, got {raw.strip()!r}")


def _choice(choices):
    def parse(variable, raw):
        word = raw.strip().lower()
        if word not in choices:
            raise ValueError(f"{variable} must be one of {', '.join(choices)}, got {raw.strip()!r}")
        return word
    return parse


# Setting name -> (environment variable, parser).
ENV_VARIABLES = {
    "memory_file": ("TOLVANE_MEMORY_FILE", _parse_text),  # MEMORY_FILE is read when unset
    "embedding_model": ("TOLVANE_EMBEDDING_MODEL", _parse_text),
    "embedding_dim": ("TOLVANE_EMBEDDING_DIM", _parse_positive_int),
    "enable_embeddings": ("TOLVANE_ENABLE_EMBEDDINGS", _parse_bool),
    "debug": ("TOLVANE_DEBUG", _parse_bool),
    "background_memory_limit": ("TOLVANE_MEMORY_LIMIT", _parse_int),
    "background_memory_threshold": ("TOLVANE_MEMORY_THRESHOLD", _parse_float),
    "storage_format": ("TOLVANE_STORAGE_FORMAT", _choice(STORAGE_FORMATS)),
    "output_format": ("TOLVANE_OUTPUT_FORMAT", _choice(OUTPUT_FORMATS)),
    "encryption_key": ("TOLVANE_ENCRYPTION_KEY", _parse_secret),
    "preserve_identifiers": ("TOLVANE_PRESERVE_IDENTIFIERS", _parse_bool),
    "identifier_regex": ("TOLVANE_IDENTIFIER_REGEX", _parse_raw),
    "model": ("TOLVANE_MODEL", _parse_text),
    "storage_backend": ("TOLVANE_STORAGE_BACKEND", _choice(STORAGE_BACKENDS)),
    "postgres_dsn": ("TOLVANE_POSTGRES_DSN", _parse_secret),
    "background_memory_method": ("TOLVANE_MEMORY_METHOD", _choice(SEARCH_METHODS)),
    "background_memory_enabled": ("TOLVANE_MEMORY_ENABLED", _parse_bool),
    "tenant_id": ("TOLVANE_TENANT_ID", _parse_text),
}
