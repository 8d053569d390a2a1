"""Runs a script in a child interpreter as root or as the user nobody: root is
not stopped by mode bits, so a file this user may not read is met only as
nobody, which only root may take on."""
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

NOBODY = 65534


def nobody_folder(prefix):
    """For a fixture: a folder nobody may write (a test's own tmp_path lies in
    a folder only root enters), removed after the test. Only root may give
    nobody a folder or take on nobody, so the test is skipped for others."""
    if os.geteuid() != 0:
        pytest.skip("the user nobody is taken on only by root")
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    folder.chmod(0o755)
    os.chown(folder, NOBODY, NOBODY)
    yield folder
    shutil.rmtree(folder)


def become(who):
    """Called by the child after its imports (the interpreter's own files may
    lie where nobody cannot read): takes on nobody where `who` says so, and
    gives back a list that gathers what the library logs from then on, as
    "LEVEL message"."""
    if who == "nobody":
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    said = []
    handler = logging.Handler()
    handler.emit = lambda r: said.append(r.levelname + " " + r.getMessage())
    logging.getLogger("tolvane").addHandler(handler)
    return said


def run_json(script, *args, drop=()):
    """What the child printed, read as JSON; its exit status must be 0. The
    settings named in `drop` are left out of its environment."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for name in drop:
        env.pop(name, None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)
