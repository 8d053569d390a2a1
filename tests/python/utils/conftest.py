"""Fixtures of the embeddings tests: a clean environment and the loopback service."""
import pytest

from reference.loopback_embeddings import EmbeddingServer

# Every variable the embeddings module reads, plus the clients' own base URLs.
EMBEDDING_VARS = (
    "TOLVANE_EMBEDDING_PROVIDER", "TOLVANE_EMBEDDING_DIM", "TOLVANE_EMBEDDING_TIMEOUT",
    "TOLVANE_EMBEDDING_MAX_RETRIES", "TOLVANE_LOCAL_EMBEDDING_MODEL", "TOLVANE_GOOGLE_EMBEDDING_MODEL",
    "USE_AZURE_OPENAI", "AZURE_OPENAI_EMBEDDING_DEPLOYMENT", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT", "GOOGLE_API_KEY", "GEMINI_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_VERSION",
    "GOOGLE_GEMINI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in EMBEDDING_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def server(monkeypatch):
    """The loopback service; the OpenAI and Gemini clients are pointed at it."""
    s = EmbeddingServer()
    monkeypatch.setenv("OPENAI_BASE_URL", s.openai_url)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", s.url)
    yield s
    s.close()
