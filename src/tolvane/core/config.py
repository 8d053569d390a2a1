"""Configuration of a memory store: `MemoryConfig`, `GraphWeights` and the
default identifier pattern.

A `MemoryConfig` is built by keyword or read from the environment with
`MemoryConfig.from_env()`. Keyword construction stores values as given: the
components that use a setting check it, with their own error texts. The two
formats are the exception: any other value would be read as JSON without a word,
so both ways of building refuse it with a ValueError naming the setting.
"""
import os
import re

# Read by type checkers only: importing typing costs a hook process's start
# more than it is worth at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, TypeVar, dataclass_transform

    T = TypeVar("T")
else:
    def dataclass_transform(**_):
        return lambda decorator: decorator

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


# ---------------------------------------------------------------- records
# Both classes are dataclasses to every reader (dataclasses.fields, asdict,
# replace and is_dataclass all work), but they are made without importing
# dataclasses: that module and the inspect module behind it cost more than the
# rest of a hook process's start. `record` writes the same methods a plain
# @dataclass writes; dataclasses' own description of the fields is made the
# first time something asks for it.

_MISSING = object()


class _FactoryDefault:
    def __repr__(self) -> str:
        return "<factory>"


_HAS_FACTORY = _FactoryDefault()


class _Setting:
    """A field's default given by a factory, or kept out of repr()."""

    __slots__ = ("default", "default_factory", "repr")

    def __init__(self, *, default: "Any" = _MISSING, default_factory: "Any" = _MISSING, repr: bool = True) -> None:
        self.default, self.default_factory, self.repr = default, default_factory, repr


def field(*, default: "Any" = _MISSING, default_factory: "Any" = _MISSING, repr: bool = True) -> "Any":
    return _Setting(default=default, default_factory=default_factory, repr=repr)


class _DataclassView:
    """`__dataclass_fields__` and `__dataclass_params__`, made by dataclasses
    itself from the class's fields on first read, then kept on the class."""

    def __init__(self, attr: str) -> None:
        self.attr = attr

    def __get__(self, obj: object, owner: "Any") -> "Any":
        import dataclasses

        specs = []
        for name, annotation, setting in owner._field_specs:
            kwargs = {"repr": setting.repr}
            if setting.default is not _MISSING:
                kwargs["default"] = setting.default
            if setting.default_factory is not _MISSING:
                kwargs["default_factory"] = setting.default_factory
            specs.append((name, annotation, dataclasses.field(**kwargs)))
        shadow = dataclasses.make_dataclass(owner.__name__, specs)
        for attr in ("__dataclass_fields__", "__dataclass_params__"):
            setattr(owner, attr, getattr(shadow, attr))
        return getattr(owner, self.attr)


@dataclass_transform(field_specifiers=(field,))
def record(cls: "type[T]") -> "type[T]":
    """The class with the __init__, __repr__ and __eq__ that @dataclass gives it
    (methods the class defines itself are kept; __init__ calls the class's
    __post_init__ last, as @dataclass's does), __hash__ None and
    __match_args__."""
    specs = []
    for name, annotation in cls.__dict__.get("__annotations__", {}).items():
        value = cls.__dict__.get(name, _MISSING)
        setting = value if isinstance(value, _Setting) else _Setting(default=value)
        specs.append((name, annotation, setting))
        if setting.default is _MISSING:
            if name in cls.__dict__:
                delattr(cls, name)
        else:
            setattr(cls, name, setting.default)
    names = [name for name, _, _ in specs]
    env = {"_HAS_FACTORY": _HAS_FACTORY}
    params, body = [], []
    for name, _, setting in specs:
        if setting.default_factory is not _MISSING:
            env[f"_factory_{name}"] = setting.default_factory
            params.append(f"{name}=_HAS_FACTORY")
            body.append(f"    self.{name} = _factory_{name}() if {name} is _HAS_FACTORY else {name}")
        elif setting.default is not _MISSING:
            env[f"_default_{name}"] = setting.default
            params.append(f"{name}=_default_{name}")
            body.append(f"    self.{name} = {name}")
        else:
            params.append(name)
            body.append(f"    self.{name} = {name}")
    if "__post_init__" in cls.__dict__:
        body.append("    self.__post_init__()")
    source = f"def __init__(self, {', '.join(params)}):\n" + ("\n".join(body) or "    pass") + "\n"
    exec(source, env)
    init: "Any" = env["__init__"]
    init.__qualname__ = f"{cls.__qualname__}.__init__"
    shown = [name for name, _, setting in specs if setting.repr]

    def __repr__(self: "Any") -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in shown)
        return f"{type(self).__qualname__}({inner})"

    def __eq__(self: "Any", other: object) -> bool:
        if self.__class__ is not other.__class__:
            return NotImplemented
        return tuple(getattr(self, n) for n in names) == tuple(getattr(other, n) for n in names)

    __repr__.__qualname__ = f"{cls.__qualname__}.__repr__"
    __eq__.__qualname__ = f"{cls.__qualname__}.__eq__"
    for attr, value in (("__init__", init), ("__repr__", __repr__), ("__eq__", __eq__)):
        if attr not in cls.__dict__:
            setattr(cls, attr, value)
    made: "Any" = cls
    made.__hash__ = None
    setattr(made, "__match_args__", tuple(names))
    made._field_specs = tuple(specs)
    made.__dataclass_fields__ = _DataclassView("__dataclass_fields__")
    made.__dataclass_params__ = _DataclassView("__dataclass_params__")
    return cls


@record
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


@record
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

    def __post_init__(self) -> None:
        # The store and the formatter read any other format as JSON without a
        # word, so a misspelt one is refused here, as from_env refuses it.
        for name, choices in (("storage_format", STORAGE_FORMATS), ("output_format", OUTPUT_FORMATS)):
            value = getattr(self, name)
            if not (isinstance(value, str) and value in choices):
                raise ValueError(f"{name} must be one of {', '.join(choices)}, got {value!r}")

    def __repr__(self) -> str:
        # Secrets never reach a log line or a traceback through repr().
        shown = []
        for name, _, _ in self._field_specs:  # type: ignore[attr-defined]
            value = getattr(self, name)
            if name == "encryption_key" and value:
                value = "<set>"
            elif name == "postgres_dsn" and isinstance(value, str):
                value = _mask_dsn(value)
            shown.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    @classmethod
    def from_env(cls) -> "MemoryConfig":
        """A configuration from the `TOLVANE_*` environment variables (see
        `ENV_VARIABLES`); unset or blank variables keep the defaults. A value that
        cannot be used is a ValueError naming the variable."""
        values: "dict[str, Any]" = {}
        for name, (variable, parse) in ENV_VARIABLES.items():
            raw = os.environ.get(variable)
            if raw is None and name == "memory_file":
                raw = os.environ.get("MEMORY_FILE")
            if raw is None or not raw.strip():
                continue
            values[name] = parse(variable, raw)
        weights = GraphWeights()
        for name, _, _ in GraphWeights._field_specs:  # type: ignore[attr-defined]
            variable = "TOLVANE_GRAPH_" + name.upper()
            raw = os.environ.get(variable)
            if raw is not None and raw.strip():
                setattr(weights, name, _parse_float(variable, raw))
        values["graph_weights"] = weights
        return cls(**values)


def _mask_dsn(dsn: str) -> str:
    dsn = re.sub(r"(://[^:/@]*:)[^@]*@", r"\1***@", dsn)
    return re.sub(r"(password\s*=\s*)('[^']*'|\S+)", r"\1***", dsn, flags=re.IGNORECASE)


def _parse_text(variable: str, raw: str) -> str:
    return raw.strip()


def _parse_pattern(variable: str, raw: str) -> str:
    # A pattern's blanks are part of it. One that does not compile would fail
    # only once identifiers are preserved, and then without the variable's name.
    try:
        re.compile(raw)
    except re.error as e:
        raise ValueError(f"{variable} must be a regular expression, got {raw!r} ({e})") from None
    return raw


def _parse_secret(variable: str, raw: str) -> str:
    return raw.strip()


def _parse_int(variable: str, raw: str) -> int:
    try:
        value = int(raw.strip())
    except ValueError:
        raise ValueError(f"{variable} must be an integer, got {raw.strip()!r}") from None
    return value


def _parse_positive_int(variable: str, raw: str) -> int:
    value = _parse_int(variable, raw)
    if value <= 0:
        raise ValueError(f"{variable} must be a positive integer, got {raw.strip()!r}")
    return value


def _parse_float(variable: str, raw: str) -> float:
    try:
        value = float(raw.strip())
    except ValueError:
        value = None
    # nan and the infinities parse, but no score or weight compares usefully
    # with them: a nan threshold keeps no hit at all.
    if value is None or value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"{variable} must be a finite number, got {raw.strip()!r}") from None
    return value


_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")


def _parse_bool(variable: str, raw: str) -> bool:
    word = raw.strip().lower()
    if word in _TRUE:
        return True
    if word in _FALSE:
        return False
    raise ValueError(f"{variable} must be one of {', '.join(_TRUE + _FALSE)}, got {raw.strip()!r}")


def _choice(choices: tuple[str, ...]) -> "Callable[[str, str], str]":
    def parse(variable: str, raw: str) -> str:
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
    "background_memory_limit": ("TOLVANE_MEMORY_LIMIT", _parse_positive_int),
    "background_memory_threshold": ("TOLVANE_MEMORY_THRESHOLD", _parse_float),
    "storage_format": ("TOLVANE_STORAGE_FORMAT", _choice(STORAGE_FORMATS)),
    "output_format": ("TOLVANE_OUTPUT_FORMAT", _choice(OUTPUT_FORMATS)),
    "encryption_key": ("TOLVANE_ENCRYPTION_KEY", _parse_secret),
    "preserve_identifiers": ("TOLVANE_PRESERVE_IDENTIFIERS", _parse_bool),
    "identifier_regex": ("TOLVANE_IDENTIFIER_REGEX", _parse_pattern),
    "model": ("TOLVANE_MODEL", _parse_text),
    "storage_backend": ("TOLVANE_STORAGE_BACKEND", _choice(STORAGE_BACKENDS)),
    "postgres_dsn": ("TOLVANE_POSTGRES_DSN", _parse_secret),
    "background_memory_method": ("TOLVANE_MEMORY_METHOD", _choice(SEARCH_METHODS)),
    "background_memory_enabled": ("TOLVANE_MEMORY_ENABLED", _parse_bool),
    "tenant_id": ("TOLVANE_TENANT_ID", _parse_text),
}
