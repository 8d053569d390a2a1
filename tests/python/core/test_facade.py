"""Tolvane: construction and backend choice, argument and result checks,
configuration read at the moment of use, search, chat, saving, lifecycle,
statistics and top memories."""
import asyncio
import logging
import sys

import pytest

import tolvane.core.tolvane as facade_module
import tolvane.memory.backends as backends
from argcheck import StrSub, check_refusals
from facade_doubles import RecordingAgent, RecordingRepository
from tolvane.core.agent import KnowledgeAgent
from tolvane.core.config import MemoryConfig
from tolvane.core.tolvane import Tolvane
from tolvane.memory.repository import MemoryRepository

MESSAGES = [{"role": "user", "content": "Which port does the api gateway use next to nginx?"},
            {"role": "assistant", "content": "The gateway listens on port 8080 and nginx keeps port 80."}]


def rec(id, summary, tenant="t1", **kw):
    r = {"id": id, "summary": summary, "tags": kw.pop("tags", []), "tenant_id": tenant}
    r.update(kw)
    return r


# ------------------------------------------------------------------ construction
def test_module_binds_its_components_at_load():
    assert facade_module.MemoryRepository is MemoryRepository
    assert facade_module.KnowledgeAgent is KnowledgeAgent
    assert facade_module.logger.name == "tolvane.core.tolvane"
    for name in ("MemoryConfig", "apply_source_origin", "ConceptGraph", "run_sync"):
        assert callable(getattr(facade_module, name))


@pytest.mark.parametrize("given", [None, "none-kw", "falsy"])
def test_no_configuration_reads_the_environment(given, clean_env, tmp_path):
    clean_env.setenv("TOLVANE_MEMORY_FILE", str(tmp_path / "env.json"))
    clean_env.setenv("TOLVANE_ENABLE_EMBEDDINGS", "false")
    clean_env.setenv("TOLVANE_TENANT_ID", "from-env")

    class Falsy(MemoryConfig):
        def __bool__(self):
            return False

    facade = {None: lambda: Tolvane(), "none-kw": lambda: Tolvane(config=None),
              "falsy": lambda: Tolvane(Falsy(tenant_id="ignored"))}[given]()
    assert facade.config.tenant_id == "from-env" and type(facade.config) is MemoryConfig
    assert facade.repository.memory_file == str(tmp_path / "env.json")


def test_given_configuration_is_used_and_read_at_each_call(make_facade):
    facade = make_facade(tenant_id="t1")
    facade.save_memories_batch([rec("a", "gateway port", "t1", tags=["gateway"]),
                                rec("b", "gateway port", "t2", tags=["gateway"])])
    assert [h["memoria"]["id"] for h in facade.search("gateway")] == ["a"]
    facade.config.tenant_id = "t2"
    assert [h["memoria"]["id"] for h in facade.search("gateway")] == ["b"]
    facade.config.background_memory_method = "tags"
    assert facade.search("gateway")[0]["method"] == "tags"
    facade.config = MemoryConfig(tenant_id="t1", background_memory_method="entities")
    assert facade.search("gateway") == [] and facade.list_memories()[0]["id"] == "a"


class StubStore:
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def all_records(self, **kw):
        return []


@pytest.mark.parametrize("name, postgres", [(None, False), ("", False), ("FILE", False), ("File", False),
                                            ("Postgres", True), ("POSTGRES", True)])
def test_backend_choice(name, postgres, make_facade, monkeypatch):
    monkeypatch.setattr(backends, "PostgresVectorBackend", StubStore, raising=False)
    facade = make_facade(storage_backend=name, postgres_dsn="postgresql://db/x", embedding_dim=8)
    store = facade.repository._backend
    assert isinstance(store, StubStore) == postgres
    if postgres:
        assert store.kwargs == {"dsn": "postgresql://db/x", "embedding_dim": 8}
    else:
        assert type(store).__name__ == "FileStorageBackend"
    assert facade._build_backend().__class__ is store.__class__ or not postgres


@pytest.mark.parametrize("name, message", [
    (" file", "Unknown TOLVANE_STORAGE_BACKEND ' file'; expected 'file' or 'postgres'."),
    ("Sqlite", "Unknown TOLVANE_STORAGE_BACKEND 'sqlite'; expected 'file' or 'postgres'."),
    ("postgres", "TOLVANE_STORAGE_BACKEND=postgres requires TOLVANE_POSTGRES_DSN to be set."),
])
def test_bad_backend_choice(name, message, make_facade, monkeypatch):
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend", raising=False)
    monkeypatch.setitem(sys.modules, "tolvane.memory.backends.pg_store", None)
    with pytest.raises(ValueError) as excinfo:
        make_facade(storage_backend=name, postgres_dsn="")
    assert str(excinfo.value) == message


def test_repository_and_agent_are_built_from_the_configuration(make_facade, monkeypatch):
    seen = {}

    class SpyRepository:
        def __init__(self, *args, **kwargs):
            seen["repo"] = (args, kwargs)

    class SpyAgent:
        def __init__(self, *args, **kwargs):
            seen["agent"] = (args, kwargs)

    monkeypatch.setattr(facade_module, "MemoryRepository", SpyRepository)
    monkeypatch.setattr(facade_module, "KnowledgeAgent", SpyAgent)
    facade = make_facade(background_memory_limit=7, background_memory_threshold=0.6, model="gpt-x",
                         encryption_key=None, identifier_regex=r"#\d+")
    args, kwargs = seen["repo"]
    c = facade.config
    assert args == () and kwargs == {
        "memory_file": c.memory_file, "embedding_model": c.embedding_model, "embedding_dim": None,
        "enable_embeddings": False, "debug": False, "memory_limit": 7, "threshold": 0.6, "storage_format": "json",
        "output_format": "json", "encryption_key": None, "preserve_identifiers": False,
        "identifier_regex": r"#\d+", "graph_weights": c.graph_weights, "backend": None}
    assert seen["agent"] == ((), {"model": "gpt-x", "name": "Tolvane Knowledge Assistant"})
    assert isinstance(facade.repository, SpyRepository) and isinstance(facade.agent, SpyAgent)


def test_attributes(make_facade):
    facade = make_facade()
    facade.save_memory(rec("a", "one", "t1"))
    facade.save_memory(rec("b", "two", "t2", superseded_by="a", valid_until="2000-01-01T00:00:00"))
    assert facade.repository is facade._repository and facade.agent is facade._agent
    assert facade.agent.name == "Tolvane Knowledge Assistant"
    graph = facade.graph
    assert graph is facade.repository.concept_graph is facade.graph and len(graph.nodes) == 2
    assert facade.memory_count == 2
    for name in ("repository", "agent", "graph", "memory_count"):
        with pytest.raises(AttributeError):
            setattr(facade, name, None)


def test_facade_is_subclassable_and_chats_use_the_instances_search(recorded, make_facade):
    class Mine(Tolvane):
        def search(self, query, **kw):
            self.asked = (query, kw)
            return [{"memoria": {}}]

    facade = Mine(recorded.config)
    facade._agent = RecordingAgent()
    facade._repository = RecordingRepository()
    assert facade.chat("hello", method="tags") == "answer"
    assert facade.asked == ("hello", {"method": "tags", "user_id": None, "session_id": None, "tenant_id": None})


# ------------------------------------------------------------------ argument and result checks
CHECKS = [
    ("search", lambda f, v: f.search(v), "query", "str", False),
    ("search", lambda f, v: f.search("q", method=v), "method", "str", True),
    ("search", lambda f, v: f.search("q", limit=v), "limit", "int", True),
    ("search", lambda f, v: f.search("q", user_id=v), "user_id", "str", True),
    ("search", lambda f, v: f.search("q", session_id=v), "session_id", "str", True),
    ("search", lambda f, v: f.search("q", tenant_id=v), "tenant_id", "str", True),
    ("chat", lambda f, v: f.chat(v), "message", "str", False),
    ("chat", lambda f, v: f.chat("m", False, v), "method", "str", True),
    ("chat_with_history", lambda f, v: f.chat_with_history(v), "messages", "list", False),
    ("chat_with_history", lambda f, v: f.chat_with_history([], tenant_id=v), "tenant_id", "str", True),
    ("format_memory_context", lambda f, v: f.format_memory_context(v), "results", "list", False),
    ("save_conversation", lambda f, v: f.save_conversation(v), "messages", "list", False),
    ("save_conversation", lambda f, v: f.save_conversation([], user_id=v), "user_id", "str", True),
    ("save_conversation", lambda f, v: f.save_conversation([], precomputed_summary=v), "precomputed_summary",
     "str", True),
    ("save_conversation", lambda f, v: f.save_conversation([], precomputed_tags=v), "precomputed_tags", "list",
     True),
    ("save_conversation", lambda f, v: f.save_conversation([], precomputed_entities=v), "precomputed_entities",
     "list", True),
    ("save_conversation", lambda f, v: f.save_conversation([], precomputed_key_points=v),
     "precomputed_key_points", "list", True),
    ("save_conversation", lambda f, v: f.save_conversation([], origin=v), "origin", "str", True),
    ("save_memories_batch", lambda f, v: f.save_memories_batch(v), "data_list", "list", False),
    ("save_memory", lambda f, v: f.save_memory(v), "data", "dict", False),
    ("supersede", lambda f, v: f.supersede(v, "b"), "old_id", "str", False),
    ("supersede", lambda f, v: f.supersede("a", v), "new_id", "str", False),
    ("supersede", lambda f, v: f.supersede("a", "b", v), "valid_until", "str", True),
    ("list_memories", lambda f, v: f.list_memories(user_id=v), "user_id", "str", True),
    ("list_memories", lambda f, v: f.list_memories(limit=v), "limit", "int", False),
    ("delete_memories", lambda f, v: f.delete_memories(None, session_id=v), "session_id", "str", True),
    ("get_stats", lambda f, v: f.get_stats(tenant_id=v), "tenant_id", "str", True),
    ("get_top_memories", lambda f, v: f.get_top_memories(v), "limit", "int", False),
    ("get_top_memories", lambda f, v: f.get_top_memories(by=v), "by", "str", False),
    ("get_top_memories", lambda f, v: f.get_top_memories(user_id=v), "user_id", "str", True),
    ("search_async", lambda f, v: f.search_async(v), "query", "str", False),
    ("search_async", lambda f, v: f.search_async("q", limit=v), "limit", "int", True),
    ("chat_async", lambda f, v: f.chat_async("m", user_id=v), "user_id", "str", True),
    ("chat_with_history_async", lambda f, v: f.chat_with_history_async(v), "messages", "list", False),
    ("save_conversation_async", lambda f, v: f.save_conversation_async([], tenant_id=v), "tenant_id", "str",
     True),
]


@pytest.mark.parametrize("op, call, name, kind, none_ok", CHECKS, ids=[f"{c[0]}-{c[2]}" for c in CHECKS])
def test_argument_checks(recorded, op, call, name, kind, none_ok):
    # Raised at the call itself: no repository or agent call, no coroutine.
    check_refusals(lambda v: call(recorded, v), name, kind, none_ok=none_ok)
    assert recorded._repository.calls == [] and recorded._agent.calls == []


@pytest.mark.parametrize("call, name", [
    (lambda f: f.search(5, limit="x"), "limit"),
    (lambda f: f.search_async(5, limit="x"), "limit"),
    (lambda f: f.list_memories(user_id=5, limit="x"), "limit"),
    (lambda f: f.get_top_memories("x", by=None), "limit"),
    (lambda f: f.search(5, tenant_id=5), "query"),
])
def test_numbers_and_flags_are_converted_first(recorded, call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}'"):
        call(recorded)


def test_flags_are_converted_before_texts(recorded):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    for call in (lambda: recorded.chat(5, include_memory=Bad()), lambda: recorded.delete_memories(user_id=5,
                                                                                                  dry_run=Bad())):
        with pytest.raises(ZeroDivisionError):
            call()


def test_arity_errors_are_the_hosts(recorded):
    with pytest.raises(TypeError, match="takes from 1 to 7 positional arguments but 8 were given"):
        recorded.search("q", None, None, None, None, None, None, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'threshold'"):
        recorded.search("q", threshold=0.5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'query'"):
        recorded.search_async()


@pytest.mark.parametrize("name, answer, call, text", [
    ("search", 5, lambda f: f.search("q"), "Expected list, got int"),
    ("format_background", b"x", lambda f: f.format_memory_context([]), "Expected str, got bytes"),
    ("save_batch", "2", lambda f: f.save_memories_batch([]), "Expected int, got str"),
    ("list_memories", (), lambda f: f.list_memories(), "Expected list, got tuple"),
    ("delete_memories", [], lambda f: f.delete_memories(tenant_id="t"), "Expected dict, got list"),
    ("get_stats", "x", lambda f: f.get_stats(), "Expected dict, got str"),
])
def test_result_checks(recorded, name, answer, call, text):
    recorded._repository.answers[name] = answer
    with pytest.raises(TypeError) as excinfo:
        call(recorded)
    assert str(excinfo.value) == text


def test_results_that_pass(recorded):
    repo = recorded._repository
    repo.answers.update(save_batch=2.9, save="anything", supersede=None, search=None, list_memories=None)
    assert recorded.save_memories_batch([]) == 2 and recorded.save_memory({}) == "anything"
    assert recorded.supersede("a", "b") is None and recorded.search("q") is None
    assert recorded.list_memories() is None
    recorded._agent.answer = 5
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        recorded.chat("m", include_memory=False)
    recorded._agent.answer = None
    assert recorded.chat_with_history([], include_memory=False) is None


# ------------------------------------------------------------------ defaults from the configuration
@pytest.mark.parametrize("given, configured, used", [
    (None, "tags", "tags"), ("", "tags", "tags"), ("graph", "tags", "graph"), (None, None, None),
])
def test_method_fill(recorded, given, configured, used):
    recorded.config.background_memory_method = configured
    recorded.search("q", method=given, limit=2.9)
    (args, kwargs), = recorded._repository.named("search")
    assert args == ("q",) and kwargs == {"method": used, "limit": 2, "user_id": None, "session_id": None,
                                         "tenant_id": None, "as_of": None}


TENANT_OPS = {
    "search": lambda f, t: f.search("q", tenant_id=t),
    "chat": lambda f, t: f.chat("q", tenant_id=t),
    "chat_with_history": lambda f, t: f.chat_with_history([{"role": "user", "content": "q"}], tenant_id=t),
    "list_memories": lambda f, t: f.list_memories(tenant_id=t),
    "delete_memories": lambda f, t: f.delete_memories(tenant_id=t),
    "get_stats": lambda f, t: f.get_stats(tenant_id=t),
    "save_conversation": lambda f, t: f.save_conversation([], tenant_id=t),
    "save_conversation/precomputed": lambda f, t: f.save_conversation([], tenant_id=t, precomputed_summary="s"),
    "search_async": lambda f, t: asyncio.run(f.search_async("q", tenant_id=t)),
    "chat_async": lambda f, t: asyncio.run(f.chat_async("q", tenant_id=t)),
    "chat_with_history_async": lambda f, t: asyncio.run(
        f.chat_with_history_async([{"role": "user", "content": "q"}], tenant_id=t)),
    "save_conversation_async": lambda f, t: asyncio.run(f.save_conversation_async([], tenant_id=t)),
}


def seen_tenant(facade):
    for name, args, kwargs in facade._repository.calls + facade._agent.calls:
        if "tenant_id" in kwargs:
            return kwargs["tenant_id"]
    raise AssertionError("no tenant passed on")


@pytest.mark.parametrize("op", TENANT_OPS)
@pytest.mark.parametrize("given, configured, used", [(None, "t1", "t1"), ("", "t1", ""), ("t2", "t1", "t2"),
                                                     (None, None, None)])
def test_tenant_fill_on_every_operation_that_takes_one(recorded, op, given, configured, used):
    recorded.config.tenant_id = configured
    TENANT_OPS[op](recorded, given)
    assert seen_tenant(recorded) == used


@pytest.mark.parametrize("op", TENANT_OPS)
def test_a_configured_tenant_that_is_not_text(recorded, op):
    recorded.config.tenant_id = 5
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        TENANT_OPS[op](recorded, None)
    TENANT_OPS[op](recorded, "given")  # only read when the call gives none


def test_configured_method_that_is_not_text(recorded):
    recorded.config.background_memory_method = 5
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        recorded.search("q")


def test_supersede_and_graph_stats_ignore_the_configured_tenant(make_facade):
    facade = make_facade(tenant_id="t1")
    facade.save_memories_batch([rec("a", "old", "t2"), rec("b", "new", "t2")])
    stats = facade.get_graph_stats()
    assert facade.supersede("a", "b") is True
    assert facade.repository._backend.get("a")["superseded_by"] == "b"
    facade.config.tenant_id = "other"
    assert facade.get_graph_stats()["total_nodes"] == stats["total_nodes"] == 2
    with pytest.raises(ValueError, match="A memory cannot supersede itself"):
        facade.supersede("a", "a")
    assert facade.supersede("b", "missing") is False


def test_save_memory_and_batch_fill_no_tenant_and_stamp_no_origin(make_facade, clean_env):
    facade = make_facade(tenant_id="t1")
    facade.save_memory({"id": "a", "summary": "one"})
    assert facade.save_memories_batch([{"id": "b", "summary": "two"}]) == 1
    assert facade.save_memories_batch([]) == 0
    stored = {r["id"]: r for r in facade.repository.memories}
    assert "tenant_id" not in stored["a"] and "tenant_id" not in stored["b"]
    assert facade.list_memories() == []  # scoped to t1: these are not in it


# ------------------------------------------------------------------ search and chat
def test_chat_without_memory_reads_no_configuration(recorded):
    class Exploding:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    recorded.config = Exploding()
    assert recorded.chat("m", include_memory=0) == "answer"
    assert recorded._agent.named("chat") == [(("m",), {"context": None})]
    assert recorded._repository.calls == []


def test_chat_gates_on_the_configuration_and_logs_the_hit_count(recorded, caplog):
    repo, agent = recorded._repository, recorded._agent
    recorded.config.background_memory_enabled = False
    recorded.chat("m")
    assert repo.calls == []
    recorded.config.background_memory_enabled = True
    with caplog.at_level(logging.DEBUG, logger="tolvane.core.tolvane"):
        recorded.chat("m")  # no hits: no context, no log
        repo.hits = [{"a": 1}, {"b": 2}]
        recorded.chat("m")
        recorded.config.debug = True
        recorded.chat("m", method="tags", user_id="u")
    assert [c[1] for c in agent.named("chat")] == [{"context": None}, {"context": None},
                                                    {"context": "<context>"}, {"context": "<context>"}]
    assert [r.getMessage() for r in caplog.records] == ["Found 2 relevant memories"]
    assert caplog.records[0].msg == "Found %d relevant memories"
    args, kwargs = repo.named("search")[-1]
    assert args == ("m",) and kwargs["method"] == "tags" and kwargs["user_id"] == "u" and kwargs["limit"] is None


def test_chat_with_history_searches_only_the_last_user_message(recorded):
    repo, agent = recorded._repository, recorded._agent
    repo.hits = [{"h": 1}]
    recorded.chat_with_history([{"role": "user", "content": "a"}, {"role": "user", "content": ""},
                                {"role": "assistant", "content": "x"}])
    recorded.chat_with_history([{"role": "assistant", "content": "x"}, {"content": "no role"}])
    recorded.chat_with_history([])
    assert repo.named("search") == []


def test_chat_with_history_copies_before_adding_context(recorded):
    repo, agent = recorded._repository, recorded._agent
    messages = [{"role": "user", "content": "first"}, {"role": "user", "content": "Which port?"},
                {"role": "assistant", "content": "80"}]
    snapshot = [dict(m) for m in messages]
    recorded.chat_with_history(messages)  # no hits
    assert agent.named("chat_with_history")[0][0][0] is messages
    repo.hits = [{"h": 1}]
    recorded.chat_with_history(messages)
    sent = agent.named("chat_with_history")[1][0][0]
    assert sent is not messages and messages == snapshot
    assert sent == [snapshot[0], {"role": "user", "content": "Which port?<context>"}, snapshot[2]]
    assert all(a is not b for a, b in zip(sent, messages))
    assert repo.named("search")[-1][0] == ("Which port?",)


def test_chat_with_history_refuses_a_non_text_query(recorded):
    with pytest.raises(TypeError, match="^Argument 'query' has incorrect type"):
        recorded.chat_with_history([{"role": "user", "content": [{"type": "text", "text": "x"}]}])
    with pytest.raises(AttributeError):
        recorded.chat_with_history(["not a map"])


def test_search_and_format_on_the_real_store(make_facade):
    facade = make_facade(output_format="text")
    facade.save_memories_batch([rec("a", "gateway on 8080", None, tags=["gateway"]),
                                rec("b", "backups nightly", None, tags=["backups"])])
    hits = facade.search("gateway", method="tags", limit=5)
    assert [h["memoria"]["id"] for h in hits] == ["a"]
    assert facade.format_memory_context(hits) == facade.repository.format_background(hits)
    assert facade.format_memory_context([]) == ""
    assert facade.search("gateway", as_of="1999-01-01T00:00:00") == []


def test_chat_with_the_real_agent_needs_a_key(make_facade):
    facade = make_facade()
    with pytest.raises(RuntimeError, match="OPENAI_API_KEY"):
        facade.chat("hello")


def test_chat_through_the_model_with_memory_context(make_facade, server):
    facade = make_facade(tenant_id="t1")
    facade.save_memory(rec("a", "The gateway listens on 8080", "t1", tags=["gateway"]))
    server.chat_answer = "It uses 8080."
    assert facade.chat("Which port does the gateway use?") == "It uses 8080."
    sent = server.chats()[-1]
    assert "The gateway listens on 8080" in sent[1]["content"] and sent[-1]["content"].startswith("Which port")


# ------------------------------------------------------------------ saving
def test_save_roads(recorded):
    agent = recorded._agent
    recorded.save_conversation(MESSAGES, precomputed_summary="", precomputed_tags=["t"])
    recorded.save_conversation(MESSAGES, user_id="u", precomputed_tags=["ignored"])
    (pre_args, pre_kw), = agent.named("build_precomputed_session_data")
    assert pre_args == () and pre_kw == {"messages": MESSAGES, "summary": "", "user_id": None, "session_id": None,
                                         "tenant_id": None, "tags": ["t"], "entities": None, "key_points": None}
    (args, kw), = agent.named("process_conversation")
    assert args == (MESSAGES,) and kw == {"user_id": "u", "session_id": None, "tenant_id": None}
    assert agent.named("build_precomputed_session_data")[0][1]["messages"] is MESSAGES


@pytest.mark.parametrize("record", [None, {}])
@pytest.mark.parametrize("debug", [False, True])
def test_no_record_saves_nothing(recorded, caplog, record, debug):
    recorded._agent.record = record
    recorded.config.debug = debug
    with caplog.at_level(logging.WARNING, logger="tolvane.core.tolvane"):
        assert recorded.save_conversation(MESSAGES) is False
    assert recorded._repository.calls == []
    assert [r.getMessage() for r in caplog.records] == (["Failed to process conversation"] if debug else [])


def test_a_record_that_is_not_a_map_is_refused_by_the_origin_stamp(recorded):
    recorded._agent.record = ["summary"]
    with pytest.raises(TypeError):
        recorded.save_conversation(MESSAGES)


@pytest.mark.parametrize("origin, env, stored", [(" Codex ", "api", "codex"), (None, " API ", "api"),
                                                  (None, None, None), ("  ", None, None)])
def test_origin_stamp(make_facade, clean_env, origin, env, stored):
    if env is not None:
        clean_env.setenv("TOLVANE_ORIGIN", env)
    facade = make_facade()
    assert facade.save_conversation(MESSAGES, session_id="s1", origin=origin) is True
    record = facade.repository.memories[0]
    assert record["source"].get("origin") == stored and record["source"]["session_id"] == "s1"


def test_save_conversation_offline_end_to_end(make_facade):
    facade = make_facade(tenant_id="acme")
    assert facade.save_conversation(MESSAGES, user_id="u1") is True
    record, = facade.list_memories()
    assert record["tenant_id"] == "acme" and record["user_id"] == "u1"
    assert "gateway" in record["tags"] and record["conversation"] == MESSAGES
    assert facade.search("gateway port")[0]["memoria"]["id"] == record["id"]


# ------------------------------------------------------------------ lifecycle and statistics
def test_bare_delete_is_a_tenant_dry_run_when_a_tenant_is_configured(make_facade):
    facade = make_facade(tenant_id="t1")
    facade.save_memories_batch([rec("a", "one", "t1"), rec("b", "two", "t2")])
    assert facade.delete_memories() == {"matched": 1, "deleted": 0, "dry_run": True, "ids": ["a"]}
    assert facade.memory_count == 2
    facade.config.tenant_id = None
    with pytest.raises(ValueError, match="requires a scope"):
        facade.delete_memories()


@pytest.mark.parametrize("dry_run, deleted", [(None, 1), (0, 1), ("no", 0), (True, 0), ([], 1)])
def test_dry_run_by_truth_value(make_facade, dry_run, deleted):
    facade = make_facade()
    facade.save_memories_batch([rec("a", "one", "t1"), rec("b", "two", "t2")])
    report = facade.delete_memories(tenant_id="t1", dry_run=dry_run)
    assert report["deleted"] == deleted and report["dry_run"] is (deleted == 0)
    assert facade.memory_count == 2 - deleted


def test_listing_and_statistics(make_facade):
    facade = make_facade(tenant_id="t1")
    facade.save_memories_batch([rec(f"m{i}", f"note {i}", "t1", created_at=f"2025-01-0{i + 1}T00:00:00")
                                for i in range(4)] + [rec("x", "other", "t2")])
    assert [r["id"] for r in facade.list_memories(limit=2.9)] == ["m3", "m2"]
    assert len(facade.list_memories(limit=0)) == 4 and len(facade.list_memories(limit=-1)) == 4
    assert facade.get_stats()["total_memories"] == 4
    assert facade.get_stats(tenant_id="t2", include_superseded="yes")["total_memories"] == 1


def test_repository_calls_are_by_keyword(recorded):
    recorded.list_memories("u", None, "t", 3, 1)
    recorded.delete_memories(len, "u", "s", "t", 0)
    recorded.get_stats(None, "s", "t", [])
    recorded.supersede("a", "b", "2025-01-01")
    repo = recorded._repository
    assert repo.named("list_memories") == [((), {"user_id": "u", "session_id": None, "tenant_id": "t", "limit": 3,
                                                  "include_embeddings": True})]
    assert repo.named("delete_memories") == [((), {"predicate": len, "user_id": "u", "session_id": "s",
                                                   "tenant_id": "t", "dry_run": False})]
    assert repo.named("get_stats") == [((), {"user_id": None, "session_id": "s", "tenant_id": "t",
                                             "include_superseded": False})]
    assert repo.named("supersede") == [(("a", "b"), {"valid_until": "2025-01-01"})]


MEMBERS = ["__init__", "_build_backend", "repository", "agent", "graph", "search", "supersede", "list_memories",
           "delete_memories", "chat", "chat_with_history", "save_conversation", "save_memories_batch", "save_memory",
           "get_stats", "get_graph_stats", "get_top_memories", "format_memory_context", "search_async",
           "save_conversation_async", "chat_async", "chat_with_history_async", "memory_count"]


def test_members_in_declaration_order_and_in_the_stub():
    import ast
    import pathlib

    declared = [n for n in vars(Tolvane) if n in MEMBERS]
    assert declared == MEMBERS
    stub = pathlib.Path(facade_module.__file__).with_name("tolvane.pyi")
    if stub.exists():  # installed beside the module
        tree = ast.parse(stub.read_text())
        cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Tolvane")
        stubbed = [n.name for n in cls.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
        assert stubbed == MEMBERS
