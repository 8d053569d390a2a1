"""The `tolvane-mcp` command and the two calls the assistant hooks make.

`tolvane-mcp hook <event>` runs one assistant hook (`tolvane.assistant_hooks.run_hook`)
on the JSON payload given on standard input; `tolvane-mcp --help` says so. There
is no MCP server behind the name: the command has this one sub-command.

`build_repository()` builds the repository the hooks read and write, from
`MEMORY_FILE` and `MemoryConfig.from_env()`; `search_memory()` searches it and
returns the records found, best first.

Everything is imported when first needed: the hook command runs as a fresh
process before every prompt, and a prompt that triggers no recall should not pay
for the repository.
"""
import os
import sys

# Read by type checkers only: the hook command runs as a fresh process before
# every prompt and imports nothing it does not use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any, NoReturn

    from tolvane.memory.repository import MemoryRepository

__all__ = ["build_repository", "main", "search_memory"]

USAGE = "usage: tolvane-mcp hook <event>"
HELP = USAGE + """

Runs one coding-assistant hook on the event's JSON payload, read from standard
input. Events: UserPromptSubmit (prints the memories of earlier sessions of the
project that match the prompt) and Stop or SessionEnd (saves or refreshes the
session's memory). Problems are reported on standard error as "tolvane hook: ..."
lines; the exit status is 0 whatever happens, so a hook never breaks the session.
"""

# Credentials and settings that make an embedding provider usable. Without any of
# them the repository would log a missing-credential error on every prompt.
_PROVIDER_VARIABLES = ("TOLVANE_EMBEDDING_PROVIDER", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY")


def _provider_configured() -> bool:
    return any((os.environ.get(name) or "").strip() for name in _PROVIDER_VARIABLES)


def build_repository() -> "MemoryRepository":
    """The `MemoryRepository` of the hooks.

    The memory file is `MEMORY_FILE` when it is set and not empty, else the
    configuration's; every other setting comes from `MemoryConfig.from_env()`,
    the storage backend too (`TOLVANE_STORAGE_BACKEND=postgres` with
    `TOLVANE_POSTGRES_DSN` gives the PostgreSQL store). Embeddings are on only
    when the configuration allows them and a provider is configured
    (`TOLVANE_EMBEDDING_PROVIDER`, `OPENAI_API_KEY` or `AZURE_OPENAI_API_KEY`).

    The OpenAI and Azure OpenAI embedding requests go through the package's
    lean HTTP client (`tolvane.utils._openai_http`), not the `openai` package.

    Raises what the configuration, the backend choice and the repository raise.
    """
    from tolvane.core.config import MemoryConfig

    config = MemoryConfig.from_env()
    memory_file = os.environ.get("MEMORY_FILE") or config.memory_file
    enable_embeddings = bool(config.enable_embeddings) and _provider_configured()
    if not enable_embeddings:
        return _repository(config, memory_file, False)
    # The hook's process lives for one prompt: the lean HTTP client of the
    # embeddings route serves it, where loading the openai package would cost
    # more than the hook's whole work.
    from tolvane.utils import _openai_http

    with _openai_http.chosen():
        return _repository(config, memory_file, True)


def _repository(config: "Any", memory_file: str, enable_embeddings: bool) -> "MemoryRepository":
    from tolvane.memory.backends import build_backend
    from tolvane.memory.repository import MemoryRepository

    return MemoryRepository(
        memory_file=memory_file,
        embedding_model=config.embedding_model,
        embedding_dim=config.embedding_dim,
        enable_embeddings=enable_embeddings,
        debug=config.debug,
        memory_limit=config.background_memory_limit,
        threshold=config.background_memory_threshold,
        storage_format=config.storage_format,
        output_format=config.output_format,
        encryption_key=config.encryption_key,
        preserve_identifiers=config.preserve_identifiers,
        identifier_regex=config.identifier_regex,
        graph_weights=config.graph_weights,
        backend=build_backend(config),
    )


def search_memory(repo: "MemoryRepository", query: str, method: str = "graph", limit: int = 5,
                  tenant_id: str | None = None) -> "list[dict[str, Any]]":
    """The records of `repo.search(query, method=, limit=, tenant_id=)`, best first.

    A `tenant_id` of None searches every tenant. Errors of the search (an unknown
    method, a vector method without an embedding provider, a store failure) are
    raised.
    """
    hits = repo.search(query, method=method, limit=limit, tenant_id=tenant_id)
    return [hit["memoria"] for hit in hits]


# The package's own two functions: while the module holds these, the recall may
# answer from the recall index beside the memory file instead of a repository.
_PLAIN = (build_repository, search_memory)


def main(argv: "Sequence[str] | None" = None) -> int:
    """Entry point of `tolvane-mcp`. Returns the exit status: run_hook's for
    `hook <event>`, 0 after the help for `--help` or `-h` and after the version
    for `--version`, 2 after a usage line for anything else."""
    args = sys.argv[1:] if argv is None else list(argv)
    if args in (["--help"], ["-h"]):
        sys.stdout.write(HELP)
        return 0
    if args == ["--version"]:
        from tolvane import __version__

        print(f"tolvane-mcp {__version__}")
        return 0
    if len(args) != 2 or args[0] != "hook":
        print(USAGE, file=sys.stderr)
        return 2
    from tolvane.assistant_hooks import run_hook

    global _exit_after_hook
    _exit_after_hook = argv is None
    if argv is None:
        # The command's own process: a PostgreSQL store's statements wait at
        # most 2 s for a lock another session holds (or queues for, as a
        # schema change behind a long reader does), so the hook reports it on
        # one line instead of hanging the assistant and waiting on the server.
        os.environ["PGOPTIONS"] = (os.environ.get("PGOPTIONS", "") + " -c lock_timeout=2s").strip()
    try:
        status = run_hook(args[1])
    finally:
        _exit_after_hook = False
    if argv is None:
        _exit_now(status)
    return status


# Set while the command runs a hook in a process that ends with os._exit: the
# recall then leaves its repository in `_kept`, where the kernel frees it with
# the process, instead of visiting every record before the output is printed.
_exit_after_hook = False
_kept: "list[Any]" = []


def _exit_now(status: int) -> "NoReturn":
    """Ends the command's process once its output is out. The process holds a
    whole store (thousands of records, millions of floats) that the kernel
    frees at once, where the interpreter's shutdown would visit and free every
    object first: for a large store, longer than the hook's own work."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(0 if status is None else int(status))


if __name__ == "__main__":
    sys.exit(main())
