"""What the README tells a new user to write works as written: the hook settings
run from a shell whose PATH is the user's, the first Python snippet runs offline
without an API key, the second takes its settings from the environment, and the
install check loads the modules."""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
# Where the README's example checkout lives; the test's checkout stands in for it.
EXAMPLE_CHECKOUT = "/home/ana/tolvane"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```", README, flags=re.S | re.M)


def user_env(tmp_path, **extra):
    """A user's environment: the system's default PATH (no virtual environment on
    it), a home of its own, no Tolvane or provider settings. A development stage
    on PYTHONPATH is kept, so the command runs the package under test, and so is
    what a sanitized build needs to load (scripts/test --sanitize)."""
    env = {"PATH": os.confstr("CS_PATH"), "HOME": str(tmp_path / "home"), "TMPDIR": str(tmp_path),
           "LANG": "C.UTF-8"}
    for name in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if os.environ.get(name):
            env[name] = os.environ[name]
    (tmp_path / "home").mkdir(exist_ok=True)
    env.update(extra)
    return env


def settings_commands():
    settings = [json.loads(b) for b in blocks("json") if '"hooks"' in b]
    assert len(settings) == 1
    hooks = settings[0]["hooks"]
    return {event: hooks[event][0]["hooks"][0]["command"] for event in ("UserPromptSubmit", "Stop")}


def test_the_hook_settings_run_from_the_users_path(tmp_path):
    if not (ROOT / ".venv" / "bin" / "tolvane-mcp").exists():
        if os.environ.get("CI"):
            raise AssertionError("scripts/setup did not install .venv/bin/tolvane-mcp")
        pytest.skip("the checkout has no .venv/bin/tolvane-mcp (scripts/setup installs it)")
    commands = {event: c.replace(EXAMPLE_CHECKOUT, str(ROOT)) for event, c in settings_commands().items()}
    env = user_env(tmp_path)
    transcript = tmp_path / "t.jsonl"
    transcript.write_text("".join(json.dumps(e) + "\n" for e in [
        {"type": "user", "message": {"content": "Which port does the gateway listen on?"}},
        {"type": "assistant", "message": {"content": "Port 8080, behind nginx."}}]), encoding="utf-8")

    def run(event, payload):
        return subprocess.run(["/bin/sh", "-c", commands[event]], input=json.dumps(payload), env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)

    stop = run("Stop", {"session_id": "s1", "cwd": "/srv/gateway", "transcript_path": str(transcript)})
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, "", "")
    recall = run("UserPromptSubmit", {"session_id": "s2", "cwd": "/srv/gateway",
                                      "prompt": "which port does the gateway use?"})
    assert (recall.returncode, recall.stderr) == (0, "")
    assert "Claude Code session in gateway: Which port does the gateway listen on?" in recall.stdout


def usage_snippet():
    """The README's usage snippet that reads the environment, without the chat,
    which needs a model."""
    code = blocks("python")[1]
    assert "MemoryConfig.from_env()" in code
    return "\n".join(line for line in code.splitlines() if ".chat(" not in line) + "\n"


def run_snippet(code, tmp_path, **env):
    return subprocess.run([sys.executable, "-c", code], env=user_env(tmp_path, **env), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)


def test_the_first_snippet_runs_as_written_offline(tmp_path):
    code = blocks("python")[0]
    # No key in the environment, and any provider it tried would not answer.
    run = run_snippet(code, tmp_path, OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    assert (run.returncode, run.stderr) == (0, "")
    assert "Move the gateway to port 8080 and keep nginx on port 80." in run.stdout
    assert "memory.chat(" in code and all(line.lstrip().startswith("#") for line in code.splitlines()
                                          if "memory.chat(" in line)
    saved = json.loads((tmp_path / "memoria.json").read_text(encoding="utf-8"))
    assert len(saved) == 1 and "port 8080" in saved[0]["summary"]


def test_the_install_check_runs(tmp_path):
    install = [b for b in blocks("sh") if "pip install" in b]
    assert len(install) == 1
    check = [line for line in install[0].splitlines() if line.startswith("python -c ")]
    assert len(check) == 1
    run = subprocess.run(["/bin/sh", "-c", check[0].replace("python", shlex.quote(sys.executable), 1)],
                         env=user_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "tolvane ok\n", "")


def test_the_usage_snippet_reads_the_storage_backend_from_the_environment(tmp_path, pg_database):
    run = run_snippet(usage_snippet(), tmp_path, TOLVANE_STORAGE_BACKEND="postgres", TOLVANE_POSTGRES_DSN=pg_database,
                      TOLVANE_EMBEDDING_DIM="8", TOLVANE_ENABLE_EMBEDDINGS="false")
    assert (run.returncode, run.stderr) == (0, "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]  # no memory file

    import psycopg

    with psycopg.connect(pg_database) as conn:
        assert conn.execute("SELECT count(*) FROM qor_memories").fetchone()[0] == 1


def test_the_keyword_configuration_is_quiet_without_a_key(tmp_path):
    keyword = re.findall(r"`(MemoryConfig\(memory_file=.*?\))`", README)
    assert len(keyword) == 1 and "enable_embeddings=False" in keyword[0]
    run = run_snippet(usage_snippet().replace("MemoryConfig.from_env()", keyword[0]), tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert len(json.loads((tmp_path / "memoria.json").read_text(encoding="utf-8"))) == 1
