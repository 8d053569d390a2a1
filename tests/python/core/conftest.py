"""Fixtures of the facade and agent tests: a clean environment, facades on a
flat file in a temporary folder, recording doubles for the repository's and
the agent's far side, and the loopback OpenAI service."""
import pytest

from facade_doubles import RecordingAgent, RecordingRepository
from reference.loopback_embeddings import EmbeddingServer
from tolvane.core.config import ENV_VARIABLES, MemoryConfig
from tolvane.core.tolvane import Tolvane

OUTSIDE_VARS = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "TOLVANE_ORIGIN",
                "TOLVANE_AGENT_TIMEOUT", "TOLVANE_AGENT_MAX_RETRIES", "TOLVANE_STRICT_EMBEDDINGS",
                "TOLVANE_EMBEDDING_PROVIDER", "TOLVANE_EMBEDDING_DIM", "MEMORY_FILE", "USE_AZURE_OPENAI")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for variable, _ in ENV_VARIABLES.values():
        monkeypatch.delenv(variable, raising=False)
    for variable in OUTSIDE_VARS:
        monkeypatch.delenv(variable, raising=False)
    return monkeypatch


@pytest.fixture
def make_facade(tmp_path):
    """Tolvane on a flat file in tmp_path, embeddings off unless asked for."""
    count = [0]

    def make(**settings):
        count[0] += 1
        settings.setdefault("memory_file", str(tmp_path / f"store{count[0]}.json"))
        settings.setdefault("enable_embeddings", False)
        return Tolvane(MemoryConfig(**settings))

    return make


@pytest.fixture
def server(monkeypatch):
    """The loopback OpenAI service, with a key for it in the environment."""
    s = EmbeddingServer()
    monkeypatch.setenv("OPENAI_BASE_URL", s.openai_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-loopback-secret-0123")
    yield s
    s.close()


@pytest.fixture
def recorded(make_facade):
    """A facade whose repository and agent are recording doubles."""
    facade = make_facade()
    facade._repository = RecordingRepository()
    facade._agent = RecordingAgent()
    return facade
