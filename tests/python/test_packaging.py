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
