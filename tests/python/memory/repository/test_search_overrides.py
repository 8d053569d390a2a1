"""A search hands its query on to the class's own methods directly, but a
subclass's or an instance's replacement of one is called as before: with the
same arguments by position and by name, and its result is what the search
returns."""
import pytest

from reference.search_store import VectorTable
from tolvane.memory.repository import MemoryRepository

RECORDS = [
    {"id": "a", "summary": "kafka gateway", "tags": ["kafka"], "entities": ["kafka"],
     "embedding": [1.0, 0.0, 0.0, 0.0]},
    {"id": "b", "summary": "redis cache", "tags": ["redis"], "entities": ["redis"],
     "embedding": [0.0, 1.0, 0.0, 0.0]},
]


def recording(name, calls):
    def replacement(self, *args, **kwargs):
        calls.append((len(args), sorted(kwargs)))
        return getattr(MemoryRepository, name)(self, *args, **kwargs)
    return replacement


def build(cls, tmp_path):
    repo = cls(memory_file=str(tmp_path / "store.json"), preserve_identifiers=True)
    repo.embedding_generator = VectorTable({"kafka": [1.0, 0.0, 0.0, 0.0]})
    repo._backend.add_batch([dict(r) for r in RECORDS])
    return repo


@pytest.mark.parametrize("method, name, positional, keywords", [
    ("graph", "_graph_search", 3, ["allowed_ids"]),
    ("tags", "_tag_search", 3, ["allowed_ids", "memories"]),
    ("entities", "_entity_search", 3, ["allowed_ids", "memories"]),
    ("tags", "_field_search", 7, []),
    ("hybrid", "_hybrid_search", 3, ["allowed_ids", "memories"]),
    ("embedding", "_embedding_search", 3, ["allowed_ids", "strict"]),
    ("embedding", "_embed", 2, []),
])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_search_step_is_called_as_before(tmp_path, method, name, positional, keywords, where):
    calls = []
    if where == "subclass":
        repo = build(type("Sub", (MemoryRepository,), {name: recording(name, calls)}), tmp_path)
    else:
        repo = build(MemoryRepository, tmp_path)
        setattr(repo, name, recording(name, calls).__get__(repo))
    plain = build(MemoryRepository, tmp_path / "plain" if (tmp_path / "plain").mkdir() is None else tmp_path)
    hits = repo.search("kafka", method=method, limit=2)
    assert calls and calls[0] == (positional, keywords)
    assert [h["memoria"]["id"] for h in hits] == [h["memoria"]["id"] for h in plain.search("kafka", method=method,
                                                                                        limit=2)]
