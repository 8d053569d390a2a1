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

void bind_concept_graph(nb::module_& m) {
    // ------------------------------------------------------------ ConceptGraph
    auto weight_prop = [](double Weights::*field, const char* name) {
        return std::make_pair(
            [field](ConceptGraph& g) { return g.weights.*field; },
            [field, name](ConceptGraph& g, nb::handle v) {
                g.weights.*field = as_double(check_arg(v, name, Kind::Float, false).ptr());
            });
    };
    auto thr = weight_prop(&Weights::similarity_threshold, "similarity_threshold");
    auto tw = weight_prop(&Weights::tag_weight, "tag_weight");
    auto ew = weight_prop(&Weights::entity_weight, "entity_weight");
    auto kw = weight_prop(&Weights::key_point_weight, "key_point_weight");
    auto bw = weight_prop(&Weights::embedding_weight, "embedding_weight");

    nb::class_<ConceptGraph>(m, "ConceptGraph", gc_slots<ConceptGraph>(),
                             "Memory records joined by shared concepts and embedding similarity.\n\n"
                             "ConceptGraph(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2,\n"
                             "key_point_weight=1.1, embedding_weight=2.5). Holds no lock: callers that\n"
                             "share a graph serialise its use.")
        .def("__init__",
             [](ConceptGraph* self, nb::args args, nb::kwargs kwargs) {
                 static const std::vector<Param> params = {
                     opt("similarity_threshold", Kind::Float, nb::float_(0.75), false),
                     opt("tag_weight", Kind::Float, nb::float_(1.0), false),
                     opt("entity_weight", Kind::Float, nb::float_(1.2), false),
                     opt("key_point_weight", Kind::Float, nb::float_(1.1), false),
                     opt("embedding_weight", Kind::Float, nb::float_(2.5), false)};
                 auto a = parse_args("ConceptGraph", args, kwargs, params);
                 Weights w;
                 w.similarity_threshold = as_double(a["similarity_threshold"]);
                 w.tag_weight = as_double(a["tag_weight"]);
                 w.entity_weight = as_double(a["entity_weight"]);
                 w.key_point_weight = as_double(a["key_point_weight"]);
                 w.embedding_weight = as_double(a["embedding_weight"]);
                 ConceptGraph* g = new (self) ConceptGraph();
                 g->weights = w;
                 g->last_rebuild = nb::none();
                 g->generation = next_generation();
             })
        .def_prop_ro("nodes", [](ConceptGraph& g) { return g.nodes; }, "Record id -> GraphNode, in insertion order.")
        .def_prop_ro("edges", [](ConceptGraph& g) { return g.edges; },
                     "(smaller id, larger id) -> GraphEdge, in insertion order.")
        .def_prop_rw(
            "total_conversations", [](ConceptGraph& g) { return g.total_conversations; },
            [](ConceptGraph& g, nb::handle v) {
                g.total_conversations = as_int64(check_arg(v, "total_conversations", Kind::Int, false));
            })
        .def_prop_rw(
            "last_rebuild", [](ConceptGraph& g) { return g.last_rebuild; },
            [](ConceptGraph& g, nb::object v) { g.last_rebuild = std::move(v); }, nb::arg("value").none())
        .def_prop_rw("similarity_threshold", thr.first, thr.second)
        .def_prop_rw("tag_weight", tw.first, tw.second)
        .def_prop_rw("entity_weight", ew.first, ew.second)
        .def_prop_rw("key_point_weight", kw.first, kw.second)
        .def_prop_rw("embedding_weight", bw.first, bw.second)
        .def(
            "add_conversation",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("memoria", Kind::Dict)};
                auto a = parse_args("add_conversation", args, kwargs, params);
                return add_conversation(g, a["memoria"]);
            },
            "Adds one record and links it with every other node.\n\n"
            "Args: memoria: the record (a dict with an 'id').\n"
            "Returns: the record's GraphNode, new or already present (then unchanged).\n"
            "Raises: TypeError for a non-dict, KeyError for a record without 'id'; a vector\n"
            "element that is not a number fails with cosine_similarity's error.")
        .def(
            "add_conversations",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("memorias", Kind::List)};
                auto a = parse_args("add_conversations", args, kwargs, params);
                return add_conversations(g, a["memorias"]);
            },
            "Adds a list of records and relinks every pair of the graph.\n\n"
            "Args: memorias: a list of record dicts.\n"
            "Returns: the node of each record, in input order.\n"
            "Raises: TypeError for a non-list or a non-dict element, KeyError for a record\n"
            "without 'id' (earlier records stay, nothing is relinked).")
        .def(
            "_ensure_node",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("memoria", Kind::Dict)};
                auto a = parse_args("_ensure_node", args, kwargs, params);
                nb::object normalize;
                return ensure_node(g, a["memoria"], normalize);
            },
            "The record's node: the one under its id, else a new one appended to nodes.")
        .def(
            "_update_edge",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {
                    req("session_a", Kind::Str),         req("session_b", Kind::Str),
                    req("shared_tags", Kind::Int),       req("shared_entities", Kind::Int),
                    req("shared_key_points", Kind::Int), req("embedding_similarity", Kind::Float)};
                auto a = parse_args("_update_edge", args, kwargs, params);
                int eq = PyObject_RichCompareBool(a["session_a"].ptr(), a["session_b"].ptr(), Py_EQ);
                check(eq);
                if (eq) return;
                // Both ends are looked up before anything changes.
                nb::object ha = nb::borrow(PyDict_GetItemWithError(g.nodes.ptr(), a["session_a"].ptr()));
                GraphNode& na = graph_node(g, a["session_a"].ptr());
                GraphNode& nb_ = graph_node(g, a["session_b"].ptr());
                int64_t st = as_int64(a["shared_tags"]), se = as_int64(a["shared_entities"]), sk = as_int64(a["shared_key_points"]);
                double sim = as_double(a["embedding_similarity"]);
                double w = edge_weight(g.weights, st, se, sk, sim);
                update_pair(g, a["session_a"].ptr(), a["session_b"].ptr(), na, nb_, st, se, sk, sim, w, false);
            },
            "Sets the edge between two nodes from shared counts and a similarity.\n\n"
            "Args: session_a, session_b (str), shared_tags, shared_entities, shared_key_points\n"
            "(numbers, truncated), embedding_similarity (number).\n"
            "Raises: KeyError when an id is not a node (before anything changes).")
        .def(
            "calculate_densities",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                parse_args("calculate_densities", args, kwargs, {});
                calculate_all(g, true);
            },
            "Recomputes every node's density: the mean weight of its neighbour entries.")
        .def(
            "calculate_densities_for",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node_ids", Kind::Set)};
                auto a = parse_args("calculate_densities_for", args, kwargs, params);
                calculate_for(g, a["node_ids"], true);
            },
            "Recomputes the density of each id of the set that is a node; others are skipped.")
        .def_static(
            "_calculate_node_density",
            [](nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node", Kind::Any)};
                auto a = parse_args("_calculate_node_density", args, kwargs, params);
                set_measure(a["node"], true, 0);
            },
            "Recomputes one node's density.")
        .def(
            "calculate_centralities",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                parse_args("calculate_centralities", args, kwargs, {});
                calculate_all(g, false);
            },
            "Recomputes every node's centrality: (degree*0.4 + weight sum*0.6) / max(total_conversations, 1).")
        .def(
            "calculate_centralities_for",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node_ids", Kind::Set)};
                auto a = parse_args("calculate_centralities_for", args, kwargs, params);
                calculate_for(g, a["node_ids"], false);
            },
            "Recomputes the centrality of each id of the set that is a node; others are skipped.")
        .def(
            "_calculate_node_centrality",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node", Kind::Any)};
                auto a = parse_args("_calculate_node_centrality", args, kwargs, params);
                set_measure(a["node"], false, g.total_conversations);
            },
            "Recomputes one node's centrality with the graph's total_conversations.")
        .def(
            "get_top_density_nodes",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {opt("limit", Kind::Int, nb::int_(20), false)};
                auto a = parse_args("get_top_density_nodes", args, kwargs, params);
                return top_nodes(g, a["limit"], true);
            },
            "Recomputes all densities; (summary, density) of the densest nodes, highest first.\n\n"
            "Args: limit: number of entries (list-slice rules; default 20).")
        .def(
            "get_top_centrality_nodes",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {opt("limit", Kind::Int, nb::int_(20), false)};
                auto a = parse_args("get_top_centrality_nodes", args, kwargs, params);
                return top_nodes(g, a["limit"], false);
            },
            "Recomputes all centralities; (summary, centrality) of the most central nodes.\n\n"
            "Args: limit: number of entries (list-slice rules; default 20).")
        .def(
            "get_stats",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                parse_args("get_stats", args, kwargs, {});
                return get_stats(g);
            },
            "Recomputes densities and centralities and returns the graph's statistics map.")
        .def(
            "to_dict",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {opt("max_nodes", Kind::Int, nb::int_(300), false),
                                                          opt("max_edges_per_node", Kind::Int, nb::int_(8), false),
                                                          opt("summary_chars", Kind::Int, nb::int_(280), false)};
                auto a = parse_args("to_dict", args, kwargs, params);
                return to_dict(g, as_limit(a["max_nodes"]), as_limit(a["max_edges_per_node"]), as_limit(a["summary_chars"]));
            },
            "A bounded view of the graph for display: the most central nodes and, per node,\n"
            "its strongest edges.\n\n"
            "Args: max_nodes (default 300; 0 or less keeps all), max_edges_per_node (default 8;\n"
            "0 or less keeps all), summary_chars (default 280).\n"
            "Returns: {'nodes', 'edges', 'total_nodes', 'truncated'}. Stored measures are used as they are.")
        .def(
            "shortest_path",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("source_id", Kind::Str), req("target_id", Kind::Str)};
                auto a = parse_args("shortest_path", args, kwargs, params);
                return shortest_path(g, a["source_id"], a["target_id"]);
            },
            "The strongest chain of nodes between two ids (Dijkstra, distance 1/weight).\n\n"
            "Returns: the ids from source to target; [] for an unknown id or no path.")
        .def(
            "clear",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                parse_args("clear", args, kwargs, {});
                PyDict_Clear(g.nodes.ptr());
                PyDict_Clear(g.edges.ptr());
                g.total_conversations = 0;
                PyDict_Clear(g.interned.ptr());
                g.generation = next_generation();
            },
            "Empties nodes and edges in place and resets total_conversations; settings stay.");

}

}  // namespace tolvane::graph::bind
