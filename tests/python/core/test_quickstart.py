"""The README's example runs through Tolvane offline: no key, no network."""
import os
import pathlib
import subprocess
import sys
import time

QUICKSTART = pathlib.Path(__file__).resolve().parents[3] / "examples" / "quickstart.py"


def test_quickstart_runs_offline(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "TOLVANE_", "AZURE_"))}
    # Any attempt to reach a provider would fail at once instead of leaving the machine.
    env.update(OPENAI_BASE_URL="http://127.0.0.1:9/v1", TMPDIR=str(tmp_path))
    started = time.monotonic()
    run = subprocess.run([sys.executable, str(QUICKSTART)], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert time.monotonic() - started < 10
    out = run.stdout
    assert "saved 3 memories" in out and "graph search: 2 hit(s)" in out and "tags search: 2 hit(s)" in out
    assert "BACKGROUND MEMORY" in out and "top memories by centrality:" in out and "graph: 3 nodes" in out
    assert run.stderr == ""
    assert os.listdir(tmp_path) == []  # its memory file's folder is gone
