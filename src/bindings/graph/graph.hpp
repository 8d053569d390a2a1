// tolvane.graph.concept_graph: memory records joined into one weighted graph.
//
// GraphNode, GraphEdge and the neighbour entries are the host objects callers
// see and share (a node's memoria and embedding are the caller's own objects,
// one entry dict serves both ends of an edge). Behind each node the module keeps
// its concept ids and vector natively (graph_view.cpp), so linking a record
// compares id lists and contiguous doubles instead of host sets and lists.
//
// Files of the module:
//   graph_view.hpp     the graph view: GraphNode, GraphEdge's fields, ConceptGraph
//   graph_view.cpp     node features kept as native mirrors of the Python fields,
//                      and the graph's concept postings (shared with the
//                      repository's graph search, compiled once as tolvane_graph_view)
//   graph.hpp          this file: the module's state and what its files share
//   module.cpp         the module definition
//   node.cpp           GraphNode: constructor, fields, repr, equality
//   edge.cpp           GraphEdge: a host type with its fields inline
//   edge_set.cpp       the edges: the store or the host maps, chosen there alone,
//                      and _update_edge's rule (edge_set.hpp: its private part)
//   edge_reads.cpp     what measures and views read of the edges, in either form
//   linking.cpp        nodes from records, add_conversation(s)
//   measures.cpp       neighbour-weight mirrors, densities, centralities, statistics
//   views.cpp          to_dict and the strongest path
//   functions.cpp      the module functions (_similarity_matrix, _density_entropy, _short)
//   concept_graph.cpp  the ConceptGraph class and its methods
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/declare.hpp"
#include "common/runtime.hpp"
#include "graph/graph_view.hpp"

namespace tolvane::graph::bind {
namespace nb = nanobind;
namespace py = tolvane::py;

inline constexpr const char* kModule = "tolvane.graph.concept_graph";

// ---------------------------------------------------------------- module state
// Interned keys and shared constants, made at load.
struct Keys {
    PyObject *id, *summary, *created_at, *tags, *entities, *key_points, *embedding;
    PyObject *shared_tags, *shared_entities, *shared_key_points, *embedding_similarity, *weight;
    PyObject *superseded_by, *valid_until, *source, *author, *origin;
    PyObject *empty, *ellipsis, *zero;
    PyObject* not_given;  // "argument not given" for container defaults
};

// The one change to a watched map that the module is making (measures.cpp).
struct OwnWrite {
    PyObject* dict = nullptr;
    PyObject* key = nullptr;    // null: the map cleared
    PyObject* value = nullptr;  // null: the key removed
};

struct ModuleState {
    Keys keys;
    // Neighbour-weight mirrors (measures.cpp): a broad consumer of the
    // package's dict watcher (common/dict_watch.hpp), watching neighbour maps
    // and entries, counts every change the module did not make itself.
    int dict_watcher = -1;
    uint64_t outside_changes = 1;
    // Sees the changes to every graph's `nodes` map (a consumer of the same
    // watcher; edge_set.cpp).
    int nodes_watcher = -1;
    OwnWrite own;
    PyTypeObject* edge_type = nullptr;  // GraphEdge (edge.cpp)
};
extern ModuleState state;
inline Keys& keys = state.keys;
void init_state();

// ---------------------------------------------------------------- nodes (node.cpp)
nb::object new_node();
// The GraphNode behind a value of `nodes`; TypeError for anything else.
GraphNode& node_of(nb::handle h);
// nodes[id], held (host code may take it out of `nodes`); KeyError when absent.
nb::object graph_node(ConceptGraph& g, PyObject* id);
void bind_node(nb::module_& m);

// ---------------------------------------------------------------- edges (edge.cpp)
GraphEdge* edge_ptr(nb::handle h);
nb::object new_edge(GraphEdge** out);
void bind_edge(nb::module_& m);

// ---------------------------------------------------------------- the edge set (edge_set.cpp, edge_reads.cpp)
// A graph's edges in one of two forms, chosen in edge_set.cpp alone: the
// graph's EdgeStore, or the host maps (`edges` and every node's `neighbors`).
// Everything else asks the edge set and never which form it is in.

// A float object for v (the shared 0.0 for +0.0).
nb::object py_float(double v);
// Float objects by value for one batch. Weights from shared counts alone take
// a handful of values across thousands of edges; one object per value saves an
// allocation per edge (floats are immutable, so sharing one is invisible).
class FloatCache {
public:
    nb::object get(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        size_t h = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 52);  // 12 bits
        Slot& s = slots_[h];
        if (s.obj.is_valid() && s.bits == bits) return s.obj;
        s.bits = bits;
        s.obj = py_float(v);
        return s.obj;
    }

private:
    struct Slot {
        uint64_t bits = 0;
        nb::object obj;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(4096);
};

// A fresh NeighborEntry from the edge's five fields.
nb::object make_entry(const GraphEdge& e, FloatCache* weights = nullptr);
void init_edge_set();
// The edges of an empty graph (construction, clear).
void start_edges(ConceptGraph& g);
// The host reads or writes `edges` or a `neighbors` map directly: the maps
// become the edges' one form (until clear).
void edges_to_maps(ConceptGraph& g);
// The same for the graph whose edges the node has, if any.
void settle(GraphNode& n);
// Before a weight setting changes.
void before_settings_change(ConceptGraph& g);
// Appends a new node under its id to `nodes`.
void add_node(ConceptGraph& g, nb::handle id, nb::handle node);
int64_t edge_count(ConceptGraph& g);
// _update_edge between the nodes under ids a and b (ids and nodes held by the
// caller), with the weight computed from the counts and the similarity.
void update_edge(ConceptGraph& g, PyObject* a, PyObject* b, nb::handle a_node, nb::handle b_node,
                 const int64_t shared[kCategories], double sim, double w);

// The edges of one node linked with every other (add_conversation): a run of
// updates at a time, with host code allowed between runs.
class NodeLinks {
public:
    // `created`: the node is new (it has no edges yet).
    NodeLinks(ConceptGraph& g, nb::handle node, bool created);
    void begin_run();
    // _update_edge between the node (under `self_id`, held by the caller) and
    // `other`, under `other_key`.
    void update(PyObject* self_id, nb::handle other_key, GraphNode& other, const int64_t shared[kCategories],
                double sim, double w);
    void finish();

private:
    ConceptGraph& g_;
    nb::object node_;
    GraphNode& self_;
    bool created_, scattered_, only_ours_ = true;
    uint32_t first_new_edge_ = 0;
    uint64_t seen_ = 0;
    int64_t self_at_ = -1;
    std::vector<uint32_t> edge_to_;  // the node's edges by the other end's number
};

// Every pair of a graph relinked from a batch linker's updates
// (add_conversations); `nodes` are the graph's nodes in order, held by the caller.
class BatchLinks {
public:
    BatchLinks(ConceptGraph& g, const std::vector<ConceptGraph::NodeRef>& nodes);
    // The pairs (i < j, positions in `nodes`) that have an edge now.
    std::vector<std::pair<uint32_t, uint32_t>> take_existing() { return std::move(existing_); }
    // Whether the linker may defer similarities (the edge set then computes
    // them from a copy of `feats` when read).
    bool defer(const std::vector<const NodeFeatures*>& feats);
    // One chunk of updates, in pair order.
    void apply(const std::vector<PairUpdate>& updates);
    // Checking mode, once the batch is applied: each similarity it deferred,
    // as the batch's copy of the vectors gives it, against the nodes' own.
    void check_deferred() const;

private:
    void apply_maps(const std::vector<PairUpdate>& updates);
    ConceptGraph& g_;
    const std::vector<ConceptGraph::NodeRef>& nodes_;
    bool stored_ = false;
    uint64_t expected_ = 0;
    std::vector<uint32_t> rank_;  // each node's place in text order of the ids
    std::vector<std::pair<uint32_t, uint32_t>> existing_;
    std::vector<std::pair<uint64_t, uint32_t>> stored_edges_;  // ((i << 32 | j), edge), sorted
};

// The compensated sum of a node's neighbour weights, in the order of its
// neighbour map, and their count: from the store of the graph whose edges it
// has, else from its `neighbors`.
struct NodeWeights {
    double sum;
    size_t degree;
};
NodeWeights node_weights(GraphNode& n);
// The same for every node of g at once, in the order of `nodes`, when the
// store holds all their edges; false otherwise (then node by node).
bool all_node_weights(ConceptGraph& g, std::vector<std::pair<GraphNode*, NodeWeights>>& out);

// An edge between two of the nodes a view keeps: its ends' ids and places in
// the kept list, its weight, and its fields, read now from the store or later
// from `object` (the host's edge object).
struct EdgeItem {
    nb::object a, b;
    size_t ka = 0, kb = 0;
    double weight = 0.0;
    GraphEdge fields;
    nb::object object;
    bool keep = false;
};
// The edges whose two ends are both among `kept` (node objects), in the order
// of the edge map.
std::vector<EdgeItem> edges_between(ConceptGraph& g, const std::vector<nb::object>& kept);

// What the strongest path reads: places for node ids (the source's and the
// target's first), each place's neighbours with their weights in the order of
// its neighbour map (new places may appear), and the ids' order.
class PathGraph {
public:
    virtual ~PathGraph() = default;
    virtual size_t source() = 0;
    virtual size_t target() = 0;
    virtual size_t places() const = 0;
    virtual bool less(size_t x, size_t y) = 0;
    virtual void neighbours(size_t k, const std::function<void(size_t, double)>& relax) = 0;
    virtual nb::object id(size_t k) = 0;
};
// For two ids that are both nodes of g.
std::unique_ptr<PathGraph> path_graph(ConceptGraph& g, nb::handle source, nb::handle target);

// ---------------------------------------------------------------- linking (linking.cpp)
// `created`: set when the node is new.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize, bool* created = nullptr);
nb::object add_conversation(ConceptGraph& g, nb::handle memoria);
nb::object add_conversations(ConceptGraph& g, nb::handle memorias);

// ---------------------------------------------------------------- measures (measures.cpp)
// The module's own writes to maps it may watch: d[key] = value, d.pop(key,
// None), d.clear(). The watchers let that very change pass and see every
// other, whatever map it is made to: host code that runs meanwhile (a key's
// __eq__, a dropped value's __del__) may edit this graph or another.
void own_set(nb::handle d, PyObject* key, PyObject* value);
void own_pop(nb::handle d, PyObject* key);
void own_clear(nb::handle d);
// Whether a watched map's event is the module's own write in progress.
bool own_event(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* value);
void on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*);
bool watch(PyObject* d);
bool mirror_valid(const GraphNode& n);
// The "weight" of each entry of the node's `neighbors`, in its order (from
// its mirror when valid).
const std::vector<double>& host_weights(GraphNode& n);
// The node's mirrored weights (mirror_valid), compared with its map in
// checking mode.
const std::vector<double>& mirrored_weights(GraphNode& n);
void set_measure(nb::handle node, bool density, int64_t total);
void calculate_all(ConceptGraph& g, bool density);
void calculate_for(ConceptGraph& g, nb::handle ids, bool density);
// Highest first, stable; NaN after every number.
void order_desc(std::vector<size_t>& idx, const std::vector<double>& score);
nb::list top_nodes(ConceptGraph& g, nb::handle limit_arg, bool density);
nb::dict get_stats(ConceptGraph& g);

// ---------------------------------------------------------------- views (views.cpp)
nb::object short_text(nb::handle text, int64_t limit);
// a < b for two node ids, as the host compares them.
bool id_less(PyObject* a, PyObject* b);
nb::dict to_dict(ConceptGraph& g, int64_t max_nodes, int64_t max_edges_per_node, int64_t summary_chars);
nb::list shortest_path(ConceptGraph& g, nb::handle source, nb::handle target);

// ---------------------------------------------------------------- the class and the functions
void bind_concept_graph(nb::module_& m);
void bind_functions(nb::module_& m);

// ---------------------------------------------------------------- record classes
// "Cls(name=repr, ...)" with the host's guard against self-reference.
template <class F>
nb::object record_repr(nb::handle self, const char* cls, const char* const* names, int count, F field) {
    int rc = Py_ReprEnter(self.ptr());
    py::check(rc);
    if (rc > 0) return nb::str("...");
    struct Leave {
        PyObject* o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self.ptr()};
    std::string s = std::string(cls) + "(";
    for (int k = 0; k < count; ++k) {
        if (k) s += ", ";
        s += names[k];
        s += "=";
        nb::object r = py::checked(PyObject_Repr(field(k).ptr()));
        s += py::str_utf8(r);
    }
    s += ")";
    return nb::str(s.c_str(), s.size());
}

}  // namespace tolvane::graph::bind
