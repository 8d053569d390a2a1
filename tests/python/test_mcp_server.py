"""tolvane.mcp_server: the repository the hooks build and the search they call."""
import os

import pytest

from tolvane import mcp_server


@pytest.fixture
def env(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name.startswith(("TOLVANE_", "OPENAI_", "AZURE_")) or name == "MEMORY_FILE":
            monkeypatch.delenv(name)
    monkeypatch.setenv("MEMORY_FILE", str(tmp_path / "m.json"))
    return monkeypatch


@pytest.mark.parametrize("variables, embeds", [
    ({}, False),
    ({"OPENAI_API_KEY": "  "}, False),
    ({"OPENAI_API_KEY": "sk-test"}, True),
    ({"AZURE_OPENAI_API_KEY": "k"}, True),
    ({"TOLVANE_EMBEDDING_PROVIDER": "openai"}, True),
    ({"OPENAI_API_KEY": "sk-test", "TOLVANE_ENABLE_EMBEDDINGS": "false"}, False),
])
def test_embeddings_only_with_a_configured_provider(env, variables, embeds):
    for k, v in variables.items():
        env.setenv(k, v)
    repo = mcp_server.build_repository()
    assert repo.enable_embeddings is embeds
    assert repo.memory_file == os.environ["MEMORY_FILE"]


@pytest.mark.parametrize("variables, client", [
    ({"OPENAI_API_KEY": "sk-test"}, "OpenAI"),
    ({"TOLVANE_EMBEDDING_PROVIDER": "azure", "AZURE_OPENAI_API_KEY": "k",
      "AZURE_OPENAI_ENDPOINT": "http://127.0.0.1:9"}, "AzureOpenAI"),
])
def test_the_hooks_repository_embeds_through_the_lean_client(env, variables, client):
    from tolvane.utils import _openai_http

    for k, v in variables.items():
        env.setenv(k, v)
    generator = mcp_server.build_repository().embedding_generator
    assert type(generator.client) is getattr(_openai_http, client)
    assert (generator.client.timeout, generator.client.max_retries) == (generator._timeout, generator._max_retries)
    assert not _openai_http.in_use()


def test_memory_file_falls_back_to_the_configuration(env, tmp_path):
    env.setenv("MEMORY_FILE", "")
    env.setenv("TOLVANE_MEMORY_FILE", str(tmp_path / "c.json"))
    assert mcp_server.build_repository().memory_file == str(tmp_path / "c.json")


def test_search_memory_returns_the_records_best_first(env):
    repo = mcp_server.build_repository()
    for i, (tags, tenant) in enumerate([(["billing", "invoice"], "t1"), (["billing"], "t1"), (["billing"], "t2")]):
        repo.save({"id": f"m{i}", "summary": f"memory {i}", "tags": tags, "tenant_id": tenant})
    found = mcp_server.search_memory(repo, "billing invoice", method="graph", limit=5, tenant_id="t1")
    assert [r["id"] for r in found] == ["m0", "m1"]
    assert found[0]["summary"] == "memory 0" and "tags" in found[0]
    with pytest.raises(ValueError):
        mcp_server.search_memory(repo, "billing", method="hybrid", limit=5, tenant_id=None)


def test_postgres_is_chosen_by_the_configuration(env, pg_database):
    env.setenv("TOLVANE_STORAGE_BACKEND", "postgres")
    env.setenv("TOLVANE_POSTGRES_DSN", pg_database)
    env.setenv("TOLVANE_EMBEDDING_DIM", "384")
    repo = mcp_server.build_repository()
    assert type(repo._backend).__name__ == "PostgresVectorBackend"


@pytest.mark.parametrize("argv", [[], ["hook"], ["mcp"], ["hook", "a", "b"]])
def test_main_usage(argv, capsys):
    assert mcp_server.main(argv) == 2
    assert capsys.readouterr().err == "usage: tolvane-mcp hook <event>\n"
