// The ConceptGraph class: construction, settings and its methods, each handing
// on to the topic file that does the work.
#include "common/gc_slots.hpp"
#include "tolvane/graph/similarity.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

uint64_t next_generation() {
    static uint64_t g = 0;
    return ++g;
}

}  // namespace

// Registers ConceptGraph with the module: its constructor, its properties and its methods. Each
// method's lambda only converts or checks its arguments and hands on to a free function that does
// the work.
void bind_concept_graph(nb::module_& m) {
    // ------------------------------------------------------------ ConceptGraph
    auto weight_prop = [](double Weights::*field, const char* name) {
        // Gives back a getter and setter pair for one Weights member. The getter reads the member
        // through the pointer-to-member. The setter converts the value first, so a rejected value
        // fails before before_settings_change runs and the weight keeps its old value.
        // before_settings_change always runs before the write, so it still sees the old settings.
        return std::make_pair(
            [field](ConceptGraph& g) { return g.weights.*field; },
            [field, name](ConceptGraph& g, nb::handle v) {
                double value = as_double(check_arg(v, name, Kind::Float, false).ptr());
                before_settings_change(g);
                g.weights.*field = value;
            });
    };
    // The five pairs are made once and shared by the properties below. The name given to each pair
    // is the one its argument errors report.
    auto thr = weight_prop(&Weights::similarity_threshold, "similarity_threshold");
    auto tw = weight_prop(&Weights::tag_weight, "tag_weight");
    auto ew = weight_prop(&Weights::entity_weight, "entity_weight");
    auto kw = weight_prop(&Weights::key_point_weight, "key_point_weight");
    auto bw = weight_prop(&Weights::embedding_weight, "embedding_weight");

    // The defaults named in this docstring have to be kept in line with the opt() defaults of
    // __init__.
    nb::class_<ConceptGraph> concept_graph_cls(
        m, "ConceptGraph", gc_slots<ConceptGraph>(),
        "Memory records joined by shared concepts and embedding similarity.\n\n"
        "ConceptGraph(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2,\n"
        "key_point_weight=1.1, embedding_weight=2.5). Holds no lock: callers that\n"
        "share a graph serialise its use.");
    // All five settings are converted with as_double before the graph is constructed. A failed
    // conversion therefore leaves self unconstructed rather than half set.
    def(
        concept_graph_cls,
        {.name = "__init__",
         .params = {opt("similarity_threshold", Kind::Float, nb::float_(0.75), false),
                    opt("tag_weight", Kind::Float, nb::float_(1.0), false),
                    opt("entity_weight", Kind::Float, nb::float_(1.2), false),
                    opt("key_point_weight", Kind::Float, nb::float_(1.1), false),
                    opt("embedding_weight", Kind::Float, nb::float_(2.5), false)},
         .fname = "ConceptGraph"},
        +[](ConceptGraph* self, nb::object similarity_threshold, nb::object tag_weight, nb::object entity_weight,
            nb::object key_point_weight, nb::object embedding_weight) {
            Weights w;
            w.similarity_threshold = as_double(similarity_threshold);
            w.tag_weight = as_double(tag_weight);
            w.entity_weight = as_double(entity_weight);
            w.key_point_weight = as_double(key_point_weight);
            w.embedding_weight = as_double(embedding_weight);
            // Builds the graph in place in the storage the binding provides; the fields below are
            // set only after this.
            ConceptGraph* g = new (self) ConceptGraph();
            g->weights = w;
            // last_rebuild starts as None, which its setter also accepts.
            g->last_rebuild = nb::none();
            // Each graph gets a stamp that no graph made or cleared earlier in the process has.
            g->generation = next_generation();
            // Called last, once weights and generation hold their final values; clear repeats the
            // same call.
            start_edges(*g);
        });
    // Returns the graph's own dict object, so a change made through it reaches the graph.
    concept_graph_cls.def_prop_ro(
        "nodes", [](ConceptGraph& g) { return g.nodes; }, "Record id -> GraphNode, in insertion order.");
    concept_graph_cls.def_prop_ro(
        "edges",
        [](ConceptGraph& g) {
            // Edges may be held in the store rather than in the edges dict. Moving them into the
            // maps first makes the returned dict hold every edge.
            edges_to_maps(g);
            return g.edges;
        }, "(smaller id, larger id) -> GraphEdge, in insertion order.");
    concept_graph_cls.def_prop_rw(
        "total_conversations", [](ConceptGraph& g) { return g.total_conversations; },
        [](ConceptGraph& g, nb::handle v) {
            // Only checked as an int. Unlike the weights, no before_settings_change runs, and
            // stored centralities keep the old total until they are recomputed.
            g.total_conversations = as_int64(check_arg(v, "total_conversations", Kind::Int, false));
        });
    concept_graph_cls.def_prop_rw(
        "last_rebuild", [](ConceptGraph& g) { return g.last_rebuild; },
        [](ConceptGraph& g, nb::object v) { g.last_rebuild = std::move(v); }, nb::arg("value").none());
    concept_graph_cls.def_prop_rw("similarity_threshold", thr.first, thr.second);
    concept_graph_cls.def_prop_rw("tag_weight", tw.first, tw.second);
    concept_graph_cls.def_prop_rw("entity_weight", ew.first, ew.second);
    concept_graph_cls.def_prop_rw("key_point_weight", kw.first, kw.second);
    concept_graph_cls.def_prop_rw("embedding_weight", bw.first, bw.second);
    // The lookup, linking and errors all happen in add_conversation; this only forwards the
    // record.
    def(
        concept_graph_cls,
        {.name = "add_conversation",
         .params = {req("memoria", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "GraphNode"},
        +[](ConceptGraph& g, nb::object memoria) { return add_conversation(g, memoria); },
        "Adds one record and links it with every other node.\n\n"
        "Args: memoria: the record (a dict with an 'id').\n"
        "Returns: the record's GraphNode, new or already present (then unchanged).\n"
        "Raises: TypeError for a non-dict, KeyError for a record without 'id'; a vector\n"
        "element that is not a number fails with cosine_similarity's error.");
    // The list and its elements are checked by add_conversations; a failure partway keeps the
    // nodes already added.
    def(
        concept_graph_cls,
        {.name = "add_conversations",
         .params = {req("memorias", Kind::List).typed("list[dict[str, typing.Any]]")},
         .returns = "list[GraphNode]"},
        +[](ConceptGraph& g, nb::object memorias) { return add_conversations(g, memorias); },
        "Adds a list of records and relinks every pair of the graph.\n\n"
        "Args: memorias: a list of record dicts.\n"
        "Returns: the node of each record, in input order.\n"
        "Raises: TypeError for a non-list or a non-dict element, KeyError for a record\n"
        "without 'id' (earlier records stay, nothing is relinked).");
    // Exposes the node lookup-or-create step on its own, with no linking to other nodes.
    def(
        concept_graph_cls,
        {.name = "_ensure_node",
         .params = {req("memoria", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "GraphNode"},
        +[](ConceptGraph& g, nb::object memoria) {
            // A default nb::object holds no object at all, not None. ensure_node receives that
            // empty handle as its normalize argument.
            nb::object normalize;
            return ensure_node(g, memoria, normalize);
        },
        "The record's node: the one under its id, else a new one appended to nodes.");
    def(
        concept_graph_cls,
        {.name = "_update_edge",
         .params = {req("session_a", Kind::Str), req("session_b", Kind::Str), req("shared_tags", Kind::Int),
                    req("shared_entities", Kind::Int), req("shared_key_points", Kind::Int),
                    req("embedding_similarity", Kind::Float)}},
        +[](ConceptGraph& g, nb::object session_a, nb::object session_b, nb::object shared_tags,
            nb::object shared_entities, nb::object shared_key_points, nb::object embedding_similarity) {
            // Equal ids return before any lookup. So no edge links a node to itself, and an
            // unknown id passed twice raises no KeyError.
            if (equals(session_a, session_b)) return;
            // Both ends are looked up before anything changes, and held: host
            // code run below (an id's comparison) may take them out of `nodes`.
            nb::object ha = graph_node(g, session_a.ptr());
            // The second lookup also comes before any change, so a KeyError for either id leaves
            // the graph as it was.
            nb::object hb = graph_node(g, session_b.ptr());
            // Counts are given in the order tags, entities, key points; edge_weight reads this
            // order by index.
            const int64_t shared[kCategories] = {as_int64(shared_tags), as_int64(shared_entities),
                                                 as_int64(shared_key_points)};
            double sim = as_double(embedding_similarity);
            // The weight is computed from the settings as they are at the moment of the call. A
            // later settings change does not alter it here.
            double w = edge_weight(g.weights, shared[0], shared[1], shared[2], sim);
            // Both ids and both held nodes are passed, so update_edge works on the nodes looked up
            // above.
            update_edge(g, session_a.ptr(), session_b.ptr(), ha, hb, shared, sim, w);
        },
        "Sets the edge between two nodes from shared counts and a similarity.\n\n"
        "Args: session_a, session_b (str), shared_tags, shared_entities, shared_key_points\n"
        "(numbers, truncated), embedding_similarity (number).\n"
        "Raises: KeyError when an id is not a node (before anything changes).");
    // true selects density; the centrality methods pass false to the same helpers.
    def(
        concept_graph_cls, {.name = "calculate_densities", .params = {}},
        +[](ConceptGraph& g) { calculate_all(g, true); },
        "Recomputes every node's density: the mean weight of its neighbour entries.");
    def(
        concept_graph_cls,
        {.name = "calculate_densities_for", .params = {req("node_ids", Kind::Set).typed("set[str]")}},
        +[](ConceptGraph& g, nb::object node_ids) { calculate_for(g, node_ids, true); },
        "Recomputes the density of each id of the set that is a node; others are skipped.");
    // Static: density does not depend on total_conversations, so 0 is passed in its place.
    def_static(
        concept_graph_cls, {.name = "_calculate_node_density", .params = {req("node", Kind::Any).typed("GraphNode")}},
        +[](nb::object node) { set_measure(node, true, 0); }, "Recomputes one node's density.");
    def(
        concept_graph_cls, {.name = "calculate_centralities", .params = {}},
        +[](ConceptGraph& g) { calculate_all(g, false); },
        "Recomputes every node's centrality: (degree*0.4 + weight sum*0.6) / max(total_conversations, 1).");
    def(
        concept_graph_cls,
        {.name = "calculate_centralities_for", .params = {req("node_ids", Kind::Set).typed("set[str]")}},
        +[](ConceptGraph& g, nb::object node_ids) { calculate_for(g, node_ids, false); },
        "Recomputes the centrality of each id of the set that is a node; others are skipped.");
    // Example: degree 3, weight sum 2.0 and total_conversations 0 give (3*0.4 + 2.0*0.6) / max(0,
    // 1) = 2.4.
    def(
        concept_graph_cls,
        {.name = "_calculate_node_centrality", .params = {req("node", Kind::Any).typed("GraphNode")}},
        +[](ConceptGraph& g, nb::object node) { set_measure(node, false, g.total_conversations); },
        "Recomputes one node's centrality with the graph's total_conversations.");
    // limit is passed on unconverted, so top_nodes can slice by list rules; -1, for example, drops
    // the last entry.
    def(
        concept_graph_cls,
        {.name = "get_top_density_nodes",
         .params = {opt("limit", Kind::Int, nb::int_(20), false)},
         .returns = "list[tuple[str, float]]"},
        +[](ConceptGraph& g, nb::object limit) { return top_nodes(g, limit, true); },
        "Recomputes all densities; (summary, density) of the densest nodes, highest first.\n\n"
        "Args: limit: number of entries (list-slice rules; default 20).");
    def(
        concept_graph_cls,
        {.name = "get_top_centrality_nodes",
         .params = {opt("limit", Kind::Int, nb::int_(20), false)},
         .returns = "list[tuple[str, float]]"},
        +[](ConceptGraph& g, nb::object limit) { return top_nodes(g, limit, false); },
        "Recomputes all centralities; (summary, centrality) of the most central nodes.\n\n"
        "Args: limit: number of entries (list-slice rules; default 20).");
    // Both measures are recomputed before the statistics are read, so a get_stats call changes the
    // stored values.
    def(
        concept_graph_cls, {.name = "get_stats", .params = {}, .returns = "dict[str, typing.Any]"},
        +[](ConceptGraph& g) { return get_stats(g); },
        "Recomputes densities and centralities and returns the graph's statistics map.");
    def(
        concept_graph_cls,
        {.name = "to_dict",
         .params = {opt("max_nodes", Kind::Int, nb::int_(300), false),
                    opt("max_edges_per_node", Kind::Int, nb::int_(8), false),
                    opt("summary_chars", Kind::Int, nb::int_(280), false)},
         .returns = "dict[str, typing.Any]"},
        +[](ConceptGraph& g, nb::object max_nodes, nb::object max_edges_per_node, nb::object summary_chars) {
            // Each bound goes through as_limit; the docstring's rule that 0 or less keeps
            // everything rests on that conversion.
            return to_dict(g, as_limit(max_nodes), as_limit(max_edges_per_node), as_limit(summary_chars));
        },
        "A bounded view of the graph for display: the most central nodes and, per node,\n"
        "its strongest edges.\n\n"
        "Args: max_nodes (default 300; 0 or less keeps all), max_edges_per_node (default 8;\n"
        "0 or less keeps all), summary_chars (default 280).\n"
        "Returns: {'nodes', 'edges', 'total_nodes', 'truncated'}. Stored measures are used as they are.");
    def(
        concept_graph_cls,
        {.name = "shortest_path",
         .params = {req("source_id", Kind::Str), req("target_id", Kind::Str)},
         .returns = "list[str]"},
        +[](ConceptGraph& g, nb::object source_id, nb::object target_id) {
            // path_graph picks the store or the maps view; edge_weight is not called here, because
            // the distances come from stored weights.
            return shortest_path(g, source_id, target_id);
        },
        "The strongest chain of nodes between two ids (Dijkstra, distance 1/weight).\n\n"
        "Returns: the ids from source to target; [] for an unknown id or no path.");
    // Settings, last_rebuild and the Python object itself stay; only the contents and the counter
    // are reset.
    def(
        concept_graph_cls, {.name = "clear", .params = {}},
        +[](ConceptGraph& g) {
            // What the graph lets go of (a node's record, an id, an item) may
            // run host code as it goes: it goes last, the graph empty and
            // ready again.
            std::vector<nb::object> keep;
            // Nodes held elsewhere keep the neighbour maps they showed.
            ConceptGraph::release_edges(g, &keep, true);
            // These copies hold the old entries after the dicts are emptied. They are released
            // when the locals go out of scope at the end, in reverse order (interned, edges,
            // nodes, then keep), once the graph is already empty and restarted.
            nb::object nodes = checked(PyDict_Copy(g.nodes.ptr()));
            nb::object edges = checked(PyDict_Copy(g.edges.ptr()));
            // The old interned dict is swapped for a new one and held in a local, so it too is
            // released last.
            nb::object interned = std::exchange(g.interned, nb::dict());
            own_clear(g.nodes);
            PyDict_Clear(g.edges.ptr());
            g.total_conversations = 0;
            // A new stamp, so anything still tagged with the old one no longer matches this graph.
            g.generation = next_generation();
            // Restarts the edge holder as construction does, leaving the graph usable again before
            // any host code runs.
            start_edges(g);
        },
        "Empties nodes and edges in place and resets total_conversations; settings stay.");
}

}  // namespace tolvane::graph::bind
