"""Every reader of a record's fields follows an edit of the record.

The flat store's scopes and positions by id, the repository's record sets
and record tables, and the stale graph's nodes read what a record map holds
from one place, kept per record map. Whichever of them read a record first,
each must see an edit of that record (or of its source map, in place) as a
store made afresh from the same records sees it."""
import pytest

from reference.search_store import assert_reads_follow_an_edit

VECTORS = {"kafka": [0.8, 0.6, 0.0]}
EVERY = {"a", "b", "c", "d"}


def records():
    def rec(id, user, source, vector, **kw):
        return dict({"id": id, "summary": "note " + id, "tags": ["kafka", id], "user_id": user, "tenant_id": "t",
                     "source": source, "created_at": "2025-01-01T00:00:00", "embedding": vector}, **kw)
    shared = {"session_id": "s"}  # one source map under two records
    return [rec("a", "u", {"session_id": "s"}, [1.0, 0.0, 0.0]),
            rec("b", "u", shared, [0.6, 0.8, 0.0]),
            rec("c", "u", {"session_id": "other"}, [0.0, 0.0, 1.0]),
            rec("d", "u", shared, [0.0, 1.0, 0.0])]


EDITS = {
    "user changed": lambda recs: recs[0].__setitem__("user_id", "v"),
    "user changed under a shared source": lambda recs: recs[1].__setitem__("user_id", "v"),
    "tenant removed": lambda recs: recs[1].pop("tenant_id"),
    "session changed in its source map": lambda recs: recs[0]["source"].__setitem__("session_id", "other"),
    "session changed in a source map two records share": lambda recs: recs[3]["source"].__setitem__("session_id", "x"),
    "source map cleared": lambda recs: recs[2]["source"].clear(),
    "source replaced": lambda recs: recs[2].__setitem__("source", {"session_id": "s"}),
    "id changed": lambda recs: recs[1].__setitem__("id", "a"),
    "validity window ended": lambda recs: recs[0].__setitem__("valid_until", "2020-01-01T00:00:00"),
    "tags replaced": lambda recs: recs[3].__setitem__("tags", ["redis"]),
    "vector replaced": lambda recs: recs[3].__setitem__("embedding", [1.0, 0.0, 0.0]),
}


def scoped_scan(repo):
    return [(h["id"], h["score"].hex()) for h in repo._backend.vector_search(
        [0.8, 0.6, 0.0], top_k=10, threshold=-1.0, user_id="u", session_id="s", tenant_id="t")]


def scope_listing(repo):
    return [r["id"] for r in repo._backend.all_records(user_id="u", tenant_id="t")]


def scan_in_ids(repo):
    return [(h["id"], h["score"].hex()) for h in repo._backend.vector_search(
        [0.8, 0.6, 0.0], top_k=10, threshold=-1.0, allowed_ids=EVERY)]


def hybrid_search(repo):
    return [(h["memoria"]["id"], h["similaridade"].hex())
            for h in repo._hybrid_search("kafka", -1.0, 10, memories=repo._backend.memories)]


def search_at_a_moment(repo):
    return [(h["memoria"]["id"], h["similaridade"].hex()) for h in repo.search(
        "kafka", method="hybrid", threshold=-1.0, user_id="u", as_of="2026-06-01T00:00:00")]


def graph_search(repo):
    return [(h["memoria"]["id"], h["similaridade"].hex()) for h in repo._graph_search("kafka", -1.0, 10)]


READERS = {f.__name__: f for f in (scoped_scan, scope_listing, scan_in_ids, hybrid_search, search_at_a_moment,
                                   graph_search)}


@pytest.mark.parametrize("first", READERS)
@pytest.mark.parametrize("edit", EDITS)
def test_every_reader_follows_an_edit_of_a_record_whoever_read_it_first(tmp_path, edit, first):
    def reads(repo):
        order = [first] + [name for name in READERS if name != first]
        return {name: READERS[name](repo) for name in order}

    assert_reads_follow_an_edit(tmp_path, records(), EDITS[edit], reads, VECTORS)
