// Linking records: a node per record, and the edges and shared neighbour
// entries between every pair, one record at a time or a whole batch at once.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tolvane/common/parallel.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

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
        // Held: comparing ids may run host code that gives a node another.
        nb::object a = L[u.i].node->session_id, b = L[u.j].node->session_id;
        nb::object key = edge_key(a.ptr(), b.ptr());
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
    size_t at = 0;
    for (size_t node = 0; node < n; ++node) {
        size_t stop = start[node];
        if (at == stop) continue;
        GraphNode& self = *L[node].node;
        NodeCache& c = self.cache;
        // Held, as every id below: a write runs host code (a key's __eq__, a
        // replaced entry's __del__) that may give the node another map or id.
        nb::object nbrs_ref = self.neighbors;
        PyObject* nbrs = nbrs_ref.ptr();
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
            nb::object other_id = L[other].node->session_id;
            const nb::object& entry = entries[ops[at]];
            if (entry.is_valid()) {
                own_set(self.neighbors, other_id.ptr(), entry.ptr());
                if (mirrored && !u.existing) c.weights.push_back(u.weight);
            } else {
                own_pop(self.neighbors, other_id.ptr());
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
    na.cache.weights_of = nb_.cache.weights_of = nullptr;
    if (weight > 0.0) {
        if (fresh) check(PyDict_SetItem(g.edges.ptr(), key.ptr(), edge_obj.ptr()));
        nb::object entry = make_entry(*e);
        own_set(na.neighbors, b, entry.ptr());
        own_set(nb_.neighbors, a, entry.ptr());
    } else {
        check(PyDict_Pop(g.edges.ptr(), key.ptr(), nullptr));
        own_pop(na.neighbors, b);
        own_pop(nb_.neighbors, a);
    }
}


// ---------------------------------------------------------------- unexposed fields
// A node's set that the host was never handed can change only through the
// node. The collector's introspection hands out objects without asking their
// holders (gc.get_objects, gc.get_referrers, gc.get_referents): each call
// raises an audit event, and at each every listed node counts as exposed.
// The hook goes in with the first listed node; where it cannot, no field
// counts as unexposed.
namespace {

std::unordered_set<GraphNode*>& listed_nodes() {
    static auto* s = new std::unordered_set<GraphNode*>();
    return *s;
}

constexpr const char* kProbe = "tolvane.graph.concept_graph.hooked";
bool g_probed = false;

int on_audit(const char* event, PyObject*, void*) {
    if (std::strncmp(event, "gc.get_", 7) != 0) {
        if (std::strcmp(event, kProbe) == 0) g_probed = true;
        return 0;
    }
    auto& listed = listed_nodes();
    // The hook runs no host code: expose() notes the node for its watch.
    for (GraphNode* n : listed) {
        n->listed = false;
        n->expose(kExposedAll);
    }
    listed.clear();
    return 0;
}

void unlist(GraphNode* n) { listed_nodes().erase(n); }

// Adding the hook runs the hooks already there (host code), which may refuse
// it without an error: it is added, and seen to work, before a node's sets
// are made.
bool audit_hooked() {
    static const bool hooked = [] {
        GraphNode::unlist = unlist;
        if (PySys_AddAuditHook(on_audit, nullptr) < 0 || PySys_Audit(kProbe, nullptr) < 0) PyErr_Clear();
        return g_probed;
    }();
    return hooked;
}

bool list_unexposed(GraphNode& n) {
    if (!audit_hooked()) return false;
    listed_nodes().insert(&n);
    n.listed = true;
    return true;
}

}  // namespace

// The record's node: the one already under its id, or a new one appended.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize, bool* created) {
    if (created) *created = false;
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
    audit_hooked();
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

    // A set that only this node holds (the normaliser kept no reference, no
    // weak one either) can change only through the node; the record's own
    // vector list is the host's. From here until the node is listed no host
    // code runs (no allocation), so nothing gets hold of such a set unseen.
    uint8_t exposed = emb ? kExposedVector : 0;
    for (int c = 0; c < kCategories; ++c) {
        PyObject* s = sets[c].ptr();
        const bool own = PySet_CheckExact(s) && Py_REFCNT(s) == 1 &&
                         reinterpret_cast<PySetObject*>(s)->weakreflist == nullptr;
        if (!own) exposed |= static_cast<uint8_t>(1u << c);
    }
    if (exposed != kExposedAll && !list_unexposed(n)) exposed = kExposedAll;
    n.session_id = id;
    n.summary = summary;
    n.created_at = created_at;
    n.tags = sets[0];
    n.entities = sets[1];
    n.key_points = sets[2];
    n.embedding = embedding;
    n.memoria = nb::borrow(memoria);
    n.neighbors = nb::dict();
    n.cache.exposed = exposed;
    // Ids other than plain strings compare through host code, which the store
    // does not run: such a graph keeps its edges as host objects.
    if (is_native(g) && !PyUnicode_CheckExact(id.ptr())) to_host(g);
    own_set(g.nodes, id.ptr(), node.ptr());
    if (g.native) {
        n.graph = &g;
        n.index = static_cast<uint32_t>(g.node_list.size());
        g.node_list.push_back(node);
    }
    if (created) *created = true;
    return node;
}

// ---------------------------------------------------------------- native updates
namespace {

// Which of two nodes' ids sorts first (plain strings in native mode).
bool sorts_first(const ConceptGraph& g, uint32_t a, uint32_t b) {
    return PyUnicode_Compare(nb::inst_ptr<GraphNode>(g.node_list[a])->session_id.ptr(),
                             nb::inst_ptr<GraphNode>(g.node_list[b])->session_id.ptr()) < 0;
}

// One pair update on the store, with _update_edge's semantics; `e` is the
// pair's edge or kNoEdge.
void store_update(ConceptGraph& g, uint32_t e, uint32_t a, uint32_t b, const int64_t shared[kCategories], double sim,
                  double w, bool a_first, bool deferred = false) {
    if (w > 0.0) {
        if (e != EdgeStore::kNoEdge) {
            g.store.update(e, shared, sim, w, g.weights);
        } else {
            g.store.add(a_first ? a : b, a_first ? b : a, shared, sim, w, g.weights, deferred);
        }
    } else if (e != EdgeStore::kNoEdge) {
        g.store.remove(e);
    }
}

// Applies one chunk of batch updates to the store. `existing` holds the
// pairs that had an edge when the batch began ((i << 32 | j), edge), sorted.
void apply_native(ConceptGraph& g, const std::vector<uint32_t>& rank, const std::vector<PairUpdate>& updates,
                  const std::vector<std::pair<uint64_t, uint32_t>>& existing) {
    for (const PairUpdate& u : updates) {
        uint32_t e = EdgeStore::kNoEdge;
        if (u.existing) {
            const uint64_t key = (static_cast<uint64_t>(u.i) << 32) | u.j;
            auto it = std::lower_bound(existing.begin(), existing.end(), std::make_pair(key, uint32_t{0}));
            if (it != existing.end() && it->first == key) e = it->second;
        }
        store_update(g, e, u.i, u.j, u.shared, u.similarity, u.weight, rank[u.i] < rank[u.j], u.deferred);
    }
}

}  // namespace

bool update_edge(ConceptGraph& g, PyObject* a, PyObject* b, int64_t st, int64_t se, int64_t sk, double sim,
                 double w) {
    if (!is_native(g)) return false;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) {
        to_host(g);
        return false;
    }
    int64_t ia = native_index(g, nb::handle(dict_item(g.nodes.ptr(), a)));
    int64_t ib = native_index(g, nb::handle(dict_item(g.nodes.ptr(), b)));
    if (ia < 0 || ib < 0) {
        to_host(g);
        return false;
    }
    const auto x = static_cast<uint32_t>(ia), y = static_cast<uint32_t>(ib);
    const int64_t shared[kCategories] = {st, se, sk};
    g.last_add = ConceptGraph::LastAdd();
    store_update(g, g.store.find(x, y), x, y, shared, sim, w, sorts_first(g, x, y));
    return true;
}

// add_conversation: link the record's node with every other node, in node order.
nb::object add_conversation(ConceptGraph& g, nb::handle memoria) {
    nb::object normalize;
    bool created = false;
    nb::object node_obj = ensure_node(g, memoria, normalize, &created);
    GraphNode& N = *nb::inst_ptr<GraphNode>(node_obj);
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    g.last_add = ConceptGraph::LastAdd();
    const auto first_new_edge = static_cast<uint32_t>(g.store.ids());
    // The node's edges by the other end's number, while the store holds them
    // (a new node has none).
    std::vector<uint32_t> edge_to;
    bool scattered = created;
    // Host code between chunks (a hash, a __float__) may change the store
    // through this graph: the node's edges are then looked up afresh.
    uint64_t seen = g.store.version();
    bool only_ours = true;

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
        // Host code above may have left native mode; nothing below runs any.
        int64_t self_at = is_native(g) ? native_index(g, node_obj) : -1;
        if (g.native && self_at < 0) to_host(g);
        if (g.native && g.store.version() != seen) {
            scattered = false;
            only_ours = false;
        }
        if (g.native && !scattered) {
            edge_to.assign(g.node_list.size(), EdgeStore::kNoEdge);
            for (uint32_t id : g.store.edges_of(static_cast<uint32_t>(self_at))) {
                uint32_t a = g.store.first(id), b = g.store.second(id);
                edge_to[a == static_cast<uint32_t>(self_at) ? b : a] = id;
            }
            scattered = true;
        }
        size_t e = 0;
        for (Pair& p : pairs) {
            if (p.sim == Sim::BadSelf) ConceptGraph::raise_vector_error(N);
            if (p.sim == Sim::BadOther) ConceptGraph::raise_vector_error(*p.other);
            double sim = p.sim == Sim::Exact ? out[e++] : 0.0;
            double w = edge_weight(g.weights, p.shared[0], p.shared[1], p.shared[2], sim);
            if (g.native) {
                const auto self = static_cast<uint32_t>(self_at);
                const uint32_t other = p.other->index;
                if (p.other->graph != &g || other >= g.node_list.size()) {
                    to_host(g);
                } else {
                    uint32_t edge = other < edge_to.size() ? edge_to[other] : EdgeStore::kNoEdge;
                    store_update(g, edge, self, other, p.shared, sim, w, sorts_first(g, self, other));
                    seen = g.store.version();
                    continue;
                }
            }
            // A pair that weighs nothing now only needs work when it had an edge.
            if (!(w > 0.0) && !contains(N.neighbors, p.key.ptr())) continue;
            update_pair(g, sid, p.key.ptr(), N, *p.other, p.shared[0], p.shared[1], p.shared[2], sim, w, false);
        }
    }
    if (g.native && created && only_ours && g.store.version() == seen) {
        g.last_add = ConceptGraph::LastAdd{N.index, first_new_edge, static_cast<uint32_t>(g.store.ids()),
                                           g.store.version()};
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
        result.append(ensure_node(g, rec, normalize, nullptr));
    }
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    std::vector<ConceptGraph::NodeRef> L = g.native_nodes();

    for (auto& r : L) {
        if (r.node->cache.features.vector_kind == VectorKind::Bad) ConceptGraph::raise_vector_error(*r.node);
    }
    const Weights weights = g.weights;

    // Native mode holds exactly the store's nodes, in order.
    bool native = is_native(g) && L.size() == g.node_list.size();
    for (size_t i = 0; native && i < L.size(); ++i) native = L[i].object.ptr() == g.node_list[i].ptr();
    if (g.native && !native) to_host(g);
    std::vector<uint32_t> rank;
    std::vector<std::pair<uint64_t, uint32_t>> native_existing;

    std::vector<std::pair<uint32_t, uint32_t>> existing;
    if (native) {
        g.last_add = ConceptGraph::LastAdd();
        // Each node's place in text order of the ids decides which end of an
        // edge comes first in its key.
        std::vector<uint32_t> by_id(L.size());
        for (size_t i = 0; i < L.size(); ++i) by_id[i] = static_cast<uint32_t>(i);
        std::sort(by_id.begin(), by_id.end(), [&](uint32_t x, uint32_t y) {
            return PyUnicode_Compare(L[x].node->session_id.ptr(), L[y].node->session_id.ptr()) < 0;
        });
        rank.resize(L.size());
        for (size_t r = 0; r < by_id.size(); ++r) rank[by_id[r]] = static_cast<uint32_t>(r);
        native_existing.reserve(g.store.live());
        existing.reserve(g.store.live());
        g.store.for_each([&](uint32_t e) {
            uint32_t a = g.store.first(e), b = g.store.second(e);
            if (a > b) std::swap(a, b);
            existing.emplace_back(a, b);
            native_existing.emplace_back((static_cast<uint64_t>(a) << 32) | b, e);
        });
        std::sort(native_existing.begin(), native_existing.end());
    } else if (PyDict_GET_SIZE(g.edges.ptr()) > 0) {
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
    if (native) {
        // Similarities that only a read would need wait for it, computed from
        // a copy of the vectors as this batch sees them; those left from an
        // earlier batch are settled from that batch's copy first.
        g.store.settle_deferred();
        g.store.set_snapshot(std::make_shared<const VectorSnapshot>(feats));
        linker.defer_similarities(true);
    }
    uint64_t expected = g.store.version();
    // Rows on a few threads once there are enough of them to pay for it.
    const size_t threads = useful_threads(L.size(), 2048);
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
            more = linker.next(updates, 1 << 18, threads);
        }
        // Another thread may have used the graph while the lock was let go.
        if (native && (!g.native || g.store.version() != expected)) {
            native = false;
            to_host(g);
        }
        if (native) {
            apply_native(g, rank, updates, native_existing);
            expected = g.store.version();
        } else {
            apply_batch(g, L, updates);
        }
    }
    return result;
}

}  // namespace tolvane::graph::bind
