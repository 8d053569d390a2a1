"""The nine modules as one process holds them: one host library, loaded from the
package's own folder."""
import os
import pathlib
import subprocess
import sys

NINE = ["tolvane.utils.embeddings", "tolvane.graph.concept_graph", "tolvane.memory.backends.flat_store",
        "tolvane.memory.origin", "tolvane.memory.repository", "tolvane.core.tolvane", "tolvane.assistant_hooks",
        "tolvane.memory.backends.pg_store", "tolvane.auth.key_registry"]


def run(code):
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert p.returncode == 0, p.stderr
    return p.stdout.split()


def test_the_modules_load_one_host_library_from_the_package():
    lines = run("import importlib, tolvane\n"
                f"for m in {NINE!r}: importlib.import_module(m)\n"
                "print(tolvane.__path__[0])\n"
                "print(*sorted({l.split()[-1] for l in open('/proc/self/maps') if '/libtolvane_' in l}))")
    package, loaded = pathlib.Path(lines[0]).resolve(), [pathlib.Path(p) for p in lines[1:]]
    assert sorted(p.name for p in loaded) == ["libtolvane_host.so", "libtolvane_nanobind.so"]
    assert {p.parent.resolve() for p in loaded} == {package}
