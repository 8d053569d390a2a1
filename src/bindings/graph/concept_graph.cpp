// tolvane.graph.concept_graph: memory records joined into one weighted graph.
//
// GraphNode, GraphEdge and the neighbour entries are the host objects callers
// see and share (a node's memoria and embedding are the caller's own objects,
// one entry dict serves both ends of an edge). Behind each node the module keeps
// its concept ids and vector natively (graph_state.cpp), so linking a record
// compares id lists and contiguous doubles instead of host sets and lists.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "graph/concept_graph.hpp"
#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/pyfloat.hpp"
#include "tolvane/graph/features.hpp"
#include "tolvane/graph/linker.hpp"
#include "tolvane/graph/measures.hpp"
#include "tolvane/graph/similarity.hpp"

namespace nb = nanobind;
using namespace tolvane::py;
namespace tg = tolvane::graph;
using tg::bind::ConceptGraph;
using tg::bind::GraphEdge;
using tg::bind::GraphNode;
using tg::bind::node_ptr;

namespace {

constexpr const char* kModule = "tolvane.graph.concept_graph";

// ---------------------------------------------------------------- shared objects
struct Keys {
    PyObject *id, *summary, *created_at, *tags, *entities, *key_points, *embedding;
    PyObject *shared_tags, *shared_entities, *shared_key_points, *embedding_similarity, *weight;
    PyObject *superseded_by, *valid_until, *source, *author, *origin;
    PyObject *empty, *ellipsis, *zero;
    PyObject* sentinel;  // "argument not given" for container defaults
};
Keys K;

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

void init_keys() {
    K.id = interned("id");
    K.summary = interned("summary");
    K.created_at = interned("created_at");
    K.tags = interned("tags");
    K.entities = interned("entities");
    K.key_points = interned("key_points");
    K.embedding = interned("embedding");
    K.shared_tags = interned("shared_tags");
    K.shared_entities = interned("shared_entities");
    K.shared_key_points = interned("shared_key_points");
    K.embedding_similarity = interned("embedding_similarity");
    K.weight = interned("weight");
    K.superseded_by = interned("superseded_by");
    K.valid_until = interned("valid_until");
    K.source = interned("source");
    K.author = interned("author");
    K.origin = interned("origin");
    K.empty = interned("");
    K.ellipsis = PyUnicode_FromString("\xe2\x80\xa6");
    K.zero = PyFloat_FromDouble(0.0);
    K.sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!K.ellipsis || !K.zero || !K.sentinel) throw nb::python_error();
}

// ---------------------------------------------------------------- weight mirrors
// Density, centrality and the strongest path read every entry's "weight". The
// entries are small maps spread over the heap, so each node keeps the weights
// of its neighbour map in order (NodeCache::weights). A dict watcher on the
// neighbour maps and entries counts every change the module did not make
// itself; any such change retires all mirrors, and the next read goes back to
// the maps (and builds the mirror again). Without a free watcher slot the
// mirrors are simply never used.
int g_watcher = -1;
uint64_t g_outside_changes = 1;
bool g_writing = false;

int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
    if (event != PyDict_EVENT_DEALLOCATED && !g_writing) ++g_outside_changes;
    return 0;
}

// Marks the module's own writes to watched maps.
struct Writing {
    bool prev = g_writing;
    Writing() { g_writing = true; }
    ~Writing() { g_writing = prev; }
};

bool watch(PyObject* d) {
    if (g_watcher < 0 || !PyDict_CheckExact(d)) return false;
    if (PyDict_Watch(g_watcher, d) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

uint64_t next_generation() {
    static uint64_t g = 0;
    return ++g;
}

void check(int rc) {
    if (rc < 0) throw nb::python_error();
}

nb::object steal_or_throw(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object py_float(double v) {
    if (v == 0.0 && !std::signbit(v)) return nb::borrow(K.zero);
    return steal_or_throw(PyFloat_FromDouble(v));
}

double as_double(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

int64_t as_int64(nb::handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A host int (already truncated by the argument check) clamped to the int64
// range; list-slice limits beyond it behave like the nearest end.
int64_t as_limit(nb::handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return v;
}

// Items kept by [:limit] of a list of n.
size_t slice_count(size_t n, int64_t limit) {
    if (limit >= 0) return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), n));
    int64_t k = static_cast<int64_t>(n) + limit;
    return k > 0 ? static_cast<size_t>(k) : 0;
}

nb::handle node_type() {
    static nb::handle t = nb::type<GraphNode>();
    return t;
}
// GraphEdge: a host type with its five fields inline.
struct EdgeObject {
    PyObject_HEAD
    GraphEdge e;
};
PyTypeObject* g_edge_type = nullptr;

GraphEdge* edge_ptr(nb::handle h) {
    if (!h.is_valid() || !PyObject_TypeCheck(h.ptr(), g_edge_type)) return nullptr;
    return &reinterpret_cast<EdgeObject*>(h.ptr())->e;
}

nb::object new_node() {
    nb::object o = nb::inst_alloc(node_type());
    new (nb::inst_ptr<GraphNode>(o)) GraphNode();
    nb::inst_mark_ready(o);
    return o;
}

nb::object new_edge(GraphEdge** out) {
    EdgeObject* o = PyObject_New(EdgeObject, g_edge_type);
    if (!o) throw nb::python_error();
    *out = new (&o->e) GraphEdge();
    return nb::steal(reinterpret_cast<PyObject*>(o));
}

GraphNode& node_of(nb::handle h) {
    GraphNode* n = node_ptr(h);
    if (!n) {
        PyErr_Format(PyExc_TypeError, "nodes must hold GraphNode values, got %.200s", Py_TYPE(h.ptr())->tp_name);
        throw nb::python_error();
    }
    return *n;
}

// The (key, value) pairs of a dict, held, so host code that runs meanwhile
// cannot pull them from under the loop.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle d) {
    std::vector<std::pair<nb::object, nb::object>> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(d.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
    return out;
}

void set_item(nb::handle container, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(container.ptr())) {
        check(PyDict_SetItem(container.ptr(), key, value));
    } else {
        check(PyObject_SetItem(container.ptr(), key, value));
    }
}

// container.pop(key, None)
void pop_item(nb::handle container, PyObject* key) {
    if (PyDict_Check(container.ptr())) {
        check(PyDict_Pop(container.ptr(), key, nullptr));
    } else {
        nb::object r = steal_or_throw(PyObject_CallMethod(container.ptr(), "pop", "OO", key, Py_None));
    }
}

bool contains(nb::handle container, PyObject* key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key)
                                                : PySequence_Contains(container.ptr(), key);
    check(r);
    return r == 1;
}

// mapping.get(key, default) for a dict or any object with get().
nb::object get_or(nb::handle mapping, PyObject* key, PyObject* dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(dflt);
    }
    return steal_or_throw(PyObject_CallMethod(mapping.ptr(), "get", "OO", key, dflt));
}

// The two ids in ascending order, as sorted((a, b)) gives them.
nb::object edge_key(PyObject* a, PyObject* b) {
    bool swap;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        swap = PyUnicode_Compare(b, a) < 0;
    } else {
        int r = PyObject_RichCompareBool(b, a, Py_LT);
        check(r);
        swap = r == 1;
    }
    nb::object key = steal_or_throw(swap ? PyTuple_Pack(2, b, a) : PyTuple_Pack(2, a, b));
    // A pair of ids holds no container, so it can never be part of a cycle: the
    // collector would untrack it at its first pass anyway. Untracked at once,
    // a batch of many edges does not set off full collections.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) PyObject_GC_UnTrack(key.ptr());
    return key;
}

void dict_put(PyObject* d, PyObject* key, PyObject* value) {
    if (!value) throw nb::python_error();
    int rc = PyDict_SetItem(d, key, value);
    Py_DECREF(value);
    check(rc);
}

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
nb::object make_entry(const GraphEdge& e, FloatCache* weights = nullptr) {
    nb::object d = steal_or_throw(PyDict_New());
    dict_put(d.ptr(), K.shared_tags, PyLong_FromLongLong(e.shared_tags));
    dict_put(d.ptr(), K.shared_entities, PyLong_FromLongLong(e.shared_entities));
    dict_put(d.ptr(), K.shared_key_points, PyLong_FromLongLong(e.shared_key_points));
    dict_put(d.ptr(), K.embedding_similarity, py_float(e.embedding_similarity).release().ptr());
    dict_put(d.ptr(), K.weight, (weights ? weights->get(e.weight) : py_float(e.weight)).release().ptr());
    watch(d.ptr());
    return d;
}

// ---------------------------------------------------------------- edges
// One pair update with the edge semantics of _update_edge: counts replaced,
// the stored similarity the highest seen, the weight from the counts and the
// similarity given now; kept with a fresh shared entry when the weight is
// above 0, dropped everywhere otherwise. `known_new`: the caller knows the
// pair has no edge, so the lookup is skipped.
void update_pair(ConceptGraph& g, PyObject* a, PyObject* b, GraphNode& na, GraphNode& nb_, int64_t st, int64_t se,
                 int64_t sk, double sim, double weight, bool known_new) {
    nb::object key = edge_key(a, b);
    GraphEdge* e = nullptr;
    nb::object edge_obj;
    if (!known_new) {
        PyObject* found = PyDict_GetItemWithError(g.edges.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        if (found && (e = edge_ptr(found))) edge_obj = nb::borrow(found);
    }
    bool fresh = e == nullptr;
    if (fresh) edge_obj = new_edge(&e);
    e->shared_tags = st;
    e->shared_entities = se;
    e->shared_key_points = sk;
    if (sim > e->embedding_similarity) e->embedding_similarity = sim;
    e->weight = weight;
    Writing writing;
    na.cache.weights_of = nb_.cache.weights_of = nullptr;
    if (weight > 0.0) {
        if (fresh) check(PyDict_SetItem(g.edges.ptr(), key.ptr(), edge_obj.ptr()));
        nb::object entry = make_entry(*e);
        set_item(na.neighbors, b, entry.ptr());
        set_item(nb_.neighbors, a, entry.ptr());
    } else {
        check(PyDict_Pop(g.edges.ptr(), key.ptr(), nullptr));
        pop_item(na.neighbors, b);
        pop_item(nb_.neighbors, a);
    }
}

GraphNode& graph_node(ConceptGraph& g, PyObject* id) {
    PyObject* v = PyDict_GetItemWithError(g.nodes.ptr(), id);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, id);
        throw nb::python_error();
    }
    return node_of(v);
}

// ---------------------------------------------------------------- nodes
nb::object normalize_items() { return module_attr("tolvane.utils.text", "normalize_items"); }

// The record's node: the one already under its id, or a new one appended.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize) {
    check_arg(memoria, "memoria", Kind::Dict, false);
    PyObject* rec = memoria.ptr();
    PyObject* idp = PyDict_GetItemWithError(rec, K.id);
    if (!idp) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, K.id);
        throw nb::python_error();
    }
    nb::object id = nb::borrow(idp);
    PyObject* existing = PyDict_GetItemWithError(g.nodes.ptr(), id.ptr());
    if (existing) return nb::borrow(existing);
    if (PyErr_Occurred()) throw nb::python_error();

    if (!normalize.is_valid()) normalize = normalize_items();
    nb::object summary = get_or(memoria, K.summary, K.empty);
    nb::object created_at = get_or(memoria, K.created_at, Py_None);
    nb::object sets[tg::kCategories];
    PyObject* names[tg::kCategories] = {K.tags, K.entities, K.key_points};
    for (int c = 0; c < tg::kCategories; ++c) {
        PyObject* v = PyDict_GetItemWithError(rec, names[c]);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        nb::object arg = v ? nb::borrow(v) : steal_or_throw(PyList_New(0));
        sets[c] = normalize(arg);
    }
    PyObject* emb = PyDict_GetItemWithError(rec, K.embedding);
    if (!emb && PyErr_Occurred()) throw nb::python_error();
    nb::object embedding = emb ? nb::borrow(emb) : steal_or_throw(PyList_New(0));

    nb::object node = new_node();
    GraphNode& n = *nb::inst_ptr<GraphNode>(node);
    n.session_id = id;
    n.summary = summary;
    n.created_at = created_at;
    n.tags = sets[0];
    n.entities = sets[1];
    n.key_points = sets[2];
    n.embedding = embedding;
    n.memoria = nb::borrow(memoria);
    n.neighbors = nb::dict();
    check(PyDict_SetItem(g.nodes.ptr(), id.ptr(), node.ptr()));
    return node;
}

bool is_list(const nb::object& o) { return PyList_CheckExact(o.ptr()); }

// add_conversation: link the record's node with every other node, in node order.
nb::object add_conversation(ConceptGraph& g, nb::handle memoria) {
    nb::object normalize;
    nb::object node_obj = ensure_node(g, memoria, normalize);
    GraphNode& N = *nb::inst_ptr<GraphNode>(node_obj);
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());

    auto items = dict_items(g.nodes);
    const tg::NodeFeatures& fN = g.features(N);
    PyObject* sid = N.session_id.ptr();

    // Pairs are processed in chunks: each chunk's cosines are computed side by
    // side, then the chunk's updates are applied in node order.
    enum class Sim : uint8_t { Zero, Exact, BadSelf, BadOther };
    struct Pair {
        nb::handle key;
        GraphNode* other;
        int64_t shared[tg::kCategories];
        Sim sim;
        double value;
    };
    constexpr size_t kChunk = 256;
    std::vector<Pair> pairs;
    std::vector<const double*> ptrs;
    std::vector<double> norms, out;
    pairs.reserve(kChunk);
    for (size_t start = 0; start < items.size(); start += kChunk) {
        size_t stop = std::min(items.size(), start + kChunk);
        pairs.clear();
        ptrs.clear();
        norms.clear();
        for (size_t k = start; k < stop; ++k) {
            PyObject* key = items[k].first.ptr();
            if (key == sid) continue;
            int eq = PyObject_RichCompareBool(key, sid, Py_EQ);
            check(eq);
            if (eq) continue;
            GraphNode& other = node_of(items[k].second);
            const tg::NodeFeatures& fO = g.features(other);
            Pair p{key, &other, {}, Sim::Zero, 0.0};
            for (int c = 0; c < tg::kCategories; ++c) {
                p.shared[c] = static_cast<int64_t>(tg::shared_count(fN.concepts[c], fO.concepts[c]));
            }
            // A vector that is none or no list counts as no vector; a list with
            // an element that is not a number fails as cosine_similarity does.
            if (is_list(N.embedding) && is_list(other.embedding)) {
                if (fN.vector_kind == tg::VectorKind::Bad) {
                    p.sim = Sim::BadSelf;
                } else if (fO.vector_kind == tg::VectorKind::Bad) {
                    p.sim = Sim::BadOther;
                } else if (!fN.vector.empty() && fN.vector.size() == fO.vector.size()) {
                    p.sim = Sim::Exact;
                    ptrs.push_back(fO.vector.data());
                    norms.push_back(fO.norm);
                }
            }
            pairs.push_back(p);
        }
        out.resize(ptrs.size());
        tg::cosine_one_to_many(fN.vector.data(), fN.norm, ptrs.data(), norms.data(), ptrs.size(), fN.vector.size(),
                               out.data());
        size_t e = 0;
        for (Pair& p : pairs) {
            if (p.sim == Sim::BadSelf) ConceptGraph::raise_vector_error(N);
            if (p.sim == Sim::BadOther) ConceptGraph::raise_vector_error(*p.other);
            double sim = p.sim == Sim::Exact ? out[e++] : 0.0;
            double w = tg::edge_weight(g.weights, p.shared[0], p.shared[1], p.shared[2], sim);
            // A pair that weighs nothing now only needs work when it had an edge.
            if (!(w > 0.0) && !contains(N.neighbors, p.key.ptr())) continue;
            update_pair(g, sid, p.key.ptr(), N, *p.other, p.shared[0], p.shared[1], p.shared[2], sim, w, false);
        }
    }
    return node_obj;
}

// Applies one chunk of batch updates. The edge map and the edge objects change
// in pair order; each node's neighbour map then gets its own inserts and
// removals together, in the same pair order, so a node's map is touched in
// one run instead of once per pair across the whole graph.
void apply_batch(ConceptGraph& g, const std::vector<ConceptGraph::NodeRef>& L,
                 const std::vector<tg::PairUpdate>& updates) {
    std::vector<nb::object> entries(updates.size());
    FloatCache weights;
    for (size_t k = 0; k < updates.size(); ++k) {
        const tg::PairUpdate& u = updates[k];
        PyObject* a = L[u.i].node->session_id.ptr();
        PyObject* b = L[u.j].node->session_id.ptr();
        nb::object key = edge_key(a, b);
        GraphEdge* e = nullptr;
        nb::object edge_obj;
        if (u.existing) {
            PyObject* found = PyDict_GetItemWithError(g.edges.ptr(), key.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found && (e = edge_ptr(found))) edge_obj = nb::borrow(found);
        }
        bool fresh = e == nullptr;
        if (fresh) edge_obj = new_edge(&e);
        e->shared_tags = u.shared[0];
        e->shared_entities = u.shared[1];
        e->shared_key_points = u.shared[2];
        if (u.similarity > e->embedding_similarity) e->embedding_similarity = u.similarity;
        e->weight = u.weight;
        if (u.weight > 0.0) {
            if (fresh) check(PyDict_SetItem(g.edges.ptr(), key.ptr(), edge_obj.ptr()));
            entries[k] = make_entry(*e, &weights);
        } else {
            check(PyDict_Pop(g.edges.ptr(), key.ptr(), nullptr));
        }
    }
    // (node, update) in pair order, grouped by node with a counting sort.
    const size_t n = L.size();
    std::vector<uint32_t> start(n + 1, 0);
    for (const tg::PairUpdate& u : updates) {
        ++start[u.i + 1];
        ++start[u.j + 1];
    }
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<uint32_t> ops(updates.size() * 2);
    for (size_t k = 0; k < updates.size(); ++k) {
        ops[start[updates[k].i]++] = static_cast<uint32_t>(k);
        ops[start[updates[k].j]++] = static_cast<uint32_t>(k);
    }
    Writing writing;
    size_t at = 0;
    for (size_t node = 0; node < n; ++node) {
        size_t stop = start[node];
        if (at == stop) continue;
        GraphNode& self = *L[node].node;
        tg::bind::NodeCache& c = self.cache;
        PyObject* nbrs = self.neighbors.ptr();
        // A map that starts empty gets its mirror here; a valid mirror grows
        // with new pairs. A replaced or removed pair retires it (the next read
        // rebuilds it from the map).
        if (PyDict_CheckExact(nbrs) && PyDict_GET_SIZE(nbrs) == 0 && c.weights_of != nbrs && watch(nbrs)) {
            c.weights_of = nbrs;
            c.weights_stamp = g_outside_changes;
            c.weights.clear();
        }
        bool mirrored = c.weights_of == nbrs && c.weights_stamp == g_outside_changes &&
                        c.weights.size() == static_cast<size_t>(PyDict_GET_SIZE(nbrs));
        for (; at < stop; ++at) {
            const tg::PairUpdate& u = updates[ops[at]];
            size_t other = u.i == node ? u.j : u.i;
            PyObject* other_id = L[other].node->session_id.ptr();
            const nb::object& entry = entries[ops[at]];
            if (entry.is_valid()) {
                set_item(self.neighbors, other_id, entry.ptr());
                if (mirrored && !u.existing) c.weights.push_back(u.weight);
            } else {
                pop_item(self.neighbors, other_id);
            }
            if (u.existing) mirrored = false;
        }
        if (!mirrored || c.weights.size() != static_cast<size_t>(PyDict_GET_SIZE(nbrs))) c.weights_of = nullptr;
    }
}

// add_conversations: every pair of the whole graph relinked at once.
nb::object add_conversations(ConceptGraph& g, nb::handle memorias) {
    check_arg(memorias, "memorias", Kind::List, false);
    nb::object normalize;
    nb::list result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memorias.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(memorias.ptr(), i));
        result.append(ensure_node(g, rec, normalize));
    }
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    std::vector<ConceptGraph::NodeRef> L = g.native_nodes();

    for (auto& r : L) {
        if (r.node->cache.features.vector_kind == tg::VectorKind::Bad) ConceptGraph::raise_vector_error(*r.node);
    }
    const tg::Weights weights = g.weights;

    std::vector<std::pair<uint32_t, uint32_t>> existing;
    if (PyDict_GET_SIZE(g.edges.ptr()) > 0) {
        nb::dict pos;
        for (size_t i = 0; i < L.size(); ++i) pos[L[i].node->session_id] = nb::int_(i);
        Py_ssize_t it = 0;
        PyObject *key, *value;
        while (PyDict_Next(g.edges.ptr(), &it, &key, &value)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* pa = PyDict_GetItemWithError(pos.ptr(), PyTuple_GET_ITEM(key, 0));
            if (!pa && PyErr_Occurred()) throw nb::python_error();
            PyObject* pb = pa ? PyDict_GetItemWithError(pos.ptr(), PyTuple_GET_ITEM(key, 1)) : nullptr;
            if (!pb && PyErr_Occurred()) throw nb::python_error();
            if (!pa || !pb) continue;
            auto ia = static_cast<uint32_t>(PyLong_AsUnsignedLong(pa));
            auto ib = static_cast<uint32_t>(PyLong_AsUnsignedLong(pb));
            if (ia != ib) existing.emplace_back(std::min(ia, ib), std::max(ia, ib));
        }
    }

    std::vector<const tg::NodeFeatures*> feats;
    feats.reserve(L.size());
    for (auto& r : L) feats.push_back(&r.node->cache.features);
    tg::BatchLinker linker(feats, weights, std::move(existing));
    {
        nb::gil_scoped_release release;
        linker.prepare();
    }

    std::vector<tg::PairUpdate> updates;
    bool more = true;
    while (more) {
        updates.clear();
        {
            nb::gil_scoped_release release;
            more = linker.next(updates, 1 << 18);
        }
        apply_batch(g, L, updates);
    }
    return result;
}

// ---------------------------------------------------------------- measures
// The "weight" of every entry of a neighbour map, in map order. Entries are
// small maps scattered over the heap, so reading them one by one waits on
// memory three times per entry (the entry, its key table, the float); here each
// level is requested for all entries of the node before any is read.
void collect_weights(nb::handle neighbors, std::vector<double>& out) {
    out.clear();
    auto weight_of = [](PyObject* entry) -> PyObject* {
        if (PyDict_CheckExact(entry)) {
            PyObject* w = PyDict_GetItemWithError(entry, K.weight);
            if (!w) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, K.weight);
                throw nb::python_error();
            }
            return w;
        }
        return nullptr;
    };
    if (PyDict_CheckExact(neighbors.ptr())) {
        thread_local std::vector<PyObject*> entries, values;
        entries.clear();
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(neighbors.ptr(), &pos, &k, &v)) {
            entries.push_back(v);
            __builtin_prefetch(v);
        }
        for (PyObject* e : entries) {
            if (PyDict_CheckExact(e)) {
                const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(e)->ma_keys);
                __builtin_prefetch(keys);
                __builtin_prefetch(keys + 64);
            }
        }
        values.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            PyObject* w = weight_of(entries[i]);
            values[i] = w;
            if (w) __builtin_prefetch(w);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (values[i]) {
                out.push_back(as_double(values[i]));
            } else {
                nb::object w = steal_or_throw(PyObject_GetItem(entries[i], K.weight));
                out.push_back(as_double(w.ptr()));
            }
        }
        return;
    }
    nb::object values = steal_or_throw(PyObject_CallMethod(neighbors.ptr(), "values", nullptr));
    nb::object it = steal_or_throw(PyObject_GetIter(values.ptr()));
    while (PyObject* v = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(v);
        PyObject* w = weight_of(v);
        if (w) {
            out.push_back(as_double(w));
        } else {
            nb::object wo = steal_or_throw(PyObject_GetItem(v, K.weight));
            out.push_back(as_double(wo.ptr()));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

thread_local std::vector<double> t_weights;

bool mirror_valid(const GraphNode& n) {
    const tg::bind::NodeCache& c = n.cache;
    return c.weights_of != nullptr && c.weights_of == n.neighbors.ptr() && c.weights_stamp == g_outside_changes &&
           c.weights.size() == static_cast<size_t>(PyDict_GET_SIZE(c.weights_of));
}

// The node's entry weights in map order: from its mirror when valid, else
// from the maps, leaving a mirror for next time when every entry is a
// watchable map.
const std::vector<double>& node_weights(GraphNode& n) {
    if (mirror_valid(n)) return n.cache.weights;
    collect_weights(n.neighbors, t_weights);
    PyObject* nbrs = n.neighbors.ptr();
    tg::bind::NodeCache& c = n.cache;
    c.weights_of = nullptr;
    if (g_watcher >= 0 && PyDict_CheckExact(nbrs)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool ok = watch(nbrs);
        while (ok && PyDict_Next(nbrs, &pos, &k, &v)) ok = watch(v);
        if (ok && static_cast<size_t>(PyDict_GET_SIZE(nbrs)) == t_weights.size()) {
            c.weights_of = nbrs;
            c.weights_stamp = g_outside_changes;
            c.weights = t_weights;
        }
    }
    return t_weights;
}

double node_density(GraphNode& n) {
    const std::vector<double>& w = node_weights(n);
    return tg::density_of(w.data(), w.size());
}

double node_centrality(GraphNode& n, int64_t total) {
    const std::vector<double>& w = node_weights(n);
    return tg::centrality_of(w.data(), w.size(), total);
}

// For a node argument that may be any object with `neighbors`.
void set_measure(nb::handle node, bool density, int64_t total) {
    if (GraphNode* n = node_ptr(node)) {
        if (density) {
            n->density = node_density(*n);
        } else {
            n->centrality = node_centrality(*n, total);
        }
        return;
    }
    nb::object neighbors = node.attr("neighbors");
    collect_weights(neighbors, t_weights);
    double v = density ? tg::density_of(t_weights.data(), t_weights.size())
                       : tg::centrality_of(t_weights.data(), t_weights.size(), total);
    nb::setattr(node, density ? "density" : "centrality", nb::float_(v));
}

void calculate_all(ConceptGraph& g, bool density) {
    for (auto& [key, value] : dict_items(g.nodes)) {
        GraphNode& n = node_of(value);
        if (density) {
            n.density = node_density(n);
        } else {
            n.centrality = node_centrality(n, g.total_conversations);
        }
    }
}

void calculate_for(ConceptGraph& g, nb::handle ids, bool density) {
    nb::object it = steal_or_throw(PyObject_GetIter(ids.ptr()));
    std::vector<nb::object> held;
    while (PyObject* id = PyIter_Next(it.ptr())) held.push_back(nb::steal(id));
    if (PyErr_Occurred()) throw nb::python_error();
    for (auto& id : held) {
        PyObject* v = PyDict_GetItemWithError(g.nodes.ptr(), id.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object hold = nb::borrow(v);
        GraphNode& n = node_of(hold);
        if (density) {
            n.density = node_density(n);
        } else {
            n.centrality = node_centrality(n, g.total_conversations);
        }
    }
}

// Highest first, stable; NaN after every number (the host's sort has no
// defined place for it).
void order_desc(std::vector<size_t>& idx, const std::vector<double>& score) {
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
        double a = score[x], b = score[y];
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
}

nb::list top_nodes(ConceptGraph& g, nb::handle limit_arg, bool density) {
    calculate_all(g, density);
    auto items = dict_items(g.nodes);
    std::vector<double> score(items.size());
    std::vector<size_t> idx(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        GraphNode& n = node_of(items[i].second);
        score[i] = density ? n.density : n.centrality;
        idx[i] = i;
    }
    order_desc(idx, score);
    size_t keep = slice_count(idx.size(), as_limit(limit_arg));
    nb::list out;
    for (size_t k = 0; k < keep; ++k) {
        GraphNode& n = node_of(items[idx[k]].second);
        out.append(nb::make_tuple(n.summary, score[idx[k]]));
    }
    return out;
}

// ---------------------------------------------------------------- statistics and export
nb::object short_text(nb::handle text, int64_t limit) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    if (limit <= 0 || len <= limit) return nb::borrow(text);
    nb::object head = steal_or_throw(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(limit - 1)));
    return steal_or_throw(PyUnicode_Concat(head.ptr(), K.ellipsis));
}

nb::dict get_stats(ConceptGraph& g) {
    calculate_all(g, true);
    calculate_all(g, false);
    auto items = dict_items(g.nodes);
    const int64_t n = static_cast<int64_t>(items.size());
    const int64_t n_edges = PyDict_GET_SIZE(g.edges.ptr());
    double possible = static_cast<double>(n * (n - 1)) / 2.0;
    double global_density = possible > 0.0 ? static_cast<double>(n_edges) / possible : 0.0;
    std::vector<double> densities;
    tolvane::NeumaierSum dsum, csum;
    for (auto& [k, v] : items) {
        GraphNode& node = node_of(v);
        densities.push_back(node.density);
        dsum.add(node.density);
        csum.add(node.centrality);
    }
    const double divisor = static_cast<double>(std::max<int64_t>(n, 1));
    nb::dict out;
    out["total_nodes"] = n;
    out["total_edges"] = n_edges;
    out["total_conversations"] = g.total_conversations;
    out["avg_density"] = dsum.result() / divisor;
    out["avg_centrality"] = csum.result() / divisor;
    out["global_density"] = global_density;
    out["density_entropy"] = tg::density_entropy(densities, 10);
    out["top_density"] = top_nodes(g, nb::int_(10), true);
    out["top_centrality"] = top_nodes(g, nb::int_(10), false);
    return out;
}

// Lists holding `source`'s author/origin under the rule "none when absent,
// none or empty".
nb::object source_field(nb::handle memoria, PyObject* name) {
    nb::object source = get_or(memoria, K.source, Py_None);
    int truth = PyObject_IsTrue(source.ptr());
    check(truth);
    if (!truth) return nb::none();
    return get_or(source, name, Py_None);
}

nb::object sorted_list(nb::handle set) {
    nb::object l = steal_or_throw(PySequence_List(set.ptr()));
    check(PyList_Sort(l.ptr()));
    return l;
}

bool key_less(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) < 0;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    check(r);
    return r == 1;
}

nb::dict to_dict(ConceptGraph& g, int64_t max_nodes, int64_t max_edges_per_node, int64_t summary_chars) {
    auto items = dict_items(g.nodes);
    std::vector<double> score(items.size());
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        score[i] = node_of(items[i].second).centrality;
        order[i] = i;
    }
    order_desc(order, score);
    if (max_nodes > 0 && static_cast<uint64_t>(max_nodes) < order.size()) order.resize(static_cast<size_t>(max_nodes));

    // Kept node ids -> place in the kept order.
    nb::dict kept;
    for (size_t k = 0; k < order.size(); ++k) kept[node_of(items[order[k]].second).session_id] = nb::int_(k);

    struct Cand {
        nb::object key, edge;
        PyObject *a, *b;
        size_t ka, kb;
        double weight;
        bool keep;
    };
    std::vector<Cand> cands;
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(g.edges.ptr(), &pos, &key, &value)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* a = PyTuple_GET_ITEM(key, 0);
            PyObject* b = PyTuple_GET_ITEM(key, 1);
            PyObject* ka = PyDict_GetItemWithError(kept.ptr(), a);
            if (!ka && PyErr_Occurred()) throw nb::python_error();
            PyObject* kb = ka ? PyDict_GetItemWithError(kept.ptr(), b) : nullptr;
            if (!kb && PyErr_Occurred()) throw nb::python_error();
            if (!ka || !kb) continue;
            GraphEdge* e = edge_ptr(value);
            double w = e ? e->weight : as_double(nb::object(nb::handle(value).attr("weight")).ptr());
            cands.push_back(Cand{nb::borrow(key), nb::borrow(value), a, b, PyLong_AsSize_t(ka), PyLong_AsSize_t(kb),
                                 w, max_edges_per_node <= 0});
        }
    }
    if (max_edges_per_node > 0) {
        std::vector<std::vector<size_t>> lists(order.size());
        for (size_t c = 0; c < cands.size(); ++c) {
            lists[cands[c].ka].push_back(c);
            lists[cands[c].kb].push_back(c);
        }
        for (auto& list : lists) {
            std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) {
                const Cand &p = cands[x], &q = cands[y];
                if (p.weight != q.weight && !std::isnan(p.weight) && !std::isnan(q.weight)) return p.weight > q.weight;
                if (std::isnan(p.weight) != std::isnan(q.weight)) return std::isnan(q.weight);
                if (key_less(p.a, q.a)) return true;
                if (key_less(q.a, p.a)) return false;
                return key_less(p.b, q.b);
            });
            size_t take = std::min(list.size(), static_cast<size_t>(max_edges_per_node));
            for (size_t k = 0; k < take; ++k) cands[list[k]].keep = true;
        }
    }

    nb::list node_entries;
    for (size_t k = 0; k < order.size(); ++k) {
        GraphNode& n = node_of(items[order[k]].second);
        nb::object summary = n.summary;
        if (summary.is_none()) {
            summary = nb::borrow(K.empty);
        } else {
            check_arg(summary, "text", Kind::Str, false);
            summary = short_text(summary, summary_chars);
        }
        nb::dict d;
        d["id"] = n.session_id;
        d["summary"] = summary;
        d["created_at"] = n.created_at;
        d["tags"] = sorted_list(n.tags);
        d["entities"] = sorted_list(n.entities);
        d["density"] = tg::round4(n.density);
        d["centrality"] = tg::round4(n.centrality);
        d["superseded_by"] = get_or(n.memoria, K.superseded_by, Py_None);
        d["valid_until"] = get_or(n.memoria, K.valid_until, Py_None);
        d["author"] = source_field(n.memoria, K.author);
        d["origin"] = source_field(n.memoria, K.origin);
        node_entries.append(d);
    }
    nb::list edge_entries;
    for (Cand& c : cands) {
        if (!c.keep) continue;
        nb::dict d;
        d["source"] = nb::handle(c.a);
        d["target"] = nb::handle(c.b);
        if (GraphEdge* e = edge_ptr(c.edge)) {
            d["weight"] = tg::round4(e->weight);
            d["shared_tags"] = e->shared_tags;
            d["shared_entities"] = e->shared_entities;
            d["shared_key_points"] = e->shared_key_points;
            d["embedding_similarity"] = tg::round4(e->embedding_similarity);
        } else {
            d["weight"] = tg::round4(c.weight);
            d["shared_tags"] = c.edge.attr("shared_tags");
            d["shared_entities"] = c.edge.attr("shared_entities");
            d["shared_key_points"] = c.edge.attr("shared_key_points");
            d["embedding_similarity"] =
                tg::round4(as_double(nb::object(c.edge.attr("embedding_similarity")).ptr()));
        }
        edge_entries.append(d);
    }
    nb::dict out;
    out["nodes"] = node_entries;
    out["edges"] = edge_entries;
    out["total_nodes"] = items.size();
    out["truncated"] = order.size() < items.size();
    return out;
}

// ---------------------------------------------------------------- strongest path
nb::list shortest_path(ConceptGraph& g, nb::handle source, nb::handle target) {
    nb::list result;
    int has_s = PyDict_Contains(g.nodes.ptr(), source.ptr());
    check(has_s);
    int has_t = PyDict_Contains(g.nodes.ptr(), target.ptr());
    check(has_t);
    if (!has_s || !has_t) return result;
    int same = PyObject_RichCompareBool(source.ptr(), target.ptr(), Py_EQ);
    check(same);
    if (same) {
        result.append(source);
        return result;
    }
    // Ids met so far get a place; distance, predecessor and visited live in
    // arrays by that place.
    nb::dict place;
    std::vector<nb::object> ids;
    std::vector<double> dist;
    std::vector<int64_t> pred;
    std::vector<char> visited;
    auto place_of = [&](nb::handle id) -> size_t {
        PyObject* p = PyDict_GetItemWithError(place.ptr(), id.ptr());
        if (p) return PyLong_AsSize_t(p);
        if (PyErr_Occurred()) throw nb::python_error();
        size_t k = ids.size();
        place[id] = nb::int_(k);
        ids.push_back(nb::borrow(id));
        dist.push_back(std::numeric_limits<double>::infinity());
        pred.push_back(-1);
        visited.push_back(0);
        return k;
    };
    struct Item {
        double d;
        size_t k;
    };
    // Smallest distance first, then the smaller id (tuple order of (d, id)).
    auto later = [&](const Item& x, const Item& y) {
        if (x.d != y.d) return x.d > y.d;
        return key_less(ids[y.k].ptr(), ids[x.k].ptr());
    };
    std::priority_queue<Item, std::vector<Item>, decltype(later)> heap(later);
    size_t s = place_of(source);
    size_t t = place_of(target);
    dist[s] = 0.0;
    heap.push({0.0, s});
    while (!heap.empty()) {
        Item top = heap.top();
        heap.pop();
        if (visited[top.k]) continue;
        visited[top.k] = 1;
        if (top.k == t) break;
        GraphNode& u = graph_node(g, ids[top.k].ptr());
        const bool mirrored = mirror_valid(u);
        auto items = dict_items(u.neighbors);
        for (size_t idx = 0; idx < items.size(); ++idx) {
            auto& [v_id, entry] = items[idx];
            double w;
            if (mirrored) {
                w = u.cache.weights[idx];
            } else {
                nb::object wobj = get_or(entry, K.weight, K.zero);
                w = as_double(wobj.ptr());
            }
            size_t v = place_of(v_id);
            if (w <= 0.0 || visited[v]) continue;
            double nd = top.d + 1.0 / w;
            if (nd < dist[v]) {
                dist[v] = nd;
                pred[v] = static_cast<int64_t>(top.k);
                heap.push({nd, v});
            }
        }
    }
    if (pred[t] < 0) return result;
    std::vector<size_t> path{t};
    while (path.back() != s) path.push_back(static_cast<size_t>(pred[path.back()]));
    for (auto it = path.rbegin(); it != path.rend(); ++it) result.append(ids[*it]);
    return result;
}

// ---------------------------------------------------------------- similarity matrix
nb::list similarity_matrix(nb::handle embeddings) {
    const Py_ssize_t n = PyList_GET_SIZE(embeddings.ptr());
    std::vector<std::vector<double>> vecs(static_cast<size_t>(n));
    std::vector<double> norms(static_cast<size_t>(n), 0.0);
    std::vector<nb::object> held;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = nb::borrow(PyList_GET_ITEM(embeddings.ptr(), i));
        held.push_back(v);
        if (PyList_CheckExact(v.ptr()) && PyList_GET_SIZE(v.ptr()) > 0) {
            list_to_doubles(v, vecs[static_cast<size_t>(i)]);
            norms[static_cast<size_t>(i)] = tg::vector_norm(vecs[static_cast<size_t>(i)].data(), vecs[static_cast<size_t>(i)].size());
        }
    }
    const bool with_numpy = !module_attr(kModule, "np").is_none();
    std::vector<double> m(static_cast<size_t>(n * n), 0.0);
    std::vector<const double*> ptrs;
    std::vector<double> bn, out;
    std::vector<size_t> at;
    for (size_t i = 0; i < vecs.size(); ++i) {
        const auto& a = vecs[i];
        if (a.empty()) continue;
        ptrs.clear();
        bn.clear();
        at.clear();
        if (with_numpy) {
            ptrs.push_back(a.data());
            bn.push_back(norms[i]);
            at.push_back(i);
        }
        for (size_t j = i + 1; j < vecs.size(); ++j) {
            if (vecs[j].size() != a.size()) continue;
            ptrs.push_back(vecs[j].data());
            bn.push_back(norms[j]);
            at.push_back(j);
        }
        out.resize(ptrs.size());
        tg::cosine_one_to_many(a.data(), norms[i], ptrs.data(), bn.data(), ptrs.size(), a.size(), out.data());
        for (size_t k = 0; k < at.size(); ++k) {
            m[i * vecs.size() + at[k]] = out[k];
            m[at[k] * vecs.size() + i] = out[k];
        }
    }
    nb::list rows;
    for (Py_ssize_t i = 0; i < n; ++i) rows.append(doubles_to_list(m.data() + i * n, static_cast<size_t>(n)));
    return rows;
}

// ---------------------------------------------------------------- record classes
const char* const kNodeFields[] = {"session_id", "summary", "created_at", "tags", "entities", "key_points",
                                   "embedding", "memoria", "density", "centrality", "neighbors"};
const char* const kEdgeFields[] = {"shared_tags", "shared_entities", "shared_key_points", "embedding_similarity",
                                   "weight"};

nb::object node_field(const GraphNode& n, int k) {
    switch (k) {
        case 0: return n.session_id;
        case 1: return n.summary;
        case 2: return n.created_at;
        case 3: return n.tags;
        case 4: return n.entities;
        case 5: return n.key_points;
        case 6: return n.embedding;
        case 7: return n.memoria;
        case 8: return nb::float_(n.density);
        case 9: return nb::float_(n.centrality);
        default: return n.neighbors;
    }
}

nb::object edge_field(const GraphEdge& e, int k) {
    switch (k) {
        case 0: return nb::int_(e.shared_tags);
        case 1: return nb::int_(e.shared_entities);
        case 2: return nb::int_(e.shared_key_points);
        case 3: return nb::float_(e.embedding_similarity);
        default: return nb::float_(e.weight);
    }
}

template <class F>
nb::object record_repr(nb::handle self, const char* cls, const char* const* names, int count, F field) {
    int rc = Py_ReprEnter(self.ptr());
    check(rc);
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
        nb::object r = steal_or_throw(PyObject_Repr(field(k).ptr()));
        s += str_utf8(r);
    }
    s += ")";
    return nb::str(s.c_str(), s.size());
}

int node_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    GraphNode* n = nb::inst_ptr<GraphNode>(self);
    for (nb::object* o : {&n->session_id, &n->summary, &n->created_at, &n->tags, &n->entities, &n->key_points,
                          &n->embedding, &n->memoria, &n->neighbors}) {
        Py_VISIT(o->ptr());
    }
    return 0;
}

int node_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    GraphNode* n = nb::inst_ptr<GraphNode>(self);
    for (nb::object* o : {&n->session_id, &n->summary, &n->created_at, &n->tags, &n->entities, &n->key_points,
                          &n->embedding, &n->memoria, &n->neighbors}) {
        *o = nb::none();
    }
    n->cache = tg::bind::NodeCache();
    return 0;
}

int graph_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    ConceptGraph* g = nb::inst_ptr<ConceptGraph>(self);
    Py_VISIT(g->nodes.ptr());
    Py_VISIT(g->edges.ptr());
    Py_VISIT(g->last_rebuild.ptr());
    Py_VISIT(g->interned.ptr());
    return 0;
}

int graph_clear_slot(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    ConceptGraph* g = nb::inst_ptr<ConceptGraph>(self);
    g->nodes = nb::dict();
    g->edges = nb::dict();
    g->last_rebuild = nb::none();
    g->interned = nb::dict();
    return 0;
}

PyType_Slot node_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(node_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(node_clear)},
                            {0, nullptr}};
PyType_Slot graph_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(graph_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(graph_clear_slot)},
                             {0, nullptr}};

nb::object fresh_or(nb::handle v, PyObject* (*make)()) {
    if (v.ptr() == K.sentinel) return steal_or_throw(make());
    return nb::borrow(v);
}
PyObject* make_set() { return PySet_New(nullptr); }
PyObject* make_list() { return PyList_New(0); }
PyObject* make_dict() { return PyDict_New(); }

// Slot functions run outside nanobind's dispatch, so they turn exceptions into
// the host's error state themselves.
template <class F>
auto guarded(F&& f, decltype(f()) fail) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return fail;
}

int edge_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&] {
            static const std::vector<Param> params = {opt("shared_tags", Kind::Int, nb::int_(0), false),
                                                      opt("shared_entities", Kind::Int, nb::int_(0), false),
                                                      opt("shared_key_points", Kind::Int, nb::int_(0), false),
                                                      opt("embedding_similarity", Kind::Float, nb::float_(0.0), false),
                                                      opt("weight", Kind::Float, nb::float_(0.0), false)};
            auto a = parse_args("GraphEdge.__init__", args, kwargs ? nb::handle(kwargs) : nb::handle(), params);
            GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
            e.shared_tags = as_int64(a[0]);
            e.shared_entities = as_int64(a[1]);
            e.shared_key_points = as_int64(a[2]);
            e.embedding_similarity = as_double(a[3].ptr());
            e.weight = as_double(a[4].ptr());
            return 0;
        },
        -1);
}

PyObject* edge_repr(PyObject* self) {
    return guarded(
        [&] {
            GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
            return record_repr(self, "GraphEdge", kEdgeFields, 5, [&](int k) { return edge_field(e, k); })
                .release()
                .ptr();
        },
        static_cast<PyObject*>(nullptr));
}

PyObject* edge_richcompare(PyObject* self, PyObject* other, int op) {
    GraphEdge* o = edge_ptr(other);
    if (!o || (op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
    bool eq = e.shared_tags == o->shared_tags && e.shared_entities == o->shared_entities &&
              e.shared_key_points == o->shared_key_points && e.embedding_similarity == o->embedding_similarity &&
              e.weight == o->weight;
    return PyBool_FromLong((op == Py_EQ) == eq);
}

#define TOLVANE_EDGE_FIELD(name) (offsetof(EdgeObject, e) + offsetof(GraphEdge, name))
PyMemberDef edge_members[] = {
    {"shared_tags", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_tags), 0, "Shared tags, from the last update."},
    {"shared_entities", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_entities), 0, "Shared entities."},
    {"shared_key_points", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_key_points), 0, "Shared key points."},
    {"embedding_similarity", Py_T_DOUBLE, TOLVANE_EDGE_FIELD(embedding_similarity), 0,
     "The highest similarity given to any update of this edge."},
    {"weight", Py_T_DOUBLE, TOLVANE_EDGE_FIELD(weight), 0, "The weight computed by the last update."},
    {nullptr, 0, 0, 0, nullptr}};
#undef TOLVANE_EDGE_FIELD

PyTypeObject* make_edge_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("One edge; its two ends are the key under which ConceptGraph.edges holds it.\n\n"
                                      "GraphEdge(shared_tags=0, shared_entities=0, shared_key_points=0,\n"
                                      "embedding_similarity=0.0, weight=0.0).")},
        {Py_tp_init, reinterpret_cast<void*>(edge_init)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_repr, reinterpret_cast<void*>(edge_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(edge_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_members, edge_members},
        {0, nullptr}};
    static PyType_Spec spec = {"tolvane.graph.concept_graph.GraphEdge", sizeof(EdgeObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

NB_MODULE(concept_graph, m) {
    configure_leak_warnings();
    register_error_translator();
    init_keys();
    g_watcher = PyDict_AddWatcher(on_dict_event);
    if (g_watcher < 0) PyErr_Clear();

    // ------------------------------------------------------------ GraphNode
    nb::class_<GraphNode>(m, "GraphNode", nb::type_slots(node_slots),
                          "One memory record in the graph.\n\n"
                          "GraphNode(session_id, summary, created_at=None, tags=set(), entities=set(),\n"
                          "key_points=set(), embedding=[], memoria={}, density=0.0, centrality=0.0,\n"
                          "neighbors={}); each container default is a fresh one.")
        .def("__init__",
             [](GraphNode* self, nb::args args, nb::kwargs kwargs) {
                 nb::handle s = K.sentinel;
                 static const std::vector<Param> params = {
                     req("session_id", Kind::Any),          req("summary", Kind::Any),
                     opt("created_at", Kind::Any),          opt("tags", Kind::Any, nb::borrow(s)),
                     opt("entities", Kind::Any, nb::borrow(s)), opt("key_points", Kind::Any, nb::borrow(s)),
                     opt("embedding", Kind::Any, nb::borrow(s)), opt("memoria", Kind::Any, nb::borrow(s)),
                     opt("density", Kind::Float, nb::float_(0.0), false),
                     opt("centrality", Kind::Float, nb::float_(0.0), false),
                     opt("neighbors", Kind::Any, nb::borrow(s))};
                 auto a = parse_args("GraphNode.__init__", args, kwargs, params);
                 GraphNode* n = new (self) GraphNode();
                 n->session_id = a[0];
                 n->summary = a[1];
                 n->created_at = a[2];
                 n->tags = fresh_or(a[3], make_set);
                 n->entities = fresh_or(a[4], make_set);
                 n->key_points = fresh_or(a[5], make_set);
                 n->embedding = fresh_or(a[6], make_list);
                 n->memoria = fresh_or(a[7], make_dict);
                 n->density = as_double(a[8].ptr());
                 n->centrality = as_double(a[9].ptr());
                 n->neighbors = fresh_or(a[10], make_dict);
             })
        .def_prop_rw(
            "session_id", [](GraphNode& n) { return n.session_id; },
            [](GraphNode& n, nb::object v) { n.session_id = std::move(v); }, nb::arg("value").none())
        .def_prop_rw(
            "summary", [](GraphNode& n) { return n.summary; },
            [](GraphNode& n, nb::object v) { n.summary = std::move(v); }, nb::arg("value").none())
        .def_prop_rw(
            "created_at", [](GraphNode& n) { return n.created_at; },
            [](GraphNode& n, nb::object v) { n.created_at = std::move(v); }, nb::arg("value").none())
        .def_prop_rw(
            "tags", [](GraphNode& n) { return n.tags; },
            [](GraphNode& n, nb::object v) {
                n.tags = std::move(v);
                n.cache.generation = 0;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "entities", [](GraphNode& n) { return n.entities; },
            [](GraphNode& n, nb::object v) {
                n.entities = std::move(v);
                n.cache.generation = 0;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "key_points", [](GraphNode& n) { return n.key_points; },
            [](GraphNode& n, nb::object v) {
                n.key_points = std::move(v);
                n.cache.generation = 0;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "embedding", [](GraphNode& n) { return n.embedding; },
            [](GraphNode& n, nb::object v) {
                n.embedding = std::move(v);
                n.cache.vector_fresh = false;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "memoria", [](GraphNode& n) { return n.memoria; },
            [](GraphNode& n, nb::object v) { n.memoria = std::move(v); }, nb::arg("value").none())
        .def_prop_rw(
            "neighbors", [](GraphNode& n) { return n.neighbors; },
            [](GraphNode& n, nb::object v) {
                n.neighbors = std::move(v);
                n.cache.weights_of = nullptr;
            },
            nb::arg("value").none())
        .def_prop_rw(
            "density", [](GraphNode& n) { return n.density; },
            [](GraphNode& n, nb::handle v) { n.density = as_double(check_arg(v, "density", Kind::Float, false).ptr()); })
        .def_prop_rw(
            "centrality", [](GraphNode& n) { return n.centrality; },
            [](GraphNode& n, nb::handle v) {
                n.centrality = as_double(check_arg(v, "centrality", Kind::Float, false).ptr());
            })
        .def("__repr__",
             [](nb::handle self) {
                 GraphNode& n = *nb::inst_ptr<GraphNode>(self);
                 return record_repr(self, "GraphNode", kNodeFields, 11, [&](int k) { return node_field(n, k); });
             })
        .def("__eq__",
             [](nb::handle self, nb::handle other) -> nb::object {
                 GraphNode* o = node_ptr(other);
                 if (!o || Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
                 GraphNode& n = *nb::inst_ptr<GraphNode>(self);
                 nb::list x, y;
                 for (int k = 0; k < 11; ++k) {
                     x.append(node_field(n, k));
                     y.append(node_field(*o, k));
                 }
                 nb::object tx = steal_or_throw(PyList_AsTuple(x.ptr()));
                 nb::object ty = steal_or_throw(PyList_AsTuple(y.ptr()));
                 return steal_or_throw(PyObject_RichCompare(tx.ptr(), ty.ptr(), Py_EQ));
             });
    nb::type<GraphNode>().attr("__hash__") = nb::none();

    // ------------------------------------------------------------ GraphEdge
    g_edge_type = make_edge_type();
    m.attr("GraphEdge") = nb::handle(reinterpret_cast<PyObject*>(g_edge_type));

    // ------------------------------------------------------------ ConceptGraph
    auto weight_prop = [](double tg::Weights::*field, const char* name) {
        return std::make_pair(
            [field](ConceptGraph& g) { return g.weights.*field; },
            [field, name](ConceptGraph& g, nb::handle v) {
                g.weights.*field = as_double(check_arg(v, name, Kind::Float, false).ptr());
            });
    };
    auto thr = weight_prop(&tg::Weights::similarity_threshold, "similarity_threshold");
    auto tw = weight_prop(&tg::Weights::tag_weight, "tag_weight");
    auto ew = weight_prop(&tg::Weights::entity_weight, "entity_weight");
    auto kw = weight_prop(&tg::Weights::key_point_weight, "key_point_weight");
    auto bw = weight_prop(&tg::Weights::embedding_weight, "embedding_weight");

    nb::class_<ConceptGraph>(m, "ConceptGraph", nb::type_slots(graph_slots),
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
                 tg::Weights w;
                 w.similarity_threshold = as_double(a[0].ptr());
                 w.tag_weight = as_double(a[1].ptr());
                 w.entity_weight = as_double(a[2].ptr());
                 w.key_point_weight = as_double(a[3].ptr());
                 w.embedding_weight = as_double(a[4].ptr());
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
                return add_conversation(g, a[0]);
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
                return add_conversations(g, a[0]);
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
                return ensure_node(g, a[0], normalize);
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
                int eq = PyObject_RichCompareBool(a[0].ptr(), a[1].ptr(), Py_EQ);
                check(eq);
                if (eq) return;
                // Both ends are looked up before anything changes.
                nb::object ha = nb::borrow(PyDict_GetItemWithError(g.nodes.ptr(), a[0].ptr()));
                GraphNode& na = graph_node(g, a[0].ptr());
                GraphNode& nb_ = graph_node(g, a[1].ptr());
                int64_t st = as_int64(a[2]), se = as_int64(a[3]), sk = as_int64(a[4]);
                double sim = as_double(a[5].ptr());
                double w = tg::edge_weight(g.weights, st, se, sk, sim);
                update_pair(g, a[0].ptr(), a[1].ptr(), na, nb_, st, se, sk, sim, w, false);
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
                calculate_for(g, a[0], true);
            },
            "Recomputes the density of each id of the set that is a node; others are skipped.")
        .def_static(
            "_calculate_node_density",
            [](nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node", Kind::Any)};
                auto a = parse_args("_calculate_node_density", args, kwargs, params);
                set_measure(a[0], true, 0);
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
                calculate_for(g, a[0], false);
            },
            "Recomputes the centrality of each id of the set that is a node; others are skipped.")
        .def(
            "_calculate_node_centrality",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("node", Kind::Any)};
                auto a = parse_args("_calculate_node_centrality", args, kwargs, params);
                set_measure(a[0], false, g.total_conversations);
            },
            "Recomputes one node's centrality with the graph's total_conversations.")
        .def(
            "get_top_density_nodes",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {opt("limit", Kind::Int, nb::int_(20), false)};
                auto a = parse_args("get_top_density_nodes", args, kwargs, params);
                return top_nodes(g, a[0], true);
            },
            "Recomputes all densities; (summary, density) of the densest nodes, highest first.\n\n"
            "Args: limit: number of entries (list-slice rules; default 20).")
        .def(
            "get_top_centrality_nodes",
            [](ConceptGraph& g, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {opt("limit", Kind::Int, nb::int_(20), false)};
                auto a = parse_args("get_top_centrality_nodes", args, kwargs, params);
                return top_nodes(g, a[0], false);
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
                return to_dict(g, as_limit(a[0]), as_limit(a[1]), as_limit(a[2]));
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
                return shortest_path(g, a[0], a[1]);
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

    // ------------------------------------------------------------ module functions
    m.def(
        "_similarity_matrix",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("embeddings", Kind::List)};
            auto a = parse_args("_similarity_matrix", args, kwargs, params);
            return similarity_matrix(a[0]);
        },
        "The n x n cosine similarities of a list of vectors.\n\n"
        "Vectors of different lengths, empty ones and None score 0.0. The diagonal is\n"
        "each vector against itself when numpy is present (module attribute np), else 0.0.");
    m.def(
        "_density_entropy",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("values", Kind::List),
                                                      opt("n_bins", Kind::Int, nb::int_(10), false)};
            auto a = parse_args("_density_entropy", args, kwargs, params);
            std::vector<double> values;
            list_to_doubles(a[0], values);
            return tg::density_entropy(values, as_limit(a[1]));
        },
        "Normalised entropy of the values over n_bins equal bins of [0, max].\n\n"
        "Returns: 0.0 (one bin) to 1.0 (equal shares); 0.0 for fewer than two values or max <= 0.\n"
        "Raises: ValueError for n_bins below 2.");
    m.def(
        "_short",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("text", Kind::Str), req("limit", Kind::Int)};
            auto a = parse_args("_short", args, kwargs, params);
            return short_text(a[0], as_limit(a[1]));
        },
        "The text cut to `limit` characters, the last one an ellipsis; unchanged when it fits\n"
        "or when limit <= 0.");

    // numpy is looked up on first use of `np`: importing it costs more than a
    // hook process spends on everything else, and only the matrix's diagonal
    // depends on it.
    nb::object mod = nb::borrow(m);
    m.def("__getattr__", [mod](nb::str name) -> nb::object {
        if (std::strcmp(name.c_str(), "np") != 0) {
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
            throw nb::python_error();
        }
        nb::object np = nb::none();
        PyObject* r = PyImport_ImportModule("numpy");
        if (r) {
            np = nb::steal(r);
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            throw nb::python_error();
        }
        nb::setattr(mod, "np", np);
        return np;
    });
}
