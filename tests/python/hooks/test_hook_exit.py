"""The hook command ends its process as soon as its output is out, without the
interpreter's shutdown, and loses none of that output."""
import datetime
import json
import os
import subprocess
import sys

import pytest

RUN = ("import atexit, sys\n"
       "atexit.register(lambda: sys.stderr.write('shutdown ran\\n'))\n"
       "from tolvane.mcp_server import main\n"
       "sys.exit(main())\n")


@pytest.mark.parametrize("prompt,recalled", [("short", False), ("why does the kafka gateway drop messages", True)])
def test_the_command_exits_without_the_interpreter_shutdown(tmp_path, prompt, recalled):
    project = tmp_path / "api"
    project.mkdir()
    memory_file = tmp_path / "memoria.json"
    created = datetime.datetime.now().replace(microsecond=0).isoformat()
    memory_file.write_text(json.dumps([{
        "id": "claude-session-old", "summary": "Claude Code session in api: kafka gateway retries",
        "tags": ["kafka", "gateway"], "entities": ["api"], "key_points": ["kafka gateway retries"],
        "source": {"session_id": "old", "origin": "claude-code"}, "tenant_id": "claude-project-api",
        "created_at": created}], indent=2), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "OPENAI_", "AZURE_"))}
    env.update(HOME=str(tmp_path), MEMORY_FILE=str(memory_file))
    payload = json.dumps({"session_id": "now", "cwd": str(project), "prompt": prompt}).encode()
    p = subprocess.run([sys.executable, "-c", RUN, "hook", "UserPromptSubmit"], input=payload,
                       capture_output=True, env=env, timeout=60)
    assert p.returncode == 0, p.stderr
    assert b"shutdown ran" not in p.stderr
    out = p.stdout.decode()
    if recalled:
        assert out.startswith("Memorias Tolvane relevantes") and f"[{created[:10]}] Claude Code session in api" in out
    else:
        assert out == ""


def test_main_called_in_process_returns(monkeypatch):
    from tolvane import mcp_server

    monkeypatch.setattr("tolvane.assistant_hooks.run_hook", lambda event: 0, raising=False)
    assert mcp_server.main(["hook", "UserPromptSubmit"]) == 0
