"""A graph keeps its edges natively until a caller reads `edges` or a node's
`neighbors`: every result must be the one a graph that built its host maps from
the start gives (same values, same orders, one entry object per edge)."""
import gc
import random
import weakref

import pytest

from tolvane.graph.concept_graph import ConceptGraph, GraphNode

from graph_records import edge_map, random_records


def host_graph(*args):
    g = ConceptGraph(*args)
    g.edges  # read once: the graph keeps host maps from here on
    return g


def structure(g):
    """Nodes, edges and neighbour maps with their orders, entries shared by both ends."""
    edges = [(k, (e.shared_tags, e.shared_entities, e.shared_key_points, e.embedding_similarity, e.weight))
             for k, e in g.edges.items()]
    nodes = []
    for i, n in g.nodes.items():
        for other, entry in n.neighbors.items():
            if other in g.nodes and g.nodes[other] is not n:  # an outside edit may have taken it away
                peer = g.nodes[other].neighbors.get(i)
                assert peer is None or peer is entry
            assert list(entry) == ["shared_tags", "shared_entities", "shared_key_points", "embedding_similarity",
                                   "weight"]
        nodes.append((i, [(o, tuple(e.values())) for o, e in n.neighbors.items()]))
    return repr(edges), repr(nodes)


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:  # the same failure from both graphs counts as the same outcome
        return type(e), e.args


def observe(g):
    """Everything computed from the edges, measures first (before any map is
    read), then the views and the maps themselves."""
    ids = list(g.nodes)
    some = set(ids[::3])
    g.calculate_densities_for(some)
    g.calculate_centralities_for(some)
    partial = repr([(n.density, n.centrality) for n in g.nodes.values()])
    stats = g.get_stats()
    tops = g.get_top_density_nodes(1000), g.get_top_centrality_nodes(-2)
    measured = repr([(n.density, n.centrality) for n in g.nodes.values()])
    export = g.to_dict(max_nodes=0, max_edges_per_node=2)
    paths = [outcome(g.shortest_path, ids[k], ids[-1 - k]) for k in range(min(4, len(ids)))]
    return partial, repr(stats), repr(tops), measured, repr(export), paths, structure(g)


def relink(g, records):
    """Edges removed by a relink, then brought back (a returning pair goes to the end)."""
    g.add_conversations(records)
    kept = {}
    for node in list(g.nodes.values())[::3]:
        kept[node.session_id] = node.tags
        node.tags = set()
    g.add_conversations([])
    for sid, tags in kept.items():
        g.nodes[sid].tags = tags
    g.add_conversations([])


def update_edges(g, records):
    """_update_edge from the host: a lower similarity after a higher one (the stored
    one is the running maximum), a negative one, huge and negative counts, a pair
    that drops to nothing and comes back."""
    g.add_conversations(records)
    a, b, c, d = list(g.nodes)[:4]
    g._update_edge(a, b, 1, 0, 0, 0.95)
    g._update_edge(a, b, 1, 0, 0, 0.2)
    g._update_edge(b, c, 0, 1, 0, -0.4)
    g._update_edge(c, d, 5000, 3, -2, 0.1)
    g._update_edge(a, d, 0, 0, 0, 0.0)
    g._update_edge(d, a, 2, 0, 1, 0.8)
    g._update_edge(b, d, 2**40, 0, 0, 0.0)


def mixed(g, records):
    half = len(records) // 2
    g.add_conversations(records[:half])
    for r in records[half:]:
        g.add_conversation(r)
    g.add_conversation(records[0])  # present: relinked from the node's own data
    g.add_conversations(records[:5])


def settings_change(g, records):
    g.add_conversations(records[:20])
    g.tag_weight = 3.0
    g.similarity_threshold = 0.1
    for r in records[20:]:
        g.add_conversation(r)


def cleared(g, records):
    g.add_conversations(records)
    g.clear()
    g.add_conversations(records[::2])


SCENARIOS = {
    "batch": lambda g, rs: g.add_conversations(rs),
    "single": lambda g, rs: [g.add_conversation(r) for r in rs],
    "mixed": mixed,
    "relink": relink,
    "update_edge": update_edges,
    "settings": settings_change,
    "clear": cleared,
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
@pytest.mark.parametrize("threshold", [0.75, 0.0, -0.5])
@pytest.mark.parametrize("seed", range(3))
def test_native_graph_matches_host_maps(scenario, threshold, seed):
    records = random_records(random.Random(seed), 36)
    native, host = ConceptGraph(threshold), host_graph(threshold)
    SCENARIOS[scenario](native, records)
    SCENARIOS[scenario](host, records)
    assert observe(native) == observe(host)


def test_what_reads_the_store_leaves_the_maps_unbuilt():
    records = random_records(random.Random(4), 40)
    g = ConceptGraph()
    g.add_conversations(records[:30])
    for r in records[30:]:
        g.add_conversation(r)
    g.calculate_densities()
    g.calculate_centralities_for(set(g.nodes))
    stats = g.get_stats()
    g.get_top_centrality_nodes()
    export = g.to_dict(max_nodes=10)
    ids = list(g.nodes)
    paths = [g.shortest_path(ids[0], other) for other in ids[1:]]
    assert stats["total_edges"] > 0 and export["edges"] and any(len(p) > 2 for p in paths)
    assert edge_map(g) == {}
    assert len(g.edges) == stats["total_edges"]


@pytest.mark.parametrize("read", ["edges", "neighbors", "repr", "set_id"])
def test_reading_a_map_midway_then_adding_more(read):
    records = random_records(random.Random(9), 40)
    native, host = ConceptGraph(0.3), host_graph(0.3)
    for g in (native, host):
        g.add_conversations(records[:25])
    node = native.nodes[records[3]["id"]]
    if read == "edges":
        native.edges
    elif read == "neighbors":
        node.neighbors
    elif read == "repr":
        repr(node)
    else:
        node.session_id = node.session_id
    assert edge_map(native)  # built
    for g in (native, host):
        for r in records[25:]:
            g.add_conversation(r)
        g.add_conversations([])
    assert observe(native) == observe(host)


@pytest.mark.parametrize("edit", ["delete", "replace", "add"])
def test_an_outside_change_to_nodes_is_followed(edit):
    records = random_records(random.Random(11), 30)
    native, host = ConceptGraph(), host_graph()
    for g in (native, host):
        g.add_conversations(records[:20])
        first = next(iter(g.nodes))
        if edit == "delete":
            del g.nodes[first]
        elif edit == "replace":
            g.nodes[first] = GraphNode(first, "replaced", tags={"w1", "w2"})
        else:
            g.nodes["zz"] = GraphNode("zz", "outside", tags={"w1"})
        g.get_stats()
        for r in records[20:]:
            g.add_conversation(r)
    assert observe(native) == observe(host)


@pytest.mark.parametrize("how", ["clear", "drop"])
def test_a_node_held_across_clear_keeps_its_neighbours(how):
    records = random_records(random.Random(12), 30)
    held = {}
    for name, g in (("native", ConceptGraph()), ("host", host_graph())):
        g.add_conversations(records)
        ids = [i for i, n in g.nodes.items()][:6]
        held[name] = [g.nodes[i] for i in ids]
        if how == "clear":
            g.clear()
            assert len(g.nodes) == 0 and len(g.edges) == 0
        del g
        gc.collect()
    for a, b in zip(held["native"], held["host"]):
        assert list(a.neighbors) == list(b.neighbors)
        assert [tuple(e.values()) for e in a.neighbors.values()] == [tuple(e.values()) for e in b.neighbors.values()]
    # An edge between two held nodes keeps one entry object at both ends.
    nodes = {n.session_id: n for n in held["native"]}
    for n in nodes.values():
        for other, entry in n.neighbors.items():
            if other in nodes:
                assert nodes[other].neighbors[n.session_id] is entry


def test_a_graph_refilled_after_clear_is_native_again():
    records = random_records(random.Random(13), 30)
    g = ConceptGraph()
    g.add_conversations(records)
    g.edges
    g.clear()
    g.add_conversations(records)
    stats = g.get_stats()
    assert stats["total_edges"] > 0 and edge_map(g) == {}
    host = host_graph()
    host.add_conversations(records)
    host.get_stats()
    assert observe(g) == observe(host)


# A node put into a second graph still has its edges in the first one: the
# second graph measures it from the neighbours the node shows, before anyone
# has read them as after.
MEASURES = {
    "calculate_densities": lambda g: g.calculate_densities(),
    "calculate_centralities_for": lambda g: g.calculate_centralities_for({"a"}),
    "get_stats": lambda g: g.get_stats(),
}


@pytest.mark.parametrize("measure", list(MEASURES))
def test_a_node_shared_with_another_graph_is_measured_from_its_neighbours(measure):
    def shared():
        first = ConceptGraph()
        first.add_conversations([{"id": "a", "tags": ["x", "y"]}, {"id": "b", "tags": ["x"]},
                                 {"id": "c", "tags": ["y"], "entities": ["e"]}])
        second = ConceptGraph()
        second.nodes["a"] = first.nodes["a"]
        return first, second

    graphs = [shared(), shared()]  # the first graphs stay alive: they hold the edges
    (_, unread), (_, read) = graphs
    read.nodes["a"].neighbors  # the first graph's maps built
    MEASURES[measure](unread)
    MEASURES[measure](read)
    a, b = unread.nodes["a"], read.nodes["a"]
    assert (a.density, a.centrality) == (b.density, b.centrality) != (0.0, 0.0)


def test_ids_that_are_not_plain_strings_keep_host_maps():
    class Id(str):
        pass

    native, host = ConceptGraph(), host_graph()
    for g in (native, host):
        g.add_conversations([{"id": "a", "tags": ["x"]}, {"id": Id("b"), "tags": ["x"]}, {"id": "c", "tags": ["x"]}])
    assert observe(native) == observe(host)
    assert [type(k[1]) for k in native.edges] == [type(k[1]) for k in host.edges]


def test_an_edge_map_held_across_clear_sees_later_adds():
    records = random_records(random.Random(14), 20)
    held = []
    for g in (ConceptGraph(), host_graph()):
        g.add_conversations(records)
        edges = g.edges
        g.clear()
        g.add_conversations(records[:10])
        held.append([(k, e.weight) for k, e in edges.items()])
    assert held[0] == held[1] and held[0]


def _save(g, record, affected):
    """A repository's save: the new node, then its and its neighbours' measures."""
    node = outcome(g.add_conversation, record)
    if isinstance(node, GraphNode) and affected is None:
        affected = {node.session_id, *node.neighbors}
    g.calculate_densities_for(affected or set())
    g.calculate_centralities_for(affected or set())
    return affected


def _step(g, step, records, affected):
    if step == "save":
        return _save(g, records.pop(), affected)
    if step == "resave":  # an id already present: relinked from the node's own data
        return _save(g, dict(next(iter(g.nodes.values())).memoria), affected)
    if step == "relink":
        g.add_conversations([])
    elif step == "batch":
        g.add_conversations([records.pop(), records.pop()])
    elif step == "update_edge":
        a, b = list(g.nodes)[1:3]
        g._update_edge(a, b, 0, 2, 0, 0.3)
    elif step == "retag":
        list(g.nodes.values())[2].tags = {"w1", "w2", "w3"}
    elif step == "top":
        g.get_top_density_nodes(5)
    g.calculate_densities_for(set(list(g.nodes)[::4]))
    return affected


SAVE_RUNS = {
    "saves": ["save"] * 10,
    "resave": ["save", "save", "resave", "save"],
    "relink": ["save", "relink", "save", "save"],
    "batch": ["save", "batch", "save"],
    "update_edge": ["save", "update_edge", "save", "save"],
    "retag": ["save", "retag", "save"],
    "top": ["save", "top", "save", "save"],
}


@pytest.mark.parametrize("run", sorted(SAVE_RUNS))
@pytest.mark.parametrize("threshold", [0.75, 0.0])
@pytest.mark.parametrize("seed", range(2))
def test_measures_kept_across_saves_match_host_maps(run, threshold, seed):
    """Measures made once and then brought up to date save after save (the
    failing adds of records stored with no vector list included) are those of
    a graph that sums every node's entries anew, whatever happened between."""
    records = random_records(random.Random(seed), 40)
    native, host = ConceptGraph(threshold), host_graph(threshold)
    left = {}
    for name, g in (("native", native), ("host", host)):
        g.add_conversations(records[:20])
        g.calculate_densities()
        g.calculate_centralities()
        left[name] = records[20:]
    for step in SAVE_RUNS[run]:
        # The ids to refresh come from the host graph: reading the native
        # graph's neighbours would build its maps.
        affected = _step(host, step, left["host"], None)
        _step(native, step, left["native"], affected)
        assert repr([(n.density, n.centrality) for n in native.nodes.values()]) == \
            repr([(n.density, n.centrality) for n in host.nodes.values()]), step
    assert edge_map(native) == {}
    assert observe(native) == observe(host)


def test_host_code_due_while_the_maps_are_built_sees_them_whole():
    """Building the maps allocates objects per edge, which makes collections
    fall due; the collector's callbacks, finalisers of collected cycles and
    weakref callbacks then read the graph. Whenever they run, they see every
    edge and every neighbour: the build runs no host code before it is done."""
    records = random_records(random.Random(15), 40)
    native, host = ConceptGraph(0.0), host_graph(0.0)
    for g in (native, host):
        g.add_conversations(records)
    node = next(iter(native.nodes.values()))
    seen = []

    def look(*_):
        seen.append((len(native.edges), len(node.neighbors)))

    class Cycle:
        def __del__(self):
            look()

    threshold = gc.get_threshold()
    gc.callbacks.append(look)
    try:
        gc.disable()
        cycles = [Cycle() for _ in range(30)]
        for c in cycles:
            c.me = c
            c.ref = weakref.ref(c, look)
        del cycles, c
        gc.set_threshold(1, 1, 1)
        gc.enable()  # collections due from the first allocation on, the build's included
        built = native.edges
    finally:
        gc.callbacks.remove(look)
        gc.set_threshold(*threshold)
        gc.enable()
    assert seen and set(seen) == {(len(host.edges), len(host.nodes[node.session_id].neighbors))}
    assert len(built) == len(host.edges)
    assert observe(native) == observe(host)


class EditOnDrop:
    def __init__(self, edit):
        self.edit = edit

    def __del__(self):
        self.edit()


def first_node(g):
    return next(iter(g.nodes.values()))


# Edits the graph module must see: one to the node map of a graph that keeps
# its edges natively, one to a neighbour entry whose weight a graph with host
# maps keeps a copy of.
OTHER_GRAPH_EDITS = {
    "a node replaced": (ConceptGraph, lambda g: g.nodes.__setitem__(
        first_node(g).session_id, GraphNode(first_node(g).session_id, "replaced", density=5.0))),
    "a neighbour's weight": (host_graph, lambda g: next(iter(first_node(g).neighbors.values())).__setitem__(
        "weight", 9.0)),
}


@pytest.mark.parametrize("edit", sorted(OTHER_GRAPH_EDITS))
def test_host_code_run_while_another_graph_writes_edits_this_one_seen(edit):
    make, change = OTHER_GRAPH_EDITS[edit]
    records = random_records(random.Random(16), 30)

    def edited(inside_a_write):
        g = make()
        g.add_conversations(records)
        g.get_stats()  # measures (and copies of the weights) made before the edit
        if inside_a_write:
            writer = host_graph()
            # The record's last holder is its node, which the writer's clear() lets go.
            writer.add_conversation({"id": "x", "summary": "s", "payload": EditOnDrop(lambda: change(g))})
            writer.clear()
        else:
            change(g)
        g.calculate_densities()  # reads what the graph kept, unless it saw the edit
        return [n.density for n in g.nodes.values()], observe(g)

    assert edited(inside_a_write=True) == edited(inside_a_write=False)
