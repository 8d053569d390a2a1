"""Recording doubles for the facade's far side: a repository and a knowledge
agent that answer like the real ones and log every call."""
import threading


class RecordingRepository:
    """Answers like the repository and records every call as (name, args, kwargs)."""

    def __init__(self, hits=None):
        self.calls = []
        self.hits = [] if hits is None else hits
        self.answers = {}
        self._lock = threading.RLock()
        self.graph = None

    def _call(self, name, default, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        return self.answers.get(name, default)

    def search(self, *a, **k):
        return self._call("search", self.hits, *a, **k)

    def format_background(self, *a, **k):
        return self._call("format_background", "<context>", *a, **k)

    def save(self, *a, **k):
        return self._call("save", True, *a, **k)

    def save_batch(self, *a, **k):
        return self._call("save_batch", len(a[0]), *a, **k)

    def supersede(self, *a, **k):
        return self._call("supersede", True, *a, **k)

    def list_memories(self, *a, **k):
        return self._call("list_memories", [], *a, **k)

    def delete_memories(self, *a, **k):
        return self._call("delete_memories", {"matched": 0}, *a, **k)

    def get_stats(self, *a, **k):
        return self._call("get_stats", {"total_memories": 0}, *a, **k)

    @property
    def concept_graph(self):
        return self.graph

    @property
    def memories(self):
        return []

    def named(self, name):
        return [(a, k) for n, a, k in self.calls if n == name]


class RecordingAgent:
    """The agent's operations, recorded; answers and records are settable."""

    def __init__(self, record=None):
        self.calls = []
        self.record = {"summary": "distilled"} if record is None else record
        self.answer = "answer"

    def process_conversation(self, *a, **k):
        self.calls.append(("process_conversation", a, k))
        return self.record

    async def process_conversation_async(self, *a, **k):
        self.calls.append(("process_conversation_async", a, k))
        return self.record

    def build_precomputed_session_data(self, *a, **k):
        self.calls.append(("build_precomputed_session_data", a, k))
        return {"summary": k["summary"], "tags": k["tags"] or []}

    def chat(self, *a, **k):
        self.calls.append(("chat", a, k))
        return self.answer

    async def chat_async(self, *a, **k):
        self.calls.append(("chat_async", a, k))
        return self.answer

    def chat_with_history(self, *a, **k):
        self.calls.append(("chat_with_history", a, k))
        return self.answer

    async def chat_with_history_async(self, *a, **k):
        self.calls.append(("chat_with_history_async", a, k))
        return self.answer

    def named(self, name):
        return [(a, k) for n, a, k in self.calls if n == name]
