// tolvane.graph.concept_graph: memory records joined into one weighted graph.
//
// GraphNode, GraphEdge and the neighbour entries are the host objects callers
// see and share (a node's memoria and embedding are the caller's own objects,
// one entry dict serves both ends of an edge). Behind each node the module keeps
// its concept ids and vector natively (graph_state.cpp), so linking a record
// compares id lists and contiguous doubles instead of host sets and lists.
//
// Files of the module:
//   concept_graph.hpp  the graph view: GraphNode, GraphEdge's fields, ConceptGraph
//                      (shared with the repository's graph search)
//   graph_state.cpp    node features kept as native mirrors of the Python fields
//                      (the graph view, compiled once as tolvane_graph_view)
//   graph.hpp          this file: the module's state and what its files share
//   module.cpp         the module definition
//   node.cpp           GraphNode: constructor, fields, repr, equality
//   edge.cpp           GraphEdge: a host type with its fields inline
//   linking.cpp        nodes from records, edge updates, add_conversation(s)
//   measures.cpp       neighbour-weight mirrors, densities, centralities, statistics
//   views.cpp          to_dict and the strongest path
//   functions.cpp      the module functions (_similarity_matrix, _density_entropy, _short)
//   concept_graph.cpp  the ConceptGraph class and its methods
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/declare.hpp"
#include "common/runtime.hpp"
#include "graph/concept_graph.hpp"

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
    // Sees outside changes to the `nodes` map of graphs in native mode (a
    // consumer of the same watcher).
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

// ---------------------------------------------------------------- native mode (native.cpp)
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
void init_native();
// The graph in native mode (after an outside change to `nodes`, the maps are
// built first and the answer is false).
bool is_native(ConceptGraph& g);
// Builds `edges` and every node's `neighbors` from the store and leaves
// native mode for good (until clear).
void to_host(ConceptGraph& g);
// Native mode for an empty graph (construction, clear).
void start_native(ConceptGraph& g);
// The node's number in g's store, or -1 when it is not one of g's nodes.
int64_t native_index(ConceptGraph& g, nb::handle node);
// Leaves native mode first when the node's graph is native: for reads and
// writes of what the store stands in for.
void settle(GraphNode& n);
// Densities (or centralities) of the nodes `only` marks (null: all), from
// the store.
void native_measures(ConceptGraph& g, bool density, const std::vector<uint8_t>* only);
// The edge count, whichever mode.
int64_t edge_count(ConceptGraph& g);
// The store's view of one edge.
GraphEdge edge_fields(const ConceptGraph& g, uint32_t e);

// ---------------------------------------------------------------- linking (linking.cpp)
// `created`: set when the node is new.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize, bool* created = nullptr);
// _update_edge on the store; false when the graph keeps host objects (the
// caller updates those).
bool update_edge(ConceptGraph& g, PyObject* a, PyObject* b, int64_t st, int64_t se, int64_t sk, double sim,
                 double w);
void update_pair(ConceptGraph& g, PyObject* a, PyObject* b, GraphNode& na, GraphNode& nb_, int64_t st, int64_t se,
                 int64_t sk, double sim, double weight, bool known_new);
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
