"""Bridge from coroutines to blocking calls."""
import asyncio

__all__ = ["run_sync"]


async def run_sync(func, /, *args, **kwargs):
    """Runs `func(*args, **kwargs)` on a worker thread and gives its result.

    The event loop keeps running meanwhile; the call's error is raised at the
    await, and context variables are visible to the call.
    """
    if not callable(func):
        raise TypeError(f"run_sync needs a callable, got {type(func).__name__}")
    return await asyncio.to_thread(func, *args, **kwargs)
