import pathlib
from typing import Any

from tolvane.memory.origin import resolve_origin as resolve_origin


_GROK_PAYLOAD_KEYS: tuple = ...

_SKIP_PROMPT_PREFIXES: tuple = ...

def pick(payload: dict[str, Any], *keys: str, default: Any = None) -> Any:
    """
    The first value of a payload field under any of its spellings.

    Args: payload: dict; then key names, positionally; default: any value, by name (None).
    A key counts when its value is neither None nor ""; a name starting with an upper-case
    letter is also tried with that letter lower-cased.
    Returns: the first value found, else default.
    Raises: TypeError when payload is not a dict.
    """

def is_grok_payload(payload: dict[str, Any]) -> bool:
    """
    Whether a payload is in Grok's dialect.

    Args: payload: dict.
    Returns: True when it holds any key of _GROK_PAYLOAD_KEYS, whatever its value.
    Raises: TypeError when payload is not a dict.
    """

def extract_user_query(text: str) -> str:
    """
    The person's question inside a wrapped prompt.

    Args: text: str.
    Returns: the first <user_query> block's content, trimmed; without one, the text trimmed,
    or "" when it starts with wrapper markup (_SKIP_PROMPT_PREFIXES).
    Raises: TypeError when text is not a str.
    """

def hook_origin(payload: dict[str, Any] | None = None) -> str:
    """
    The origin of the memories the hooks write.

    Args: payload: dict or None (default).
    Returns: TOLVANE_ORIGIN (trimmed, lower-cased) when set; else "grok" for a Grok payload or
    envelope; else "claude-code".
    Raises: TypeError when payload is neither a dict nor None.
    """

def hook_author() -> str | None:
    """
    The author stamped on hook memories.

    Returns: TOLVANE_AUTHOR trimmed, or None when unset or blank.
    """

def session_memory_id(session_id: str | None, origin: str) -> str | None:
    """
    The id of a session's one memory.

    Args: session_id: str or None; origin: str.
    Returns: "grok-session-" (origin "grok") or "claude-session-" and the id as given; None for
    None or "".
    Raises: TypeError for arguments of other types.
    """

def grok_session_dir(cwd: str | None, session_id: str | None) -> pathlib.Path | None:
    """
    The Grok session folder of a working directory and session.

    Args: cwd: str or None; session_id: str or None.
    Returns: GROK_HOME (else ~/.grok) / sessions / percent-encoded cwd / session id as a Path when
    that folder exists; None otherwise, and for a session id holding "/", "\\", NUL or "..".
    Raises: TypeError for arguments of other types.
    """

def grok_history_to_claude_entries(history_path: Any, last_assistant: str = '') -> list[dict[str, Any]]:
    """
    The task and outcome of a Grok session history as transcript entries.

    Args: history_path: a path; last_assistant: str (default ""), the payload's last reply.
    Returns: up to two entries {"type": "user"|"assistant", "message": {"content": str}}.
    Lines that are not JSON objects or not UTF-8 are skipped; an unreadable file counts as empty.
    Raises: TypeError when last_assistant is not a str.
    """

def write_claude_transcript(entries: list[dict[str, Any]], dest: Any) -> None:
    """
    Writes transcript entries as JSON lines.

    Args: entries: list; dest: a path. One json.dumps(entry, ensure_ascii=False) per line, each
    ended by a line feed; an empty list gives an empty file, created 0600.
    Raises: TypeError when entries is not a list; OSError when the file cannot be written.
    """

def normalize_payload(raw: dict[str, Any], event: str) -> dict[str, Any]:
    """
    Folds a hook payload of either dialect into the hook envelope.

    Args: raw: dict, the payload; event: str, the canonical event.
    Returns: a new dict with prompt, cwd, session_id, transcript_path, stop_hook_active and
    _client, in that order. On "stop" without a transcript path a transcript is synthesised
    in a new private temporary folder (prefix "tolvane-grok-").
    Raises: TypeError for arguments of other types and for a prompt, cwd or session id that is
    not text; OSError when the transcript cannot be written.
    """

_MIN_PROMPT_CHARS: int = 12

_RECALL_LIMIT: int = 5

_FOREGROUND_BUILD_BYTES: int = 2097152

def _build_recall_index() -> bool:
    """
    Builds the recall index of the store the hooks' settings name, whole (the detached builder's work).

    Returns: whether the store now has an index the recall can use.
    """

def handle_user_prompt_submit(payload: dict[str, Any]) -> str:
    """
    Memories of earlier sessions for a submitted prompt.

    Args: payload: dict, the hook envelope (prompt, cwd, session_id are read).
    Returns: the recall text (a header and one "- [date] summary" line per memory), or "" for a
    prompt under 12 characters, a slash command, no memory outside this session, or a store
    that cannot be opened (reported on one line of standard error).
    Raises: TypeError for a payload that is not a dict; the outside server's and store's errors.
    """

def _recall(repo: Any, query: str, tenant_id: str | None) -> list[dict[str, Any]]:
    """
    search_memory(repo, query, method=recall_method(repo), limit=5, tenant_id=tenant_id), retried
    once with "graph" (and a line on standard error) when another method fails.

    Args: repo; query: str; tenant_id: str or None.
    Returns: what search_memory returned.
    """

def recall_method(repo: Any) -> str:
    """
    The recall's search method.

    Args: repo: the repository.
    Returns: TOLVANE_RECALL_METHOD trimmed and lower-cased when set; else "hybrid" when the
    repository can embed, "graph" otherwise.
    """

def project_tenant(cwd: str | None) -> str | None:
    """
    The tenant of every hook read and write.

    Args: cwd: str or None.
    Returns: TOLVANE_TENANT_ID trimmed when set; else "claude-project-" and the slug of the
    directory's name (or, for a name without a-z or digits, the first 12 hex digits of the
    SHA-256 of cwd); None for None, "" or a root directory.
    Raises: TypeError when cwd is neither a str nor None.
    """

def _sanitize(text: str) -> str:
    """
    Each run of punctuation (outside \\w, white space, U+00C0-U+00FF and "-") becomes one blank.

    Args: text: str.
    Returns: str.
    Raises: TypeError when text is not a str.
    """

def _default_memory_env() -> None:
    """
    Sets MEMORY_FILE to ~/.tolvane/memoria.json when it is unset, and creates its folder
    (new folders 0700; a home folder that does not exist is not made).

    Raises: OSError when the folder cannot be made.
    """

_SUMMARY_TASK_CHARS: int = 300

_SUMMARY_OUTCOME_CHARS: int = 400

_MIN_TRUNCATE_RATIO: float = 0.6

_SENTENCE_ENDINGS: tuple = ('. ', '.\n', '! ', '!\n', '? ', '?\n', '\n')

_FALSEY: frozenset = ...

_CLIENT_LABELS: dict = ...

def _block_text(content: Any) -> str:
    """
    The text of a message's content.

    Args: content: any value.
    Returns: text as it is; for a list, the non-empty texts of its {"type": "text"} blocks joined
    by line feeds; "" for anything else.
    Raises: TypeError when a text block's text is neither text nor empty.
    """

def extract_task_and_outcome(transcript_path: str) -> dict[str, str]:
    """
    The task and the outcome of an assistant transcript (JSON lines).

    Args: transcript_path: str, a Claude Code transcript or a Codex rollout file.
    Returns: {"task": str, "outcome": str}, both trimmed: the person's first question (the
    slash command's name when there was none) and the assistant's last reply. Of a Codex
    rollout only the user's and the assistant's messages count, the context Codex injects
    (markup, AGENTS.md text) aside. Lines that are
    not JSON objects or not UTF-8, lines longer than 8 MiB, entries marked "isMeta" and text
    blocks whose text is not text are skipped. The file is read forward until the question
    is found and backward from its end to the last reply, at most 256 MiB each way. A file that
    is not a regular file, or cannot be read, is reported on standard error and gives what was
    read.
    Raises: TypeError when transcript_path is not a str.
    """

def redact_secrets(text: str) -> str:
    """
    Credential-looking text replaced by "<REDACTED>".

    Args: text: str.
    Returns: str.
    Raises: TypeError when text is not a str.
    """

def truncate_at_boundary(text: str, limit: int) -> str:
    """
    The text trimmed and cut to a budget at a sentence or word break.

    Args: text: str; limit: int.
    Returns: the text when it fits; else cut at the last sentence break at or after 60% of the
    limit (no ellipsis), else at the last blank there, else at the limit, with "\\u2026".
    Raises: TypeError for arguments of other types.
    """

def _summary_limit(env_var: str, default: int) -> int:
    """
    A positive character budget from the environment.

    Args: env_var: str; default: int.
    Returns: the variable as a base-10 integer when it is one and positive, else default.
    """

def autosave_enabled() -> bool:
    """
    Whether the stop hook saves: False when TOLVANE_HOOKS_AUTOSAVE is 0, false, no or off
    (trimmed, any case).
    """

def build_session_memory(session_id: str, cwd: str | None, task: str, outcome: str, origin: str | None = None) -> dict[str, Any] | None:
    """
    The session's memory record.

    Args: session_id: str; cwd: str or None; task: str; outcome: str; origin: str or None.
    The tags are drawn from the first 16,384 characters of the redacted task and outcome.
    Returns: a dict with id, summary, tags, entities, key_points, source, updated_at and, when
    the project has one, tenant_id; None when task is empty.
    Raises: TypeError for arguments of other types; ImportError without tolvane.utils.text.
    """

def handle_stop(payload: dict[str, Any]) -> None:
    """
    Saves the session's memory, or refreshes it when it is stored already.

    Args: payload: dict, the hook envelope.
    Nothing happens with autosave off, stop_hook_active set, no transcript or session, or no task;
    a transcript without a task (but a Grok one) and a store that cannot be opened are reported
    on one line of standard error.
    Raises: TypeError for a payload that is not a dict; the outside server's and store's errors.
    """

def run_hook(event: str) -> int:
    """
    The hook command: handles one assistant event.

    Args: event: str, the event word (UserPromptSubmit, Stop, SessionEnd and their spellings).
    Reads one JSON payload from standard input; on a prompt prints the recall (as Grok's JSON
    for a Grok payload), on a stop saves or refreshes the session's memory. Input that cannot be
    read or decoded, unknown events, a store that cannot be opened and handler failures are
    reported on standard error.
    Returns: 0.
    Raises: TypeError when event is not a str; KeyboardInterrupt and SystemExit pass.
    """

def _normalize_event(event: str) -> str:
    """
    The canonical event: "user-prompt-submit" or "stop" for their spellings, else the word.

    Args: event: str.
    Returns: str.
    """

def wrap_recall(text: str) -> str:
    """
    The recall in Grok's output form.

    Args: text: str.
    Returns: one line of JSON {"additionalContext": T, "hookSpecificOutput": {"hookEventName":
    "UserPromptSubmit", "additionalContext": T}} with T the trimmed text; "" when T is empty.
    """

import re
_USER_QUERY: re.Pattern[str]
_COMMAND_INVOCATION: re.Pattern[str]
_SECRET_PATTERNS: re.Pattern[str]
def __getattr__(name: str) -> object: ...
