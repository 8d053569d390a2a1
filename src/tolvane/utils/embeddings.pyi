"""Text to vectors through OpenAI, Azure OpenAI, Gemini or an on-device model, with an LRU
cache and classified provider failures; and the system's one cosine similarity."""
import logging
from typing import Any

logger: logging.Logger

EMBEDDING_ERROR_QUOTA: str
EMBEDDING_ERROR_CREDENTIAL: str
EMBEDDING_ERROR_RATE_LIMIT: str
EMBEDDING_ERROR_CONNECTION: str
EMBEDDING_ERROR_UNKNOWN: str
EMBEDDING_ERROR_HINTS: dict[str, str]
DEFAULT_EMBEDDING_TIMEOUT: float
DEFAULT_EMBEDDING_MAX_RETRIES: int
DEFAULT_LOCAL_EMBEDDING_MODEL: str
DEFAULT_GOOGLE_EMBEDDING_MODEL: str
_VALID_PROVIDERS: tuple[str, ...]
_PROVIDER_ALIASES: dict[str, str]
_FATAL_EMBEDDING_ERRORS: tuple[type[BaseException], ...]

def cosine_similarity(embedding1: list[float], embedding2: list[float]) -> float: ...

class EmbeddingProviderError(RuntimeError):
    kind: str
    def __init__(self, message: str, kind: str = "unknown") -> None: ...

def classify_embedding_error(exc: BaseException) -> str: ...
def resolve_google_api_key(explicit: str | None = None) -> str | None: ...

class _LocalEmbedder:
    model_name: str
    _model: Any
    def __init__(self, model_name: str) -> None: ...
    def _ensure(self) -> Any: ...
    def embed(self, texts: list[str]) -> list[list[float]]: ...

class _GoogleEmbedder:
    model_name: str
    _api_key: str | None
    _output_dim: int | None
    _timeout: float | None
    _max_retries: int
    _client: Any
    def __init__(self, model_name: str, api_key: str | None = None, output_dim: int | None = None,
                 timeout: float | None = None, max_retries: int = 1) -> None: ...
    def _ensure(self) -> Any: ...
    def embed(self, texts: list[str]) -> list[list[float]]: ...

class EmbeddingGenerator:
    model: str
    provider: str | None
    azure_api_version: str
    _timeout: float
    _max_retries: int
    embedding_dim: int | None
    _direct: _LocalEmbedder | _GoogleEmbedder | None
    local_model: str  # only with the provider "local"
    google_model: str  # only with the provider "google"
    # A snapshot, least recently used first: cache key to a copy of the vector.
    _cache: dict[str, list[float]]
    _max_cache_size: int
    client: Any
    use_azure: bool
    azure_deployment: str | None
    def __init__(self, model: str = "text-embedding-3-small", client: Any = None, use_azure: bool | None = None,
                 azure_endpoint: str | None = None, azure_api_version: str = "2024-02-01",
                 azure_deployment: str | None = None, api_key: str | None = None, max_cache_size: int = 1024,
                 embedding_dim: int | None = None, timeout: float | None = None, max_retries: int | None = None,
                 provider: str | None = None, local_model: str | None = None,
                 google_model: str | None = None) -> None: ...
    def generate(self, text: str, strict: Any = False) -> list[float]: ...
    def generate_batch(self, texts: list[str | None], strict: Any = False) -> list[list[float]]: ...
    def _failure(self, exc: BaseException, what: str) -> EmbeddingProviderError: ...
    def _no_credential(self, strict: Any) -> EmbeddingProviderError | None: ...
    def _cache_key(self, text: str) -> str: ...
    def _cache_get(self, key: str) -> list[float] | None: ...
    def _cache_put(self, key: str, embedding: list[float]) -> None: ...
    @staticmethod
    def _resolve_timeout(timeout: float | None) -> float: ...
    @staticmethod
    def _resolve_max_retries(max_retries: int | None) -> int: ...
    def _new_azure_client(self, api_key: str, azure_endpoint: str) -> Any: ...
    def _new_openai_client(self, api_key: str) -> Any: ...
    def _dimensions_kwargs(self) -> dict[str, int]: ...
