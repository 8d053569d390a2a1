"""An answer holding NaN or an infinity is a provider failure on every path:
nothing of it is cached or stored, and the memory file stays strict JSON."""
import json
import logging
import math
import sys
import types

import pytest

from reference.hook_env import clear_settings
from reference.loopback_embeddings import NonFinite, vector_for
from tolvane import assistant_hooks as hooks
from tolvane.utils import _openai_http as lean
from tolvane.utils.embeddings import EmbeddingGenerator, EmbeddingProviderError

LOGGER = "tolvane.utils.embeddings"
VALUES = [math.nan, math.inf, -math.inf]


def _openai(server, env):
    env.setenv("OPENAI_API_KEY", "sk-nan")
    return EmbeddingGenerator(provider="openai", timeout=2.0, max_retries=0)


def _azure(server, env):
    env.setenv("AZURE_OPENAI_API_KEY", "az-nan")
    env.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    return EmbeddingGenerator(provider="azure", model="dep", timeout=2.0, max_retries=0)


def _hooks_client(server, env):
    env.setenv("OPENAI_API_KEY", "sk-nan")
    with lean.chosen():
        g = EmbeddingGenerator(timeout=2.0, max_retries=0)
    assert type(g.client) is lean.OpenAI
    return g


def _google(server, env):
    env.setenv("GOOGLE_API_KEY", "g-nan")
    return EmbeddingGenerator(provider="google", embedding_dim=8, timeout=2.0, max_retries=0)


def _local(server, env):
    # The on-device runner has no far side to serve from loopback: a stub
    # runner answers with the same vectors, poisoned as the service would be.
    class Runner:
        poison = []

        def __init__(self, model_name):
            pass

        def embed(self, texts):
            value = Runner.poison.pop() if Runner.poison else None
            for i, text in enumerate(texts):
                vec = vector_for(text)
                if value is not None and i == 0:
                    vec[1] = value.value
                yield vec

    mod = types.ModuleType("fastembed")
    mod.TextEmbedding = Runner
    env.setitem(sys.modules, "fastembed", mod)
    server.push = lambda reply: Runner.poison.append(reply)
    return EmbeddingGenerator(provider="local")


PATHS = {"openai": _openai, "azure": _azure, "hooks-client": _hooks_client, "google": _google, "local": _local}
BASE64 = {"openai", "azure", "hooks-client"}


CASES = [pytest.param(path, value, literal, id=f"{path}-{name}-{'literal' if literal else 'base64'}")
         for path in sorted(PATHS) for value, name in zip(VALUES, ["nan", "inf", "-inf"])
         for literal in ([True, False] if path in BASE64 else [True])]


@pytest.mark.parametrize("path, value, literal", CASES)
def test_a_non_finite_answer_is_a_provider_failure(server, clean_env, caplog, path, value, literal):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    g = PATHS[path](server, clean_env)
    server.push(NonFinite(value, literal))
    assert g.generate("a") == []
    server.push(NonFinite(value, literal))
    with pytest.raises(EmbeddingProviderError) as excinfo:
        g.generate_batch(["b", "c"], strict=True)
    assert excinfo.value.kind == "unknown"
    assert "NaN or infinity for text 1 of 2" in str(excinfo.value)
    assert g._cache == {}
    logged = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert len(logged) == 2 and all("[unknown]" in m for m in logged)
    # The next sound answer is taken as usual.
    width = 8
    assert g.generate_batch(["a", "b"]) == [vector_for("a", width), vector_for("b", width)]


def test_a_stop_keeps_its_record_without_the_vector(server, monkeypatch, tmp_path):
    clear_settings(monkeypatch, tmp_path)
    memory = tmp_path / "memoria.json"
    monkeypatch.setenv("MEMORY_FILE", str(memory))
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stop")
    monkeypatch.setenv("OPENAI_BASE_URL", server.openai_url)
    monkeypatch.setenv("TOLVANE_EMBEDDING_MAX_RETRIES", "0")
    transcript = tmp_path / "t.jsonl"
    transcript.write_text(json.dumps({"type": "user", "message": {"content": "why does the queue stall?"}}) + "\n"
                          + json.dumps({"type": "assistant", "message": {"content": "a stale lease"}}) + "\n")
    for n, value in enumerate(VALUES):
        server.push(NonFinite(value))
        hooks.handle_stop(hooks.normalize_payload({"transcript_path": str(transcript), "session_id": f"s{n}",
                                                   "cwd": "/home/dev/api"}, "stop"))

    def refuse(constant):
        raise ValueError(f"bare {constant} in the memory file")

    records = json.loads(memory.read_text(encoding="utf-8"), parse_constant=refuse)
    assert len(records) == len(VALUES)
    assert all(not rec.get("embedding") for rec in records)
    assert len(server.inputs()) == len(VALUES)
