import copy
import math
import random

import pytest

from argcheck import check_refusals
from graph_records import random_records
from host_child import run_child
import tolvane.graph.concept_graph as cg
from tolvane.graph.concept_graph import ConceptGraph, GraphEdge, GraphNode
from tolvane.utils.embeddings import cosine_similarity
from tolvane.utils.text import normalize_items

# Two vectors whose cosine is exactly 0.75 in every way of computing it: the
# second has norm 4, so the unit vectors are exact.
V1 = [1.0, 0.0, 0.0, 0.0, 0.0]
V075 = [3.0, 2.0, 1.0, 1.0, 1.0]


def rec(rid, tags=(), entities=(), key_points=(), embedding=None, **extra):
    r = {"id": rid, "summary": f"summary {rid}", "tags": list(tags), "entities": list(entities),
         "key_points": list(key_points)}
    if embedding is not None:
        r["embedding"] = embedding
    r.update(extra)
    return r


def entry_values(e):
    return (e["shared_tags"], e["shared_entities"], e["shared_key_points"], e["embedding_similarity"], e["weight"])


def graph_of(*pairs, n=None):
    """A graph of nodes a, b, c, ... and edges set through _update_edge(a, b, tags=w)."""
    g = ConceptGraph()
    ids = sorted({x for p in pairs for x in p[:2]} | set("abcdefgh"[: n or 0]))
    for i in ids:
        g.add_conversation(rec(i))
    for a, b, tags in pairs:
        g._update_edge(a, b, tags, 0, 0, 0.0)
    return g


# ---------------------------------------------------------------- records
def test_node_defaults_are_fresh_per_node():
    a, b = GraphNode("a", "s"), GraphNode("b", "t")
    for name in ("tags", "entities", "key_points", "embedding", "memoria", "neighbors"):
        assert getattr(a, name) == getattr(b, name)
        assert getattr(a, name) is not getattr(b, name)
    assert (a.created_at, a.density, a.centrality) == (None, 0.0, 0.0)
    a.tags.add("x")
    assert a.tags == {"x"} and b.tags == set()


def test_node_is_a_declared_record():
    n = GraphNode("a", "s", "2024-01-01", {"t"}, embedding=[1.0], density=2)
    assert n == GraphNode(session_id="a", summary="s", created_at="2024-01-01", tags={"t"}, embedding=[1.0],
                          density=2.0)
    assert n != GraphNode("a", "s")
    assert repr(GraphNode("a", "s")) == (
        "GraphNode(session_id='a', summary='s', created_at=None, tags=set(), entities=set(), key_points=set(), "
        "embedding=[], memoria={}, density=0.0, centrality=0.0, neighbors={})")
    with pytest.raises(TypeError):
        hash(n)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'summary'"):
        GraphNode("a")


def test_edge_is_a_declared_record():
    assert repr(GraphEdge()) == ("GraphEdge(shared_tags=0, shared_entities=0, shared_key_points=0, "
                                 "embedding_similarity=0.0, weight=0.0)")
    e = GraphEdge(1, weight=2.5)
    assert (e.shared_tags, e.weight) == (1, 2.5)
    assert e == GraphEdge(shared_tags=1, weight=2.5) and e != GraphEdge()
    with pytest.raises(TypeError):
        hash(e)


def test_graph_fields_and_defaults():
    g = ConceptGraph()
    assert (g.nodes, g.edges, g.total_conversations, g.last_rebuild) == ({}, {}, 0, None)
    assert (g.similarity_threshold, g.tag_weight, g.entity_weight, g.key_point_weight, g.embedding_weight) == (
        0.75, 1.0, 1.2, 1.1, 2.5)
    g = ConceptGraph(0.5, 2, key_point_weight=3, embedding_weight=True)
    assert (g.similarity_threshold, g.tag_weight, g.key_point_weight, g.embedding_weight) == (0.5, 2.0, 3.0, 1.0)
    assert type(g.tag_weight) is float


@pytest.mark.parametrize("name", ["similarity_threshold", "tag_weight", "entity_weight", "key_point_weight",
                                  "embedding_weight"])
def test_graph_weights_must_be_numbers(name):
    check_refusals(lambda v: ConceptGraph(**{name: v}), name, "float")


# ---------------------------------------------------------------- one record at a time
def test_node_takes_the_record_and_its_vector_themselves():
    g = ConceptGraph()
    r = rec("a", tags=["Python", "Databases"], entities=["PostgreSQL"], embedding=[1.0, 2.0], created_at="2024")
    n = g.add_conversation(r)
    assert n.memoria is r and n.embedding is r["embedding"]
    assert n.tags == normalize_items(["Python", "Databases"]) and n.entities == normalize_items(["PostgreSQL"])
    assert (n.session_id, n.summary, n.created_at) == ("a", "summary a", "2024")
    assert g.nodes == {"a": n} and g.total_conversations == 1
    bare = g.add_conversation({"id": "b"})
    assert (bare.summary, bare.created_at, bare.tags, bare.embedding) == ("", None, set(), [])


def test_shared_tag_gives_one_edge_with_one_shared_entry():
    g = ConceptGraph()
    a = g.add_conversation(rec("a", tags=["python"]))
    b = g.add_conversation(rec("b", tags=["python"]))
    assert list(g.edges) == [("a", "b")]
    edge = g.edges[("a", "b")]
    assert (edge.shared_tags, edge.embedding_similarity, edge.weight) == (1, 0.0, 1.0)
    assert a.neighbors["b"] is b.neighbors["a"]
    assert a.neighbors["b"] == {"shared_tags": 1, "shared_entities": 0, "shared_key_points": 0,
                                "embedding_similarity": 0.0, "weight": 1.0}
    assert list(a.neighbors["b"]) == ["shared_tags", "shared_entities", "shared_key_points",
                                      "embedding_similarity", "weight"]


@pytest.mark.parametrize("batch", [False, True])
def test_similarity_exactly_at_threshold_counts(batch):
    g = ConceptGraph()
    records = [rec("a", embedding=V1), rec("b", embedding=V075)]
    if batch:
        g.add_conversations(records)
    else:
        for r in records:
            g.add_conversation(r)
    edge = g.edges[("a", "b")]
    assert (edge.embedding_similarity, edge.weight) == (0.75, 1.875)


@pytest.mark.parametrize(
    "counts, sim, weight, stored_sim",
    [
        ((0, 0, 0), 0.75, 1.875, 0.75),
        ((0, 0, 0), 0.7499, None, None),
        ((1, 0, 0), 0.8, 3.0, 0.8),
        ((0, 1, 0), -0.3, 1.2, 0.0),
        ((0, 0, 1), 0.0, 1.1, 0.0),
        ((2, 1, 1), 0.0, 2.0 + 1.2 + 1.1, 0.0),
    ],
)
def test_edge_weight_table(counts, sim, weight, stored_sim):
    g = graph_of(n=2)
    g._update_edge("b", "a", *counts, sim)
    if weight is None:
        assert g.edges == {} and g.nodes["a"].neighbors == {} and g.nodes["b"].neighbors == {}
    else:
        edge = g.edges[("a", "b")]
        assert (edge.weight, edge.embedding_similarity) == (weight, stored_sim)
        assert entry_values(g.nodes["a"].neighbors["b"]) == (*counts, stored_sim, weight)


def test_update_edge_replaces_counts_and_keeps_the_highest_similarity():
    g = graph_of(n=2)
    g._update_edge("a", "b", 3, 0, 0, 0.9)
    first_entry = g.nodes["a"].neighbors["b"]
    edge = g.edges[("a", "b")]
    g._update_edge("a", "b", 1, 2, 0, 0.5)
    assert g.edges[("a", "b")] is edge
    assert (edge.shared_tags, edge.shared_entities, edge.embedding_similarity) == (1, 2, 0.9)
    # The weight follows the similarity given now (0.5, below the threshold).
    assert edge.weight == 1.0 + 2 * 1.2
    entry = g.nodes["a"].neighbors["b"]
    assert entry is not first_entry and entry is g.nodes["b"].neighbors["a"]
    assert first_entry["shared_tags"] == 3  # a stored entry is never changed


def test_update_edge_removes_a_pair_that_weighs_nothing():
    g = graph_of(("a", "b", 1), ("a", "c", 1))
    edge = g.edges[("a", "b")]
    g._update_edge("a", "b", 0, 0, 0, 0.2)
    assert list(g.edges) == [("a", "c")]
    assert "b" not in g.nodes["a"].neighbors and "a" not in g.nodes["b"].neighbors
    assert (edge.shared_tags, edge.weight, edge.embedding_similarity) == (0, 0.0, 0.2)
    g._update_edge("b", "c", 0, 0, 0, 0.0)  # never had an edge: nothing to remove
    assert list(g.edges) == [("a", "c")]


def test_update_edge_with_equal_ids_or_unknown_ids():
    g = graph_of(n=2)
    g._update_edge("a", "a", 5, 0, 0, 1.0)
    g._update_edge("zz", "zz", 5, 0, 0, 1.0)
    assert g.edges == {} and g.nodes["a"].neighbors == {}
    for a, b in (("a", "zz"), ("zz", "a")):
        with pytest.raises(KeyError):
            g._update_edge(a, b, 1, 0, 0, 0.0)
    assert g.edges == {} and g.nodes["a"].neighbors == {}


def test_update_edge_arguments():
    g = graph_of(n=2)
    g._update_edge(session_a="a", session_b="b", shared_tags=2.9, shared_entities=True, shared_key_points=0,
                   embedding_similarity=1)
    edge = g.edges[("a", "b")]
    assert (edge.shared_tags, edge.shared_entities, edge.embedding_similarity) == (2, 1, 1.0)
    check_refusals(lambda v: g._update_edge(v, "b", 1, 0, 0, 0.0), "session_a", "str")
    check_refusals(lambda v: g._update_edge("a", v, 1, 0, 0, 0.0), "session_b", "str")
    check_refusals(lambda v: g._update_edge("a", "b", v, 0, 0, 0.0), "shared_tags", "int")
    check_refusals(lambda v: g._update_edge("a", "b", 1, 0, 0, v), "embedding_similarity", "float")
    with pytest.raises(TypeError):
        g._update_edge("a", "b", 1, 0, 0)


def test_re_adding_an_id_changes_nothing():
    g = ConceptGraph()
    a = g.add_conversation(rec("a", tags=["x"]))
    g.add_conversation(rec("b", tags=["x"]))
    entry = a.neighbors["b"]
    again = g.add_conversation(rec("a", tags=["y"], summary="other"))
    assert again is a
    assert (a.summary, a.tags) == ("summary a", {"x"})
    assert a.neighbors["b"] is not entry and a.neighbors["b"] == entry
    assert g.edges[("a", "b")].weight == 1.0 and g.total_conversations == 2


@pytest.mark.parametrize("bad", [None, (1.0, 0.0), "1.0"])
def test_single_add_treats_a_non_list_vector_as_none(bad):
    g = ConceptGraph()
    g.add_conversations([rec("a", tags=["x"], embedding=bad)])
    g.add_conversation(rec("b", tags=["x"], embedding=[1.0, 0.0]))
    g.add_conversation(rec("c", embedding=[1.0, 0.0]))
    assert g.edges[("a", "b")].embedding_similarity == 0.0
    assert g.edges[("b", "c")].embedding_similarity == 1.0


def test_single_add_with_a_vector_element_that_is_not_a_number():
    g = ConceptGraph()
    g.add_conversation(rec("a", tags=["x"]))
    with pytest.raises(TypeError):
        g.add_conversation(rec("b", tags=["x"], embedding=[1.0, "x"]))
    # The node and the count stay, as when cosine_similarity fails mid-way.
    assert list(g.nodes) == ["a", "b"] and g.total_conversations == 2


@pytest.mark.parametrize("call", ["add_conversation", "_ensure_node"])
def test_single_add_refuses_before_changing_anything(call):
    g = ConceptGraph()
    check_refusals(lambda v: getattr(g, call)(v), "memoria", "dict")
    with pytest.raises(KeyError) as exc:
        getattr(g, call)({"summary": "no id"})
    assert str(exc.value) == "'id'"
    assert g.nodes == {} and g.total_conversations == 0


# ---------------------------------------------------------------- batches
def test_batch_returns_a_node_per_record_and_reuses_ids():
    g = ConceptGraph()
    nodes = g.add_conversations([rec("a"), rec("b"), rec("a", tags=["z"])])
    assert [n.session_id for n in nodes] == ["a", "b", "a"] and nodes[0] is nodes[2]
    assert nodes[0].tags == set() and g.total_conversations == 2


def test_empty_batch_relinks_every_existing_pair():
    g = ConceptGraph()
    a = g.add_conversation(rec("a", tags=["x"]))
    g.add_conversation(rec("b", tags=["x"]))
    g.add_conversation(rec("c", tags=["x", "y"]))
    a.tags = {"y"}  # replaced: the relink must see it
    assert g.add_conversations([]) == []
    assert set(g.edges) == {("a", "c"), ("b", "c")}
    assert "b" not in a.neighbors and a.neighbors["c"]["shared_tags"] == 1


def test_batch_edge_order_is_earlier_then_later():
    records = [rec(i, tags=["x"]) for i in "dcba"]
    batch, single = ConceptGraph(), ConceptGraph()
    batch.add_conversations(records)
    for r in records:
        single.add_conversation(r)
    assert list(batch.edges) == [("c", "d"), ("b", "d"), ("a", "d"), ("b", "c"), ("a", "c"), ("a", "b")]
    assert list(single.edges) == [("c", "d"), ("b", "d"), ("b", "c"), ("a", "d"), ("a", "c"), ("a", "b")]


def test_batch_failures_leave_earlier_nodes_and_relink_nothing():
    g = ConceptGraph()
    g.add_conversation(rec("a", tags=["x"]))
    check_refusals(lambda v: g.add_conversations(v), "memorias", "list")
    with pytest.raises(TypeError, match="'memoria'"):
        g.add_conversations([rec("b", tags=["x"]), 5])
    with pytest.raises(KeyError):
        g.add_conversations([rec("c", tags=["x"]), {"summary": "no id"}])
    assert list(g.nodes) == ["a", "b", "c"] and g.edges == {} and g.total_conversations == 1
    with pytest.raises(TypeError):
        g.add_conversations([rec("d", tags=["x"], embedding=[1.0, "x"])])
    assert list(g.nodes) == ["a", "b", "c", "d"] and g.edges == {} and g.total_conversations == 4


# ---------------------------------------------------------------- batch against single adds
def plain_batch(g, records):
    """The batch add as the algorithm states it, on a plain-Python copy of the graph."""
    nodes = g["nodes"]
    for r in records:
        if r["id"] not in nodes:
            nodes[r["id"]] = {"id": r["id"], "tags": normalize_items(r.get("tags", [])),
                              "entities": normalize_items(r.get("entities", [])),
                              "key_points": normalize_items(r.get("key_points", [])),
                              "embedding": r.get("embedding", []), "neighbors": {}}
    L = list(nodes.values())
    thr = g["threshold"]
    for i, a in enumerate(L):
        for b in L[i + 1:]:
            counts = (len(a["tags"] & b["tags"]), len(a["entities"] & b["entities"]),
                      len(a["key_points"] & b["key_points"]))
            ea, eb = a["embedding"], b["embedding"]
            sim = cosine_similarity(ea, eb) if isinstance(ea, list) and isinstance(eb, list) else 0.0
            key = tuple(sorted((a["id"], b["id"])))
            if not (any(counts) or sim >= thr or key in g["edges"]):
                continue
            old = g["edges"].get(key)
            stored = max(old[3] if old else 0.0, sim) if sim > (old[3] if old else 0.0) else (old[3] if old else 0.0)
            w = counts[0] * 1.0 + counts[1] * 1.2 + counts[2] * 1.1
            if sim >= thr:
                w += sim * 2.5
            if w > 0:
                g["edges"][key] = (*counts, stored, w)
                a["neighbors"][b["id"]] = b["neighbors"][a["id"]] = (*counts, stored, w)
            else:
                g["edges"].pop(key, None)
                a["neighbors"].pop(b["id"], None)
                b["neighbors"].pop(a["id"], None)


def snapshot(g):
    edges = {k: (e.shared_tags, e.shared_entities, e.shared_key_points, e.embedding_similarity, e.weight)
             for k, e in g.edges.items()}
    nodes = {}
    for i, n in g.nodes.items():
        for other, entry in n.neighbors.items():
            assert g.nodes[other].neighbors[i] is entry
        nodes[i] = (n.tags, n.entities, n.key_points, {o: entry_values(e) for o, e in n.neighbors.items()})
    return nodes, edges


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("threshold", [0.75, 0.3, 0.0, -0.5, float("nan")])
def test_batch_and_single_adds_agree(seed, threshold):
    rng = random.Random(seed)
    records = random_records(rng, 40)
    batch, single = ConceptGraph(threshold), ConceptGraph(threshold)
    batch.add_conversations(records)
    for r in records:
        single.add_conversation(r)
    assert list(batch.nodes) == list(single.nodes)
    assert snapshot(batch) == snapshot(single)
    # The batch appends each pair (earlier node, later node) in node order.
    pos = {k: i for i, k in enumerate(batch.nodes)}
    order = [tuple(sorted((pos[a], pos[b]))) for a, b in batch.edges]
    assert order == sorted(order)


@pytest.mark.parametrize("seed", range(6))
def test_batch_matches_the_plain_algorithm_on_a_grown_graph(seed):
    rng = random.Random(100 + seed)
    first, second = random_records(rng, 30), random_records(rng, 25, start=30)
    second += first[:3]  # ids already present
    g = ConceptGraph()
    for r in first:
        g.add_conversation(r)
    for node in list(g.nodes.values())[::4]:
        node.tags = set()  # the batch relinks old pairs from their current sets
    plain = {"threshold": 0.75, "nodes": {}, "edges": {}}
    for i, n in g.nodes.items():
        plain["nodes"][i] = {"id": i, "tags": set(n.tags), "entities": set(n.entities),
                             "key_points": set(n.key_points), "embedding": n.embedding,
                             "neighbors": {o: entry_values(e) for o, e in n.neighbors.items()}}
    plain["edges"] = {k: (e.shared_tags, e.shared_entities, e.shared_key_points, e.embedding_similarity, e.weight)
                      for k, e in g.edges.items()}
    g.add_conversations(second)
    plain_batch(plain, second)
    nodes, edges = snapshot(g)
    assert list(edges.items()) == list(plain["edges"].items())
    for i, n in plain["nodes"].items():
        assert list(nodes[i][3].items()) == list(n["neighbors"].items())


def test_batch_finds_similarity_edges_among_many_vectors():
    # Enough vectors for the float32 screen to matter: near-duplicates must all be found.
    rng = random.Random(7)
    base = [[rng.gauss(0, 1) for _ in range(64)] for _ in range(60)]
    records = []
    for k in range(300):
        v = base[k % 60]
        records.append(rec(f"n{k}", embedding=[x + rng.gauss(0, 0.6) for x in v]))
    batch, single = ConceptGraph(), ConceptGraph()
    batch.add_conversations(records)
    for r in records:
        single.add_conversation(r)
    assert len(batch.edges) > 100
    assert snapshot(batch) == snapshot(single)


# ---------------------------------------------------------------- similarity matrix
@pytest.mark.parametrize(
    "vectors, expected",
    [
        ([], []),
        ([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]], [[1.0, 0.0], [0.0, 1.0]]),
        ([[0.0, 0.0], [3.0, 4.0]], [[0.0, 0.0], [0.0, 1.0]]),
        ([None, [], [3.0, 4.0], [4.0, 3.0]], [[0.0] * 4, [0.0] * 4, [0.0, 0.0, 1.0, 0.96], [0.0, 0.0, 0.96, 1.0]]),
    ],
)
def test_similarity_matrix_cells(vectors, expected):
    assert cg._similarity_matrix(vectors) == expected


def test_similarity_matrix_diagonal_follows_numpy(monkeypatch):
    assert cg._similarity_matrix([[1.0, 0.0]]) == [[1.0]]
    monkeypatch.setattr(cg, "np", None)
    assert cg._similarity_matrix([[1.0, 0.0]]) == [[0.0]]
    assert cg._similarity_matrix([[1.0, 0.0], [1.0, 1.0]])[0][1] == cosine_similarity([1.0, 0.0], [1.0, 1.0])


def test_similarity_matrix_reads_the_list_as_it_was():
    # An element's float() empties the list of vectors while it is read.
    class Emptying:
        def __float__(self):
            vectors.clear()
            return 1.0

    vectors = [[Emptying(), 0.0], [1.0, 1.0], [0.0, 1.0]]
    assert cg._similarity_matrix(vectors) == cg._similarity_matrix([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])


def test_similarity_matrix_cells_are_cosine_similarity():
    rng = random.Random(3)
    vs = [[rng.uniform(-1, 1) for _ in range(17)] for _ in range(9)]
    m = cg._similarity_matrix(vs)
    for i in range(9):
        for j in range(9):
            if i != j:
                assert m[i][j] == cosine_similarity(vs[i], vs[j])


def test_similarity_matrix_arguments():
    check_refusals(cg._similarity_matrix, "embeddings", "list")
    with pytest.raises(TypeError):
        cg._similarity_matrix([[1.0, "x"]])


def test_numpy_reference_is_the_module_or_none():
    import numpy
    assert cg.np is numpy


# ---------------------------------------------------------------- density and centrality
def test_two_nodes_sharing_a_tag():
    g = graph_of(("a", "b", 1))
    g.calculate_densities()
    g.calculate_centralities()
    assert [(n.density, n.centrality) for n in g.nodes.values()] == [(1.0, 0.5), (1.0, 0.5)]


def test_measures_of_a_node_with_two_entries():
    g = graph_of(("a", "b", 1), ("a", "c", 2), n=4)
    g.calculate_densities_for({"a", "zz"})
    g.calculate_centralities_for({"a", "zz"})
    a = g.nodes["a"]
    assert (a.density, a.centrality) == (1.5, 0.6499999999999999)
    assert (g.nodes["b"].density, g.nodes["d"].centrality) == (0.0, 0.0)  # not listed: untouched
    g.calculate_densities_for(set())
    g.calculate_densities()
    assert g.nodes["d"].density == 0.0


def test_node_measures_and_their_arguments():
    g = graph_of(("a", "b", 2))
    ConceptGraph._calculate_node_density(g.nodes["a"])
    g._calculate_node_centrality(g.nodes["b"])
    assert (g.nodes["a"].density, g.nodes["b"].centrality) == (2.0, (0.4 + 1.2) / 2)
    for call in (g.calculate_densities_for, g.calculate_centralities_for):
        check_refusals(call, "node_ids", "set")
    lone = ConceptGraph()
    lone.add_conversation(rec("x"))
    assert lone.get_top_centrality_nodes() == [("summary x", 0.0)] and lone.total_conversations == 1


@pytest.mark.parametrize("limit, count", [(0, 0), (50, 3), (-1, 2), (2.9, 2), (True, 1)])
def test_top_list_limits(limit, count):
    g = graph_of(("a", "b", 1), ("b", "c", 2))
    top = g.get_top_density_nodes(limit)
    full = [("summary c", 2.0), ("summary b", 1.5), ("summary a", 1.0)]
    assert top == full[:count]
    assert g.get_top_density_nodes(limit=limit) == full[:count]


def test_top_lists_recompute_and_keep_insertion_order_on_ties():
    g = graph_of(("c", "d", 1), n=4)
    assert g.nodes["c"].density == 0.0  # stale until a top list recomputes it
    assert g.get_top_density_nodes() == [("summary c", 1.0), ("summary d", 1.0), ("summary a", 0.0),
                                         ("summary b", 0.0)]
    assert g.nodes["c"].density == 1.0
    assert [s for s, _ in g.get_top_centrality_nodes(3)] == ["summary c", "summary d", "summary a"]
    check_refusals(g.get_top_density_nodes, "limit", "int")
    assert ConceptGraph().get_top_density_nodes() == []


# ---------------------------------------------------------------- statistics
def test_stats_of_an_empty_and_a_one_node_graph():
    empty = ConceptGraph().get_stats()
    assert list(empty) == ["total_nodes", "total_edges", "total_conversations", "avg_density", "avg_centrality",
                           "global_density", "density_entropy", "top_density", "top_centrality"]
    assert list(empty.values()) == [0, 0, 0, 0.0, 0.0, 0.0, 0.0, [], []]
    one = graph_of(n=1).get_stats()
    assert (one["total_nodes"], one["global_density"], one["density_entropy"]) == (1, 0.0, 0.0)


def test_stats_of_three_nodes_and_two_edges():
    g = graph_of(("a", "b", 1), ("b", "c", 2))
    s = g.get_stats()
    assert (s["total_nodes"], s["total_edges"], s["total_conversations"]) == (3, 2, 3)
    assert s["global_density"] == 2 / 3
    assert s["avg_density"] == sum([1.0, 1.5, 2.0]) / 3
    assert s["avg_centrality"] == sum(n.centrality for n in g.nodes.values()) / 3
    assert s["density_entropy"] == cg._density_entropy([1.0, 1.5, 2.0])
    assert s["top_density"] == [("summary c", 2.0), ("summary b", 1.5), ("summary a", 1.0)]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], 0.0),
        ([5.0], 0.0),
        ([0.0, 0.0, 0.0], 0.0),
        ([2.0, 2.0, 2.0], 0.0),
        ([0.0, 1.0], 0.30102999566398114),
        ([float(v) for v in range(1, 11)], 0.9397940008672035),
        ([0.05 + k * 0.1 for k in range(10)], 0.9999999999999998),
        ([1, 2], 0.30102999566398114),
    ],
)
def test_density_entropy(values, expected):
    assert cg._density_entropy(values) == expected


def test_density_entropy_arguments():
    assert cg._density_entropy([1.0, 2.0, 3.0, 4.0], n_bins=2.5) == cg._density_entropy([1.0, 2.0, 3.0, 4.0], 2)
    for bins in (1, 0, -3):
        with pytest.raises(ValueError):
            cg._density_entropy([1.0, 2.0], bins)
    check_refusals(cg._density_entropy, "values", "list")
    assert 0.0 <= cg._density_entropy([-1.0, 0.5, 1.0]) <= 1.0  # negatives stay within the bins


# ---------------------------------------------------------------- display export
def star():
    g = graph_of(("h", "l1", 1), ("h", "l2", 2), ("h", "l3", 3), ("h", "l4", 4))
    g.calculate_densities()
    g.calculate_centralities()
    return g


def test_export_of_an_empty_graph():
    assert ConceptGraph().to_dict() == {"nodes": [], "edges": [], "total_nodes": 0, "truncated": False}


def test_export_entries():
    g = ConceptGraph()
    g.add_conversation(rec("a", tags=["b-tag", "a-tag"], entities=["Postgres"], created_at="2024-01-01",
                           superseded_by="z", source={"author": "ann", "origin": "cli"}))
    g.add_conversation(rec("b", tags=["a-tag"], source={}))
    g.nodes["a"].density = 0.12345
    g._update_edge("a", "b", 1, 0, 0, 0.123456)
    d = g.to_dict()
    assert d["nodes"][0] == {"id": "a", "summary": "summary a", "created_at": "2024-01-01",
                             "tags": ["a-tag", "b-tag"], "entities": ["postgres"], "density": 0.1235,
                             "centrality": 0.0, "superseded_by": "z", "valid_until": None, "author": "ann",
                             "origin": "cli"}
    assert (d["nodes"][1]["author"], d["nodes"][1]["origin"]) == (None, None)
    assert d["edges"] == [{"source": "a", "target": "b", "weight": 1.0, "shared_tags": 1, "shared_entities": 0,
                           "shared_key_points": 0, "embedding_similarity": 0.1235}]


@pytest.mark.parametrize("max_nodes, kept, truncated", [(0, 5, False), (-4, 5, False), (2, 2, True), (2.7, 2, True)])
def test_export_node_limit(max_nodes, kept, truncated):
    d = star().to_dict(max_nodes=max_nodes)
    assert (len(d["nodes"]), d["total_nodes"], d["truncated"]) == (kept, 5, truncated)
    if kept == 2:
        assert [n["id"] for n in d["nodes"]] == ["h", "l4"]
        assert [(e["source"], e["target"]) for e in d["edges"]] == [("h", "l4")]


@pytest.mark.parametrize("per_node, edges", [(1, 4), (0, 4), (-1, 4)])
def test_export_edge_nominations_on_a_star(per_node, edges):
    d = star().to_dict(max_edges_per_node=per_node)
    assert len(d["edges"]) == edges


class NodeId(str):
    """A node id whose hash, once armed, runs host code at a given call: it
    empties the graph's edges (and makes edges elsewhere, which may take
    their memory)."""

    armed = None  # (graph, calls left)

    def __hash__(self):
        if NodeId.armed is not None:
            g, left = NodeId.armed
            NodeId.armed = (g, left - 1) if left else None
            if not left:
                g.edges.clear()
                graph_of(("x", "y", 9), ("y", "z", 9), ("x", "z", 9))
        return str.__hash__(self)


def test_export_reads_the_edges_as_they_were():
    def made():
        g = ConceptGraph()
        for i, tags in (("a", ["x"]), ("b", ["x", "y"]), ("c", ["y", "z"]), ("d", ["z", "x", "y"])):
            g.add_conversation(rec(NodeId(i), tags=tags))
        return g

    want = made().to_dict()
    assert len(want["edges"]) == 5
    g = made()
    NodeId.armed = (g, 4)  # the kept nodes hash first, then each edge's ends
    assert g.to_dict() == want
    assert NodeId.armed is None and not g.edges


def test_export_equal_weights_nominate_the_smaller_key():
    g = graph_of(("m", "b", 1), ("m", "a", 1), ("m", "c", 1), ("b", "c", 5))
    d = g.to_dict(max_edges_per_node=1)
    # m nominates (a, m); a nominates its only edge; b and c nominate (b, c).
    kept = {(e["source"], e["target"]) for e in d["edges"]}
    assert kept == {("a", "m"), ("b", "c")}


def test_export_keeps_equal_centralities_in_insertion_order():
    g = graph_of(("c", "d", 1), n=2)
    g.calculate_centralities()
    assert [n["id"] for n in g.to_dict()["nodes"]] == ["c", "d", "a", "b"]


@pytest.mark.parametrize("length, chars, out_len, cut", [(300, 280, 280, True), (280, 280, 280, False),
                                                         (300, 0, 300, False), (5, 1, 1, True)])
def test_export_summaries(length, chars, out_len, cut):
    g = ConceptGraph()
    g.add_conversation({"id": "a", "summary": "x" * length})
    s = g.to_dict(summary_chars=chars)["nodes"][0]["summary"]
    assert len(s) == out_len and s.endswith("…") == cut


def test_export_of_a_node_without_summary():
    g = ConceptGraph()
    g.add_conversation({"id": "a", "summary": None})
    g.add_conversation({"id": "b", "summary": "fine"})
    assert [n["summary"] for n in g.to_dict()["nodes"]] == ["", "fine"]
    g.add_conversation({"id": "c", "summary": 7})
    with pytest.raises(TypeError, match="'text'"):
        g.to_dict()


def test_export_arguments():
    g = star()
    check_refusals(lambda v: g.to_dict(max_nodes=v), "max_nodes", "int")
    check_refusals(lambda v: g.to_dict(summary_chars=v), "summary_chars", "int")


@pytest.mark.parametrize(
    "text, limit, expected",
    [("abcdef", 4, "abc…"), ("abcd", 4, "abcd"), ("abc", 0, "abc"), ("abc", -2, "abc"), ("abc", 1, "…"),
     ("a😀bc", 3, "a😀…"), ("abcdef", 3.9, "ab…")],
)
def test_short(text, limit, expected):
    assert cg._short(text, limit) == expected


def test_short_arguments():
    check_refusals(lambda v: cg._short(v, 3), "text", "str")
    check_refusals(lambda v: cg._short("abc", v), "limit", "int")


# ---------------------------------------------------------------- strongest path
def weighted(*edges):
    g = graph_of(*[(a, b, 1) for a, b, _ in edges])
    for a, b, w in edges:
        entry = dict(g.nodes[a].neighbors[b], weight=w)
        g.nodes[a].neighbors[b] = g.nodes[b].neighbors[a] = entry
    return g


@pytest.mark.parametrize(
    "edges, source, target, path",
    [
        ([("a", "b", 2.0), ("b", "c", 2.0), ("a", "c", 0.5)], "a", "c", ["a", "b", "c"]),
        ([("a", "b", 2.0), ("b", "c", 2.0), ("a", "c", 1.5)], "a", "c", ["a", "c"]),
        ([("s", "b", 1.0), ("b", "t", 1.0), ("s", "a", 1.0), ("a", "t", 1.0)], "s", "t", ["s", "a", "t"]),
        ([("a", "b", 1.0)], "b", "a", ["b", "a"]),
        ([("a", "b", 1.0), ("c", "d", 1.0)], "a", "d", []),
        ([("a", "b", 1.0)], "a", "a", ["a"]),
        ([("a", "b", 1.0)], "a", "zz", []),
        ([("a", "b", 1.0)], "zz", "zz", []),
        ([("a", "b", 0.0), ("b", "c", 1.0)], "a", "c", []),
    ],
)
def test_shortest_path(edges, source, target, path):
    assert weighted(*edges).shortest_path(source, target) == path


def test_shortest_path_never_crosses_an_entry_without_weight():
    g = weighted(("a", "b", 1.0), ("b", "c", 1.0))
    g.nodes["a"].neighbors["b"] = {k: v for k, v in g.nodes["a"].neighbors["b"].items() if k != "weight"}
    assert g.shortest_path("a", "c") == []
    assert g.shortest_path("c", "a") == ["c", "b", "a"]
    check_refusals(lambda v: g.shortest_path(v, "a"), "source_id", "str")
    check_refusals(lambda v: g.shortest_path("a", v), "target_id", "str")


# ---------------------------------------------------------------- clearing
def test_clear_empties_in_place_and_keeps_settings():
    g = ConceptGraph(similarity_threshold=0.5, tag_weight=3.0)
    g.add_conversations([rec("a", tags=["x"]), rec("b", tags=["x"])])
    nodes, edges = g.nodes, g.edges
    g.clear()
    assert nodes == {} and edges == {} and g.nodes is nodes and g.total_conversations == 0
    assert g.shortest_path("a", "b") == []
    g.add_conversation(rec("c", tags=["x"], embedding=[1.0, 0.0]))
    g.add_conversation(rec("d", tags=["x"], embedding=[1.0, 1.0]))
    assert g.edges[("c", "d")].weight == 3.0 + 2.5 * cosine_similarity([1.0, 0.0], [1.0, 1.0])


def test_replaced_node_fields_are_seen_by_later_adds():
    g = ConceptGraph()
    a = g.add_conversation(rec("a", tags=["x"], embedding=[1.0, 0.0]))
    a.embedding = []
    a.tags = {"y"}
    g.add_conversation(rec("b", tags=["y"], embedding=[1.0, 0.0]))
    assert entry_values(a.neighbors["b"]) == (1, 0, 0, 0.0, 1.0)
    a.tags.add("z")  # grown in place
    g.add_conversation(rec("c", tags=["z"]))
    assert a.neighbors["c"]["shared_tags"] == 1


def _swap_tag(node):
    node.tags.discard("x")
    node.tags.add("y")  # same size, other content


def _refill_tags(node):
    node.tags.clear()
    node.tags.update({"y", "x"})


def _edit_vector(node):
    node.embedding[0], node.embedding[1] = 0.0, 1.0  # same length, other numbers


def _swap_vector_items(node):
    node.embedding.reverse()


# Fields edited in place, their size unchanged: the next add links the node by
# what it holds now (an edge on the shared tag, or at cosine 1.0).
@pytest.mark.parametrize("edit, first, later, shared, similarity", [
    (_swap_tag, dict(tags=["x"]), dict(tags=["y"]), 1, 0.0),
    (_refill_tags, dict(tags=["x", "z"]), dict(tags=["y"]), 1, 0.0),
    (_edit_vector, dict(embedding=[1.0, 0.0]), dict(embedding=[0.0, 2.0]), 0, 1.0),
    (_swap_vector_items, dict(embedding=[1.0, 0.0]), dict(embedding=[0.0, 3.0]), 0, 1.0),
])
@pytest.mark.parametrize("batch", [False, True])
def test_fields_edited_in_place_are_seen_by_later_adds(edit, first, later, shared, similarity, batch):
    g = ConceptGraph()
    a = g.add_conversation(rec("a", **copy.deepcopy(first)))
    g.add_conversation(rec("other", tags=["x"], embedding=[1.0, 0.0]))  # reads a's native copy first
    edit(a)
    b = rec("b", **copy.deepcopy(later))
    if batch:
        g.add_conversations([b])
    else:
        g.add_conversation(b)
    entry = a.neighbors["b"]
    assert (entry["shared_tags"], entry["embedding_similarity"]) == (shared, similarity)
    assert g.edges[("a", "b")].weight == entry["weight"] > 0


# ---------------------------------------------------------------- maps changed from outside
@pytest.mark.parametrize("batch", [False, True])
def test_measures_follow_entries_changed_in_place(batch):
    records = [rec("a", tags=["x", "y"]), rec("b", tags=["x"]), rec("c", tags=["x", "y"])]
    g = ConceptGraph()
    if batch:
        g.add_conversations(records)
    else:
        for r in records:
            g.add_conversation(r)
    g.calculate_densities()
    a = g.nodes["a"]
    assert a.density == (1.0 + 2.0) / 2
    a.neighbors["b"]["weight"] = 5.0  # the entry b holds too
    g.calculate_densities()
    g.calculate_centralities()
    assert (a.density, g.nodes["b"].density) == ((5.0 + 2.0) / 2, (5.0 + 1.0) / 2)
    assert a.centrality == (2 * 0.4 + 7.0 * 0.6) / 3
    a.neighbors["zz"] = {"weight": 3.0}
    g.calculate_densities_for({"a"})
    assert a.density == (5.0 + 2.0 + 3.0) / 3
    del g.nodes["c"].neighbors["b"]["weight"]
    with pytest.raises(KeyError):
        g.calculate_densities()


def test_strongest_path_follows_weights_changed_in_place():
    g = ConceptGraph()
    g.add_conversations([rec("a", tags=["x"]), rec("b", tags=["x", "y"]), rec("c", tags=["y", "z"]),
                         rec("d", tags=["z"])])
    g.calculate_densities()
    assert g.shortest_path("a", "d") == ["a", "b", "c", "d"]
    del g.nodes["b"].neighbors["c"]["weight"]
    assert g.shortest_path("a", "d") == []
    g.nodes["b"].neighbors["c"]["weight"] = 0.0
    assert g.shortest_path("d", "a") == []
    g.nodes["b"].neighbors = {"c": {"weight": 1.0}}
    assert g.shortest_path("a", "d") == ["a", "b", "c", "d"]


# ---------------------------------------------------------------- host code that clears the graph
# A node's concepts are read through the items' __hash__ and __eq__ and the
# set's own __iter__; when that code clears the graph, the graph lets go of
# the map the read is interning into. Run in a child: a read of the freed map
# ends that process alone.
CLEARED_WHILE_READ = """
import sys
from tolvane.graph.concept_graph import ConceptGraph

graph, armed = ConceptGraph(), []


def clear_once():
    if armed:
        armed.clear()
        graph.clear()


class Tag(str):
    def __hash__(self):
        clear_once()
        return str.__hash__(self)

    def __eq__(self, other):
        clear_once()
        return str.__eq__(self, other)


class Tags(set):
    def __iter__(self):
        clear_once()
        return set.__iter__(self)


def rec(rid, *tags):
    return {"id": rid, "summary": rid, "tags": list(tags), "entities": [], "key_points": []}


# Enough concepts that the map's table is one of its own, freed with it.
many = [f"t{i}" for i in range(40)]
graph.add_conversation(rec("a", "kafka", "redis", *many))
graph.add_conversation(rec("b", "kafka"))
graph.nodes["a"].tags = {"hash": lambda: {Tag("kafka"), "redis", *many}, "eq": lambda: {Tag("kafka"), *many},
                         "iter": lambda: Tags({"kafka", *many})}[sys.argv[1]]()
armed.append(True)
graph.add_conversation(rec("c", "kafka"))
assert not armed
graph.add_conversation(rec("d", "kafka"))
graph.add_conversation(rec("e", "kafka"))
print(sorted(graph.nodes)[-2:], ("d", "e") in graph.edges)
"""


@pytest.mark.parametrize("host_code", ["hash", "eq", "iter"])
def test_a_graph_cleared_while_a_nodes_concepts_are_read(host_code):
    assert run_child(CLEARED_WHILE_READ, host_code).split() == ["['d',", "'e']", "True"]
