"""The examples and the README's snippets pass a type checker against the
package as installed (its stubs, its py.typed marker and the annotations of
its Python modules), and the package's own modules and stubs pass it with
every function annotated."""
import importlib
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _need_mypy():
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            raise
        pytest.skip("mypy is not installed (scripts/setup installs it)")


def _mypy(args, cwd, env):
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(cwd / ".mypy_cache"),
                           "--no-error-summary", *args], cwd=cwd, env=env, capture_output=True, text=True)


def test_examples_and_readme_snippets_type_check(tmp_path):
    _need_mypy()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    snippets = re.findall(r"^```python\n(.*?)^```", readme, flags=re.S | re.M)
    assert snippets
    for i, code in enumerate(snippets):
        (tmp_path / f"readme_{i}.py").write_text(code, encoding="utf-8")
    env = dict(os.environ)
    package_root = pathlib.Path(importlib.import_module("tolvane").__file__).parents[1]
    if package_root.name != "site-packages":  # a development stage, not an installed package
        env["MYPYPATH"] = str(package_root)
    run = _mypy([str(ROOT / "examples"), str(tmp_path)], tmp_path, env)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_package_source_is_fully_annotated(tmp_path):
    _need_mypy()
    env = dict(os.environ, MYPYPATH=str(ROOT / "src"))
    run = _mypy(["--disallow-untyped-defs", "-p", "tolvane"], tmp_path, env)
    assert run.returncode == 0, run.stdout + run.stderr


USER_CODE = '''
import asyncio

from tolvane.core.config import MemoryConfig
from tolvane.core.tolvane import Tolvane


def remember(memory: Tolvane, question: str, answer: str) -> bool:
    return memory.save_conversation([{"role": "user", "content": question},
                                     {"role": "assistant", "content": answer}])


def keep(memory: Tolvane, record: dict[str, object]) -> bool:
    return memory.save_memory(dict(record))


async def remember_later(memory: Tolvane) -> bool:
    return await memory.save_conversation_async([{"role": "user", "content": "hi"}])


print(remember(Tolvane(MemoryConfig(enable_embeddings=False)), "q", "a"), asyncio.run)
'''


def test_user_code_returning_the_save_results_passes_strict_checking(tmp_path):
    # A result declared Any fails --strict's no-any-return in code like this.
    _need_mypy()
    (tmp_path / "user.py").write_text(USER_CODE, encoding="utf-8")
    env = dict(os.environ)
    package_root = pathlib.Path(importlib.import_module("tolvane").__file__).parents[1]
    if package_root.name != "site-packages":
        env["MYPYPATH"] = str(package_root)
    run = _mypy(["--strict", str(tmp_path / "user.py")], tmp_path, env)
    assert run.returncode == 0, run.stdout + run.stderr
