"""`tolvane-mcp hook <event>` as the assistants run it: a fresh process per event,
the payload on standard input, a temporary HOME and a real memory file."""
import json
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

import pytest
from secret_shapes import ORDINARY, secret_cases

import tolvane

HEADER = "Memorias Tolvane relevantes de sessoes anteriores (contexto de fundo):"


def _installed():
    """Whether the package under test is the pip-installed one (as on CI), not
    a developer's staged build put first on PYTHONPATH."""
    here = pathlib.Path(tolvane.__file__).resolve()
    sites = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return any(site in here.parents for site in sites)


def hook_command():
    script = pathlib.Path(sys.executable).with_name("tolvane-mcp")
    if script.exists():
        return [str(script)]
    # The console script is made by pip; an installed package without it is a fault.
    assert not _installed(), f"the installed package has no {script}"
    return [sys.executable, "-c", "import sys; from tolvane.mcp_server import main; sys.exit(main())"]


COMMAND = hook_command()


class Hooks:
    """Runs the command with a clean environment of its own."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.grok = root / "grok"
        for d in (self.home, self.tmp, self.grok):
            d.mkdir()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("TOLVANE_", "GROK_", "OPENAI_", "AZURE_", "GOOGLE_", "GEMINI_"))
                    and k != "MEMORY_FILE"}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmp), GROK_HOME=str(self.grok))

    @property
    def memory_file(self):
        return self.home / ".tolvane" / "memoria.json"

    def records(self):
        return {r["id"]: r for r in json.loads(self.memory_file.read_text(encoding="utf-8"))}

    def run(self, event, payload, *, argv=None, timeout=60, **env):
        data = payload if isinstance(payload, bytes) else (
            payload.encode() if isinstance(payload, str) else json.dumps(payload).encode())
        argv = COMMAND + (["hook", event] if argv is None else argv)
        p = subprocess.run(argv, input=data, capture_output=True, env={**self.env, **env}, cwd=self.root,
                           timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def transcript(self, name, task, outcome):
        path = self.root / name
        lines = [{"type": "user", "message": {"content": task}},
                 {"type": "assistant", "message": {"content": [{"type": "text", "text": outcome}]}}]
        path.write_text("".join(json.dumps(l) + "\n" for l in lines), encoding="utf-8")
        return str(path)


@pytest.fixture
def hooks(tmp_path):
    return Hooks(tmp_path)


# The unknown-event line names every word the command takes, so the fix is in it.
KNOWN_EVENTS = ("; expected one of UserPromptSubmit, user_prompt_submit, user-prompt-submit, Stop, stop, SessionEnd, "
                "session_end, session-end\n")


@pytest.mark.parametrize("stdin, event, out, err", [
    ("", "UserPromptSubmit", "", ""),
    ("\n", "Stop", "", "tolvane hook: invalid stdin payload: Expecting value: line 2 column 1 (char 1)\n"),
    (b"\xff{}", "Stop", "",
     "tolvane hook: invalid stdin payload: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte\n"),
    ("[1]", "Stop", "", ""), ('"x"', "bogus", "", ""), ("null", "UserPromptSubmit", "", ""),
    ("{}", "STOP", "", "tolvane hook: unknown event 'STOP'" + KNOWN_EVENTS),
    ("{}", "it's", "", "tolvane hook: unknown event \"it's\"" + KNOWN_EVENTS),
    ("{}", "UserPrompt", "", "tolvane hook: unknown event 'UserPrompt'" + KNOWN_EVENTS),
    ('{"prompt": "short"}', "user_prompt_submit", "", ""),
    ('{"prompt": "/compact the whole conversation"}', "UserPromptSubmit", "", ""),
])
def test_dispatch_and_reports(hooks, stdin, event, out, err):
    assert hooks.run(event, stdin) == (0, out, err)
    assert not (hooks.home / ".tolvane").exists()


def test_envelope_failure_is_reported_before_the_event_is_judged(hooks):
    rc, out, err = hooks.run("bogus", {"prompt": 5})
    assert (rc, out) == (0, "")
    assert err.startswith("tolvane hook: handler failed:\n")
    assert "TypeError: Argument 'text' has incorrect type (expected str, got int)" in err


@pytest.mark.parametrize("args", [[], ["hook"], ["serve"], ["hook", "Stop", "extra"], ["--help", "x"],
                                  ["--version", "x"], ["-V"]])
def test_usage(hooks, args):
    assert hooks.run(None, "{}", argv=args) == (2, "", "usage: tolvane-mcp hook <event>\n")


def test_version(hooks):
    assert hooks.run(None, "", argv=["--version"]) == (0, f"tolvane-mcp {tolvane.__version__}\n", "")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(hooks, flag):
    rc, out, err = hooks.run(None, "", argv=[flag])
    assert (rc, err) == (0, "")
    assert out.startswith("usage: tolvane-mcp hook <event>\n\n") and "UserPromptSubmit" in out and "Stop" in out


def test_claude_code_session_saved_refreshed_and_recalled(hooks):
    cwd = str(hooks.root / "api")
    first = hooks.transcript("t1.jsonl", "How do I fix the login redirect loop?", "Kept the session cookie.")
    assert hooks.run("Stop", {"session_id": "s1", "cwd": cwd, "transcript_path": first}) == (0, "", "")
    assert stat.S_IMODE(os.stat(hooks.memory_file.parent).st_mode) == 0o700
    saved = hooks.records()["claude-session-s1"]
    assert saved["summary"] == ("Claude Code session in api: How do I fix the login redirect loop? "
                                "| Outcome: Kept the session cookie.")
    assert saved["entities"] == ["api"] and saved["tenant_id"] == "claude-project-api"
    assert saved["source"] == {"session_id": "s1", "origin": "claude-code"}

    # The second stop of the session refreshes the same record in place.
    second = hooks.transcript("t2.jsonl", "How do I fix the login redirect loop?", "Moved the check to the gateway.")
    assert hooks.run("SessionEnd", {"session_id": "s1", "cwd": cwd, "transcript_path": second},
                     TOLVANE_AUTHOR="ana") == (0, "", "")
    refreshed = hooks.records()["claude-session-s1"]
    assert len(hooks.records()) == 1
    assert refreshed["created_at"] == saved["created_at"] and refreshed["tenant_id"] == saved["tenant_id"]
    assert refreshed["summary"].endswith("| Outcome: Moved the check to the gateway.")
    assert refreshed["source"]["author"] == "ana"
    hooks.run("Stop", {"session_id": "s1", "cwd": cwd, "transcript_path": second}, TOLVANE_AUTHOR="bob")
    assert hooks.records()["claude-session-s1"]["source"]["author"] == "ana"

    prompt = {"session_id": "s2", "cwd": cwd, "prompt": "why does the login redirect loop?"}
    rc, out, err = hooks.run("UserPromptSubmit", prompt)
    assert (rc, err) == (0, "")
    assert out == f"{HEADER}\n- [{saved['created_at'][:10]}] {refreshed['summary']}\n"
    # The session's own memory is never recalled into it, nor another project's.
    assert hooks.run("UserPromptSubmit", {**prompt, "session_id": "s1"}) == (0, "", "")
    assert hooks.run("UserPromptSubmit", {**prompt, "cwd": str(hooks.root / "web")}) == (0, "", "")


def test_folders_of_one_name_share_a_tenant_until_each_names_its_own(hooks):
    path = hooks.transcript("t.jsonl", "Which port does the API gateway listen on?", "Port 8080.")
    prompt = {"session_id": "s2", "cwd": str(hooks.root / "personal" / "api"),
              "prompt": "which port does the gateway use?"}
    hooks.run("Stop", {"session_id": "s1", "cwd": str(hooks.root / "work" / "api"), "transcript_path": path})
    assert "Claude Code session in api" in hooks.run("UserPromptSubmit", prompt)[1]
    hooks.memory_file.unlink()
    hooks.run("Stop", {"session_id": "s1", "cwd": str(hooks.root / "work" / "api"), "transcript_path": path},
              TOLVANE_TENANT_ID="work-api")
    assert hooks.run("UserPromptSubmit", prompt, TOLVANE_TENANT_ID="personal-api") == (0, "", "")
    assert "Claude Code session in api" in hooks.run("UserPromptSubmit", prompt, TOLVANE_TENANT_ID="work-api")[1]


def test_grok_session_through_history_and_recall(hooks):
    workspace = "/home/ana/grok proj"
    session = hooks.grok / "sessions" / "%2Fhome%2Fana%2Fgrok%20proj" / "g1"
    session.mkdir(parents=True)
    (session / "chat_history.jsonl").write_text("".join(json.dumps(l) + "\n" for l in [
        {"type": "user", "content": "<system-reminder>context</system-reminder>"},
        {"type": "user", "content": "<user_query>Explain the cache eviction policy</user_query>"},
        {"type": "assistant", "content": "It is LRU with a five minute TTL."}]), encoding="utf-8")
    stop = {"hookEventName": "Stop", "sessionId": "g1", "workspaceRoot": workspace}
    assert hooks.run("Stop", stop) == (0, "", "")
    rec = hooks.records()["grok-session-g1"]
    assert rec["summary"] == ("Grok session in grok proj: Explain the cache eviction policy "
                              "| Outcome: It is LRU with a five minute TTL.")
    assert rec["source"]["origin"] == "grok" and rec["tenant_id"] == "claude-project-grok-proj"
    assert os.listdir(hooks.tmp) == []  # the synthesised transcript is gone

    rc, out, err = hooks.run("UserPromptSubmit", {"hookEventName": "UserPromptSubmit", "sessionId": "g2",
                                                  "workspaceRoot": workspace,
                                                  "userPrompt": "<user_query>what is the cache eviction?</user_query>"})
    text = f"{HEADER}\n- [{rec['created_at'][:10]}] {rec['summary']}"
    assert (rc, err) == (0, "")
    assert out == json.dumps({"additionalContext": text, "hookSpecificOutput": {
        "hookEventName": "UserPromptSubmit", "additionalContext": text}}, ensure_ascii=False) + "\n"


def test_grok_stop_without_history_uses_the_payload(hooks):
    stop = {"sessionId": "g3", "workspaceRoot": "/w/svc", "userPrompt": "Olá, rename the queue worker",
            "lastAssistantMessage": "Renamed it.\nDone."}
    assert hooks.run("Stop", stop) == (0, "", "")
    assert hooks.records()["grok-session-g3"]["summary"] == (
        "Grok session in svc: Olá, rename the queue worker | Outcome: Renamed it.\nDone.")
    assert os.listdir(hooks.tmp) == []


def test_secrets_never_reach_the_store(hooks):
    jwt = "eyJhbGciOiJIUzI1NiJ9" + "Qx7" * 12
    task = "Deploy with api_key=sk-live-123 and then check " + jwt + " works for the " + "staging " * 3
    path = hooks.transcript("t.jsonl", task, "Deployed; password: hunter2 rotated")
    assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api", "transcript_path": path},
                     TOLVANE_SUMMARY_TASK_CHARS="60") == (0, "", "")
    stored = hooks.memory_file.read_text(encoding="utf-8")
    for fragment in ("sk-live-123", "Qx7Qx7", "hunter2", "eyJhbGci"):
        assert fragment not in stored
    assert "<REDACTED>" in hooks.records()["claude-session-s"]["summary"]


@pytest.mark.parametrize("payload_extra, env", [({}, {"TOLVANE_HOOKS_AUTOSAVE": " OFF "}),
                                                ({"stop_hook_active": True}, {})])
def test_nothing_saved_when_switched_off(hooks, payload_extra, env):
    path = hooks.transcript("t.jsonl", "A question worth saving", "An answer")
    payload = {"session_id": "s", "cwd": "/w/api", "transcript_path": path, **payload_extra}
    assert hooks.run("Stop", payload, **env) == (0, "", "")
    assert not hooks.memory_file.exists()


SETTING_LINES = [
    ("TOLVANE_RECALL_METHOD", "vector",
     "is not a search method (graph, embedding, hybrid, tags or entities); the recall searches by the graph method"),
    ("TOLVANE_HOOKS_AUTOSAVE", "nein",
     "is not one of 1, true, yes, on, 0, false, no or off; the stop hook saves"),
    ("TOLVANE_SUMMARY_TASK_CHARS", "abc", "is not a whole number above 0; a saved memory keeps 300 characters"),
    ("TOLVANE_SUMMARY_TASK_CHARS", "12.5", "is not a whole number above 0; a saved memory keeps 300 characters"),
    ("TOLVANE_SUMMARY_OUTCOME_CHARS", "-5", "is not a whole number above 0; a saved memory keeps 400 characters"),
    ("TOLVANE_HOOK_DEBUG", "maybe", "is not one of 1, true, yes, on, 0, false, no or off; no tracebacks are added"),
    ("TOLVANE_STRICT_EMBEDDINGS", "yes", "is not true or false (any case, no blanks around it); it is read as false"),
    ("USE_AZURE_OPENAI", " true", "is not true or false (any case, no blanks around it); it is read as false"),
    # Values the hooks take stay quiet.
    ("TOLVANE_RECALL_METHOD", " Graph ", None), ("TOLVANE_HOOKS_AUTOSAVE", "Yes", None),
    ("TOLVANE_SUMMARY_TASK_CHARS", " 1_000 ", None), ("TOLVANE_STRICT_EMBEDDINGS", "FALSE", None),
]


@pytest.mark.parametrize("name, value, complaint", SETTING_LINES)
def test_a_hook_setting_it_cannot_use_is_one_line_and_the_hook_does_its_work(hooks, name, value, complaint):
    line = f"tolvane hook: {name}={value!r} {complaint}\n" if complaint else ""
    cwd = str(hooks.root / "api")
    task = "Which port does the API gateway listen on? " + "It matters. " * 30
    path = hooks.transcript("t.jsonl", task, "Port 8080, behind nginx.")
    assert hooks.run("Stop", {"session_id": "s1", "cwd": cwd, "transcript_path": path}, **{name: value}) == (
        0, "", line)
    saved = hooks.records()["claude-session-s1"]
    if value == " 1_000 ":
        assert saved["key_points"] == [task.strip()]
    else:
        assert 180 <= len(saved["key_points"][0]) <= 300  # cut to the default budget
    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "s2", "cwd": cwd,
                                                  "prompt": "which port does the gateway use?"}, **{name: value})
    assert (rc, err) == (0, line)
    assert out == f"{HEADER}\n- [{saved['created_at'][:10]}] {saved['summary']}\n"


def test_failures_are_reported_and_exit_zero(hooks):
    missing = str(hooks.root / "missing.jsonl")
    assert hooks.run("Stop", {"session_id": "s", "transcript_path": missing}) == (
        0, "", f"tolvane hook: cannot read transcript: [Errno 2] No such file or directory: '{missing}'\n")
    # A stop that fails after its transcript was synthesised leaves no conversation text behind.
    rc, out, err = hooks.run("Stop", {"sessionId": "g", "userPrompt": "a question to keep", "lastAssistantMessage": "x"},
                             TOLVANE_STORAGE_BACKEND="nosuch")
    assert (rc, out) == (0, "") and err.startswith("tolvane hook: cannot open the memory store: ")
    assert os.listdir(hooks.tmp) == []


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


STORE_FAILURES = [
    ({"TOLVANE_STORAGE_BACKEND": "nosuch"},
     "ValueError: TOLVANE_STORAGE_BACKEND must be one of file, postgres, got 'nosuch'"),
    ({"TOLVANE_STORAGE_BACKEND": "postgres", "TOLVANE_EMBEDDING_DIM": "8",
      "TOLVANE_POSTGRES_DSN": f"postgresql://tolvane@127.0.0.1:{closed_port()}/tolvane?connect_timeout=5"},
     "OperationalError: connection to server at \"127.0.0.1\""),
]


@pytest.mark.parametrize("env, cause", STORE_FAILURES)
@pytest.mark.parametrize("event", ["UserPromptSubmit", "Stop"])
def test_a_store_that_cannot_be_opened_is_one_line(hooks, env, cause, event):
    path = hooks.transcript("t.jsonl", "A question worth saving", "An answer")
    payload = {"session_id": "s", "cwd": "/w/api", "transcript_path": path, "prompt": "a question long enough"}
    rc, out, err = hooks.run(event, payload, **env)
    assert (rc, out) == (0, "")
    assert err.startswith("tolvane hook: cannot open the memory store: " + cause)
    assert err.count("\n") == 1, err
    # Asked for, by the hooks' switch or the store's own, the traceback follows the line.
    for debug in ({"TOLVANE_HOOK_DEBUG": "1"}, {"TOLVANE_DEBUG": " On "}):
        rc, out, err = hooks.run(event, payload, **debug, **env)
        assert (rc, out) == (0, "")
        assert err.startswith("tolvane hook: cannot open the memory store: " + cause)
        assert "\nTraceback (most recent call last):\n" in err


@pytest.mark.parametrize("stdin, message", [
    ("[" * 100_000, "maximum recursion depth exceeded while decoding a JSON array"),
    ('{"n": ' + "7" * 5000 + "}", "Exceeds the limit (4300 digits) for integer string conversion"),
])
def test_payloads_the_decoder_refuses_are_invalid(hooks, stdin, message):
    rc, out, err = hooks.run("Stop", stdin)
    assert (rc, out) == (0, "")
    assert err.startswith("tolvane hook: invalid stdin payload: " + message)
    assert err.count("\n") == 1, err


@pytest.fixture
def not_a_file(hooks, request):
    if request.param == "fifo":
        path = hooks.root / "fifo"
        os.mkfifo(path)  # no writer: opening it to read would wait for ever
        return str(path)
    if request.param == "directory":
        return str(hooks.root)
    return request.param


@pytest.mark.parametrize("not_a_file, message", [
    ("fifo", "not a regular file: '{}'"), ("/dev/zero", "not a regular file: '{}'"),
    ("/dev/urandom", "not a regular file: '{}'"), ("directory", "[Errno 21] Is a directory: '{}'"),
], indirect=["not_a_file"])
def test_only_regular_transcripts_are_read(hooks, not_a_file, message):
    payload = {"session_id": "s", "cwd": "/w/api", "transcript_path": not_a_file}
    assert hooks.run("Stop", payload, timeout=20) == (
        0, "", "tolvane hook: cannot read transcript: " + message.format(not_a_file) + "\n")
    assert not hooks.memory_file.exists()


def test_a_line_past_the_cap_is_skipped(hooks):
    # A tool's output of 9 MB in one entry, made to look like the session's task.
    path = hooks.root / "t.jsonl"
    huge = {"type": "user", "message": {"content": "Paste of the build log " + "x" * (9 << 20)}}
    lines = [huge, {"type": "user", "message": {"content": "Why is the build log so long?"}},
             {"type": "assistant", "message": {"content": "It prints every test."}}]
    path.write_text("".join(json.dumps(l) + "\n" for l in lines), encoding="utf-8")
    assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api", "transcript_path": str(path)}) == (0, "", "")
    assert hooks.records()["claude-session-s"]["summary"] == (
        "Claude Code session in api: Why is the build log so long? | Outcome: It prints every test.")


def test_claude_codes_own_notes_are_not_the_task(hooks):
    # As Claude Code writes a session that ran a local command before the first question.
    caveat = ("Caveat: The messages below were generated by the user while running local commands. DO NOT "
              "respond to these messages or otherwise consider them in your response unless the user "
              "explicitly asks you to.")
    common = {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/ana/infra",
              "sessionId": "6b1f", "version": "1.0.51", "gitBranch": "main"}
    lines = [{**common, "type": "user", "message": {"role": "user", "content": caveat}, "isMeta": True,
              "uuid": "a1", "timestamp": "2025-07-14T09:12:03.120Z"},
             {**common, "type": "user", "message": {"role": "user", "content": "Which node pool runs the ingest jobs?"},
              "uuid": "a2", "timestamp": "2025-07-14T09:12:09.402Z"},
             {**common, "type": "assistant", "message": {"role": "assistant", "content": [
                 {"type": "text", "text": "The spot pool, since March."}]}, "uuid": "a3",
              "timestamp": "2025-07-14T09:12:15.002Z"}]
    path = hooks.root / "t.jsonl"
    path.write_text("".join(json.dumps(l) + "\n" for l in lines), encoding="utf-8")
    assert hooks.run("Stop", {"session_id": "6b1f", "cwd": "/home/ana/infra", "transcript_path": str(path)}) == (
        0, "", "")
    assert hooks.records()["claude-session-6b1f"]["summary"] == (
        "Claude Code session in infra: Which node pool runs the ingest jobs? | Outcome: The spot pool, since March.")


CODEX_SESSION = "0199a7c2-5b1e-7f30-9d4e-3c2b1a0f9e8d"


def codex_rollout(path, question, answer="The coupon ran before tax rounding; it now runs after."):
    """A Codex rollout file as Codex writes one: the session's metadata, the
    context it injects as the person's first messages, its developer message,
    then the turn with its reasoning, a tool call and the reply."""
    def line(kind, payload, second):
        return {"timestamp": f"2025-10-02T08:14:{second:02d}.512Z", "type": kind, "payload": payload}

    def message(role, kind, text):
        return {"type": "message", "role": role, "content": [{"type": kind, "text": text}]}

    lines = [
        line("session_meta", {"id": CODEX_SESSION, "timestamp": "2025-10-02T08:14:01.100Z", "cwd": "/home/ana/webshop",
                              "originator": "codex_cli_rs", "cli_version": "0.44.0", "instructions": None,
                              "git": {"commit_hash": "4e1d0c2", "branch": "main"}}, 1),
        line("response_item", message("developer", "input_text",
                                      "<permissions instructions>Filesystem sandboxing: workspace-write."
                                      "</permissions instructions>"), 1),
        line("response_item", message("user", "input_text",
                                      "# AGENTS.md instructions for /home/ana/webshop\n\n<INSTRUCTIONS>\n"
                                      "Use pnpm, never npm.\n</INSTRUCTIONS>"), 1),
        line("response_item", message("user", "input_text",
                                      "<environment_context>\n  <cwd>/home/ana/webshop</cwd>\n  <approval_policy>"
                                      "on-request</approval_policy>\n  <sandbox_mode>workspace-write</sandbox_mode>\n"
                                      "  <shell>bash</shell>\n</environment_context>"), 1),
        line("turn_context", {"cwd": "/home/ana/webshop", "approval_policy": "on-request",
                              "sandbox_policy": {"mode": "workspace-write"}, "model": "gpt-5-codex",
                              "effort": "medium", "summary": "auto"}, 2),
    ]
    if question:
        lines += [
            line("response_item", message("user", "input_text", question), 2),
            line("event_msg", {"type": "user_message", "message": question, "images": []}, 2),
            line("response_item", {"type": "reasoning", "summary": [
                {"type": "summary_text", "text": "**Tracing the coupon through checkout**"}], "content": None,
                "encrypted_content": "gAAAAABo3k1Qx"}, 5),
            line("response_item", {"type": "function_call", "name": "shell",
                                   "arguments": json.dumps({"command": ["rg", "-n", "coupon", "src"]}),
                                   "call_id": "call_Xq1"}, 6),
            line("response_item", {"type": "function_call_output", "call_id": "call_Xq1",
                                   "output": json.dumps({"output": "src/cart.ts:41: applyCoupon(total)",
                                                         "metadata": {"exit_code": 0}})}, 7),
            line("event_msg", {"type": "agent_message", "message": answer}, 9),
            line("response_item", message("assistant", "output_text", answer), 9),
            line("event_msg", {"type": "token_count", "info": None, "rate_limits": None}, 9),
        ]
    path.write_text("".join(json.dumps(l) + "\n" for l in lines), encoding="utf-8")
    return str(path)


def codex_stop(transcript):
    return {"session_id": CODEX_SESSION, "turn_id": "1", "transcript_path": transcript, "cwd": "/home/ana/webshop",
            "hook_event_name": "Stop", "model": "gpt-5-codex", "permission_mode": "default",
            "stop_hook_active": False,
            "last_assistant_message": "The coupon ran before tax rounding; it now runs after."}


def test_codex_session_saved_and_recalled(hooks):
    path = codex_rollout(hooks.root / "rollout.jsonl", "Why does the checkout total ignore the coupon?")
    assert hooks.run("Stop", codex_stop(path), TOLVANE_ORIGIN="codex") == (0, "", "")
    rec = hooks.records()[f"claude-session-{CODEX_SESSION}"]
    assert rec["summary"] == ("Codex session in webshop: Why does the checkout total ignore the coupon? "
                              "| Outcome: The coupon ran before tax rounding; it now runs after.")
    assert rec["source"] == {"session_id": CODEX_SESSION, "origin": "codex"}
    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "next", "cwd": "/home/ana/webshop", "turn_id": "1",
                                                  "prompt": "is the coupon applied before tax?"})
    assert (rc, err) == (0, "")
    assert out == f"{HEADER}\n- [{rec['created_at'][:10]}] {rec['summary']}\n"


def claude_code_transcript(path, question, answer):
    """A Claude Code transcript as Claude Code writes one: the question, a tool
    call and its result, then the reply after the model's thinking."""
    common = {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/ana/webshop",
              "sessionId": "5d0c", "version": "1.0.98", "gitBranch": "main"}
    lines = [{**common, "type": "user", "message": {"role": "user", "content": question}, "uuid": "u1",
              "timestamp": "2025-09-03T10:01:02.100Z"},
             {**common, "parentUuid": "u1", "type": "assistant", "message": {
                 "id": "msg_01", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5", "content": [
                     {"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"command": "cat .env"}}],
                 "stop_reason": None, "usage": {"input_tokens": 12, "output_tokens": 40}},
              "requestId": "req_01", "uuid": "a1", "timestamp": "2025-09-03T10:01:05.200Z"},
             {**common, "parentUuid": "a1", "type": "user", "message": {"role": "user", "content": [
                 {"tool_use_id": "toolu_01", "type": "tool_result", "content": question}]}, "uuid": "u2",
              "timestamp": "2025-09-03T10:01:06.300Z"},
             {**common, "parentUuid": "u2", "type": "assistant", "message": {
                 "id": "msg_02", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5", "content": [
                     {"type": "thinking", "thinking": "Checking the settings.", "signature": "EqQBCkYIBxgCKkB"},
                     {"type": "text", "text": answer}], "stop_reason": "end_turn",
                 "usage": {"input_tokens": 90, "output_tokens": 300}},
              "requestId": "req_02", "uuid": "a2", "timestamp": "2025-09-03T10:01:09.400Z"}]
    path.write_text("".join(json.dumps(l) + "\n" for l in lines), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("kind", ["claude code", "codex"])
def test_no_secret_of_any_family_reaches_the_store_or_its_index(hooks, kind):
    # Every family in the question and, drawn afresh, in the reply, with budgets
    # that keep the whole of both in the summary.
    def text(seed):
        return "\n".join(["Why does the deploy fail?", *ORDINARY, *(t for _, t, _ in secret_cases(seed))])
    question, answer = text(1), text(2)
    secrets = [s for seed in (1, 2) for _, _, s in secret_cases(seed)]
    budgets = {"TOLVANE_SUMMARY_TASK_CHARS": "100000", "TOLVANE_SUMMARY_OUTCOME_CHARS": "100000"}
    if kind == "codex":
        path = codex_rollout(hooks.root / "rollout.jsonl", question, answer)
        assert hooks.run("Stop", codex_stop(path), TOLVANE_ORIGIN="codex", **budgets) == (0, "", "")
        session = f"claude-session-{CODEX_SESSION}"
    else:
        path = claude_code_transcript(hooks.root / "t.jsonl", question, answer)
        assert hooks.run("Stop", {"session_id": "5d0c", "cwd": "/home/ana/webshop", "transcript_path": path},
                         **budgets) == (0, "", "")
        session = "claude-session-5d0c"
    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "next", "cwd": "/home/ana/webshop",
                                                  "prompt": "why does the deploy fail?"})
    assert (rc, err) == (0, "", ) and "<REDACTED>" in out
    summary = hooks.records()[session]["summary"]
    for ordinary in ORDINARY:
        assert ordinary in summary
    index = pathlib.Path(f"{hooks.memory_file}.recall")
    assert index.exists()
    stored = [p.read_bytes() for p in hooks.memory_file.parent.iterdir()]
    for secret in secrets:
        middle = secret[max(0, len(secret) // 2 - 5):len(secret) // 2 + 5]
        for data in stored:
            for piece in (secret, middle):
                assert piece.encode() not in data and json.dumps(piece)[1:-1].encode() not in data, piece


def test_a_transcript_without_a_question_is_reported(hooks):
    path = codex_rollout(hooks.root / "rollout.jsonl", None)
    assert hooks.run("Stop", codex_stop(path)) == (
        0, "", f"tolvane hook: no question of the person found in the transcript, so the session was not saved: "
               f"{path}\n")
    assert not hooks.memory_file.exists()
    # A Grok stop with nothing to tell stays silent: its transcript is made from what Grok gave.
    assert hooks.run("Stop", {"sessionId": "g", "workspaceRoot": "/w/svc"}) == (0, "", "")
    # Another payload without a transcript is named, not the temporary file made for it.
    assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api"}) == (
        0, "", "tolvane hook: no question of the person found: the payload has no transcript_path and no prompt, "
               "so the session was not saved\n")
    assert os.listdir(hooks.tmp) == []


def test_a_stop_does_not_read_the_prompt(hooks):
    path = hooks.transcript("t.jsonl", "Which queue does the mailer use?", "The default one.")
    assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api", "transcript_path": path, "prompt": 5}) == (
        0, "", "")
    assert hooks.records()["claude-session-s"]["summary"].startswith("Claude Code session in api: Which queue")


def test_postgres_store_end_to_end(hooks, pg_database):
    env = {"TOLVANE_STORAGE_BACKEND": "postgres", "TOLVANE_POSTGRES_DSN": pg_database, "TOLVANE_EMBEDDING_DIM": "384"}
    cwd = "/srv/billing"
    path = hooks.transcript("t.jsonl", "Why do the invoices round down?", "Switched to decimal arithmetic.")
    assert hooks.run("Stop", {"session_id": "p1", "cwd": cwd, "transcript_path": path}, **env) == (0, "", "")
    path = hooks.transcript("t2.jsonl", "Why do the invoices round down?", "Decimal with banker's rounding.")
    assert hooks.run("Stop", {"session_id": "p1", "cwd": cwd, "transcript_path": path}, TOLVANE_AUTHOR="ana",
                     **env) == (0, "", "")
    assert not hooks.memory_file.exists()

    import psycopg

    with psycopg.connect(pg_database) as conn:
        rows = conn.execute("SELECT id, tenant_id, record FROM qor_memories").fetchall()
    assert [(r[0], r[1]) for r in rows] == [("claude-session-p1", "claude-project-billing")]
    assert rows[0][2]["summary"].endswith("| Outcome: Decimal with banker's rounding.")
    assert rows[0][2]["source"]["author"] == "ana"

    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "p2", "cwd": cwd,
                                                  "prompt": "how do the invoices round?"}, **env)
    assert (rc, err) == (0, "")
    assert out.startswith(HEADER + "\n- [") and out.endswith("| Outcome: Decimal with banker's rounding.\n")


def test_a_store_that_cannot_take_its_lock_is_one_line(hooks):
    path = hooks.transcript("t.jsonl", "How is the lock taken?", "With flock on a file beside it.")
    payload = {"session_id": "s", "cwd": "/w/api", "transcript_path": path}
    assert hooks.run("Stop", payload) == (0, "", "")
    before = hooks.memory_file.read_bytes()
    lock = hooks.memory_file.with_name("memoria.json.lock")
    lock.unlink()
    lock.mkdir()
    # The refresh of a stored session and the first save of another both refuse to write.
    cause = f"[Errno 21] Is a directory: '{lock}'. The memory file {hooks.memory_file} was not written."
    assert hooks.run("Stop", payload) == (
        0, "", f"tolvane hook: cannot save the session's memory: IsADirectoryError: {cause}\n")
    assert hooks.run("Stop", {**payload, "session_id": "t"}) == (0, "", f"tolvane hook: Error saving memory: {cause}\n")
    assert hooks.memory_file.read_bytes() == before


@pytest.mark.parametrize("home", ["missing", "a file"])
@pytest.mark.parametrize("event", ["UserPromptSubmit", "Stop"])
def test_a_home_that_cannot_hold_the_store_is_one_line(hooks, home, event):
    path = hooks.transcript("t.jsonl", "Where do the memories go?", "Into the home folder.")
    target = hooks.root / "nohome"
    if home == "a file":
        target.write_text("x")
    payload = {"session_id": "s", "cwd": "/w/api", "transcript_path": path, "prompt": "where do the memories go?"}
    error = ("[Errno 2] No such file or directory" if home == "missing" else "[Errno 20] Not a directory")
    assert hooks.run(event, payload, HOME=str(target)) == (
        0, "", f"tolvane hook: cannot make the memory file's folder {target}/.tolvane: {error}: '{target}'; "
               "set MEMORY_FILE to a file in a folder that can be written\n")
    assert target.exists() == (home == "a file")  # a missing home is not made


@pytest.mark.parametrize("linked", [False, True])
def test_the_stores_own_lines_are_hook_lines(hooks, linked):
    # A memory file written with a key, read by a hook that was not given it;
    # the file in its place or a symbolic link to it.
    from tolvane.utils.encryption import FileEncryptor

    hooks.memory_file.parent.mkdir(mode=0o700)
    target = hooks.root / "shared.json" if linked else hooks.memory_file
    target.write_bytes(FileEncryptor(FileEncryptor.generate_key()).encrypt_text("[]"))
    if linked:
        hooks.memory_file.symlink_to(target)
    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "s", "cwd": "/w/api",
                                                  "prompt": "which key opens the store?"})
    assert (rc, out) == (0, "")
    assert err == (f"tolvane hook: The memory file {hooks.memory_file} looks encrypted and the store has no key: its "
                   f"records are not loaded, and nothing is written over it. Give the store the key it was written "
                   f"with ({KEY_SETTING}).\n")


KEY_SETTING = "TOLVANE_ENCRYPTION_KEY, or MemoryConfig's encryption_key"
# Words of the stored memories and of the new session: none may appear in the
# clear anywhere beside an encrypted store.
STORED, SESSION = "zebracanary", "penguinlattice"


def clear_text_beside(folder):
    """The files under `folder` that hold a memory's words in the clear, or were set aside."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file() and (
        ".unreadable-" in p.name or any(w.encode() in p.read_bytes() for w in (STORED, SESSION))))


def encrypted_store(hooks, secret):
    from tolvane.utils.encryption import FileEncryptor

    records = [{"id": f"m{i}", "summary": f"{STORED} gateway retry {i}", "tags": ["gateway", "retry"],
                "tenant_id": "claude-project-api", "created_at": f"2026-01-{1 + i:02d}T10:00:00"} for i in range(5)]
    hooks.memory_file.parent.mkdir(mode=0o700, exist_ok=True)
    hooks.memory_file.write_bytes(FileEncryptor(secret).encrypt_text(json.dumps(records)))
    return records


@pytest.mark.parametrize("without", [{}, {"TOLVANE_ENCRYPTION_KEY": ""}], ids=["key unset", "key empty"])
def test_an_encrypted_store_without_its_key_is_kept_whole_and_nothing_is_written_in_the_clear(hooks, without):
    from tolvane.utils.encryption import FileEncryptor

    secret = FileEncryptor.generate_key()
    records = encrypted_store(hooks, secret)
    before = hooks.memory_file.read_bytes()
    prompt = {"session_id": "s", "cwd": "/w/api", "prompt": f"why does the {STORED} gateway retry?"}
    stop = {"session_id": "s", "cwd": "/w/api",
            "transcript_path": hooks.transcript("t.jsonl", f"Why does the {SESSION} gateway retry?", "It backs off.")}
    file = hooks.memory_file
    # Each hook says once what is wrong, and where the key goes; nothing is
    # moved, written over, or written beside the file (no recall index either).
    said = {"UserPromptSubmit": f"tolvane hook: The memory file {file} looks encrypted and the store has no key: its "
                                f"records are not loaded, and nothing is written over it. Give the store the key it "
                                f"was written with ({KEY_SETTING}).\n",
            "Stop": f"tolvane hook: cannot save the session's memory: The memory file {file} looks encrypted and the "
                    f"store has no key, so nothing was written over it: give the store the key it was written with "
                    f"({KEY_SETTING}).\n"}
    for event, payload in [("UserPromptSubmit", prompt), ("Stop", stop), ("UserPromptSubmit", prompt)]:
        got = hooks.run(event, payload, **without)
        assert sorted(p.name for p in file.parent.iterdir()) == ["memoria.json", "memoria.json.lock"]
        assert file.read_bytes() == before
        assert clear_text_beside(hooks.home) == []
        assert got == (0, "", said[event])
    # With its key every memory is there, and the session is added to them.
    rc, out, err = hooks.run("UserPromptSubmit", {**prompt, "session_id": "s2"}, TOLVANE_ENCRYPTION_KEY=secret)
    assert (rc, err) == (0, "") and out.startswith(HEADER + "\n- [2026-01-")
    assert hooks.run("Stop", stop, TOLVANE_ENCRYPTION_KEY=secret) == (0, "", "")
    stored = json.loads(FileEncryptor(secret).decrypt_text(file.read_bytes()))
    assert [r["id"] for r in stored] == [r["id"] for r in records] + ["claude-session-s"]
    assert clear_text_beside(hooks.home) == []


# The hook command as a user that may not read the memory file: started by
# root (the interpreter's own files may lie where nobody cannot read them),
# which takes on nobody before the command runs.
AS_NOBODY = """
    import os, sys
    import json, logging, tempfile, traceback
    import tolvane.mcp_server, tolvane.assistant_hooks, tolvane.core.config, tolvane.memory.repository
    import tolvane.memory.backends.base, tolvane.memory.backends.flat_store, tolvane.memory.origin
    import tolvane.utils.encryption, tolvane.utils.text
    os.setgid(65534)
    os.setuid(65534)
    sys.argv = ["tolvane-mcp", "hook", sys.argv[1]]
    sys.exit(tolvane.mcp_server.main())
    """


def test_a_memory_file_this_user_may_not_read_is_kept_whole():
    if os.geteuid() != 0:
        pytest.skip("the user nobody is taken on only by root")
    root = pathlib.Path(tempfile.mkdtemp(prefix="tolvane-hook-"))
    try:
        root.chmod(0o755)
        hooks = Hooks(root)
        file = hooks.memory_file
        file.parent.mkdir(mode=0o700)
        records = [{"id": f"m{i}", "summary": f"kafka gateway retry {i}", "tenant_id": "claude-project-api"}
                   for i in range(5)]
        file.write_text(json.dumps(records))
        file.chmod(0o600)  # root's, in a folder of nobody's own: nobody could rename it
        for p in (hooks.home, file.parent, hooks.tmp, hooks.grok):
            os.chown(p, 65534, 65534)
        before = file.read_bytes()
        transcript = hooks.transcript("t.jsonl", "Why does the kafka gateway retry?", "It backs off.")
        payload = {"session_id": "s", "cwd": "/w/api", "prompt": "why does the kafka gateway retry?",
                   "transcript_path": transcript}
        cause = f"[Errno 13] Permission denied: '{file}'"
        step = "give this user read and write access to it (its mode or owner)."
        said = {"UserPromptSubmit": f"tolvane hook: Error loading file: {cause}. The records of {file} are not "
                                    f"loaded, and nothing is written over the file until it can be read: {step}\n",
                "Stop": f"tolvane hook: cannot save the session's memory: {cause}. The memory file {file} could not "
                        f"be read, so nothing was written over it: {step}\n"}
        for event in ("UserPromptSubmit", "Stop"):
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(AS_NOBODY), event],
                                  input=json.dumps(payload), capture_output=True, text=True, env=hooks.env, cwd=root,
                                  timeout=60)
            assert sorted(p.name for p in file.parent.iterdir()) == ["memoria.json", "memoria.json.lock"]
            assert file.read_bytes() == before
            assert (done.returncode, done.stdout, done.stderr) == (0, "", said[event])
    finally:
        shutil.rmtree(root)


def test_a_prompt_that_meets_a_file_being_rewritten_names_it_and_writes_nothing(hooks):
    # The file as another tool leaves it halfway through writing it in place.
    hooks.memory_file.parent.mkdir(mode=0o700)
    whole = json.dumps([{"id": f"m{i}", "summary": "kafka gateway retry", "tags": ["kafka"]} for i in range(20)],
                       indent=2).encode()
    hooks.memory_file.write_bytes(whole[:len(whole) // 2])
    rc, out, err = hooks.run("UserPromptSubmit", {"session_id": "s", "cwd": "/w/api",
                                                  "prompt": "why does the kafka gateway retry?"})
    assert (rc, out) == (0, "")
    assert "Starting fresh" not in err and err.count("\n") == 1
    assert err.startswith("tolvane hook: Error loading file: ")
    assert err.endswith(f". The records of {hooks.memory_file} are not loaded; unless it can be read by then, the "
                        f"next save moves it aside to {hooks.memory_file}.unreadable-<time> before writing.\n")
    assert hooks.memory_file.read_bytes() == whole[:len(whole) // 2]
    assert not [p for p in hooks.memory_file.parent.iterdir() if ".unreadable-" in p.name]
    # Written whole again before the next save: nothing is moved aside, nothing lost.
    hooks.memory_file.write_bytes(whole)
    path = hooks.transcript("t.jsonl", "Why does the kafka gateway retry?", "It backs off.")
    assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api", "transcript_path": path}) == (0, "", "")
    assert len(hooks.records()) == 21


def test_a_memory_file_with_a_byte_order_mark_is_served(hooks):
    # As an editor that writes "UTF-8 with BOM" leaves the file: every reader
    # (the recall, its index, the stop) reads the records, and none is moved aside.
    hooks.memory_file.parent.mkdir(mode=0o700)
    records = [{"id": f"m{i}", "summary": f"kafka gateway retry {i}", "tags": ["kafka", "gateway"],
                "tenant_id": "claude-project-api", "created_at": f"2026-01-{1 + i % 28:02d}T10:00:00"}
               for i in range(30)]
    hooks.memory_file.write_bytes(b"\xef\xbb\xbf" + json.dumps(records, indent=2).encode())
    prompt = {"session_id": "s", "cwd": "/w/api", "prompt": "why does the kafka gateway retry?"}
    rc, out, err = hooks.run("UserPromptSubmit", prompt)
    assert (rc, err) == (0, "") and out.startswith(HEADER + "\n- [2026-01-")
    path = hooks.transcript("t.jsonl", "Why does the kafka gateway retry?", "It backs off.")
    for stop in range(2):
        assert hooks.run("Stop", {"session_id": "s", "cwd": "/w/api", "transcript_path": path}) == (0, "", "")
        assert len(hooks.records()) == 31
    rc, out, err = hooks.run("UserPromptSubmit", {**prompt, "session_id": "s2"})
    assert (rc, err) == (0, "") and out.startswith(HEADER + "\n- [")
    assert not [p for p in hooks.memory_file.parent.iterdir() if ".unreadable-" in p.name]
