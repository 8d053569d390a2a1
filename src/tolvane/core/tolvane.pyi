from collections.abc import Callable, Coroutine
import datetime
import logging
from typing import Any

from tolvane.core.agent import KnowledgeAgent as KnowledgeAgent
import tolvane.core.config
from tolvane.core.config import MemoryConfig as MemoryConfig
from tolvane.graph.concept_graph import ConceptGraph as ConceptGraph
from tolvane.memory.origin import (
    apply_source_origin as apply_source_origin
)
from tolvane.memory.repository import (
    MemoryRepository as MemoryRepository
)
from tolvane.utils.async_helpers import run_sync as run_sync


logger: logging.Logger = ...

class Tolvane:
    """
    The entry object: one configuration, one repository over one store, one knowledge agent.
    """

    def __init__(self, config: tolvane.core.config.MemoryConfig | None = None) -> None:
        """
        Builds the facade from a configuration.

        Args: config: a MemoryConfig; None (or a false value) reads one with MemoryConfig.from_env().
        The configuration chooses the store (TOLVANE_STORAGE_BACKEND: file or postgres), builds the repository from fourteen of its settings and the agent from its model.
        Raises: ValueError for an unknown backend name or PostgreSQL without TOLVANE_POSTGRES_DSN; ImportError when the PostgreSQL store cannot load; the errors of the store's, the repository's and the agent's constructors.
        """

    config: MemoryConfig

    _repository: MemoryRepository

    _agent: KnowledgeAgent

    def _build_backend(self) -> Any:
        """
        The storage backend the configuration chooses: None for the flat-file store, else a new PostgresVectorBackend.

        Raises: ValueError for an unknown name or PostgreSQL without a connection string.
        """

    @property
    def repository(self) -> MemoryRepository:
        """The MemoryRepository itself."""

    @property
    def agent(self) -> KnowledgeAgent:
        """The KnowledgeAgent itself."""

    @property
    def graph(self) -> ConceptGraph:
        """
        The repository's global ConceptGraph, built first when it is missing or stale.
        """

    def search(self, query: str, method: str | None = None, limit: int | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, as_of: str | datetime.datetime | None = None) -> list[dict[str, Any]]:
        """
        Searches the memories.

        Args: query: text; method: text or None (empty or None: config.background_memory_method); limit: int or None (None: config.background_memory_limit); user_id, session_id, tenant_id: text or None (tenant None: config.tenant_id); as_of: ISO-8601 text, a datetime or None (now).
        Returns: the repository's list of hits.
        Raises: TypeError for a wrongly typed argument or configured default; the repository's search errors.
        """

    def supersede(self, old_id: str, new_id: str, valid_until: str | None = None) -> bool:
        """
        Marks old_id as replaced by new_id from valid_until (default: the new record's valid_from, else its created_at, else now). Acts on any two ids: the configured tenant is not applied.

        Returns: the repository's truth value.
        Raises: TypeError; ValueError when both ids are the same.
        """

    def list_memories(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, limit: int = 50, include_embeddings: bool = False) -> list[dict[str, Any]]:
        """
        Stored records of a scope, newest first.

        Args: user_id, session_id, tenant_id (None: config.tenant_id); limit: int (0 or less: all); include_embeddings: flag.
        Returns: a list of record copies.
        Raises: TypeError.
        """

    def delete_memories(self, predicate: Callable[[dict[str, Any]], Any] | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, dry_run: bool = True) -> dict[str, Any]:
        """
        Deletes the records of a scope that a predicate accepts; a dry run by default.

        Args: predicate: a callable taking a record, or None; user_id, session_id, tenant_id (None: config.tenant_id); dry_run: flag.
        Returns: the repository's DeleteReport.
        Raises: TypeError; ValueError with neither a scope nor a predicate.
        """

    def chat(self, message: str, include_memory: bool = True, method: str | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> str:
        """
        The agent's answer to a message, with the memories it finds as context.

        Args: message: text; include_memory: flag (memories are searched when it and config.background_memory_enabled hold); method, user_id, session_id, tenant_id as for search.
        Returns: the answer text.
        Raises: TypeError; the search's and the agent's errors.
        """

    def chat_with_history(self, messages: list[dict[str, Any]], include_memory: bool = True, method: str | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> str:
        """
        The agent's answer to a conversation; the memories found for the last user message are appended to a copy of it.

        Args: messages: a list of {role, content} maps; include_memory, method, user_id, session_id, tenant_id as for chat.
        Returns: the answer text. The caller's list and maps are never changed.
        Raises: TypeError; the search's and the agent's errors.
        """

    def save_conversation(self, messages: list[dict[str, Any]], user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, precomputed_summary: str | None = None, precomputed_tags: list[str] | None = None, precomputed_entities: list[str] | None = None, precomputed_key_points: list[str] | None = None, origin: str | None = None) -> bool:
        """
        Distils a conversation into one memory record and saves it.

        Args: messages: a list of {role, content} maps; user_id, session_id, tenant_id (None: config.tenant_id); precomputed_summary: text or None (given: the record is built from it and the precomputed lists, no model is asked); precomputed_tags, precomputed_entities, precomputed_key_points: lists or None; origin: the writing client, or None (TOLVANE_ORIGIN).
        Returns: the repository's save result; False when the agent gives no record.
        Raises: TypeError; the agent's errors; the repository's uncaught save errors.
        """

    def save_memories_batch(self, data_list: list[dict[str, Any]]) -> int:
        """
        Saves prepared records in one batch. No tenant is filled and no origin stamped here.

        Returns: the number saved.
        Raises: TypeError.
        """

    def save_memory(self, data: dict[str, Any]) -> bool:
        """
        Saves one prepared record. No tenant is filled and no origin stamped here.

        Returns: the repository's save result.
        Raises: TypeError.
        """

    def get_stats(self, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, include_superseded: bool = False) -> dict[str, Any]:
        """
        The repository's statistics for a scope (tenant None: config.tenant_id).

        Returns: a RepositoryStats map.
        Raises: TypeError.
        """

    def get_graph_stats(self) -> dict[str, Any]:
        """
        Statistics of the global graph over every stored record, whatever tenant is configured; computed under the repository lock.

        Returns: a GraphStats map.
        """

    def get_top_memories(self, limit: int = 10, by: str = 'density', user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> list[tuple[str, float]]:
        """
        The memories ranking highest in the global graph, as (summary, score) pairs.

        Args: limit: int; by: "centrality", else density; user_id, session_id, tenant_id (None: config.tenant_id). A scoped call ranks three times limit and keeps the pairs whose own record is in the scope.
        Returns: a list of pairs, highest first.
        Raises: TypeError; ImportError without the repository's scope test.
        """

    def format_memory_context(self, results: list[dict[str, Any]]) -> str:
        """
        Search hits formatted as context in the configured output format.

        Args: results: a list of hits.
        Returns: text (empty for no hits).
        Raises: TypeError.
        """

    def search_async(self, query: str, method: str | None = None, limit: int | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, as_of: str | datetime.datetime | None = None) -> Coroutine[Any, Any, list[dict[str, Any]]]:
        """
        Coroutine form of search: arguments are checked now; the configuration is read and the repository searched (on a worker thread) when it is awaited.
        """

    def save_conversation_async(self, messages: list[dict[str, Any]], user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None, precomputed_summary: str | None = None, precomputed_tags: list[str] | None = None, precomputed_entities: list[str] | None = None, precomputed_key_points: list[str] | None = None, origin: str | None = None) -> Coroutine[Any, Any, bool]:
        """
        Coroutine form of save_conversation: the agent's distilling coroutine is awaited directly, the repository's save runs on a worker thread.
        """

    def chat_async(self, message: str, include_memory: bool = True, method: str | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> Coroutine[Any, Any, str]:
        """
        Coroutine form of chat: awaits search_async, then the agent's chat_async.
        """

    def chat_with_history_async(self, messages: list[dict[str, Any]], include_memory: bool = True, method: str | None = None, user_id: str | None = None, session_id: str | None = None, tenant_id: str | None = None) -> Coroutine[Any, Any, str]:
        """
        Coroutine form of chat_with_history: awaits search_async, then the agent's chat_with_history_async.
        """

    @property
    def memory_count(self) -> int:
        """The number of stored records: every tenant, superseded ones included."""
