from typing import Any


def cosine_similarity(embedding1: list[float], embedding2: list[float]) -> float:
    """
    Cosine similarity of two vectors.

    Args: embedding1, embedding2: lists of numbers.
    Returns: a float; 0.0 for an empty vector, unequal lengths or a zero norm.
    Raises: TypeError when either argument is not a list.
    """

DEFAULT_EMBEDDING_TIMEOUT: float = 15.0

DEFAULT_EMBEDDING_MAX_RETRIES: int = 1

DEFAULT_LOCAL_EMBEDDING_MODEL: str = ...

DEFAULT_GOOGLE_EMBEDDING_MODEL: str = 'gemini-embedding-001'

_VALID_PROVIDERS: tuple = ('openai', 'azure', 'local', 'google', 'gemini')

_PROVIDER_ALIASES: dict = {'gemini' : 'google'}

_FATAL_EMBEDDING_ERRORS: tuple = (ImportError, ValueError, RuntimeError)

import logging
logger: logging.Logger
def __getattr__(name: str) -> object: ...

EMBEDDING_ERROR_QUOTA: str = 'quota_exhausted'

EMBEDDING_ERROR_CREDENTIAL: str = 'invalid_credential'

EMBEDDING_ERROR_RATE_LIMIT: str = 'rate_limited'

EMBEDDING_ERROR_CONNECTION: str = 'connection'

EMBEDDING_ERROR_UNKNOWN: str = 'unknown'

EMBEDDING_ERROR_HINTS: dict = ...

class EmbeddingProviderError(RuntimeError):
    """
    An embedding provider failed; `kind` tells why: "quota_exhausted", "invalid_credential", "rate_limited", "connection" or "unknown".
    """

    kind: str
    def __init__(self, message: str, kind: str = 'unknown') -> None: ...

def classify_embedding_error(exc: BaseException) -> str:
    """
    The kind of an embedding provider's failure.

    Args: exc: the exception the provider raised.
    Returns: "quota_exhausted", "invalid_credential", "rate_limited", "connection" or "unknown".
    Raises: TypeError when exc is not an exception.
    """

class _LocalEmbedder:
    """
    Vectors from an on-device sentence-embedding model (the fastembed runner).
    """

    def __init__(self, model_name: str) -> None:
        """
        Remembers the model to run; loads nothing.

        Args: model_name: str.
        Raises: TypeError.
        """

    @property
    def model_name(self) -> str:
        """The on-device model to run."""

    @model_name.setter
    def model_name(self, arg: str, /) -> None: ...

    @property
    def _model(self) -> object:
        """The loaded model runner, None until the first embed."""

    @_model.setter
    def _model(self, value: object | None) -> None: ...

    def _ensure(self) -> object:
        """
        The model runner, loaded on the first call.

        Raises: ImportError without the fastembed package; the runner's own errors unchanged.
        """

    def embed(self, texts: list[str]) -> list[list[float]]:
        """
        One vector per text, in order, each a list of floats of the model's width.

        Args: texts: list of str.
        Raises: TypeError when texts is not a list; ImportError; the runner's errors.
        """

class _GoogleEmbedder:
    """Vectors from the Gemini embeddings API (the google-genai client)."""

    def __init__(self, model_name: str, api_key: str | None = None, output_dim: int | None = None, timeout: float | None = None, max_retries: int = 1) -> None:
        """
        Remembers the settings; reads no environment and builds no client.

        Args: model_name: str; api_key: str or None (None: GOOGLE_API_KEY, then GEMINI_API_KEY); output_dim: int or None (None or 0: the model's width, unchecked); timeout: seconds or None; max_retries: int, repeats of a failed request (below 0 counts as 0).
        Raises: TypeError.
        """

    @property
    def model_name(self) -> str:
        """The Gemini embedding model."""

    @model_name.setter
    def model_name(self, arg: str, /) -> None: ...

    @property
    def _api_key(self) -> str | None:
        """The credential given by the caller, or None."""

    @property
    def _output_dim(self) -> int | None:
        """The width asked for, or None."""

    @property
    def _timeout(self) -> float | None:
        """The request time-out in seconds, or None."""

    @property
    def _max_retries(self) -> int:
        """How many times a failed request is repeated."""

    @property
    def _client(self) -> object:
        """The Gemini client, None until the first embed."""

    @_client.setter
    def _client(self, value: object | None) -> None: ...

    def _ensure(self) -> object:
        """
        The Gemini client, built on the first call.

        Raises: ImportError without google-genai; ValueError without a credential.
        """

    def embed(self, texts: list[str]) -> list[list[float]]:
        """
        One vector per text, in the order the API returns them.

        Args: texts: list of str.
        Raises: TypeError when texts is not a list; the client's last failure after every attempt failed; RuntimeError when a vector is not of the width asked for.
        """

def resolve_google_api_key(explicit: str | None = None) -> str | None:
    """
    The Gemini credential to use.

    Args: explicit: str or None.
    Returns: explicit when non-empty, else GOOGLE_API_KEY when non-empty, else GEMINI_API_KEY as it stands (None when unset).
    Raises: TypeError when explicit is not a str or None.
    """

class EmbeddingGenerator:
    """
    Turns texts into vectors through OpenAI, Azure OpenAI, Gemini or an on-device model, with an LRU cache and classified provider failures.
    """

    def __init__(self, model: str = 'text-embedding-3-small', client: Any = None, use_azure: bool | None = None, azure_endpoint: str | None = None, azure_api_version: str = '2024-02-01', azure_deployment: str | None = None, api_key: str | None = None, max_cache_size: int = 1024, embedding_dim: int | None = None, timeout: float | None = None, max_retries: int | None = None, provider: str | None = None, local_model: str | None = None, google_model: str | None = None) -> None:
        """
        Builds a generator; contacts no provider.

        Args (each by position or name): model, client, use_azure, azure_endpoint, azure_api_version, azure_deployment, api_key, max_cache_size, embedding_dim, timeout, max_retries, provider, local_model, google_model. Unset values fall back to the environment, then to defaults.
        Raises: TypeError for a wrongly typed argument; ValueError for an unknown provider or an unparsable TOLVANE_EMBEDDING_DIM / _TIMEOUT / _MAX_RETRIES.
        """

    def generate(self, text: str, strict: bool = False) -> list[float]:
        """
        The vector of one text.

        Args: text: str; strict: any value, taken by its truth.
        Returns: a list of floats; empty for a blank text, and for a provider failure unless strict.
        Raises: EmbeddingProviderError on a strict provider failure or missing credential; the direct embedders' ImportError, ValueError and RuntimeError; TypeError when text is not a str.
        """

    def generate_batch(self, texts: list[str | None], strict: bool = False) -> list[list[float]]:
        """
        One vector per entry of texts, in order; cached texts are not sent again.

        Args: texts: list of str or None (None counts as blank); strict: taken by its truth.
        Returns: a new list of lists of floats, an empty list for a blank entry or, unless strict, a failed one.
        Raises: as generate.
        """

    def _failure(self, exc: BaseException, what: str) -> EmbeddingProviderError:
        """
        Logs a provider failure at error level and returns (does not raise) its EmbeddingProviderError.

        Args: exc: the provider's exception; what: the operation's words.
        """

    def _no_credential(self, strict: bool) -> EmbeddingProviderError | None:
        """
        The missing-key failure: returned as an EmbeddingProviderError when strict, else logged as a warning and None returned.
        """

    def _cache_key(self, text: str) -> str:
        """
        The cache key of a text: SHA-256 of the model id, ':' and the text, in lower-case hex.
        """

    def _cache_get(self, key: str) -> list[float] | None:
        """
        The cached vector (a new list) under key, marked most recently used; None when absent.
        """

    def _cache_put(self, key: str, embedding: list[float]) -> None:
        """
        Stores a vector under key as the most recently used entry, evicting the least recently used ones beyond the capacity.
        """

    @staticmethod
    def _resolve_timeout(timeout: float | None) -> float:
        """
        The given time-out as a float, else TOLVANE_EMBEDDING_TIMEOUT, else 15.0.
        """

    @staticmethod
    def _resolve_max_retries(max_retries: int | None) -> int:
        """The given retry count, else TOLVANE_EMBEDDING_MAX_RETRIES, else 1."""

    def _new_openai_client(self, api_key: str) -> Any:
        """
        A new OpenAI client with the key and the generator's time-out and retry count.
        """

    def _new_azure_client(self, api_key: str, azure_endpoint: str) -> Any:
        """
        A new Azure OpenAI client with the key, the endpoint, the generator's API version, time-out and retry count.
        """

    def _dimensions_kwargs(self) -> dict:
        """
        {'dimensions': width} when a width other than 0 is configured, else {}.
        """

    @property
    def model(self) -> object:
        """The OpenAI model; the last fallback of the Azure deployment."""

    @property
    def provider(self) -> object:
        """"openai", "azure", "local", "google", or None in the legacy mode."""

    @property
    def azure_api_version(self) -> object: ...

    @property
    def _timeout(self) -> float: ...

    @property
    def _max_retries(self) -> int: ...

    @property
    def embedding_dim(self) -> object:
        """The target width, or None for the provider's own."""

    @property
    def _direct(self) -> object:
        """The on-device or Gemini embedder, or None."""

    @property
    def local_model(self) -> object: ...

    @property
    def google_model(self) -> object: ...

    @property
    def _cache(self) -> dict:
        """
        A snapshot of the cache, least recently used first: key to a copy of the vector.
        """

    @property
    def _max_cache_size(self) -> int: ...

    @property
    def client(self) -> object:
        """
        The OpenAI or Azure OpenAI client, or None until the first generation builds one.
        """

    @client.setter
    def client(self, value: object | None) -> None: ...

    @property
    def use_azure(self) -> bool: ...

    @property
    def azure_deployment(self) -> object: ...
