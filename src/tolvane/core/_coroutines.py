"""The coroutine forms of the facade's search, saving and both chats.

Each is a method of Tolvane that checks its arguments at once, natively, by
the declaration of its native form (so a wrong one raises before any coroutine
exists), and returns one of the coroutines below. The bodies only sequence the
awaits; every step they take is a native step shared with the plain
operations. Only the repository's search and save go to a worker thread
(through the facade module's run_sync, read at each use); the agent's
coroutines are awaited directly.
"""
from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from types import ModuleType
from typing import Any

# Set by install(): the native facade module and its steps.
_facade: ModuleType
_steps: Any


async def search_async(self: Any, query: str, method: str | None, limit: int | None, user_id: str | None,
                       session_id: str | None, tenant_id: str | None, as_of: Any) -> list[dict[str, Any]]:
    method, tenant_id = _steps.search_defaults(self, method, tenant_id)
    hits = await _facade.run_sync(self._repository.search, query, method=method, limit=limit, user_id=user_id,
                                  session_id=session_id, tenant_id=tenant_id, as_of=as_of)
    result: list[dict[str, Any]] = _steps.check_list(hits)
    return result


async def chat_async(self: Any, message: str, include_memory: bool, method: str | None, user_id: str | None,
                     session_id: str | None, tenant_id: str | None) -> str:
    context = None
    if include_memory and self.config.background_memory_enabled:
        hits = await self.search_async(message, method=method, user_id=user_id, session_id=session_id,
                                       tenant_id=tenant_id)
        context = _steps.context_of(self, hits)
    answer: str = _steps.check_str(await self._agent.chat_async(message, context=context))
    return answer


async def chat_with_history_async(self: Any, messages: list[dict[str, Any]], include_memory: bool,
                                  method: str | None, user_id: str | None, session_id: str | None,
                                  tenant_id: str | None) -> str:
    if include_memory and self.config.background_memory_enabled:
        query = _steps.history_query(messages)
        if query:
            hits = await self.search_async(query, method=method, user_id=user_id, session_id=session_id,
                                           tenant_id=tenant_id)
            if hits:
                messages = _steps.with_context(messages, _steps.context_of(self, hits))
    answer: str = _steps.check_str(await self._agent.chat_with_history_async(messages))
    return answer


async def save_conversation_async(self: Any, messages: list[dict[str, Any]], user_id: str | None,
                                  session_id: str | None, tenant_id: str | None, summary: str | None,
                                  tags: list[str] | None, entities: list[str] | None, key_points: list[str] | None,
                                  origin: str | None) -> Any:
    tenant_id = _steps.fill_tenant(self, tenant_id)
    if summary is not None:
        record = _steps.precomputed_record(self, messages, summary, user_id, session_id, tenant_id, tags, entities,
                                           key_points)
    else:
        record = await self._agent.process_conversation_async(messages, user_id=user_id, session_id=session_id,
                                                              tenant_id=tenant_id)
    if not _steps.stamp_record(self, record, origin):
        return False
    return await _facade.run_sync(self._repository.save, record)


def _coroutine_method(native: Callable[..., Any]) -> Callable[..., Any]:
    """The native method, marked as a coroutine function: it returns the coroutine."""

    @functools.wraps(native)
    def method(self: Any, /, *args: Any, **kwargs: Any) -> Any:
        return native(self, *args, **kwargs)

    # The native docstring opens with the signature, which help() shows anyway.
    head, _, rest = (native.__doc__ or "").partition("\n\n")
    if head.startswith(native.__name__ + "("):
        method.__doc__ = rest
    return inspect.markcoroutinefunction(method)


def install(cls: type, facade: ModuleType, steps: Any) -> None:
    """Marks the native coroutine forms of `cls` and keeps the facade's module and steps."""
    global _facade, _steps
    _facade, _steps = facade, steps
    for name in ("search_async", "save_conversation_async", "chat_async", "chat_with_history_async"):
        setattr(cls, name, _coroutine_method(getattr(cls, name)))
