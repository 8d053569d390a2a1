// Linking records: a node per record, and the edges and shared neighbour
// entries between every pair, one record at a time or a whole batch at once.
#include <algorithm>
#include <cstring>

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

nb::object py_float(double v) {
    if (v == 0.0 && !std::signbit(v)) return nb::borrow(keys.zero);
    return checked(PyFloat_FromDouble(v));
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
    nb::object key = checked(swap ? PyTuple_Pack(2, b, a) : PyTuple_Pack(2, a, b));
    // A pair of ids holds no container, so it can never be part of a cycle: the
    // collector would untrack it at its first pass anyway. Untracked at once,
    // a batch of many edges does not set off full collections.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) PyObject_GC_UnTrack(key.ptr());
    return key;
}

void dict_put(PyObject* d, PyObject* key, PyObject* value) {
    nb::object held = checked(value);
    check(PyDict_SetItem(d, key, held.ptr()));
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
    nb::object d = checked(PyDict_New());
    dict_put(d.ptr(), keys.shared_tags, PyLong_FromLongLong(e.shared_tags));
    dict_put(d.ptr(), keys.shared_entities, PyLong_FromLongLong(e.shared_entities));
    dict_put(d.ptr(), keys.shared_key_points, PyLong_FromLongLong(e.shared_key_points));
    dict_put(d.ptr(), keys.embedding_similarity, py_float(e.embedding_similarity).release().ptr());
    dict_put(d.ptr(), keys.weight, (weights ? weights->get(e.weight) : py_float(e.weight)).release().ptr());
    watch(d.ptr());
    return d;
}

nb::object normalize_items() { return module_attr("tolvane.utils.text", "normalize_items"); }

bool is_list(const nb::object& o) { return PyList_CheckExact(o.ptr()); }

// Applies one chunk of batch updates. The edge map and the edge objects change
// in pair order; each node's neighbour map then gets its own inserts and
// removals together, in the same pair order, so a node's map is touched in
// one run instead of once per pair across the whole graph.
void apply_batch(ConceptGraph& g, const std::vector<ConceptGraph::NodeRef>& L,
                 const std::vector<PairUpdate>& updates) {
    std::vector<nb::object> entries(updates.size());
    FloatCache weights;
    for (size_t k = 0; k < updates.size(); ++k) {
        const PairUpdate& u = updates[k];
        PyObject* a = L[u.i].node->session_id.ptr();
        PyObject* b = L[u.j].node->session_id.ptr();
        nb::object key = edge_key(a, b);
        GraphEdge* e = nullptr;
        nb::object edge_obj;
        if (u.existing) {
            PyObject* found = dict_item(g.edges.ptr(), key.ptr());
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
    for (const PairUpdate& u : updates) {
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
        NodeCache& c = self.cache;
        PyObject* nbrs = self.neighbors.ptr();
        // A map that starts empty gets its mirror here; a valid mirror grows
        // with new pairs. A replaced or removed pair retires it (the next read
        // rebuilds it from the map).
        if (PyDict_CheckExact(nbrs) && PyDict_GET_SIZE(nbrs) == 0 && c.weights_of != nbrs && watch(nbrs)) {
            c.weights_of = nbrs;
            c.weights_stamp = state.outside_changes;
            c.weights.clear();
        }
        bool mirrored = c.weights_of == nbrs && c.weights_stamp == state.outside_changes &&
                        c.weights.size() == static_cast<size_t>(PyDict_GET_SIZE(nbrs));
        for (; at < stop; ++at) {
            const PairUpdate& u = updates[ops[at]];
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

}  // namespace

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
        PyObject* found = dict_item(g.edges.ptr(), key.ptr());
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


// The record's node: the one already under its id, or a new one appended.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize) {
    check_arg(memoria, "memoria", Kind::Dict, false);
    PyObject* rec = memoria.ptr();
    PyObject* idp = dict_item(rec, keys.id);
    if (!idp) {
        PyErr_SetObject(PyExc_KeyError, keys.id);
        throw nb::python_error();
    }
    nb::object id = nb::borrow(idp);
    PyObject* existing = dict_item(g.nodes.ptr(), id.ptr());
    if (existing) return nb::borrow(existing);

    if (!normalize.is_valid()) normalize = normalize_items();
    nb::object summary = get_or(memoria, keys.summary, keys.empty);
    nb::object created_at = get_or(memoria, keys.created_at, Py_None);
    nb::object sets[kCategories];
    PyObject* names[kCategories] = {keys.tags, keys.entities, keys.key_points};
    for (int c = 0; c < kCategories; ++c) {
        PyObject* v = dict_item(rec, names[c]);
        nb::object arg = v ? nb::borrow(v) : checked(PyList_New(0));
        sets[c] = normalize(arg);
    }
    PyObject* emb = dict_item(rec, keys.embedding);
    nb::object embedding = emb ? nb::borrow(emb) : checked(PyList_New(0));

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

// add_conversation: link the record's node with every other node, in node order.
nb::object add_conversation(ConceptGraph& g, nb::handle memoria) {
    nb::object normalize;
    nb::object node_obj = ensure_node(g, memoria, normalize);
    GraphNode& N = *nb::inst_ptr<GraphNode>(node_obj);
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());

    auto items = dict_items(g.nodes);
    g.features(N);
    const NodeFeatures& fN = N.cache.features;
    nb::object sid_ref = N.session_id;  // held: host code below may give the node another
    PyObject* sid = sid_ref.ptr();

    // Pairs are processed in chunks: each chunk's cosines are computed side by
    // side, then the chunk's updates are applied in node order.
    enum class Sim : uint8_t { Zero, Exact, BadSelf, BadOther };
    struct Pair {
        nb::handle key;
        GraphNode* other;
        int64_t shared[kCategories];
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
        // The chunk's nodes brought up to date first: that may run host code
        // (an id's __eq__, an item's __hash__, an element's __float__), which
        // could make any node's features anew. Their features are read after.
        for (size_t k = start; k < stop; ++k) {
            PyObject* key = items[k].first.ptr();
            if (equals(key, sid)) continue;
            GraphNode& other = node_of(items[k].second);
            g.features(other);
            pairs.push_back(Pair{key, &other, {}, Sim::Zero, 0.0});
        }
        for (Pair& p : pairs) {
            GraphNode& other = *p.other;
            const NodeFeatures& fO = other.cache.features;
            for (int c = 0; c < kCategories; ++c) {
                p.shared[c] = static_cast<int64_t>(shared_count(fN.concepts[c], fO.concepts[c]));
            }
            // A vector that is none or no list counts as no vector; a list with
            // an element that is not a number fails as cosine_similarity does.
            if (is_list(N.embedding) && is_list(other.embedding)) {
                if (fN.vector_kind == VectorKind::Bad) {
                    p.sim = Sim::BadSelf;
                } else if (fO.vector_kind == VectorKind::Bad) {
                    p.sim = Sim::BadOther;
                } else if (!fN.vector.empty() && fN.vector.size() == fO.vector.size()) {
                    p.sim = Sim::Exact;
                    ptrs.push_back(fO.vector.data());
                    norms.push_back(fO.norm);
                }
            }
        }
        out.resize(ptrs.size());
        cosine_one_to_many(fN.vector.data(), fN.norm, ptrs.data(), norms.data(), ptrs.size(), fN.vector.size(),
                               out.data());
        size_t e = 0;
        for (Pair& p : pairs) {
            if (p.sim == Sim::BadSelf) ConceptGraph::raise_vector_error(N);
            if (p.sim == Sim::BadOther) ConceptGraph::raise_vector_error(*p.other);
            double sim = p.sim == Sim::Exact ? out[e++] : 0.0;
            double w = edge_weight(g.weights, p.shared[0], p.shared[1], p.shared[2], sim);
            // A pair that weighs nothing now only needs work when it had an edge.
            if (!(w > 0.0) && !contains(N.neighbors, p.key.ptr())) continue;
            update_pair(g, sid, p.key.ptr(), N, *p.other, p.shared[0], p.shared[1], p.shared[2], sim, w, false);
        }
    }
    return node_obj;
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
        if (r.node->cache.features.vector_kind == VectorKind::Bad) ConceptGraph::raise_vector_error(*r.node);
    }
    const Weights weights = g.weights;

    std::vector<std::pair<uint32_t, uint32_t>> existing;
    if (PyDict_GET_SIZE(g.edges.ptr()) > 0) {
        nb::dict pos;
        for (size_t i = 0; i < L.size(); ++i) pos[L[i].node->session_id] = nb::int_(i);
        // The edges as they are now, held: hashing a node id is host code.
        for (const auto& edge : dict_items(g.edges)) {
            PyObject* key = edge.first.ptr();
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* pa = dict_item(pos.ptr(), PyTuple_GET_ITEM(key, 0));
            PyObject* pb = pa ? dict_item(pos.ptr(), PyTuple_GET_ITEM(key, 1)) : nullptr;
            if (!pa || !pb) continue;
            auto ia = static_cast<uint32_t>(PyLong_AsUnsignedLong(pa));
            auto ib = static_cast<uint32_t>(PyLong_AsUnsignedLong(pb));
            if (ia != ib) existing.emplace_back(std::min(ia, ib), std::max(ia, ib));
        }
    }

    std::vector<const NodeFeatures*> feats;
    feats.reserve(L.size());
    for (auto& r : L) feats.push_back(&r.node->cache.features);
    BatchLinker linker(feats, weights, std::move(existing));
    {
        nb::gil_scoped_release release;
        linker.prepare();
    }

    std::vector<PairUpdate> updates;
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

}  // namespace tolvane::graph::bind
