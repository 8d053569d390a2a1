"""Runs a script in a child interpreter. Host code that frees what a native
walk still reads crashes the process it runs in (or the sanitized build
reports it and ends it): in a child, that fails the one test and the run goes
on."""
import os
import subprocess
import sys


def run_child(script, *args, timeout=300, **env):
    """The child's standard output; its exit status must be 0. Checking mode is
    off unless `env` says otherwise: it holds what it checks, which would keep
    alive the very objects a case frees. Outside the sanitized run (which
    chooses its own allocator) the interpreter's debug allocator fills what is
    freed, so a read of it fails there too."""
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TOLVANE_CHECK_MIRRORS="0", **env)
    full.setdefault("PYTHONMALLOC", "debug")
    run = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=full, capture_output=True, text=True,
                         timeout=timeout)
    assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-4000:]}"
    return run.stdout
