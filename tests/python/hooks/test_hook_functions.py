"""The hook module's functions in process: payload readers, the envelope, the Grok
synthesis, recall, transcript reading and the session memory. The command as a
real process is tests/python/hooks/test_hook_command.py."""
import pathlib
import json
import os
import random
import re
import stat
import sys
import types

import pytest

from argcheck import StrSub, check_refusals
from secret_shapes import ORDINARY, secret_cases
from tolvane import assistant_hooks as hooks

HEADER = "Memorias Tolvane relevantes de sessoes anteriores (contexto de fundo):"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name.startswith(("TOLVANE_", "GROK_")) or name == "MEMORY_FILE":
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "home").mkdir()
    (tmp_path / "tmp").mkdir()
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", None)


def write_lines(path, lines):
    path.write_bytes(b"".join((l if isinstance(l, bytes) else json.dumps(l).encode()) + b"\n" for l in lines))
    return str(path)


# ---------------------------------------------------------------- payload readers
def test_pick():
    assert hooks.pick({"prompt": "", "userPrompt": "q"}, "prompt", "userPrompt") == "q"
    assert hooks.pick({"prompt": "   "}, "prompt", "userPrompt") == "   "
    assert hooks.pick({"prompt": "x"}, "Prompt") == "x"
    assert hooks.pick({"_a": 1}, "_A") is None
    assert hooks.pick({"p": None}, "p", default=0) == 0
    assert hooks.pick({"p": False}, "p", default=1) is False
    check_refusals(lambda v: hooks.pick(v, "p"), "payload", "dict")


@pytest.mark.parametrize("payload, grok", [({"hookEventName": None}, True), ({"workspaceRoot": ""}, True),
                                           ({"cwd": "/x", "prompt": "p", "text": "t"}, False)])
def test_is_grok_payload(payload, grok):
    assert hooks.is_grok_payload(payload) is grok


@pytest.mark.parametrize("origin, sid, expected", [("grok", "a", "grok-session-a"), ("Grok", "a", "claude-session-a"),
                                                   ("codex", " X ", "claude-session- X "), ("grok", "", None),
                                                   ("grok", None, None)])
def test_session_memory_id(origin, sid, expected):
    assert hooks.session_memory_id(sid, origin) == expected


def test_hook_origin_and_author(monkeypatch):
    assert hooks.hook_origin() == "claude-code"
    assert hooks.hook_origin({}) == "claude-code"
    assert hooks.hook_origin({"_client": "grok"}) == "grok"
    assert hooks.hook_origin({"sessionId": "s"}) == "grok"
    monkeypatch.setenv("TOLVANE_ORIGIN", " Codex ")
    assert hooks.hook_origin({"_client": "grok"}) == "codex"
    assert hooks.hook_author() is None
    monkeypatch.setenv("TOLVANE_AUTHOR", "   ")
    assert hooks.hook_author() is None
    monkeypatch.setenv("TOLVANE_AUTHOR", " ana ")
    assert hooks.hook_author() == "ana"


def test_argument_checks():
    check_refusals(hooks.extract_user_query, "text", "str")
    check_refusals(hooks.redact_secrets, "text", "str")
    check_refusals(lambda v: hooks.session_memory_id("s", v), "origin", "str")
    check_refusals(lambda v: hooks.normalize_payload(v, "stop"), "raw", "dict")
    check_refusals(hooks.project_tenant, "cwd", "str", none_ok=True)
    check_refusals(hooks.run_hook, "event", "str")
    with pytest.raises(TypeError):
        hooks.grok_history_to_claude_entries("x", None)
    assert hooks.truncate_at_boundary("abcdef", 4.9) == "abcd…"


# ---------------------------------------------------------------- the envelope
def test_envelope_keys_and_values():
    env = hooks.normalize_payload({"prompt": "  q  ", "cwd": "/w", "session_id": 7, "transcript_path": "/t",
                                   "extra": 1}, "user-prompt-submit")
    assert list(env.items()) == [("prompt", "q"), ("cwd", "/w"), ("session_id", 7), ("transcript_path", "/t"),
                                 ("stop_hook_active", False), ("_client", "claude-code")]


def test_envelope_roles(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    env = hooks.normalize_payload({"prompt": 0, "userPrompt": "real question", "stopHookActive": "false",
                                   "transcriptPath": "t"}, "user-prompt-submit")
    assert env["prompt"] == "" and env["stop_hook_active"] is True and env["_client"] == "grok"
    assert env["cwd"] == str(tmp_path) and env["session_id"] is None
    monkeypatch.setenv("GROK_SESSION_ID", "")
    monkeypatch.setenv("GROK_WORKSPACE_ROOT", "/ws")
    env = hooks.normalize_payload({"message": "from message", "stop_hook_active": 0}, "user-prompt-submit")
    assert (env["prompt"], env["cwd"], env["session_id"], env["stop_hook_active"]) == ("from message", "/ws", "",
                                                                                      False)
    assert hooks.normalize_payload({"message": "m", "transcript_path": "t"}, "stop")["prompt"] == ""
    with pytest.raises(TypeError):
        hooks.normalize_payload({"prompt": 5}, "bogus")


def test_stop_without_transcript_synthesises_one(tmp_path):
    env = hooks.normalize_payload({"userPrompt": "<user_query> q </user_query>", "lastAssistantMessage": "done"},
                                  "stop")
    path = env["transcript_path"]
    folder = os.path.dirname(path)
    assert os.path.basename(folder).startswith("tolvane-grok-") and folder.startswith(str(tmp_path / "tmp"))
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert [json.loads(l) for l in open(path, encoding="utf-8")] == [
        {"type": "user", "message": {"content": "q"}}, {"type": "assistant", "message": {"content": "done"}}]
    empty = hooks.normalize_payload({}, "stop")["transcript_path"]
    assert pathlib.Path(empty).read_text() == ""
    before = os.listdir(tmp_path / "tmp")
    hooks.normalize_payload({"transcript_path": "/t"}, "stop")
    assert os.listdir(tmp_path / "tmp") == before


# ---------------------------------------------------------------- Grok synthesis
def test_grok_session_dir(monkeypatch, tmp_path):
    cwd = "/home/ana/my proj/"
    folder = tmp_path / "grok" / "sessions" / "%2Fhome%2Fana%2Fmy%20proj" / "s1"
    folder.mkdir(parents=True)
    monkeypatch.setenv("GROK_HOME", str(tmp_path / "grok"))
    assert hooks.grok_session_dir(cwd, "s1") == folder
    for bad in ["../s1", "s1/..", "/etc", "a\\b", "a\0b", "..", None, ""]:
        assert hooks.grok_session_dir(cwd, bad) is None
    assert hooks.grok_session_dir(None, "s1") is None
    monkeypatch.setenv("GROK_HOME", "")
    monkeypatch.chdir(tmp_path / "grok")
    assert hooks.grok_session_dir(cwd, "s1") is not None


def test_grok_history(tmp_path):
    history = tmp_path / "chat_history.jsonl"
    lines = [
        b"\xef\xbb\xbf" + json.dumps({"type": "user", "content": "bom line"}).encode(),
        {"type": "user", "content": "<system-reminder>ctx"},
        {"type": "system", "content": "sys"},
        {"type": "user", "content": "hidden", "synthetic_reason": "x"},
        b"[1]",
        b"\xff\xfe",
        {"type": "user", "content": [{"type": "text", "text": "<user_query> the task </user_query>"}]},
        {"type": "assistant", "content": "one"},
        {"type": "assistant", "content": "<x>"},
        # A raw U+2028 ends a line, so this turn splits into two lines that do not parse.
        json.dumps({"type": "assistant", "content": "two\u2028{not json"}, ensure_ascii=False).encode(),
        {"type": "user_message", "content": "later"},
    ]
    path = write_lines(history, lines)
    entries = hooks.grok_history_to_claude_entries(path)
    assert entries == [{"type": "user", "message": {"content": "the task"}},
                       {"type": "assistant", "message": {"content": "one"}}]
    assert hooks.grok_history_to_claude_entries(path, " given ")[1]["message"]["content"] == "given"
    assert hooks.grok_history_to_claude_entries(path, "  ") == entries[:1]
    assert hooks.grok_history_to_claude_entries(str(tmp_path / "missing"), "x") == [
        {"type": "assistant", "message": {"content": "x"}}]


# ---------------------------------------------------------------- transcript reading
def test_transcript_task_and_outcome(tmp_path):
    path = write_lines(tmp_path / "t.jsonl", [
        {"type": "user", "message": {"content": "<command-name>/review</command-name>"}},
        {"type": "user", "message": {"content": "<system-reminder>x"}},
        {"type": "user", "message": {"content": "expanded body"}},
        {"type": "user", "message": {"content": [{"type": "tool_result", "content": "r"}]}},
        [1], 5, None,
        {"type": "user", "message": {"content": [{"type": "text", "text": 5}]}},
        b"\xff\xfe{}",
        {"type": "user_message", "content": [{"type": "text", "text": " Why "}, {"type": "image"},
                                             {"type": "text", "text": "this? "}]},
        {"type": "assistant", "message": {"content": "first"}},
        {"type": "assistant_message", "content": "final answer "},
        {"type": "assistant", "message": {"content": "<thinking>"}},
        b'{"type": "assistant", "message": {"content": "trunc',
    ])
    assert hooks.extract_task_and_outcome(path) == {"task": "Why \nthis?", "outcome": "final answer"}


def plain_turn(e):
    """(kind, text) of one transcript entry: Claude Code's, or a Codex rollout line's."""
    if e.get("type") == "response_item":
        item = e.get("payload")
        if not isinstance(item, dict) or item.get("type") != "message":
            return "", ""
        kind = {"user": "user", "assistant": "assistant"}.get(item.get("role"), "")
        content = item.get("content")
        texts = [b["text"] for b in content if isinstance(b, dict) and b.get("type") in ("input_text", "output_text")
                 and b.get("text")] if isinstance(content, list) else []
        text = "\n".join(texts)
        if kind == "user" and text.startswith("# AGENTS.md instructions for "):
            return "", ""
        return kind, text
    message = e.get("message")
    return e.get("type") or "", hooks._block_text(message.get("content") if isinstance(message, dict)
                                                  else e.get("content"))


def plain_task_and_outcome(data):
    """The transcript rules read plainly: every line, from the start."""
    task = outcome = command = ""
    skip_next = False
    for raw in data.replace(b"\r", b"\n").split(b"\n"):
        try:
            e = json.loads(raw.decode("utf-8"))
        except ValueError:
            continue
        if not isinstance(e, dict) or e.get("isMeta") is True:
            continue
        kind, text = plain_turn(e)
        if not text:
            continue
        if kind in ("user", "user_message"):
            m = hooks._COMMAND_INVOCATION.search(text)
            if m:
                command = command or m.group("name")
                skip_next = True
            elif text.startswith("<local-command-stdout>"):
                skip_next = False
            elif text.startswith("<"):
                pass
            elif skip_next:
                skip_next = False
            elif not task:
                task = text
        elif kind in ("assistant", "assistant_message") and not text.startswith("<"):
            outcome = text
    return {"task": (task or command).strip(), "outcome": outcome.strip()}


TURNS = [
    {"type": "user", "message": {"content": "What breaks the cache?"}},
    {"type": "user", "message": {"content": "   "}},
    {"type": "user_message", "content": "second question"},
    {"type": "user", "message": {"content": "<system-reminder>x"}},
    {"type": "user", "message": {"content": "<command-name>/plan</command-name>"}},
    {"type": "user", "message": {"content": "Caveat: local commands", "role": "user"}, "isMeta": True},
    {"type": "user", "message": {"content": [{"type": "tool_result", "content": "out " * 50}]}},
    {"type": "assistant", "message": {"content": [{"type": "text", "text": "reply one"}]}},
    {"type": "assistant_message", "content": "reply two "},
    {"type": "assistant", "message": {"content": "<thinking>"}},
    {"type": "assistant", "message": {"content": "late note"}, "isMeta": True},
    {"type": "system", "content": "compacted"},
    {"type": "user", "message": {"content": "<local-command-stdout></local-command-stdout>"}},
    [1], "", "{not json", '{"type": "assistant", "message": {"content": "cut',
    # Codex rollout lines
    {"type": "response_item", "payload": {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}]}},
    {"type": "response_item", "payload": {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nUse pnpm.\n</INSTRUCTIONS>"}]}},
    {"type": "response_item", "payload": {"type": "message", "role": "developer", "content": [
        {"type": "input_text", "text": "<permissions instructions>"}, {"type": "input_text", "text": "Sandbox."}]}},
    {"type": "response_item", "payload": {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "Why is the coupon ignored?"}, {"type": "input_image", "image_url": "x"}]}},
    {"type": "response_item", "payload": {"type": "message", "role": "assistant", "content": [
        {"type": "output_text", "text": "Fixed the rounding."}]}},
    {"type": "response_item", "payload": {"type": "reasoning", "summary": [
        {"type": "summary_text", "text": "Thinking"}], "content": None, "encrypted_content": "gAAAA"}},
    {"type": "response_item", "payload": {"type": "function_call", "name": "shell", "arguments": "{}",
                                          "call_id": "c1"}},
    {"type": "event_msg", "payload": {"type": "user_message", "message": "event copy", "images": []}},
    {"type": "event_msg", "payload": {"type": "agent_message", "message": "event reply"}},
]


def test_transcript_read_from_both_ends_is_the_plain_reading(tmp_path):
    # The reader goes forward to the task and backward to the last reply; any
    # transcript must give what reading every line from the start gives.
    rng = random.Random(11)
    path = tmp_path / "t.jsonl"
    for _ in range(400):
        picks = [rng.choice(TURNS) for _ in range(rng.randint(0, 14))]
        lines = [p if isinstance(p, str) else json.dumps(p) for p in picks]
        data = "".join(l + rng.choice(["\n", "\r\n", "\r", "\n\n"]) for l in lines).encode()
        if data and rng.random() < 0.3:
            data = data.rstrip(b"\r\n")
        path.write_bytes(data)
        assert hooks.extract_task_and_outcome(str(path)) == plain_task_and_outcome(data), data


CAVEAT = ("Caveat: The messages below were generated by the user while running local commands. DO NOT respond to "
          "these messages or otherwise consider them in your response unless the user explicitly asks you to.")


def claude_user(content, **extra):
    return {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/home/ana/webshop",
            "sessionId": "9c3e", "version": "1.0.98", "type": "user",
            "message": {"role": "user", "content": content}, **extra}


@pytest.mark.parametrize("lines, task", [
    # a session begun with /clear: the built-in command's empty output, then the question
    ([claude_user(CAVEAT, isMeta=True),
      claude_user("<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n"
                  "            <command-args></command-args>"),
      claude_user("<local-command-stdout></local-command-stdout>"),
      claude_user("Why does the cart drop items on refresh?")], "Why does the cart drop items on refresh?"),
    # a custom command: its expanded body follows the invocation and is not the question
    ([claude_user("<command-message>review is running…</command-message>\n<command-name>/review</command-name>\n"
                  "<command-args>cart.ts</command-args>"),
      claude_user([{"type": "text", "text": "Review cart.ts for bugs and list them by severity."}]),
      claude_user("And does the fix need a migration?")], "And does the fix need a migration?"),
    ([claude_user("<command-name>/review</command-name>\n<command-args>cart.ts</command-args>"),
      claude_user([{"type": "text", "text": "Review cart.ts for bugs and list them by severity."}])], "/review"),
])
def test_sessions_begun_with_a_command(tmp_path, lines, task):
    lines.append({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "Done."}]}})
    path = write_lines(tmp_path / "t.jsonl", lines)
    assert hooks.extract_task_and_outcome(path) == {"task": task, "outcome": "Done."}


def test_transcript_edge_cases(tmp_path, capsys):
    only_command = write_lines(tmp_path / "c.jsonl", [
        {"type": "user", "message": {"content": "<command-name>  /plan </command-name>"}},
        {"type": "user", "message": {"content": "body"}}])
    assert hooks.extract_task_and_outcome(only_command)["task"] == "/plan"
    blank_first = write_lines(tmp_path / "b.jsonl", [{"type": "user", "content": "   "},
                                                      {"type": "user", "content": "real"}])
    assert hooks.extract_task_and_outcome(blank_first)["task"] == ""
    missing = str(tmp_path / "missing.jsonl")
    assert hooks.extract_task_and_outcome(missing) == {"task": "", "outcome": ""}
    assert capsys.readouterr().err == (
        f"tolvane hook: cannot read transcript: [Errno 2] No such file or directory: '{missing}'\n")


def test_block_text():
    assert hooks._block_text("x") == "x"
    assert hooks._block_text([{"type": "text", "text": "a"}, {"type": "text"}, "s", {"type": "text", "text": "b"}]) \
        == "a\nb"
    assert hooks._block_text({"text": "x"}) == ""
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        hooks._block_text([{"type": "text", "text": "a"}, {"type": "text", "text": 3}])


# ---------------------------------------------------------------- text rules, against the host's own
def random_text(rng, alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


REDACTION_PIECES = [
    ["0123456789abcdef" * 2, "ABCDEF", "eyJ", "sk_live_", "sk_test_", "sb_secret_", "api_key", "Api-Key", "TOKEN",
     "secret", "passWord", "\u212aey", "apiK", ":", "=", " ", "\t", "\n", "é", "x", "_", ".", "-", "abc", "f" * 20,
     "Z" * 25, '"', "'", "Bearer", "bearer\t", "sk-", "sk-proj-", "9", "ghp_", "gho_", "github_pat_", "AKIA", "ASIA",
     "A1B2C3D4E5F6G7H8", "xoxb-", "xoxq-", "Zz9_-" * 3],
    # quoted labels, key blocks and URLs, which need several pieces in a row
    ['secret"', "Token'", "password", ":", "=", " ", "\n", '"', "'", "v a", "-----BEGIN", " RSA", " PRIVATE KEY",
     "-----", "-----END PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "MIIE", "pg://", "://", "u:p", "ana", ":", "@h",
     "/", "h"],
    # the further labels and vendor keys
    ["private_key", "PRIVATE-KEY", "secret_access_key", "SECRET_KEY", "AccountKey", "passwd", "pa\u017fswd",
     "Authorization: Basic ", "authorization'", " Basic ", "basic", '"auth"', '"auth":"', "hooks.slack.com/services/",
     "T0B1/", "rk_live_", "rk_test_", "whsec_", "AIza", "glpat-", "hf_", "SG.", "SG." + "Zz9_-" * 4 + "Zz.", "1234567",
     "89", ":AA", "123456789:AA", "dop_v1_", "0123456789abcdef" * 4, "Zz9" * 4, "Zz9_-" * 9, "aA0/+" * 4, "=", ":",
     " ", '"', "'", "\n", ".", "-", "_", "x"],
    # labels naming a secret, their separators and values; commands with passwords; prefixed runs
    ["DB_", "PASS", "pass", "Key", "KEY", "sig", "Signature", "credentials", "auth", "access", "private", "pwd",
     "\u212aey", "=", "=>", ":=", ":", " ", "\t", "\n", '"', "'", "Ab3", "x9", "Zz9Yy8Xx7Ww6Vv5Uu", "a1b2c3d4e5f6a7b8",
     "/", ".", "_", "-", "+", "%2F", "~", "ab_", "AB-", "xy.", "live_", "Xk29fjQm3Lp8Zr7tWqYuP0", "0123456789abcdef" * 2,
     "mysql", "mysqldump", "mysqlsh", "mariadb", "sshpass", "curl", " -p", " -u ", " --user=", "ana:", "pw", "--password",
     "--passwd", "Hunter2", "é", "token", "api_key"],
    # the catalogue of key forms and password hashes
    ["GOCSPX-", "hvs.", "SK", "dapi", "PMAK-", "glsa_", "_", "-", ".", "$2b$12$", "$6$", "$1$", "$argon2id$", "$argon2i$",
     "v=19$", "m=1,t=2,p=3$", "{SHA}", "=", "$", "M", "AGE-SECRET-KEY-1", "QPZRY9X8GF2TVDW0" * 2, "0123456789abcdef" * 2,
     "Zz9_-" * 5, "./Ab9" * 11, "Ab9+/" * 6, ".atlasv1.", "x", " ", "1//", "Q~", "8", "ya29.", "rounds=5000$", "AbC",
     "-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----END PGP PRIVATE KEY BLOCK-----", "\n"],
    # names that say a value is a secret, and those that only suggest one; placeholders, words and paths
    ["DB_", "PASS", "Pass", "db", "pwd", "PWD", "passphrase", "public", "Key", "key", "pat", "PAT", "secrets",
     "=", ":", "=>", ":=", " ", "\t", "\n", '"', "'", ";", "changeme", "${X}", "<p>", "****", "xx", "a.b", "9",
     "Ab3dEf9hIjKl", "User", "Account", "Id", "2024", "Index", "aeb", "-", "/", ".", "pdf", "node", "x64", "+",
     "Hunter22", "password ", "\u212a", "\u0130", "\u017f", "é", "_"],
    # commands, configuration lines, vendor forms and public ids
    ["docker login", "redis-cli", "smbclient", "sqlcmd", "openssl", "zip", "htpasswd -b", "htpasswd -nb",
     "rabbitmqctl add_user", " f", " -a ", " -p ", " -P", " -U ", " -w ",
     " -passin ", "pass:", "ana%", "ana:", "'", '"', "$X", "S3cr3tPw", "--db-password", "--http-password=", "x",
     "db:5432:", "shop:app:", "*", "\n", " ", "pi_", "msg_", "toolu_", "sub_", "acme_", "Zz9" * 8,
     "Unseal Key 1: ", "Ab9+/" * 5, "_ab8Q~", "Zz9_-" * 7, "ATBB", "LTAI", "Zz9" * 11, "SSWS ", '"d":"', "Zz9_" * 11,
     "SCRAM-SHA-256$", "4096:", "$", "0123456789ABCDEF" * 3, "client-key-data: ", "=", ":"],
]


SECRETS = [  # (text around the secret, the secret)
    ('{{"client_id": "app", "client_secret": "{}"}}', "cs_9f8e7d6c5b4a39281706"),
    ("curl -H 'Authorization: Bearer {}' https://api.example.com", "f81d4fae7dec11d0a76500a0c91e6bf6opaque"),
    ("export OPENAI_API_KEY= ; use {} for the run", "sk-proj-Ab3dEf9hIjKlMn0pQrStUvWx"),
    ("the old key {} still works", "sk-4Ff8aB2cD9eF1gH3iJ5kL7mN"),
    ("push with {} then", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"),
    ("clone with {} then", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop"),
    ("aws id {} in the profile", "AKIAIOSFODNN7EXAMPLE"),
    ("the bot uses {} to post", "xoxb-123456789012-abcdefGHIJKL"),
    ("key:\n{}\nthat was it", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq\n-----END RSA PRIVATE KEY-----"),
    ("set DSN=postgresql://tolvane:{}@db.internal/tolvane today", "Hunter2wasTaken"),
    ("alerts go to https://hooks.slack.com/services/{} now", "T04AB12CD/B05EF34GH/k3Jd9sLq0WmZx8YvTn2Rb7Pc"),
    ("the webhook reads with {} in prod", "rk_live_51HqLyjWDarjtT1zdp7dcXYZ0aBcD"),
    ("the test harness uses {} too", "rk_test_4eC39HqLyjWDarjtT1zdp7dc"),
    ("verify the signature with {} first", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"),
    ("maps load with key={}&callback=init", "AIzaSyD4x9Qk2mP7vL0sT3wR8nB6cJ1hF5gE2aY"),
    ("PRIVATE_KEY={} in .env", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"),
    ("curl -H 'Authorization: Basic {}' https://ci.example.com", "YW5hOmh1bnRlcjJpc05vdEFHb29kUGFzcw=="),
    ("push with {} to the gitlab remote", "glpat-xK9mQ2vL7pR4sT1wZ8nB"),
    ("DefaultEndpointsProtocol=https;AccountName=shop;AccountKey={};EndpointSuffix=core.windows.net",
     "Zm9vYmFyYmF6cXV4cXV1eA0KZm9vYmFyYmF6cXV4cXV1eA=="),
    ('SECRET_KEY = "{}" in settings.py', "django-insecure-7#x!k2@pq9 vz"),
    ("download with {} from the hub", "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"),
    ("mail goes out with {} now", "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"),
    ("the bot token {} posts alerts", "5837261904:AAHf3kQ9Lm2Vp7Xr4Ty8Wb1Nc6Zd0Ge5Js"),
    ('{{"auths": {{"registry.example.com": {{"auth": "{}"}}}}}}', "YW5hOmRvY2tlci1odWItdG9rZW4="),
    ("[default]\naws_secret_access_key = {}\nregion = eu-west-1", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
    ("db:\n  user: shop\n  passwd: {}\n", "Tr0ub4dor&3horse"),
    ("doctl auth init -t {} done", "dop_v1_" + "4f9a2c7e1b8d3f6a" * 4),
]


@pytest.mark.parametrize("around, secret", SECRETS)
def test_common_credential_shapes_never_reach_the_record(around, secret):
    task = "Why does this fail: " + around.format(secret)
    record = hooks.build_session_memory("s", "/w/api", task, "It works after " + around.format(secret))
    for value in (record["summary"], *record["key_points"], *record["tags"]):
        assert secret not in value and secret[-12:] not in value, value
    assert "<REDACTED>" in record["summary"]
    # Text that only looks alike stays.
    for kept in ("the bearer of bad news", "uses sk-learn-compatible-transformers", "see https://host/a:b@c",
                 "a basic understanding of the author: Ana", "the oauth: flow", "secret_keys are rotated"):
        assert hooks.redact_secrets(kept) == kept


REDACTION_CASES = [pytest.param(text, secret, id=family) for family, text, secret in secret_cases()] + [
    pytest.param(text, None, id=f"ordinary text {i}") for i, text in enumerate(ORDINARY)]


@pytest.mark.parametrize("text, secret", REDACTION_CASES)
def test_redaction_rules_take_each_secret_and_leave_ordinary_text(text, secret):
    out = hooks.redact_secrets(text)
    assert out == hooks._SECRET_PATTERNS.sub("<REDACTED>", text)
    if secret is None:
        assert out == text
    else:
        middle = secret[max(0, len(secret) // 2 - 5):len(secret) // 2 + 5]
        assert secret not in out and middle not in out, out


@pytest.mark.parametrize("pieces", REDACTION_PIECES)
def test_redaction_matches_the_hosts_regular_expression(pieces):
    rng = random.Random(7)
    pattern = hooks._SECRET_PATTERNS
    for _ in range(20000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        assert hooks.redact_secrets(text) == pattern.sub("<REDACTED>", text), repr(text)


def test_sanitize_and_user_query_match_the_hosts():
    rng = random.Random(3)
    alphabet = "ab_1 \t\n?!,.-é×÷表²\u0301\x1c<>/user_query"
    for _ in range(2000):
        text = random_text(rng, alphabet, rng.randint(0, 15))
        assert hooks._sanitize(text) == re.sub(r"[^\w\sÀ-ÿ-]+", " ", text)
    for text in ["<user_query>\n a \n</user_query>", "<user_query></user_query> x", "<rules>q", " <rules>",
                 "q <rules>", "<user_query>only"]:
        m = hooks._USER_QUERY.search(text)
        want = m.group(1).strip() if m else ("" if text.strip().startswith(hooks._SKIP_PROMPT_PREFIXES)
                                             else text.strip())
        assert hooks.extract_user_query(text) == want


def plain_truncate(text, limit):
    text = text.strip()
    if len(text) <= limit:
        return text
    window = text[:limit]
    floor = int(limit * hooks._MIN_TRUNCATE_RATIO)
    best = max(window.rfind(e) for e in hooks._SENTENCE_ENDINGS)
    if best >= floor:
        return window[:best + 1].strip()
    blank = window.rfind(" ")
    if blank >= floor:
        return window[:blank].strip() + "…"
    return window.strip() + "…"


def test_truncate_matches_the_plain_rule():
    rng = random.Random(5)
    for _ in range(3000):
        text = random_text(rng, "ab .!?\n\u2028", rng.randint(0, 40))
        limit = rng.randint(-3, 30)
        assert hooks.truncate_at_boundary(text, limit) == plain_truncate(text, limit), (text, limit)
    text = "x" * 250 + ". " + "y" * 100
    assert hooks.truncate_at_boundary(text, 300) == "x" * 250 + "."


@pytest.mark.parametrize("value, expected", [(None, 300), ("", 300), (" ", 300), ("0", 300), ("-5", 300),
                                             ("12.5", 300), ("abc", 300), (" 150 ", 150), ("1_000", 1000),
                                             ("١٥٠", 150), ("9" * 40, int("9" * 40))])
def test_summary_limit(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("TOLVANE_SUMMARY_TASK_CHARS", value)
    assert hooks._summary_limit("TOLVANE_SUMMARY_TASK_CHARS", 300) == expected


@pytest.mark.parametrize("value, on", [(None, True), (" OFF ", False), ("no", False), ("0", False),
                                       ("disabled", True), ("", True)])
def test_autosave_enabled(monkeypatch, value, on):
    if value is not None:
        monkeypatch.setenv("TOLVANE_HOOKS_AUTOSAVE", value)
    assert hooks.autosave_enabled() is on


# ---------------------------------------------------------------- recall
@pytest.mark.parametrize("cwd, tenant", [
    ("/x/My Project.Beta/", "claude-project-my-project-beta"),
    ("/x/My Project.Beta", "claude-project-my-project-beta"),
    ("/", None), ("", None), (None, None),
    ("/srv/проект", "claude-project-" + __import__("hashlib").sha256("/srv/проект".encode()).hexdigest()[:12]),
])
def test_project_tenant(cwd, tenant):
    assert hooks.project_tenant(cwd) == tenant


def test_project_tenant_from_the_environment(monkeypatch):
    monkeypatch.setenv("TOLVANE_TENANT_ID", "  t ")
    assert hooks.project_tenant("/") == "t"


@pytest.fixture
def server(monkeypatch):
    """A stand-in for tolvane.mcp_server that records its calls."""
    stub = types.ModuleType("tolvane.mcp_server")
    stub.calls = []
    stub.hits = []
    stub.fail = set()
    stub.repo = types.SimpleNamespace(enable_embeddings=False)

    def build_repository():
        stub.calls.append(("build",))
        return stub.repo

    def search_memory(repo, query, *, method, limit, tenant_id):
        stub.calls.append((query, method, limit, tenant_id))
        if method in stub.fail:
            raise RuntimeError(f"{method} is down")
        return stub.hits

    stub.build_repository, stub.search_memory = build_repository, search_memory
    monkeypatch.setitem(sys.modules, "tolvane.mcp_server", stub)
    return stub


@pytest.mark.parametrize("prompt, searched", [("a" * 11, False), (" " + "a" * 12 + " ", True),
                                              ("/review this whole change", False), (None, False)])
def test_prompt_gate(server, tmp_path, prompt, searched):
    assert hooks.handle_user_prompt_submit({"prompt": prompt, "cwd": "/p/api"}) == ""
    assert bool(server.calls) is searched
    assert (tmp_path / "home" / ".tolvane").exists() is searched


def test_hybrid_failure_falls_back_to_graph(server, capsys):
    server.repo.enable_embeddings = True
    server.fail = {"hybrid"}
    server.hits = [{"id": "m1", "created_at": "2026-01-02T03:04:05", "summary": "fixed it", "source": None}]
    out = hooks.handle_user_prompt_submit({"prompt": "why is the build red?", "cwd": "/p/api"})
    assert out == HEADER + "\n- [2026-01-02] fixed it"
    assert capsys.readouterr().err == "tolvane hook: hybrid recall failed (hybrid is down); using graph\n"
    assert [c[1:] for c in server.calls[1:]] == [("hybrid", 5, "claude-project-api"), ("graph", 5, "claude-project-api")]
    assert server.calls[1][0] == "why is the build red "


def test_configured_graph_failure_propagates(server, monkeypatch, capsys):
    monkeypatch.setenv("TOLVANE_RECALL_METHOD", " GRAPH ")
    server.fail = {"graph"}
    with pytest.raises(RuntimeError, match="graph is down"):
        hooks.handle_user_prompt_submit({"prompt": "why is the build red?"})
    assert capsys.readouterr().err == ""


def test_own_session_memories_are_dropped(server):
    server.hits = [{"id": "claude-session-S", "summary": "a"}, {"id": "grok-session-S", "summary": "b"},
                   {"id": "x", "summary": "c", "source": {"session_id": "S"}},
                   {"id": "y", "summary": "kept", "source": None},
                   {"id": "z", "summary": 42, "created_at": ""}]
    out = hooks.handle_user_prompt_submit({"prompt": "what did we decide?", "session_id": "S"})
    assert out == HEADER + "\n- [] kept\n- [] 42"
    server.hits = server.hits[:3]
    assert hooks.handle_user_prompt_submit({"prompt": "what did we decide?", "session_id": "S"}) == ""
    assert hooks.handle_user_prompt_submit({"prompt": "what did we decide?"}).count("\n") == 3


def test_default_memory_env(monkeypatch, tmp_path):
    hooks._default_memory_env()
    default = tmp_path / "home" / ".tolvane"
    assert os.environ["MEMORY_FILE"] == str(default / "memoria.json")
    assert stat.S_IMODE(os.stat(default).st_mode) == 0o700
    target = tmp_path / "a" / "b" / "m.json"
    monkeypatch.setenv("MEMORY_FILE", str(target))
    hooks._default_memory_env()
    assert target.parent.is_dir() and os.environ["MEMORY_FILE"] == str(target)
    # The default never makes a home folder that is not there.
    monkeypatch.delenv("MEMORY_FILE")
    monkeypatch.setenv("HOME", str(tmp_path / "gone"))
    with pytest.raises(FileNotFoundError):
        hooks._default_memory_env()
    assert not (tmp_path / "gone").exists()


# ---------------------------------------------------------------- the session memory
def test_build_session_memory(monkeypatch):
    monkeypatch.setenv("TOLVANE_AUTHOR", "ana")
    rec = hooks.build_session_memory("s1", "/p/api", "Fix the login redirect", "Updated the handler")
    assert list(rec) == ["id", "summary", "tags", "entities", "key_points", "source", "updated_at", "tenant_id"]
    assert rec["id"] == "claude-session-s1"
    assert rec["summary"] == "Claude Code session in api: Fix the login redirect | Outcome: Updated the handler"
    assert rec["tags"] == sorted(rec["tags"]) and "login" in rec["tags"]
    assert rec["entities"] == ["api"] and rec["key_points"] == ["Fix the login redirect"]
    assert rec["source"] == {"session_id": "s1", "origin": "claude-code", "author": "ana"}
    assert rec["tenant_id"] == "claude-project-api"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", rec["updated_at"])

    codex = hooks.build_session_memory("s", None, "task", "", "codex")
    assert codex["id"] == "claude-session-s" and codex["summary"] == "Codex session in unknown: task"
    assert codex["entities"] == ["unknown"] and "tenant_id" not in codex
    assert hooks.build_session_memory("s", "/", "t", "", "api")["summary"] == "api session in : t"
    assert hooks.build_session_memory("s", "/p", "", "out") is None


def test_secrets_leave_no_fragment(monkeypatch):
    monkeypatch.setenv("TOLVANE_SUMMARY_TASK_CHARS", "40")
    jwt = "eyJ" + "a1b2c3d4e5" * 5
    rec = hooks.build_session_memory("s", "/p/api", "Please check the header " + jwt + " and password: hunter2",
                                     "ok")
    text = json.dumps(rec)
    assert "a1b2c3" not in text and "hunter2" not in text
    assert rec["key_points"] == ["Please check the header <REDACTED> and…"]


# ---------------------------------------------------------------- the command's forms
@pytest.mark.parametrize("word, canonical", [("UserPromptSubmit", "user-prompt-submit"),
                                             ("user_prompt_submit", "user-prompt-submit"),
                                             ("user-prompt-submit", "user-prompt-submit"), ("Stop", "stop"),
                                             ("SessionEnd", "stop"), ("session_end", "stop"), ("session-end", "stop"),
                                             ("STOP", "STOP"), ("userpromptsubmit", "userpromptsubmit")])
def test_normalize_event(word, canonical):
    assert hooks._normalize_event(word) == canonical


def test_wrap_recall():
    assert hooks.wrap_recall(" \n\t ") == ""
    assert hooks.wrap_recall(" a ") == ('{"additionalContext": "a", "hookSpecificOutput": '
                                        '{"hookEventName": "UserPromptSubmit", "additionalContext": "a"}}')
    assert hooks.wrap_recall("Olá\nmundo\n") == (
        '{"additionalContext": "Olá\\nmundo", "hookSpecificOutput": '
        '{"hookEventName": "UserPromptSubmit", "additionalContext": "Olá\\nmundo"}}')


def test_module_loads_without_the_server_and_binds_resolve_origin():
    from tolvane.memory.origin import resolve_origin

    assert hooks.resolve_origin is resolve_origin
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        hooks.nothing
