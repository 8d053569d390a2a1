"""What the README tells a new user to write works as written: the hook settings
run from a shell whose PATH is the user's, the first Python snippet runs offline
without an API key, the second takes its settings from the environment, and the
install check loads the modules; the settings table lists every variable the
sources read, and the Debian install lines install as written."""
import ast
import json
import os
import pathlib
import re
import shlex
import shutil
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


def settings_commands(client):
    """The hook commands of the README's settings: the general ones, or Codex's."""
    settings = [json.loads(b) for b in blocks("json") if '"hooks"' in b]
    assert len(settings) == 2
    hooks = settings[client == "codex"]["hooks"]
    return {event: hooks[event][0]["hooks"][0]["command"] for event in ("UserPromptSubmit", "Stop")}


@pytest.mark.parametrize("client, label, shell", [
    ("claude-code", "Claude Code", ["/bin/sh", "-c"]),
    # Codex runs a hook's command string through the user's shell, as a login shell.
    ("codex", "Codex", ["/bin/sh", "-lc"]),
])
def test_the_hook_settings_run_from_the_users_path(tmp_path, client, label, shell):
    if not (ROOT / ".venv" / "bin" / "tolvane-mcp").exists():
        if os.environ.get("CI"):
            raise AssertionError("scripts/setup did not install .venv/bin/tolvane-mcp")
        pytest.skip("the checkout has no .venv/bin/tolvane-mcp (scripts/setup installs it)")
    commands = {event: c.replace(EXAMPLE_CHECKOUT, str(ROOT)) for event, c in settings_commands(client).items()}
    env = user_env(tmp_path)
    transcript = tmp_path / "t.jsonl"
    transcript.write_text("".join(json.dumps(e) + "\n" for e in [
        {"type": "user", "message": {"content": "Which port does the gateway listen on?"}},
        {"type": "assistant", "message": {"content": "Port 8080, behind nginx."}}]), encoding="utf-8")

    def run(event, payload):
        return subprocess.run([*shell, commands[event]], input=json.dumps(payload), env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)

    stop = run("Stop", {"session_id": "s1", "cwd": "/srv/gateway", "transcript_path": str(transcript)})
    assert (stop.returncode, stop.stdout, stop.stderr) == (0, "", "")
    recall = run("UserPromptSubmit", {"session_id": "s2", "cwd": "/srv/gateway",
                                      "prompt": "which port does the gateway use?"})
    assert (recall.returncode, recall.stderr) == (0, "")
    assert f"{label} session in gateway: Which port does the gateway listen on?" in recall.stdout
    # The README's example of the recall's output is what it prints.
    example = [b for b in blocks("text") if b.startswith("Memorias Tolvane")]
    assert len(example) == 1
    shown = re.sub(r"\[\d{4}-\d\d-\d\d\]", "[date]", recall.stdout)
    assert shown == re.sub(r"\[\d{4}-\d\d-\d\d\]", "[date]", example[0]).replace("Claude Code", label)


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


def test_the_printed_hit_is_what_the_first_snippet_finds(tmp_path):
    example = [b for b in blocks("text") if b.startswith("{'memoria'")]
    assert len(example) == 1
    shown = ast.literal_eval(example[0])
    run = run_snippet(blocks("python")[0] + "print(repr(hits[0]))\n", tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    hit = ast.literal_eval(run.stdout.splitlines()[-1])
    for h in (shown, hit):
        h["memoria"].pop("id"), h["memoria"].pop("created_at")
    assert hit == shown


# ---------------------------------------------------------------- the settings table
# A variable's name as the sources write it. Module and class attributes of the
# package that look the same (FAISS_AVAILABLE, DEFAULT_EMBEDDING_TIMEOUT) are no
# variables; a name ending in "_" is a prefix.
VARIABLE = re.compile(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+_?")
# The proxy variables are read in lower case first, then in upper case.
PROXY = re.compile(r"[a-z]+_proxy")


def _source_literals():
    """Every literal of src/ that names a variable: Python's string constants,
    C++'s string literals outside comments."""
    found = set()
    for path in (ROOT / "src").rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                if VARIABLE.fullmatch(node.value):
                    found.add(node.value)
                elif PROXY.fullmatch(node.value):
                    found.add(node.value.upper())
    for path in [*(ROOT / "src").rglob("*.cpp"), *(ROOT / "src").rglob("*.hpp")]:
        code = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
        found.update(m for m in re.findall(r'"((?:[^"\\\n]|\\.)*)"', code) if VARIABLE.fullmatch(m))
    return found


def _package_attribute(name):
    import importlib
    import pkgutil

    import tolvane

    for info in pkgutil.walk_packages(tolvane.__path__, "tolvane."):
        if info.name.rsplit(".", 1)[1].startswith("libtolvane_"):
            continue  # the shared libraries beside the modules
        module = importlib.import_module(info.name)
        if hasattr(module, name) or any(hasattr(v, name) for v in vars(module).values() if isinstance(v, type)):
            return True
    return False


def variables_the_sources_read():
    from tolvane.core.config import GraphWeights

    names = set()
    for literal in _source_literals():
        if literal.endswith("_"):
            assert literal == "TOLVANE_GRAPH_", literal  # the graph weights' prefix, the only one
            names.update(literal + f.upper() for f in GraphWeights.__match_args__)
        elif not _package_attribute(literal):
            names.add(literal)
    return names


def variables_the_readme_lists():
    section = README.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    names = [name for row in rows for name in re.findall(r"`([^`]+)`", row.split(" | ")[0])]
    assert len(names) == len(set(names)), "a variable listed twice"
    return set(names)


def test_the_settings_table_lists_every_variable_the_sources_read():
    listed, read = variables_the_readme_lists(), variables_the_sources_read()
    assert {"TOLVANE_MEMORY_LIMIT", "MEMORY_FILE", "GROK_HOME", "TOLVANE_GRAPH_TAG_WEIGHT", "NO_PROXY"} <= read
    assert sorted(read - listed) == [], "read but not in the README's table"
    assert sorted(listed - read) == [], "in the README's table but read nowhere"


def test_the_settings_table_gives_the_keywords_from_env_reads():
    from tolvane.core.config import ENV_VARIABLES, GraphWeights

    section = README.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    keyword = {}
    for row in section.splitlines():
        cells = row.split(" | ")
        if row.startswith("| `") and cells[1].startswith("`"):
            keyword[cells[0].strip("| `")] = cells[1].split("`")[1]
    expected = {variable: name for name, (variable, _) in ENV_VARIABLES.items()}
    expected["MEMORY_FILE"] = "memory_file"
    expected.update({"TOLVANE_GRAPH_" + f.upper(): "graph_weights." + f for f in GraphWeights.__match_args__})
    assert keyword == expected


# ---------------------------------------------------------------- the install lines
def _debian_release():
    try:
        fields = dict(line.split("=", 1) for line in pathlib.Path("/etc/os-release").read_text().splitlines()
                      if "=" in line)
    except OSError:
        return None
    return (fields.get("ID"), fields.get("VERSION_ID", "").strip('"'))


def test_the_debian_install_lines_install_as_written():
    if _debian_release() != ("debian", "12") or not shutil.which("apt-get"):
        pytest.skip("the apt lines are checked on Debian 12")
    if not list(pathlib.Path("/var/lib/apt/lists").glob("*_Packages*")):
        pytest.skip("apt has no package lists to check against (apt-get update has not run)")
    lines = [line for b in blocks("sh") for line in b.splitlines() if line.startswith("sudo apt-get install ")]
    # Debian 12 has no Python 3.13: the README says so, and gives its apt line for the archives that have it.
    checked = [line for line in lines if "python3.13" not in line]
    assert len(checked) >= 3
    for line in checked:
        packages = shlex.split(line)[3:]
        run = subprocess.run(["apt-get", "install", "-s", *packages], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, line + "\n" + run.stdout[-2000:] + run.stderr


# ---------------------------------------------------------------- the hook settings' rules
def test_every_json_example_parses_and_every_hook_sets_a_time_out_past_its_waits():
    from tolvane.utils.embeddings import DEFAULT_EMBEDDING_MAX_RETRIES, DEFAULT_EMBEDDING_TIMEOUT

    examples = [json.loads(b) for b in blocks("json")]
    hooks = [hook for e in examples for groups in e.get("hooks", {}).values() for group in groups
             for hook in group["hooks"]]
    assert len(hooks) == 4
    # A prompt's hybrid search that fails waits for its provider, and its fallback to the graph once more.
    longest_wait = 2 * DEFAULT_EMBEDDING_TIMEOUT * (DEFAULT_EMBEDDING_MAX_RETRIES + 1)
    for hook in hooks:
        # Grok's own default of 5 seconds would cut a recall short; the other clients stop at 600.
        assert isinstance(hook["timeout"], int) and longest_wait < hook["timeout"] <= 600, hook
        assert hook["type"] == "command"
    assert f"waits at most {longest_wait:g} seconds" in " ".join(README.split())


# ---------------------------------------------------------------- the settings table's rows
def settings_rows():
    section = README.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for row in section.splitlines():
        if row.startswith("| `"):
            cells = [cell.strip() for cell in row.strip("|").split("|")]  # no cell holds a "|"
            assert len(cells) == 4, row
            rows[re.findall(r"`([^`]+)`", cells[0])[0]] = cells
    return rows


def test_the_settings_tables_defaults_are_the_configurations():
    from tolvane.core.config import ENV_VARIABLES, GraphWeights, MemoryConfig

    rows, defaults, weights = settings_rows(), MemoryConfig(), GraphWeights()
    checked = 0
    for name, (variable, _) in ENV_VARIABLES.items():
        shown = re.fullmatch(r"`([^`]*)`", rows[variable][2])
        if shown:  # a default written as a value, not in words ("none: ...")
            assert shown.group(1) == str(getattr(defaults, name)).lower(), variable
            checked += 1
    for field in GraphWeights.__match_args__:
        assert rows["TOLVANE_GRAPH_" + field.upper()][2] == f"`{getattr(weights, field)}`"
    assert checked >= 12


def test_the_settings_tables_other_defaults_are_the_codes():
    from tolvane import assistant_hooks
    from tolvane.core import agent
    from tolvane.utils import embeddings

    def shown(value):
        return f"`{value:g}`" if isinstance(value, float) else f"`{value}`"

    rows = settings_rows()
    for variable, value in [
        ("TOLVANE_EMBEDDING_TIMEOUT", embeddings.DEFAULT_EMBEDDING_TIMEOUT),
        ("TOLVANE_EMBEDDING_MAX_RETRIES", embeddings.DEFAULT_EMBEDDING_MAX_RETRIES),
        ("TOLVANE_LOCAL_EMBEDDING_MODEL", embeddings.DEFAULT_LOCAL_EMBEDDING_MODEL),
        ("TOLVANE_GOOGLE_EMBEDDING_MODEL", embeddings.DEFAULT_GOOGLE_EMBEDDING_MODEL),
        ("TOLVANE_AGENT_TIMEOUT", agent.DEFAULT_TIMEOUT), ("TOLVANE_AGENT_MAX_RETRIES", agent.DEFAULT_MAX_RETRIES),
        ("TOLVANE_SUMMARY_TASK_CHARS", assistant_hooks._SUMMARY_TASK_CHARS),
        ("TOLVANE_SUMMARY_OUTCOME_CHARS", assistant_hooks._SUMMARY_OUTCOME_CHARS),
    ]:
        assert rows[variable][2] == shown(value), variable


def test_debug_lines_show_with_the_applications_logging_as_the_row_says(tmp_path):
    row = settings_rows()["TOLVANE_DEBUG"][3]
    setup = re.search(r"`(logging\.basicConfig\([^`]*\))`", row).group(1)
    code = "import logging\n" + setup + "\n" + usage_snippet()
    env = {"TOLVANE_DEBUG": "true", "TOLVANE_ENABLE_EMBEDDINGS": "false",
           "TOLVANE_MEMORY_FILE": str(tmp_path / "m.json")}
    shown = run_snippet(code, tmp_path, **env)
    assert shown.returncode == 0 and "DEBUG:tolvane.memory.repository:Saved: " in shown.stderr
    quiet = run_snippet(code.replace(setup, ""), tmp_path, **env)
    assert (quiet.returncode, quiet.stderr) == (0, "")


def test_the_encryption_key_row_makes_a_key_the_store_takes(tmp_path):
    command = re.search(r"`(python -c \"[^`]*\")`", settings_rows()["TOLVANE_ENCRYPTION_KEY"][3]).group(1)
    made = subprocess.run(["/bin/sh", "-c", command.replace("python", shlex.quote(sys.executable), 1)],
                          env=user_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert made.returncode == 0 and made.stderr == ""
    key = made.stdout.strip()
    run = run_snippet(usage_snippet(), tmp_path, TOLVANE_ENCRYPTION_KEY=key, TOLVANE_ENABLE_EMBEDDINGS="false",
                      TOLVANE_MEMORY_FILE=str(tmp_path / "sealed.json"))
    assert (run.returncode, run.stderr) == (0, "")
    assert b"gateway" not in (tmp_path / "sealed.json").read_bytes()


def test_the_pyenv_form_of_the_venv_line_runs_without_pyenvs_shims(tmp_path):
    pyenv = shutil.which("pyenv") or shutil.which("pyenv", path=os.path.expanduser("~/.pyenv/bin"))
    if not pyenv:
        pytest.skip("no pyenv on this machine")
    env = {**user_env(tmp_path), "HOME": os.path.expanduser("~"),
           "PATH": os.path.dirname(pyenv) + ":" + os.confstr("CS_PATH")}
    if subprocess.run([pyenv, "latest", "3.13"], env=env, capture_output=True).returncode != 0:
        pytest.skip("pyenv has no Python 3.13 installed")
    install = [b for b in blocks("sh") if "pip install" in b][0]
    [line] = [l.split("#   pyenv:", 1)[1] for l in install.splitlines() if l.startswith("#   pyenv:")]
    line = line.replace("~/venvs/tolvane", shlex.quote(str(tmp_path / "venv")))
    # `python3.13` alone is not on such a PATH, which is why the README names the path.
    run = subprocess.run(["/bin/sh", "-c", line + ' && python -c "import sys; print(sys.version_info[:2])"'],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "(3, 13)\n"), run.stderr
