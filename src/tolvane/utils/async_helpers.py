"""Bridge from coroutines to blocking calls."""
import asyncio
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T")

__all__ = ["run_sync"]


async def run_sync(func: Callable[..., T], /, *args: Any, **kwargs: Any) -> T:
    """Runs `func(*args, **kwargs)` on a worker thread and gives its result.

    The event loop keeps running meanwhile; the call's error is raised at the
    await, and context variables are visible to the call.
    """
    if not callable(func):
        raise TypeError(f"run_sync needs a callable, got {type(func).__name__}")
    return await asyncio.to_thread(func, *args, **kwargs)
