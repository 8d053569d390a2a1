"""The facade's coroutine forms under asyncio.run."""
import asyncio
import inspect
import threading

import pytest

import tolvane.core.tolvane as facade_module
from tolvane.core.tolvane import Tolvane

ASYNC = ("search_async", "save_conversation_async", "chat_async", "chat_with_history_async")
MESSAGES = [{"role": "user", "content": "Which port does the gateway use?"},
            {"role": "assistant", "content": "The gateway listens on port 8080."}]


@pytest.mark.parametrize("name", ASYNC)
def test_recognised_as_coroutine_functions(recorded, name):
    for fn in (getattr(Tolvane, name), getattr(recorded, name)):
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
    assert getattr(Tolvane, name).__qualname__ == "Tolvane." + name
    assert getattr(Tolvane, name).__module__ == "tolvane.core.tolvane"
    assert not inspect.iscoroutinefunction(getattr(Tolvane, name[: -len("_async")]))


@pytest.fixture
def thread_log(monkeypatch):
    """run_sync replaced by a spy that records what it runs and on which thread."""
    log = []
    real = facade_module.run_sync

    async def spy(fn, *args, **kwargs):
        log.append(getattr(fn, "__name__", fn))
        return await real(fn, *args, **kwargs)

    monkeypatch.setattr(facade_module, "run_sync", spy)
    return log


def test_search_async_on_the_real_store(make_facade, thread_log):
    facade = make_facade(tenant_id="t1")
    facade.save_memories_batch([{"id": "a", "summary": "gateway", "tags": ["gateway"], "tenant_id": "t1"},
                                {"id": "b", "summary": "gateway", "tags": ["gateway"], "tenant_id": "t2"}])
    coro = facade.search_async("gateway", method="tags", limit=2.5)
    facade.config.tenant_id = "t2"  # read when awaited
    hits = asyncio.run(coro)
    assert [h["memoria"]["id"] for h in hits] == ["b"] and thread_log == ["search"]
    assert hits == facade.search("gateway", method="tags")


def test_only_the_repository_work_leaves_the_loop(recorded, thread_log):
    repo, agent = recorded._repository, recorded._agent
    repo.hits = [{"h": 1}]
    loop_threads = []
    original = agent.chat_async

    async def chat_async(*a, **k):
        loop_threads.append(threading.get_ident())
        return await original(*a, **k)

    agent.chat_async = chat_async

    async def main():
        me = threading.get_ident()
        answer = await recorded.chat_async("Which port?", user_id="u")
        return me, answer

    me, answer = asyncio.run(main())
    assert answer == "answer" and loop_threads == [me] and thread_log == ["search"]
    (args, kwargs), = agent.named("chat_async")
    assert args == ("Which port?",) and kwargs == {"context": "<context>"}
    assert repo.named("search")[0][1]["user_id"] == "u"


def test_chat_async_without_memory_or_hits(recorded, thread_log):
    assert asyncio.run(recorded.chat_async("m", include_memory=False)) == "answer"
    assert asyncio.run(recorded.chat_async("m")) == "answer"
    assert [k for _, k in recorded._agent.named("chat_async")] == [{"context": None}, {"context": None}]
    assert thread_log == ["search"]


def test_chat_with_history_async_copies(recorded, thread_log):
    messages = [{"role": "user", "content": "Which port?"}, {"role": "assistant", "content": "80"}]
    asyncio.run(recorded.chat_with_history_async(messages))
    recorded._repository.hits = [{"h": 1}]
    asyncio.run(recorded.chat_with_history_async(messages))
    (first,), (second,) = [a for a, _ in recorded._agent.named("chat_with_history_async")]
    assert first is messages and second is not messages
    assert second[0] == {"role": "user", "content": "Which port?<context>"} and messages[0]["content"] == "Which port?"


def test_save_conversation_async_roads(recorded, thread_log):
    agent = recorded._agent
    assert asyncio.run(recorded.save_conversation_async(MESSAGES, precomputed_summary="s", origin="Api")) is True
    assert agent.named("process_conversation_async") == []
    assert asyncio.run(recorded.save_conversation_async(MESSAGES, session_id="s1")) is True
    (args, kwargs), = agent.named("process_conversation_async")
    assert args == (MESSAGES,) and kwargs == {"user_id": None, "session_id": "s1", "tenant_id": None}
    assert thread_log == ["save", "save"]
    saved = [a[0] for a, _ in recorded._repository.named("save")]
    assert saved[0]["source"] == {"origin": "api"}
    agent.record = None
    assert asyncio.run(recorded.save_conversation_async(MESSAGES)) is False
    assert thread_log == ["save", "save"]


def test_save_conversation_async_offline_end_to_end(make_facade):
    facade = make_facade(tenant_id="acme")
    assert asyncio.run(facade.save_conversation_async(MESSAGES, user_id="u1")) is True
    record, = facade.list_memories()
    assert record["user_id"] == "u1" and record["tenant_id"] == "acme"


def test_errors_reach_the_awaiter(recorded):
    recorded.config.tenant_id = 5
    coro = recorded.search_async("q")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        asyncio.run(coro)
    recorded.config.tenant_id = None
    recorded._repository.answers["search"] = "x"
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        asyncio.run(recorded.search_async("q"))
