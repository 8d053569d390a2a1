"""The search methods' contracts on small stores: the driver's moment, scope,
limits and dispatch, the query-profile cache, graph scoring, the vector
searches, tag and entity matching, and diversity reselection."""
import logging
import time
from datetime import datetime, timedelta, timezone

import pytest

import tolvane.memory.repository as R
from argcheck import check_refusals
from reference.search_store import VectorTable, make_repository

NOW = datetime.now()


def rec(id_, **kw):
    r = {"id": id_, "summary": kw.pop("summary", f"summary {id_}")}
    r.update(kw)
    return r


def ids(hits):
    return [h["memoria"]["id"] for h in hits]


@pytest.fixture
def repo(tmp_path):
    records = [
        rec("a", tags=["kafka", "api-gateway"], entities=["eiffel tower", "kafka"], embedding=[1.0, 0.0, 0.0, 0.0],
            tenant_id="t1", created_at=NOW.isoformat()),
        rec("b", tags=["redis"], entities=["paris"], embedding=[1.0, 1.0, 1.0, 1.0], tenant_id="t1",
            created_at=NOW.isoformat()),
        rec("c", tags=["kafka"], entities=[], embedding=[], tenant_id="t2", created_at=NOW.isoformat()),
        rec("old", tags=["kafka"], embedding=[1.0, 0.0, 0.0, 0.0], tenant_id="t1",
            created_at=(NOW - timedelta(days=30)).isoformat(), valid_until=(NOW - timedelta(days=1)).isoformat(),
            superseded_by="a"),
    ]
    vectors = {"kafka": [1.0, 0.0, 0.0, 0.0], "vector only": [1.0, 1.0, 1.0, 1.0]}
    return make_repository(tmp_path, records, vectors=vectors)


@pytest.fixture
def warned(monkeypatch):
    monkeypatch.setattr(R, "_MMR_NO_EMBED_WARNED", False)


# ---------------------------------------------------------------- the driver
@pytest.mark.parametrize("as_of, finds_old", [
    (None, False),
    ((NOW - timedelta(days=5)).isoformat(), True),
    ((NOW - timedelta(days=5)).astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"), True),
    ((NOW - timedelta(days=5)).astimezone(timezone(timedelta(hours=-3))).isoformat(), True),
    (NOW - timedelta(days=5), True),
    ((NOW - timedelta(days=5)).date().isoformat(), True),
], ids=["none", "local", "utc", "offset", "datetime", "date"])
def test_as_of_chooses_the_moment(repo, as_of, finds_old):
    found = ids(repo.search("kafka", "tags", limit=10, as_of=as_of))
    assert ("old" in found) is finds_old


@pytest.mark.parametrize("as_of, error, text", [
    (5, TypeError, "as_of must be an ISO string or datetime, got <class 'int'>"),
    (NOW.date(), TypeError, "as_of must be an ISO string or datetime, got <class 'datetime.date'>"),
    ("yesterday", ValueError, None),
])
def test_as_of_of_the_wrong_kind_is_refused_before_anything_runs(repo, as_of, error, text):
    repo.embedding_generator.calls.clear()
    with pytest.raises(error) as e:
        repo.search("kafka", as_of=as_of)
    if text:
        assert str(e.value) == text
    assert repo.embedding_generator.calls == []


def test_argument_types_are_checked(repo):
    check_refusals(lambda v: repo.search(v), "query", "str")
    check_refusals(lambda v: repo.search("q", method=v), "method", "str")
    check_refusals(lambda v: repo.search("q", tenant_id=v), "tenant_id", "str", none_ok=True)
    check_refusals(lambda v: repo.search("q", diversity=v), "diversity", "float")
    check_refusals(lambda v: repo.search("q", limit=v), "limit", "int", none_ok=True)
    check_refusals(lambda v: repo._graph_search("q", 0.3, 5, allowed_ids=v), "allowed_ids", "set", none_ok=True)
    check_refusals(lambda v: repo._hybrid_search("q", 0.3, 5, memories=v), "memories", "list", none_ok=True)


@pytest.mark.parametrize("method", ["embedding", "hybrid"])
def test_vector_methods_need_a_provider_even_on_an_empty_store(tmp_path, method):
    repo = make_repository(tmp_path, [], enable_embeddings=False)
    with pytest.raises(ValueError) as e:
        repo.search("anything", method)
    assert str(e.value).startswith(f"search method '{method}' requires embeddings, but this repository")
    assert repo.search("anything", "tags") == []


@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid", "tags", "entities"])
def test_an_empty_scope_finds_nothing_without_asking_the_provider(repo, method):
    repo.embedding_generator.calls.clear()
    assert repo.search("kafka", method, tenant_id="nobody") == []
    assert repo.embedding_generator.calls == []


@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid", "tags", "entities"])
def test_a_scoped_search_returns_only_live_records_of_the_scope(repo, method):
    found = ids(repo.search("kafka", method, tenant_id="t1", limit=10, threshold=-1.0))
    assert found and set(found) <= {"a", "b"}


@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid", "tags", "entities"])
def test_every_record_expired_finds_nothing(repo, method):
    later = (NOW + timedelta(days=3650)).isoformat()
    for r in repo.memories:
        r["valid_until"] = (NOW + timedelta(days=1)).isoformat()
    assert repo.search("kafka", method, limit=10, threshold=-1.0, as_of=later) == []


def test_limit_and_threshold_defaults(repo, monkeypatch):
    seen = []
    real = repo._tag_search
    monkeypatch.setattr(repo, "_tag_search", lambda *a, **k: seen.append(a) or real(*a, **k))
    repo.memory_limit = 1
    for limit, threshold in ((None, None), (0, 0.0)):
        assert len(repo.search("kafka", "tags", limit=limit, threshold=threshold)) == 1
    assert [a[1:] for a in seen] == [(0.3, 1), (0.3, 1)]
    assert len(repo.search("kafka", "tags", limit=-1, threshold=0.1)) == 1


@pytest.mark.parametrize("name", ["EMBEDDING", "Graph", "hybrid ", "whatever"])
def test_other_method_names_run_the_graph_search(repo, name):
    hits = repo.search("kafka", name, limit=10)
    assert hits and all(h["method"] == "graph" for h in hits)


def test_diversity_asks_for_a_larger_pool(repo, monkeypatch):
    seen = []
    real = repo._graph_search
    monkeypatch.setattr(repo, "_graph_search", lambda *a, **k: seen.append(a[2]) or real(*a, **k))
    assert len(repo.search("kafka", limit=1, diversity=0.3)) <= 1
    repo.search("kafka", limit=10, diversity=0.3)
    assert seen == [20, 40]


def test_diversity_without_vectors_warns_once_and_keeps_the_ranking(tmp_path, warned, caplog):
    repo = make_repository(tmp_path, [rec("x", tags=["kafka"]), rec("y", tags=["kafka", "redis"])])
    caplog.set_level(logging.WARNING, logger="tolvane.memory.repository")
    plain = repo.search("kafka redis", "tags", limit=5)
    assert repo.search("kafka redis", "tags", limit=5, diversity=0.3) == plain
    assert repo.search("kafka redis", "tags", limit=5, diversity=0.3) == plain
    warnings = [r for r in caplog.records if "diversity>0" in r.getMessage()]
    assert len(warnings) == 1 and R._MMR_NO_EMBED_WARNED is True


# ---------------------------------------------------------------- query profiles
def test_profiles_are_cached_per_exact_text_for_the_ttl(repo, monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: clock[0])
    gen = repo.embedding_generator
    gen.calls.clear()
    first = repo._generate_query_profile("kafka")
    assert first["tags"] is first["terms"] is first["concepts"] and first["embedding"] == [1.0, 0.0, 0.0, 0.0]
    clock[0] += 59.999
    assert repo._generate_query_profile("kafka") is first
    repo._generate_query_profile("Kafka")
    repo._generate_query_profile("kafka ")
    assert gen.calls == ["kafka", "Kafka", "kafka "]
    clock[0] += 0.001
    assert repo._generate_query_profile("kafka") is not first
    repo.save(rec("new", tags=["x"], embedding=[0.5, 0.5, 0.5, 0.5]))
    assert repo._query_cache == {}


def test_a_failed_query_vector_is_an_empty_cached_vector(repo):
    class Failing(VectorTable):
        def generate(self, text, strict=False):
            self.calls.append(text)
            return None

    repo.embedding_generator = Failing()
    p = repo._generate_query_profile("kafka")
    assert p["embedding"] == [] and repo._generate_query_profile("kafka") is p
    assert repo.embedding_generator.calls == ["kafka"]


def test_a_repository_without_embeddings_makes_vectorless_profiles(tmp_path):
    repo = make_repository(tmp_path, [], enable_embeddings=False)
    assert repo._generate_query_profile("kafka")["embedding"] == []


# ---------------------------------------------------------------- graph scoring
@pytest.fixture
def graph_repo(tmp_path):
    """Nodes whose only link to the query "kafka" is the vector, at cosines 0.5
    and just under; one term shared twice; one record with a null vector."""
    records = [
        rec("half", embedding=[1.0, 1.0, 1.0, 1.0]),
        rec("under", embedding=[1.0, 1.0, 1.0, 1.0001]),
        rec("both", tags=["kafka"], entities=["kafka"], embedding=[1.0, 0.0, 0.0, 0.0]),
        rec("null", tags=["kafka"], embedding=None),
        rec("other", tags=["redis"], embedding=[0.0, 1.0, 0.0, 0.0]),
    ]
    repo = make_repository(tmp_path, records, vectors={"kafka": [1.0, 0.0, 0.0, 0.0],
                                                        "kafka redis": [0.0, 0.0, 1.0, 0.0]})
    repo._graph_weights.score_concept_weight = 1.0
    repo._graph_weights.score_density_weight = 0.0
    repo._graph_weights.score_temporal_weight = 0.0
    return repo


def test_vector_bonus_starts_at_exactly_one_half(graph_repo):
    hits = {h["memoria"]["id"]: h for h in graph_repo._graph_search("kafka", -1.0, 10)}
    assert hits["half"]["concept_matches"] == 1 and hits["half"]["similaridade"] == 1.0
    assert "under" not in hits and "other" not in hits
    # A term that is both a tag and an entity counts once; the bonus adds one
    # more: one term, so the concept score is 2.0.
    assert hits["both"]["concept_matches"] == 2 and hits["both"]["similaridade"] == 2.0
    # A null vector is no vector; the node still scores by its concept.
    assert hits["null"]["concept_matches"] == 1
    assert list(hits)[:2] == ["both", "half"]  # "half" and "null" tie at 1.0 in node order
    assert ids(graph_repo._graph_search("kafka", -1.0, 10))[1:3] == ["half", "null"]


def test_two_terms_with_one_match_and_the_bonus_score_one(graph_repo):
    # The comma keeps "kafka redis" from being a concept of its own: two terms.
    graph_repo.embedding_generator.table["kafka, redis"] = [1.0, 0.0, 0.0, 0.0]
    hit = next(h for h in graph_repo._graph_search("kafka, redis", -1.0, 10) if h["memoria"]["id"] == "both")
    assert hit["similaridade"] == 1.0


def test_density_is_capped_and_weights_are_read_each_search(graph_repo):
    node = graph_repo.concept_graph.nodes["both"]
    node.density = 1.7
    graph_repo._graph_weights.score_density_weight = 0.5
    hit = graph_repo._graph_search("kafka", -1.0, 1)[0]
    assert hit["graph_density"] == 1.0 and hit["similaridade"] == 2.0 + 0.5


# "other" is linked to "kafka" by nothing but its vector: the graph search
# finds it once the vector points the query's way.
# A search whose query has no vector ("redis": none in the table) leaves the
# vectors unread; the edits it lived through are seen all the same, whether
# the search reads the built global graph or builds its rows itself.
@pytest.mark.parametrize("vectorless_between, built", [(False, False), (True, False), (True, True)])
def test_a_stored_vector_edited_in_place_is_seen_by_the_next_graph_search(graph_repo, vectorless_between, built):
    if built:
        graph_repo.concept_graph
    def score_of_other():
        hits = {h["memoria"]["id"]: h["similaridade"] for h in graph_repo._graph_search("kafka", -1.0, 10)}
        if vectorless_between:
            assert [h["memoria"]["id"] for h in graph_repo._graph_search("redis", -1.0, 10)] == ["other"]
        return hits.get("other")

    assert [score_of_other() for _ in range(3)] == [None] * 3  # native copies made, then trusted
    vector = next(r for r in graph_repo.memories if r["id"] == "other")["embedding"]
    vector.reverse()  # [0, 0, 1, 0]: still nothing of "kafka"
    assert score_of_other() is None
    vector[0], vector[2] = 1.0, 0.0  # the query's own direction
    assert score_of_other() == 1.0
    vector[0] = 0.0
    assert score_of_other() is None


# A scoped search brings up to date only the nodes of its scope; a node
# edited in place outside it is seen by the next search that reads it.
@pytest.mark.parametrize("embeddings", [False, True])
def test_a_node_edited_outside_the_scope_is_seen_by_a_later_search(tmp_path, embeddings):
    records = [rec("a", tags=["kafka"], tenant_id="t1", embedding=[1.0, 0.0]),
               rec("b", tags=["redis"], tenant_id="t2", embedding=[0.0, 1.0])]
    repo = make_repository(tmp_path, records, enable_embeddings=embeddings, vectors={"kafka": [1.0, 0.0]})
    graph = repo.concept_graph

    def found(**scope):
        return sorted(h["memoria"]["id"] for h in repo.search("kafka", "graph", threshold=-1.0, **scope))

    assert [found(tenant_id="t1") for _ in range(3)] == [["a"]] * 3
    graph.nodes["b"].tags.add("kafka")
    graph.nodes["b"].embedding[:] = [1.0, 0.0]
    assert found(tenant_id="t1") == ["a"]
    assert found(tenant_id="t2") == ["b"]
    assert found() == ["a", "b"]


def _created(days=0, hours=0, tz=None, text=None):
    if text is not None:
        return text
    moment = datetime.now(tz) - timedelta(days=days, hours=hours)
    return moment.isoformat()


@pytest.mark.parametrize("created, factor", [
    (_created(days=328, hours=1), 1 - 328 / 365.0),
    (_created(days=329, hours=1), 0.1),
    (_created(days=1000), 0.1),
    (_created(hours=-1), 1 + 1 / 365.0),
    (_created(days=40, hours=1, tz=timezone.utc).replace("+00:00", "Z"), 1 - 40 / 365.0),
    (_created(days=40, hours=1, tz=timezone(timedelta(hours=9))), 1 - 40 / 365.0),
    ("not a date", 1.0),
    ("", 1.0),
    (None, 1.0),
    (12345, 1.0),
], ids=["328 days", "329 days", "1000 days", "an hour ahead", "utc", "offset", "not a date", "empty", "none",
        "a number"])
def test_recency_factor(tmp_path, created, factor):
    r = rec("x", tags=["kafka"])
    if created is not None:
        r["created_at"] = created
    repo = make_repository(tmp_path, [r], vectors={})
    hit = repo._graph_search("kafka", -1.0, 5)[0]
    assert hit["temporal_decay"] == factor


def test_threshold_is_inclusive_and_limits_slice(graph_repo):
    scores = [h["similaridade"] for h in graph_repo._graph_search("kafka", -1.0, 10)]
    assert scores == sorted(scores, reverse=True) and len(scores) == 3
    assert len(graph_repo._graph_search("kafka", scores[1], 10)) == 3  # the tie at scores[1] is kept
    assert len(graph_repo._graph_search("kafka", -1.0, -1)) == 2
    assert len(graph_repo._graph_search("kafka", -1.0, 1)) == 1


def test_no_scoring_node_falls_back_to_the_embedding_search(graph_repo):
    graph_repo.embedding_generator.table["zzz"] = [0.0, 0.0, -1.0, 0.0]
    hits = graph_repo._graph_search("zzz", -1.0, 10)
    assert len(hits) == 4 and all(h["method"] == "embedding" and "concept_matches" not in h for h in hits)
    assert graph_repo._graph_search("kafka", 0.0, 10, allowed_ids=set()) == []
    graph_repo.embedding_generator.table.clear()
    assert graph_repo._graph_search("unknown words", 0.0, 10) == []


def test_graph_hits_are_the_stored_records(graph_repo):
    stored = {r["id"]: r for r in graph_repo.memories}
    for h in graph_repo._graph_search("kafka", -1.0, 10):
        assert h["memoria"] is stored[h["memoria"]["id"]]
        assert list(h) == ["memoria", "similaridade", "concept_matches", "graph_density", "temporal_decay",
                           "method"]


# ---------------------------------------------------------------- vector searches
def test_hybrid_search_max_pools_both_vectors(tmp_path):
    records = [
        rec("id-wins", embedding=[1.0, 1.0, 0.0], embedding_identifier=[1.0, 0.0, 0.0]),
        rec("equal", embedding=[1.0, 0.0, 0.0], embedding_identifier=[2.0, 0.0, 0.0]),
        rec("none"),
        rec("wide", embedding=[1.0, 0.0, 0.0, 0.0]),
    ]
    repo = make_repository(tmp_path, records, vectors={"q": [1.0, 0.0, 0.0]})
    hits = {h["memoria"]["id"]: h for h in repo._hybrid_search("q", -1.0, 10)}
    h = hits["id-wins"]
    assert (h["similaridade"], h["sim_identifier"]) == (1.0, 1.0) and h["sim_summary"] == 0.7071067811865475
    assert list(h) == ["memoria", "similaridade", "sim_summary", "sim_identifier", "method"]
    assert hits["none"]["similaridade"] == 0.0 and hits["wide"]["similaridade"] == 0.0
    assert "none" not in ids(repo._hybrid_search("q", 0.01, 10))
    # Records passed in are searched even outside allowed_ids.
    given = [records[0]]
    assert ids(repo._hybrid_search("q", 0.0, 10, allowed_ids={"equal"}, memories=given)) == ["id-wins"]
    assert ids(repo._hybrid_search("q", 0.0, 10, allowed_ids={"equal"})) == ["equal"]


def test_hybrid_without_identifiers_is_the_strict_embedding_search(tmp_path):
    records = [rec("a", embedding=[1.0, 0.0]), rec("b", embedding=[0.5, 0.5])]
    repo = make_repository(tmp_path, records, vectors={"q": [1.0, 0.0]}, preserve_identifiers=False)
    hybrid = repo._hybrid_search("q", 0.0, 10)
    assert hybrid == repo._embedding_search("q", 0.0, 10, strict=True)
    assert all("sim_summary" not in h and h["method"].startswith("embedding") for h in hybrid)


def test_an_empty_query_vector(tmp_path):
    repo = make_repository(tmp_path, [rec("a", embedding=[1.0, 0.0])], vectors={})
    with pytest.raises(RuntimeError, match=r"^query embedding generation failed \(provider error"):
        repo._embedding_search("   ", 0.0, 5, strict=True)
    with pytest.raises(RuntimeError, match=r"^query embedding generation failed \(empty query embedding\)"):
        repo._hybrid_search("   ", 0.0, 5)
    assert repo._embedding_search("   ", 0.0, 5) == []
    assert repo._graph_search("   ", 0.0, 5) == []


@pytest.mark.parametrize("hit, want", [
    ({"id": "1", "score": 0.5, "method": None, "x": 1}, {"memoria": {"id": "1", "x": 1}, "similaridade": 0.5,
                                                         "method": None}),
    ({"score": 0.25, "id": "2"}, {"memoria": {"id": "2"}, "similaridade": 0.25, "method": "embedding"}),
])
def test_wrap_hit(hit, want):
    got = R.MemoryRepository._wrap_hit(hit)
    assert got == want and list(got["memoria"]) == list(want["memoria"])


def test_wrap_hit_needs_a_score():
    with pytest.raises(KeyError):
        R.MemoryRepository._wrap_hit({"id": "1"})


# ---------------------------------------------------------------- tags and entities
@pytest.mark.parametrize("query, item, matches", [
    ("gateway", "api-gateway", True),
    ("eiffel", "eiffel tower", True),
    ("token", "auth_token", True),
    ("ai", "praia", False),
    ("deploy", "deployment", False),
])
def test_words_match_whole_tokens(tmp_path, query, item, matches):
    repo = make_repository(tmp_path, [rec("x", tags=[item], entities=[item])], vectors={})
    assert bool(repo._tag_search(query, 0.0, 5)) is matches
    assert bool(repo._entity_search(query, 0.0, 5)) is matches


def test_field_scores_and_thresholds(tmp_path):
    records = [rec("one", tags=["kafka"]), rec("two", tags=["redis"]), rec("none", tags=["other"])]
    repo = make_repository(tmp_path, records, vectors={})
    assert repo._tag_search("kafka redis cache queue", 0.3, 5) == []  # 0.25 each
    assert [h["similaridade"] for h in repo._tag_search("kafka redis cache", 0.3, 5)] == [1 / 3, 1 / 3]
    assert ids(repo._tag_search("kafka redis cache", 0.3, 5)) == ["one", "two"]  # ties in record order
    assert repo._tag_search("kafka cache kafka", 0.0, 5)[0]["similaridade"] == 2 / 3
    assert "none" not in ids(repo._tag_search("kafka", -5.0, 5))


def test_a_blank_query_reads_no_record(repo, monkeypatch):
    monkeypatch.setattr(repo._backend, "all_records", lambda *a, **k: pytest.fail("records were read"))
    assert repo._tag_search("  \t ", 0.0, 5) == []


def test_a_null_field_is_a_type_error(tmp_path):
    repo = make_repository(tmp_path, [rec("x", tags=None)], vectors={})
    with pytest.raises(TypeError):
        repo._tag_search("kafka", 0.0, 5)


def test_field_item_tokens():
    assert R._field_item_tokens("api-gateway_v2 x") == {"api-gateway_v2 x", "api", "gateway", "v2", "x"}
    check_refusals(R._field_item_tokens, "item", "str")


# ---------------------------------------------------------------- diversity
def hit(score, **record):
    return {"memoria": record, "similaridade": score, "method": "x"}


def test_mmr_worked_example():
    pool = [hit(0.9, embedding=[1.0, 0.0]), hit(0.85, embedding=[1.0, 0.0]), hit(0.5, embedding=[0.0, 1.0])]
    assert R._mmr_select(pool, 2, 0.5) == [pool[0], pool[2]]
    assert R._mmr_select(pool, 5, 0.0) == pool
    assert R._mmr_select(pool, 0, 0.5) == [] and R._mmr_select([], 3, 0.5) == []


@pytest.mark.parametrize("diversity, first", [(1.0, 0), (2.5, 0), (-0.3, 1), (float("nan"), 0)])
def test_mmr_clamps_diversity(diversity, first):
    pool = [hit(0.2, embedding=[1.0]), hit(0.9, embedding=[1.0])]
    assert R._mmr_select(pool, 1, diversity)[0] is pool[first]


def test_mmr_all_zero_scores_pick_the_least_redundant():
    pool = [hit(0.0, tags=["kafka"]), hit(0.0, tags=["kafka"]), hit(0.0, tags=["redis"])]
    assert R._mmr_select(pool, 2, 0.5) == [pool[0], pool[2]]


@pytest.mark.parametrize("left, right, want", [
    ({"tags": ["Kafka"], "entities": ["x"]}, {"tags": ["kafka", "x"]}, 1.0),
    ({}, {}, 0.0),
    ({"embedding": [1.0, 0.0], "tags": ["kafka"]}, {"tags": ["kafka", "redis"]}, 0.5),
    ({"embedding": [1.0, 0.0]}, {"embedding": [1.0, 0.0, 0.0]}, 0.0),
    ({"embedding": [1.0, 0.0]}, {"embedding": [-1.0, 0.0]}, -1.0),
])
def test_pair_redundancy(left, right, want):
    assert R._pair_redundancy(left, right) == want


@pytest.mark.parametrize("record, want", [({}, False), ({"embedding": None}, False), ({"embedding": []}, False),
                                          ({"embedding": [0.0]}, True)])
def test_has_embedding(record, want):
    assert R._has_embedding(record) is want


def test_jaccard_and_concept_set():
    assert R._jaccard(set(), set()) == 0.0 and R._jaccard({"x", "y"}, {"y", "z"}) == 1 / 3
    assert R._concept_set({"tags": ["Kafka"], "entities": None}) == {"kafka"}
    check_refusals(lambda v: R._jaccard(v, set()), "left", "set")


def test_mmr_errors_name_the_faulty_hit():
    with pytest.raises(KeyError):
        R._mmr_select([{"memoria": {}}], 1, 0.5)
    with pytest.raises(KeyError):
        R._mmr_select([hit(0.5), {"similaridade": 0.4}], 2, 0.5)
    assert R._mmr_select([hit(0.5), {"similaridade": 0.4}], 1, 0.5)[0]["similaridade"] == 0.5


def test_warning_is_logged_once_per_process(warned, caplog):
    caplog.set_level(logging.WARNING, logger="tolvane.memory.repository")
    R._warn_mmr_no_embeddings_once()
    R._warn_mmr_no_embeddings_once()
    assert sum("diversity>0" in r.getMessage() for r in caplog.records) == 1
