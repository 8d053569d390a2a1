"""A graph search on a stale global graph scores without rebuilding it: it must
give exactly what the search on the rebuilt graph gives (same hits, order,
record objects and float bits, same errors) and leave the graph to its first
reader."""
import copy
import json
import random

import pytest

from tolvane.core.config import GraphWeights
from tolvane.memory.repository import MemoryRepository
from reference.search_store import VectorTable, make_repository, random_records, small_vector
from memory.repository.test_search_differential import QUERIES, outcome

WEIGHTS = {
    "default": {},
    "every pair linked": {"similarity_threshold": 0.0},
    "threshold above any cosine": {"similarity_threshold": 1.5},
    "negative tag weight": {"tag_weight": -1.0, "entity_weight": 0.4},
    "density weighs against": {"score_density_weight": -0.3},
    "density weighs nothing": {"score_density_weight": 0.0, "score_temporal_weight": 0.5},
}


def records(seed):
    rng = random.Random(seed)
    recs = random_records(seed, 150)
    # A second record under a taken id (its node is the first one's), a null
    # vector, and vectors long enough to meet the SIMD kernels' tails.
    twin = copy.deepcopy(recs[7])
    twin["tags"] = ["kafka", "redis", "paris"]
    recs.append(twin)
    recs[11]["embedding"] = None
    for r in recs[20:40]:
        r["embedding"] = small_vector(rng, 19)
    return recs


def pair(tmp_path, seed, weights):
    recs = records(seed)
    vectors = {q: small_vector(random.Random(len(q)), 4) for q in QUERIES[:3]}
    vectors["redis"] = list(recs[0]["embedding"] or [1.0, 0.0, 0.0, 0.0])
    made = []
    for name in ("stale", "built"):
        (tmp_path / name).mkdir()
        made.append(make_repository(tmp_path / name, recs, vectors=vectors, graph_weights=GraphWeights(**weights)))
    stale, built = made
    built.concept_graph  # noqa: B018 (the rebuild is the point)
    return stale, built


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("seed", [1, 2])
def test_a_stale_graph_scores_as_the_rebuilt_graph(tmp_path, seed, weights):
    stale, built = pair(tmp_path, seed, WEIGHTS[weights])
    every_id = sorted(r["id"] for r in built.memories)
    for q in QUERIES:
        for thr in (-1.0, 0.3, 0.55, 0.9):
            for lim in (1, 2, 5, 40, 1000, 0, -3):
                for allowed in (None, set(every_id[::4]), set()):
                    got = outcome(stale._graph_search, q, thr, lim, allowed_ids=allowed)
                    want = outcome(built._graph_search, q, thr, lim, allowed_ids=allowed)
                    assert got == want, (q, thr, lim, allowed is None)
    assert stale._graph_dirty is True and len(stale._concept_graph.nodes) == 0


@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t1"}, {"tenant_id": "t2", "user_id": "u3"}])
def test_the_driver_on_a_stale_graph(tmp_path, scope):
    stale, built = pair(tmp_path, 3, {})
    for q in QUERIES:
        for kwargs in ({}, {"limit": 1}, {"limit": 4, "threshold": 0.2}, {"diversity": 0.5, "limit": 3}):
            assert outcome(stale.search, q, **scope, **kwargs) == outcome(built.search, q, **scope, **kwargs)
    # The first reader builds the graph the search did without.
    assert stale._graph_dirty is True
    assert list(stale.concept_graph.nodes) == list(built.concept_graph.nodes)
    assert [n.density for n in stale.concept_graph.nodes.values()] == [
        n.density for n in built.concept_graph.nodes.values()]


def test_a_search_after_saves_on_a_stale_graph(tmp_path):
    stale, built = pair(tmp_path, 4, {})
    rng = random.Random(9)
    for i in range(6):
        rec = {"id": f"new{i}", "summary": "kafka gateway", "tags": ["kafka", "gateway"], "entities": ["redis"],
               "key_points": [], "embedding": small_vector(rng, 4), "created_at": "2024-05-01T10:00:00"}
        assert stale.save(dict(rec)) and built.save(dict(rec))
        for q in ("kafka gateway", "redis"):
            got = [(h["memoria"]["id"], h["similaridade"].hex()) for h in stale.search(q, limit=5)]
            want = [(h["memoria"]["id"], h["similaridade"].hex()) for h in built.search(q, limit=5)]
            assert got == want
    assert stale._graph_dirty is True


@pytest.mark.parametrize("bad", ["no id", "text in a vector"])
def test_records_a_rebuild_refuses_fail_the_search_alike(tmp_path, bad):
    recs = random_records(5, 20)
    if bad == "no id":
        del recs[6]["id"]
    else:
        recs[6]["embedding"] = [1.0, "x", 0.0, 1.0]
    text = json.dumps(recs, indent=2)
    repos = []
    for name in ("stale", "built"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "store.json").write_text(text)
        repos.append(MemoryRepository(memory_file=str(tmp_path / name / "store.json"), enable_embeddings=False))
    stale, built = repos
    got = outcome(stale._graph_search, "kafka redis", 0.0, 5)
    want = outcome(lambda *a: (built.concept_graph, built._graph_search(*a))[1], "kafka redis", 0.0, 5)
    assert got[0] == "raised" and got == want


# Each shape a record's concept field or vector may take in a store: both
# searches must read it as the graph's node code reads it.
FIELD_SHAPES = {
    "tags absent": {"tags": None},
    "tags null": {"tags": "null"},
    "tags a lone text": {"tags": "Kafka"},
    "tags repeating in case and space": {"tags": ["Kafka", " kafka ", "KAFKA", "redis", ""]},
    "entities only": {"tags": [], "entities": ["Redis", "kafka"], "key_points": None},
    "key points only": {"tags": [], "key_points": ["redis streams", "kafka"]},
    "vector absent": {"embedding": None},
    "vector null": {"embedding": "null"},
    "vector empty": {"embedding": []},
    "vector of integers": {"embedding": [1, 0, 2, 1]},
    "vector of integers and floats": {"embedding": [1, 0.5, -2, 0.25]},
    "vector not a list": {"embedding": {"x": 1.0}},
    "vector of another length": {"embedding": [0.5, 0.5]},
}


@pytest.mark.parametrize("shape", FIELD_SHAPES)
def test_every_field_shape_reads_as_the_rebuilt_graph_reads_it(tmp_path, shape):
    recs = random_records(12, 30)
    for r in recs[::3]:
        for key, value in FIELD_SHAPES[shape].items():
            if value is None:
                r.pop(key, None)
            else:
                r[key] = None if value == "null" else copy.deepcopy(value)
    vectors = {q: small_vector(random.Random(len(q)), 4) for q in QUERIES[:3]}
    vectors["kafka redis"] = [1.0, 0.0, 2.0, 1.0]
    repos = []
    for name in ("stale", "built"):
        # Written as a file: the store's own writes refuse a vector that is not a list.
        (tmp_path / name).mkdir()
        (tmp_path / name / "store.json").write_text(json.dumps(recs, indent=2))
        repo = MemoryRepository(memory_file=str(tmp_path / name / "store.json"))
        repo.embedding_generator = VectorTable(vectors)
        repos.append(repo)
    stale, built = repos
    built.concept_graph  # noqa: B018 (the rebuild is the point)

    def hits(repo, q, allowed):
        # The two stores read their records from files of their own: hits
        # compare by the record's id.
        try:
            return [(h["memoria"]["id"], h["similaridade"].hex(), h["concept_matches"], h["graph_density"].hex(),
                     h["temporal_decay"].hex(), h["method"]) for h in repo._graph_search(q, 0.0, 40, allowed)]
        except Exception as e:  # compared, not swallowed
            return ("raised", type(e), str(e))

    for q in ("kafka redis", *QUERIES[:3]):
        for allowed in (None, {r["id"] for r in recs[::2]}):
            assert hits(stale, q, allowed) == hits(built, q, allowed), (q, allowed is None)
    assert stale._graph_dirty is True


def test_a_debugging_repository_still_rebuilds_and_logs(tmp_path, caplog):
    repo = make_repository(tmp_path, random_records(6, 30), debug=True)
    with caplog.at_level("DEBUG", logger="tolvane.memory.repository"):
        repo._graph_search("kafka redis", 0.0, 5)
    assert repo._graph_dirty is False
    assert "Rebuilding concept graph..." in caplog.messages


def test_a_subclass_reads_its_own_graph(tmp_path):
    seen = []

    class Watching(MemoryRepository):
        @property
        def concept_graph(self):
            seen.append(True)
            return super().concept_graph

    repo = Watching(memory_file=str(tmp_path / "store.json"), enable_embeddings=False)
    repo._backend.add_batch(random_records(7, 30))
    repo._graph_search("kafka redis", 0.0, 5)
    assert seen and repo._graph_dirty is False


def test_later_searches_follow_the_records_they_read(tmp_path):
    """The nodes of one search serve the next while the records are the same;
    records replaced, edited, added or removed in between are seen, as a
    rebuild from the store would see them."""
    stale, _ = pair(tmp_path, 8, {})
    store = stale._backend
    rng = random.Random(3)

    def fresh_reference():
        folder = tmp_path / f"ref{rng.random()}"
        folder.mkdir()
        ref = make_repository(folder, list(stale.memories), vectors=stale.embedding_generator.table)
        ref.concept_graph  # noqa: B018
        return ref

    def check():
        ref = fresh_reference()
        for q in QUERIES[:5]:
            for lim in (1, 3, 20):
                assert outcome(stale._graph_search, q, 0.2, lim) == outcome(ref._graph_search, q, 0.2, lim), (q, lim)

    check()
    check()  # the same records: the nodes are reused
    first = stale.memories[0]["id"]
    assert store.update(first, {"tags": ["kafka", "redis", "eiffel tower"]})  # a new list
    check()
    stale.memories[3]["entities"].append("paris")  # edited in place
    check()
    edited = next(r for r in stale.memories if r["tags"])
    edited["tags"][0] = "eiffel tower"  # in place, same length
    check()
    stale.memories[5]["embedding"] = small_vector(rng, 4)
    check()
    for _ in range(3):  # the same records again: the densities found are kept
        check()
    vector = next(r["embedding"] for r in stale.memories[6:] if r.get("embedding"))
    vector[0] += 3.0  # in place: every density that depends on it changes
    check()
    check()
    assert stale.save({"id": "late", "summary": "kafka", "tags": ["kafka"], "entities": ["gateway"],
                       "key_points": [], "embedding": small_vector(rng, 4)})
    check()
    tenant = next(r["tenant_id"] for r in stale.memories if r["id"] == "r10")
    assert stale.delete_memories(lambda r: r["id"] == "r10", tenant_id=tenant, dry_run=False)["deleted"] == 1
    check()
    assert stale._graph_dirty is True
