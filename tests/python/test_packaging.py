"""The checkout as a package: its version, and the developer build kept apart
from the build a user's `pip install .` makes."""
import importlib.metadata
import pathlib
import re
import sysconfig
import tomllib

import tolvane

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def test_the_version_is_pyprojects():
    assert tolvane.__version__ == PYPROJECT["project"]["version"]
    # Installed (not a development stage in front of an older install), the metadata agrees.
    sites = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    if pathlib.Path(tolvane.__file__).resolve().parents[1] in sites:
        assert importlib.metadata.version("tolvane") == tolvane.__version__


def test_pip_install_of_the_checkout_leaves_the_developer_build_alone():
    # `pip install .` configures pyproject's build folder without the C++ tests;
    # sharing it with scripts/setup turned them off and made the next set-up rebuild all.
    wheel_dir = PYPROJECT["tool"]["scikit-build"]["build-dir"]
    setup_dirs = re.findall(r"-Cbuild-dir=(\S+)", (ROOT / "scripts" / "setup").read_text())
    assert len(setup_dirs) == 1 and setup_dirs[0] != wheel_dir
    tests_binary = re.findall(r"^bin=(\S+)$", (ROOT / "scripts" / "test").read_text(), flags=re.M)
    assert tests_binary == [f"{setup_dirs[0]}/tolvane_cpp_tests"]


def _stub(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n", encoding="utf-8")
    path.chmod(0o755)


def test_setup_without_a_python_313_names_where_one_comes_from(tmp_path):
    """On Debian 12 the archive has no python3.13-dev: setup stops with the ways
    to get one instead of apt's refusal, and asks apt for no Python it lacks."""
    import os
    import shutil
    import subprocess

    system_path = "/usr/bin:/bin"
    if any(os.access(p, os.X_OK) for p in ("/usr/bin/python3.13", "/usr/local/bin/python3.13", "/bin/python3.13")):
        import pytest

        pytest.skip("this machine has a system Python 3.13, which setup would take")
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup", checkout / "scripts" / "setup")
    stubs = tmp_path / "bin"
    stubs.mkdir()
    log = tmp_path / "apt.log"
    # An apt whose archive has the build packages installed and no python3.13.
    _stub(stubs, "dpkg-query", "printf 'install ok installed'")
    _stub(stubs, "apt-get", f'echo "apt-get $*" >> {log}')
    _stub(stubs, "apt-cache", f'echo "apt-cache $*" >> {log}; exit 100')
    _stub(stubs, "sudo", 'exec "$@"')
    env = {"PATH": f"{stubs}:{system_path}", "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "no-pyenv"),
           "LANG": "C.UTF-8"}
    run = subprocess.run(["bash", str(checkout / "scripts" / "setup")], env=env, cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 1, run.stdout + run.stderr
    for fix in ("uv python install 3.13", "pyenv install 3.13", "ppa:deadsnakes/ppa", "TOLVANE_PYTHON="):
        assert fix in run.stderr
    assert "install" not in log.read_text().replace("apt-cache show", "")
    assert not (checkout / ".venv").exists()
