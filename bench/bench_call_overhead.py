"""The cost of one call into the native entry points, measured where the
work behind it is next to nothing: a plain-Python method of the same
signature that checks its arguments the same way is the baseline.

Facade: format_memory_context([]) and a tag search that matches nothing;
repository: get_memory_detail of a missing id and the same tag search. The
facade's search enters the repository once, so its figure holds both
modules' argument handling.
"""
import atexit
import shutil
import tempfile

from tolvane.core.config import MemoryConfig
from tolvane.core.tolvane import Tolvane


class Plain:
    """The same signatures in Python, each checking its arguments' types."""

    def format_memory_context(self, results):
        if type(results) is not list:
            raise TypeError("results")
        return ""

    def get_memory_detail(self, memory_id):
        if type(memory_id) is not str:
            raise TypeError("memory_id")
        return {}.get(memory_id)

    def search(self, query, method=None, limit=None, threshold=None, user_id=None, session_id=None,
               tenant_id=None, as_of=None):
        for v in (query, method, user_id, session_id, tenant_id):
            if v is not None and type(v) is not str:
                raise TypeError("argument")
        return []


def cases():
    folder = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, folder, True)
    config = MemoryConfig(memory_file=f"{folder}/memory.json", enable_embeddings=False)
    facade = Tolvane(config)
    repo = facade.repository
    facade.save_memory({"id": "m1", "summary": "one stored record", "user_id": "someone"})
    plain = Plain()
    yield ("facade format_memory_context([])", lambda: facade.format_memory_context([]),
           lambda: plain.format_memory_context([]))
    yield ("facade search (5 arguments, no hits)",
           lambda: facade.search("nothing", method="tag", limit=1, user_id="u"),
           lambda: plain.search("nothing", method="tag", limit=1, user_id="u"))
    yield ("repository get_memory_detail(missing)", lambda: repo.get_memory_detail("missing"),
           lambda: plain.get_memory_detail("missing"))
    yield ("repository search (5 arguments, no hits)",
           lambda: repo.search("nothing", method="tag", limit=1, user_id="u"),
           lambda: plain.search("nothing", method="tag", limit=1, user_id="u"))
