"""The nine modules as one process holds them: one host library, loaded from the
package's own folder, and one dict watcher taken from the interpreter's eight
(which every extension in the process shares)."""
import os
import pathlib
import subprocess
import sys

import pytest

NINE = ["tolvane.utils.embeddings", "tolvane.graph.concept_graph", "tolvane.memory.backends.flat_store",
        "tolvane.memory.origin", "tolvane.memory.repository", "tolvane.core.tolvane", "tolvane.assistant_hooks",
        "tolvane.memory.backends.pg_store", "tolvane.auth.key_registry"]

# Counts the watcher ids still free by taking them all and giving them back.
FREE_IDS = """
import ctypes
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
never_called = CALLBACK(lambda *args: 0)
add, clear = ctypes.pythonapi.PyDict_AddWatcher, ctypes.pythonapi.PyDict_ClearWatcher
add.argtypes, add.restype = [CALLBACK], ctypes.c_int
clear.argtypes, clear.restype = [ctypes.c_int], ctypes.c_int

def free_ids():
    taken = []
    while True:
        try:
            taken.append(add(never_called))
        except RuntimeError:  # none left
            break
    for i in taken:
        clear(i)
    return len(taken)
"""


def run(code):
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert p.returncode == 0, p.stderr
    return p.stdout.split()


@pytest.mark.parametrize("modules, most", [
    (["tolvane.memory.backends.flat_store", "tolvane.auth.key_registry"], 1),
    (["tolvane.graph.concept_graph"], 1),
    (NINE, 1),
])
def test_the_package_takes_few_dict_watcher_ids(modules, most):
    before, after = run(FREE_IDS + "import importlib\n"
                        "before = free_ids()\n"
                        f"for m in {modules!r}: importlib.import_module(m)\n"
                        "print(before, free_ids())")
    assert int(before) > most
    assert int(before) - int(after) <= most


def test_the_modules_load_one_host_library_from_the_package():
    lines = run("import importlib, tolvane\n"
                f"for m in {NINE!r}: importlib.import_module(m)\n"
                "print(tolvane.__path__[0])\n"
                "print(*sorted({l.split()[-1] for l in open('/proc/self/maps') if '/libtolvane_' in l}))")
    package, loaded = pathlib.Path(lines[0]).resolve(), [pathlib.Path(p) for p in lines[1:]]
    assert sorted(p.name for p in loaded) == ["libtolvane_host.so", "libtolvane_nanobind.so"]
    assert {p.parent.resolve() for p in loaded} == {package}



# The interpreter exits while a daemon thread is inside a native section that
# has let go of the interpreter lock. The thread may not take the lock back
# then; it stops where it is, and the process exits normally.
#
# The batch linker of add_conversations: the main thread goes on once the
# thread has let go of the lock (the long switch interval leaves the lock with
# the thread until then), and the usual interval afterwards has the thread
# ask for it back, between two rounds, while the interpreter finalises.
EXIT_DURING_LINKING = """
import sys
import threading
from tolvane.graph.concept_graph import ConceptGraph

records = [{"id": f"r{i}", "summary": "s", "tags": [f"t{i % 40}"], "entities": [], "key_points": [],
            "embedding": [float(i % 7), 1.0, float(i % 3)]} for i in range(4000)]
linking = threading.Event()


def link():
    linking.set()
    ConceptGraph().add_conversations(records)


# Imports and first uses done: the thread's first wait for anything outside
# the interpreter is then the linker's.
ConceptGraph().add_conversations(records[:50])
sys.setswitchinterval(1e6)
threading.Thread(target=link, daemon=True).start()
linking.wait()
sys.setswitchinterval(0.005)
print("exiting")
"""

# A connection to a server of the child's own: the thread waits in libpq for
# its answer. The server ends the connection only once the interpreter
# finalises (as a module it holds is let go of) and waits until libpq has
# closed its end: the thread then leaves its native section and asks for the
# lock while the interpreter finalises.
EXIT_DURING_CONNECT = """
import socket
import sys
import threading
import types

from tolvane.memory.backends.pg_store import PostgresVectorBackend

listener = socket.create_server(("127.0.0.1", 0))
dsn = f"host=127.0.0.1 port={listener.getsockname()[1]} dbname=x user=x sslmode=disable gssencmode=disable"
threading.Thread(target=lambda: PostgresVectorBackend(dsn, embedding_dim=3), daemon=True).start()
server_side, _ = listener.accept()


class EndsTheConnection:
    def __init__(self, sock):
        self.sock, self.write_end = sock, socket.SHUT_WR

    def __del__(self):
        self.sock.shutdown(self.write_end)
        while self.sock.recv(4096):  # the startup packet, then the end libpq makes
            pass


# Not a global of this script: the thread's frame keeps those alive.
holder = types.ModuleType("holder")
holder.ender = EndsTheConnection(server_side)
sys.modules["holder"] = holder
del holder
print("exiting")
"""


@pytest.mark.parametrize("script", [EXIT_DURING_LINKING, EXIT_DURING_CONNECT], ids=["linking", "connecting"])
def test_exit_while_a_daemon_thread_is_in_a_native_section(script):
    from host_child import run_child

    assert run_child(script) == "exiting\n"
