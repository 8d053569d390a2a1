"""KnowledgeAgent: offline distillation, the real openai client against the
loopback service (good, malformed, failing and slow answers), chats."""
import asyncio
import json
import logging

import pytest

from reference.loopback_embeddings import Answer, Slow, Status
from tolvane.core.agent import KnowledgeAgent

CONVERSATION = [
    {"role": "system", "content": "You are helpful."},
    {"role": "user", "content": "   "},
    {"role": "user", "content": "/clear"},
    {"role": "user", "content": "Which port should the API gateway use? Port 80 clashes with nginx."},
    {"role": "assistant", "content": "Use 8081 for now."},
    {"role": "user", "content": [{"type": "text", "text": "And long term?"}]},
    {"role": "assistant", "content": "Move the gateway to port 8080 and keep nginx on 80. "
                                     "Update config/gateway.yaml and restart the gateway service."},
]

GOOD = {"summary": "  Gateway moved to 8080 ", "tags": ["gateway", " ports ", 5, "gateway", ""],
        "entities": ["nginx"], "key_points": ["gateway on 8080"], "sentiment": "Positive", "confidence": 0.9,
        "extra": "ignored"}


@pytest.fixture
def offline():
    return KnowledgeAgent()


def test_offline_distillation_is_deterministic_and_scoped(offline):
    record = offline.process_conversation(CONVERSATION, user_id="u1", session_id="s1", tenant_id="t1")
    assert record == offline.process_conversation(CONVERSATION, user_id="u1", session_id="s1", tenant_id="t1")
    # The first real request (no blank, no slash command) and the last reply's first sentence.
    assert record["summary"] == ("Which port should the API gateway use? Port 80 clashes with nginx. \u2014 "
                                 "Move the gateway to port 8080 and keep nginx on 80.")
    # Concepts that most turns mention, first seen first.
    assert record["tags"][:4] == ["port", "gateway", "use", "nginx"]
    assert "api" in record["entities"] and "config gateway.yaml" in record["entities"]
    assert record["key_points"] == ["Use 8081 for now.", "Move the gateway to port 8080 and keep nginx on 80.",
                                    "Update config/gateway.yaml and restart the gateway service."]
    assert (record["tenant_id"], record["user_id"], record["source"]) == ("t1", "u1", {"session_id": "s1"})
    assert record["conversation"] == CONVERSATION and record["conversation"][3] is not CONVERSATION[3]


@pytest.mark.parametrize("messages", [[], [{"role": "user", "content": "  "}], [{"role": "tool"}], ["text"],
                                      [{"role": "system", "content": "Be brief."}]])
def test_offline_nothing_to_distil_gives_none(offline, messages):
    assert offline.process_conversation(messages) is None


def test_offline_without_scope_writes_no_scope_keys(offline):
    record = offline.process_conversation([{"role": "user", "content": "Rotate the signing keys monthly."}])
    assert record["summary"] == "Rotate the signing keys monthly."
    assert not {"tenant_id", "user_id", "source"} & set(record)


def test_messages_must_be_a_list(offline):
    with pytest.raises(TypeError, match="messages must be a list"):
        offline.process_conversation({"role": "user", "content": "x"})


def test_precomputed_record_keeps_the_callers_fields(offline):
    tags = ["a"]
    record = offline.build_precomputed_session_data(messages=CONVERSATION[:1], summary="", user_id=None,
                                                    session_id="s", tenant_id="", tags=tags, entities=None,
                                                    key_points=None)
    assert record == {"summary": "", "tags": ["a"], "entities": [], "key_points": [], "tenant_id": "",
                      "source": {"session_id": "s"}, "conversation": CONVERSATION[:1]}
    assert record["tags"] is not tags


def test_chat_without_a_model_names_the_key(offline):
    assert not offline.has_model
    for call in (lambda: offline.chat("hi"), lambda: offline.chat_with_history([]),
                 lambda: asyncio.run(offline.chat_async("hi")),
                 lambda: asyncio.run(offline.chat_with_history_async([]))):
        with pytest.raises(RuntimeError, match="OPENAI_API_KEY"):
            call()


def test_settings_from_arguments_and_environment(monkeypatch):
    monkeypatch.setenv("TOLVANE_AGENT_TIMEOUT", "2.5")
    monkeypatch.setenv("TOLVANE_AGENT_MAX_RETRIES", "3")
    agent = KnowledgeAgent(model="m", api_key="  ")
    assert (agent.timeout, agent.max_retries, agent.has_model) == (2.5, 3, False)
    agent = KnowledgeAgent(model="m", api_key="sk-x", timeout=1, max_retries=-2)
    assert (agent.timeout, agent.max_retries, agent.has_model) == (1.0, 0, True)
    monkeypatch.setenv("TOLVANE_AGENT_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="TOLVANE_AGENT_TIMEOUT"):
        KnowledgeAgent()


@pytest.mark.parametrize("variable, value, allowed", [
    ("TOLVANE_AGENT_TIMEOUT", "soon", "a number of seconds above 0"),
    ("TOLVANE_AGENT_TIMEOUT", "-1", "a number of seconds above 0"),
    ("TOLVANE_AGENT_TIMEOUT", "nan", "a number of seconds above 0"),
    ("TOLVANE_AGENT_MAX_RETRIES", "-2", "a whole number of 0 or more"),
    ("TOLVANE_AGENT_MAX_RETRIES", "1.5", "a whole number of 0 or more"),
])
def test_an_unusable_setting_names_its_variable(monkeypatch, variable, value, allowed):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as raised:
        KnowledgeAgent()
    assert str(raised.value) == f"{variable} must be {allowed}, got {value!r}"


@pytest.mark.parametrize("messages, keys", [([{"role": "user", "text": "Which port does the gateway use?"}], "role, text"),
                                            ([{"role": "tool"}, "text"], "role")])
def test_messages_without_text_are_named_in_a_warning(offline, caplog, messages, keys):
    caplog.set_level(logging.WARNING, "tolvane.core.agent")
    assert offline.process_conversation(messages) is None
    [line] = [r.getMessage() for r in caplog.records]
    assert '"role" and "content"' in line and f"these have the keys {keys};" in line
    with pytest.raises(TypeError):
        KnowledgeAgent(model=None)


# ------------------------------------------------------------------ with the model
def test_distils_through_the_model_and_validates_its_answer(server):
    server.push(Answer(json.dumps(GOOD)))
    agent = KnowledgeAgent(model="gpt-test")
    record = agent.process_conversation(CONVERSATION, tenant_id="t1")
    assert record["summary"] == "Gateway moved to 8080"
    assert record["tags"] == ["gateway", "ports"]
    assert (record["entities"], record["key_points"]) == (["nginx"], ["gateway on 8080"])
    assert (record["sentiment"], record["confidence"], record["tenant_id"]) == ("positive", 0.9, "t1")
    assert "extra" not in record
    path, headers, body = server.requests[-1]
    assert path.endswith("/chat/completions") and body["model"] == "gpt-test"
    assert body["response_format"] == {"type": "json_object"}
    assert headers["authorization"] == "Bearer sk-loopback-secret-0123"
    assert "Which port should the API gateway use?" in body["messages"][1]["content"]


@pytest.mark.parametrize("reply", [
    Answer("the gateway moved"),                      # not JSON
    Answer('["summary"]'),                            # not an object
    Answer('{"summary": "  ", "tags": []}'),          # no summary
    Answer('{"summary": "s", "tags": "gateway"}'),    # a list that is not one
    Answer(None),                                     # no text at all
    Status(500, {"error": {"message": "boom"}}),
    Status(401, {"error": {"message": "Incorrect API key provided: sk-loopback-secret-0123"}}),
    Slow(30.0),
], ids=["not-json", "array", "no-summary", "bad-list", "no-text", "500", "401", "slow"])
def test_an_unusable_model_falls_back_offline_with_a_warning(server, caplog, reply):
    server.push(reply)
    agent = KnowledgeAgent(timeout=0.5, max_retries=0)
    with caplog.at_level(logging.WARNING, logger="tolvane.core.agent"):
        record = agent.process_conversation(CONVERSATION)
    assert record == KnowledgeAgent(api_key="").process_conversation(CONVERSATION)
    warnings = [r for r in caplog.records if r.name == "tolvane.core.agent"]
    assert len(warnings) == 1 and "distilling it offline" in warnings[0].getMessage()
    assert "sk-loopback-secret" not in caplog.text and "sk-loopback-secret" not in repr(agent)


def test_retries_once_by_default(server):
    server.push(Status(500), Answer(json.dumps(GOOD)))
    record = KnowledgeAgent(timeout=5).process_conversation(CONVERSATION)
    assert record["summary"] == "Gateway moved to 8080" and len(server.chats()) == 2


def test_chat_sends_the_context_as_a_system_message(server):
    server.chat_answer = "Port 8080."
    agent = KnowledgeAgent(model="gpt-test", name="Helper")
    assert agent.chat("Which port?", context="[memories]") == "Port 8080."
    assert agent.chat("Which port?") == "Port 8080."
    with_ctx, without = server.chats()
    assert [m["role"] for m in with_ctx] == ["system", "system", "user"]
    assert "Helper" in with_ctx[0]["content"] and "[memories]" in with_ctx[1]["content"]
    assert with_ctx[2] == {"role": "user", "content": "Which port?"}
    assert [m["role"] for m in without] == ["system", "user"]


def test_chat_with_history_passes_the_conversation(server):
    agent = KnowledgeAgent()
    assert agent.chat_with_history(CONVERSATION + [{"role": "tool", "content": "x"}, "junk"]) == "ok"
    sent = server.chats()[0]
    assert sent[0]["role"] == "system" and sent[1:] == [
        {"role": m["role"], "content": m["content"] if isinstance(m["content"], str) else "And long term?"}
        for m in CONVERSATION]


def test_async_forms_use_the_async_client(server):
    server.push(Answer(json.dumps(GOOD)))
    agent = KnowledgeAgent()

    async def main():
        record = await agent.process_conversation_async(CONVERSATION)
        answer = await agent.chat_async("q", context="ctx")
        history = await agent.chat_with_history_async([{"role": "user", "content": "q"}])
        return record, answer, history

    record, answer, history = asyncio.run(main())
    assert (record["summary"], answer, history) == ("Gateway moved to 8080", "ok", "ok")
    assert agent._client is None  # the blocking client was never made
    # A second event loop gets a client of its own.
    assert asyncio.run(agent.chat_async("again")) == "ok"


def test_async_distillation_falls_back_offline(server, caplog):
    server.push(Status(500))
    agent = KnowledgeAgent(max_retries=0)
    with caplog.at_level(logging.WARNING, logger="tolvane.core.agent"):
        record = asyncio.run(agent.process_conversation_async(CONVERSATION))
    assert record == KnowledgeAgent(api_key="").process_conversation(CONVERSATION)
    assert "HTTP 500" in caplog.text
