"""Every search method against its plain rendering, on random stores, exactly:
the same hits, in the same order, with the same record objects and the same
float bits."""
import random

import pytest

import tolvane.memory.repository as repository_module
from reference.plain_search import PlainSearch
from reference.search_store import WORDS, make_repository, random_records, small_vector

QUERIES = ["kafka gateway", "eiffel tower paris", "auth token login", "vector index search", "redis",
           "deploy deployment api", "nothing matches here", "   "]


def outcome(call, *args, **kwargs):
    """The shape of a call's hits, or the type and text of what it raised."""
    try:
        return shape(call(*args, **kwargs))
    except Exception as e:  # compared, not swallowed
        return ("raised", type(e), str(e))


def shape(hits):
    """What must agree between two hit lists: keys in order, the record map's
    identity (or its content for copies) and every number's exact bits."""
    out = []
    for h in hits:
        row = [tuple(h)]
        for k, v in h.items():
            if k == "memoria":
                row.append(("memoria", id(v) if h["method"] in ("graph", "hybrid", "tags", "entities") else v))
            elif isinstance(v, float):
                row.append((k, v.hex()))
            else:
                row.append((k, type(v).__name__, v))
        out.append(row)
    return out


@pytest.fixture(autouse=True)
def quiet_warning(monkeypatch):
    monkeypatch.setattr(repository_module, "_MMR_NO_EMBED_WARNED", True)


@pytest.fixture(params=[1, 2, 3])
def store(request, tmp_path):
    seed = request.param
    rng = random.Random(seed * 101)
    vectors = {q: small_vector(rng, 4) for q in QUERIES[:-2]}  # the last two have none
    # One query whose vector is some record's vector exactly, so cosines of
    # 1.0 and 0.5 show up beside the random ones.
    records = random_records(seed, 160)
    vectors["redis"] = list(next(r["embedding"] for r in records if len(r["embedding"]) == 4))
    repo = make_repository(tmp_path, records, vectors=vectors)
    return repo, PlainSearch(repo)


def thresholds_from(hits, base):
    """The default and, to test inclusive thresholds, the scores that hits hold."""
    found = sorted({h["similaridade"] for h in hits})
    return [base] + found[len(found) // 2: len(found) // 2 + 1] + found[-1:]


@pytest.mark.parametrize("method", ["graph", "hybrid", "tags", "entities"])
def test_each_method_equals_its_plain_rendering(store, method):
    repo, plain = store
    name = {"graph": "graph_search", "hybrid": "hybrid_search", "tags": "field_search",
            "entities": "field_search"}[method]
    native = {"graph": repo._graph_search, "hybrid": repo._hybrid_search, "tags": repo._tag_search,
              "entities": repo._entity_search}[method]

    def plain_call(q, thr, lim, allowed):
        if method in ("tags", "entities"):
            return plain.field_search(q, thr, lim, method, method, allowed)
        return getattr(plain, name)(q, thr, lim, allowed_ids=allowed)

    every_id = {r["id"] for r in repo.memories}
    some_ids = set(sorted(every_id)[::3])
    for q in QUERIES[:-1]:
        try:
            reference = plain_call(q, -1.0, 1000, None)
        except RuntimeError:
            reference = []
        for thr in thresholds_from(reference, 0.3):
            for lim in (1000, 5, 1, 0, -1, -7):
                for allowed in (None, some_ids, set()):
                    got = outcome(native, q, thr, lim, allowed_ids=allowed)
                    want = outcome(plain_call, q, thr, lim, allowed)
                    assert got == want, (q, thr, lim, allowed is None)


@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid", "tags", "entities", "GRAPH"])
@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t1"}, {"tenant_id": "t2", "user_id": "u1"}])
@pytest.mark.parametrize("as_of", [None, "2020-01-01", "2099-06-01T12:00:00Z"])
def test_the_driver_equals_its_plain_rendering(store, method, scope, as_of):
    repo, plain = store
    for q in QUERIES:
        for kwargs in ({}, {"limit": 3}, {"limit": 50, "threshold": 0.1}, {"limit": -2},
                       {"diversity": 0.4, "limit": 4}, {"diversity": 1.0, "limit": 30},
                       {"diversity": 2.5, "limit": 2, "threshold": -1.0}):
            got = outcome(repo.search, q, method, as_of=as_of, **scope, **kwargs)
            want = outcome(plain.search, q, method, as_of=as_of, **scope, **kwargs)
            assert got == want, (q, kwargs)


def _supersede(records):
    records[3]["superseded_by"] = records[4]["id"]


def _end(records):
    records[5]["valid_until"] = "2000-01-01T00:00:00"


def _not_yet(records):
    records[6]["valid_from"] = "2999-01-01T00:00:00"


def _same_id(records):
    records[7]["id"] = records[8]["id"]


def _retenant(records):
    records[9]["tenant_id"] = "t1" if records[9].get("tenant_id") != "t1" else "t2"


def _appended_expired(records):
    records.append(dict(records[0], id="appended", valid_until="2000-01-01T00:00:00"))


# The driver learns what it can of a set of records once; edits made in place
# between two searches over the same records are seen by the next one. The
# records start without validity windows, all valid now.
@pytest.mark.parametrize("edit", [_supersede, _end, _not_yet, _same_id, _retenant, _appended_expired])
@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t1"}])
@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid"])
def test_the_driver_sees_records_edited_in_place(store, edit, scope, method):
    repo, plain = store
    q = QUERIES[0]
    for r in repo.memories:
        for k in ("valid_from", "valid_until", "superseded_by"):
            r.pop(k, None)
    for _ in range(2):
        assert outcome(repo.search, q, method, limit=50, **scope) == outcome(plain.search, q, method, limit=50,
                                                                             **scope)
    edit(repo.memories)
    for _ in range(2):
        assert outcome(repo.search, q, method, limit=50, **scope) == outcome(plain.search, q, method, limit=50,
                                                                             **scope)


# A vector reaches the host through the stored record (memories), a read of the
# store, a search hit's copy and a graph node. Edits through any of them, in
# place or by changing the stored map, are seen by the next vector search,
# however often the same records were searched before.
def _through_memories(repo, record, key):
    return record[key]


def _through_a_read(repo, record, key):
    return repo._backend.get(record["id"])[key]


def _through_a_hit(repo, record, key):
    # An embedding hit holds a copy of the map; a record without a summary
    # vector is only a hybrid hit, which holds the map itself.
    hits = [h for method in ("embedding", "hybrid") for h in repo.search(QUERIES[0], method, limit=1000, threshold=-1.0)]
    return next(h["memoria"][key] for h in hits if h["memoria"]["id"] == record["id"])


def _through_a_graph_node(repo, record, key):
    return repo.concept_graph.nodes[record["id"]].embedding


def _in_place(record, vector, new):
    vector[:] = new


def _filled_in_place(record, vector, new):
    vector.extend(new)  # the list was emptied before the first searches


def _replaced(record, vector, new):
    record["embedding"] = [-x for x in new]  # the record held the query's vector before


def _removed(record, vector, new):
    del record["embedding"]


_EDITS = ([(reach, change, "embedding") for reach in (_through_memories, _through_a_read, _through_a_hit,
                                                      _through_a_graph_node) for change in (_in_place, _filled_in_place)]
          + [(reach, change, "embedding_identifier") for reach in (_through_memories, _through_a_read, _through_a_hit)
             for change in (_in_place, _filled_in_place)]
          + [(_through_a_read, change, "embedding") for change in (_replaced, _removed)])


@pytest.mark.parametrize("reach, change, key", _EDITS)
@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t1"}])
def test_vector_edits_reach_the_next_vector_search(store, reach, change, key, scope):
    repo, plain = store
    record = next(r for r in repo.memories if r.get("tenant_id") == "t1" and len(r.get("embedding") or []) == 4
                  and len(r.get("embedding_identifier") or []) == 4 and "valid_until" not in r
                  and "valid_from" not in r)
    q = QUERIES[0]
    if change is _filled_in_place:
        record[key] = []
    elif change in (_replaced, _removed):
        record[key] = list(repo._embed(q, True))  # the best hit until it changes
    vector = reach(repo, record, key)
    assert vector is record[key]  # the very list the store holds
    calls = [(method, kwargs) for method in ("embedding", "hybrid")
             for kwargs in ({"limit": 5}, {"limit": 50, "threshold": -1.0})]

    def searches():
        return [outcome(repo.search, q, method, **scope, **kwargs) for method, kwargs in calls]

    for _ in range(3):  # copies made, then trusted
        assert searches() == [outcome(plain.search, q, method, **scope, **kwargs) for method, kwargs in calls]
    before = searches()
    change(repo._backend.get(record["id"]), vector, repo._embed(q, True))
    after = searches()
    assert after == [outcome(plain.search, q, method, **scope, **kwargs) for method, kwargs in calls]
    assert after != before


def test_diversity_equals_its_plain_rendering_on_mixed_pools(store):
    repo, plain = store
    pool = plain.hybrid_search("kafka gateway", -1.0, 60)
    # Hits without vectors are compared by concepts; odd scores exercise relevance.
    for i, h in enumerate(pool):
        h["similaridade"] = [0.9, 0.9, 0.0, -0.2, 0.45][i % 5]
    for d in (0.0, 0.25, 0.5, 1.0, 2.5, -0.3, float("nan")):
        for lim in (0, 1, 5, 80):
            got = repository_module._mmr_select(pool, lim, d)
            want = plain.mmr_select(pool, lim, d)
            assert [id(h) for h in got] == [id(h) for h in want], (d, lim)


def test_words_outside_the_vocabulary_change_nothing(store):
    repo, plain = store
    q = " ".join(WORDS[:4]) + " zzz-unknown"
    assert shape(repo._tag_search(q, 0.0, 100)) == shape(plain.field_search(q, 0.0, 100, "tags", "tags"))
