// The edge set: a graph's edges, and the one place that knows which of two
// forms they take.
//
// A dense graph holds millions of edges; as host objects each costs an edge
// object, a key tuple, an entry map and two map slots, some 450 bytes. The
// store form keeps them in the graph's EdgeStore (12 bytes each), with `edges`
// and every node's `neighbors` standing empty. The map form keeps them as
// those host objects. A graph starts in the store form; the first read of a
// map, an outside change to `nodes`, an id that is not a plain string or a
// settings change with edges present builds every map from the store, equal
// to what the host-object code would hold (the same orders, one entry object
// shared by both ends of an edge), and the graph keeps to the maps until
// clear(). The rest of the module asks the edge set and never the form. This
// file keeps the form and changes the edges; edge_reads.cpp reads them.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "tolvane/graph/measures.hpp"

#include "graph/edge_set.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// ---------------------------------------------------------------- the form
// Graphs in the store form by their `nodes` map, for the watcher.
std::unordered_map<PyObject*, ConceptGraph*>& owners() {
    static auto* m = new std::unordered_map<PyObject*, ConceptGraph*>();
    return *m;
}

// Every change to a watched `nodes` map, in any graph, takes the next value,
// so a graph's nodes_version never repeats one.
uint64_t g_nodes_clock = 0;

void on_nodes_event(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* value) {
    auto& m = owners();
    auto it = m.find(d);
    if (it == m.end()) return;
    ConceptGraph& g = *it->second;
    if (event == PyDict_EVENT_DEALLOCATED) {
        g.nodes_touched = true;
        g.nodes_version = 0;
        m.erase(it);
        return;
    }
    const uint64_t before = g.nodes_version;
    g.nodes_version = ++g_nodes_clock;
    const bool own = own_event(event, d, key, value);
    if (!own) g.nodes_touched = true;
    const bool appended = own && event == PyDict_EVENT_ADDED;
    g.append_from = appended ? before : 0;
    g.append_to = appended ? g.nodes_version : 0;
}

void unwatch_nodes(ConceptGraph& g) {
    g.nodes_version = 0;
    auto& m = owners();
    for (auto it = m.begin(); it != m.end();) {
        if (it->second == &g) {
            unwatch_dict(state.nodes_watcher, it->first);
            it = m.erase(it);
        } else {
            ++it;
        }
    }
}

void dict_put(PyObject* d, PyObject* key, PyObject* value) {
    nb::object held = checked(value);
    check(PyDict_SetItem(d, key, held.ptr()));
}

// Builds, from the store, `edges` (when `edge_map`) and the `neighbors` of the
// nodes `only` marks (null: all). Live ids ascending are the order of the
// edge map and of every node's neighbour map.
void build_maps(ConceptGraph& g, const std::vector<uint8_t>* only, bool edge_map) {
    const size_t n = g.node_list.size();
    std::vector<nb::object> ids(n), maps(n);
    for (size_t i = 0; i < n; ++i) {
        GraphNode& node = *nb::inst_ptr<GraphNode>(g.node_list[i]);
        ids[i] = node.session_id;
        maps[i] = node.neighbors;
        node.cache.weights_of = nullptr;
    }
    FloatCache weights;
    const EdgeStore& store = g.store;
    store.for_each([&](uint32_t e) {
        const uint32_t a = store.first(e), b = store.second(e);
        const bool ma = !only || (*only)[a], mb = !only || (*only)[b];
        if (!edge_map && !ma && !mb) return;
        const GraphEdge fields = store.fields(e, g.weights);
        if (edge_map) {
            nb::object key = checked(PyTuple_Pack(2, ids[a].ptr(), ids[b].ptr()));
            PyObject_GC_UnTrack(key.ptr());  // two strings: never part of a cycle
            GraphEdge* obj;
            nb::object edge = new_edge(&obj);
            *obj = fields;
            check(PyDict_SetItem(g.edges.ptr(), key.ptr(), edge.ptr()));
        }
        nb::object entry = make_entry(fields, &weights);
        if (ma) own_set(maps[a], ids[b].ptr(), entry.ptr());
        if (mb) own_set(maps[b], ids[a].ptr(), entry.ptr());
    });
}

// Lets go of the store and of every node's link to it. The graph's
// references to its nodes go to `keep` when given, else last.
void detach(ConceptGraph& g, std::vector<nb::object>* keep = nullptr) {
    for (auto& o : g.node_list) nb::inst_ptr<GraphNode>(o)->graph = nullptr;
    std::vector<nb::object> nodes;
    nodes.swap(g.node_list);
    g.store.clear();
    g.last_add = ConceptGraph::LastAdd();
    g.sums.clear();
    g.degree.clear();
    g.sums_version = UINT64_MAX;
    if (keep) std::move(nodes.begin(), nodes.end(), std::back_inserter(*keep));
}

// Before a graph lets go of its nodes (clear, collection, deallocation): a node
// still held elsewhere gets its neighbour map built, so it keeps showing what
// it showed while it was in the graph.
void release(ConceptGraph& g, std::vector<nb::object>* keep, bool emptying) {
    if (g.in_store && !g.node_list.empty() && g.store.live() > 0) {
        const size_t n = g.node_list.size();
        // References the graph's own `nodes` map holds, when no one else holds
        // the map or it is about to be emptied.
        std::vector<uint32_t> from_map(n, 0);
        if (g.nodes.is_valid() && PyDict_Check(g.nodes.ptr()) && (emptying || Py_REFCNT(g.nodes.ptr()) == 1)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(g.nodes.ptr(), &pos, &k, &v)) {
                GraphNode* node = node_ptr(v);
                if (node && node->graph == &g && node->index < n && g.node_list[node->index].ptr() == v) {
                    ++from_map[node->index];
                }
            }
        }
        std::vector<uint8_t> held(n, 0);
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            held[i] = Py_REFCNT(g.node_list[i].ptr()) > static_cast<Py_ssize_t>(1 + from_map[i]);
            any = any || held[i];
        }
        if (any) {
            g.in_store = false;  // a read from here on sees the maps as they are
            build_maps(g, &held, false);
        }
    }
    unwatch_nodes(g);
    detach(g, keep);
}

// Checking mode: the store's node list is the values of `nodes`, in order
// (checked once per state of `nodes`).
void check_node_list(const ConceptGraph& g) {
    static const ConceptGraph* checked_graph = nullptr;
    static uint64_t checked_version = 0;
    static size_t checked_size = 0;
    if (checked_graph == &g && checked_version == g.nodes_version && checked_size == g.node_list.size()) return;
    bool same = static_cast<size_t>(PyDict_GET_SIZE(g.nodes.ptr())) == g.node_list.size();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (size_t i = 0; same && PyDict_Next(g.nodes.ptr(), &pos, &k, &v); ++i) same = g.node_list[i].ptr() == v;
    check_mirror(same, "a graph's node list");
    checked_graph = &g;
    checked_version = g.nodes_version;
    checked_size = g.node_list.size();
}

// Which of two stored nodes' ids sorts first (plain strings in the store).
bool sorts_first(const ConceptGraph& g, uint32_t a, uint32_t b) {
    return PyUnicode_Compare(nb::inst_ptr<GraphNode>(g.node_list[a])->session_id.ptr(),
                             nb::inst_ptr<GraphNode>(g.node_list[b])->session_id.ptr()) < 0;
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

// ---------------------------------------------------------------- _update_edge's rule
// The rule, whatever the form: the pair's edge, when it has one, takes the
// update's fields (EdgeFields::update); a weight above 0 keeps the edge (a new
// pair made fresh, at the end of the order) and gives both ends one fresh
// entry; any other weight drops the pair everywhere. A form supplies
// find(pair), change(edge, u), add(pair, u), keep(pair, edge) and drop(pair, edge).
template <class Form>
void update_by_rule(Form& form, const typename Form::Pair& pair, const PairUpdate& u) {
    auto edge = form.find(pair);
    if (form.found(edge)) form.change(edge, u);
    if (u.weight > 0.0) {
        if (!form.found(edge)) edge = form.add(pair, u);
        form.keep(pair, edge);
    } else {
        form.drop(pair, edge);
    }
}

// The store form: a pair is two node numbers and the edge the pair had.
struct StoreForm {
    ConceptGraph& g;
    struct Pair {
        uint32_t a, b, edge;
        bool a_first;
    };
    uint32_t find(const Pair& p) const { return p.edge; }
    static bool found(uint32_t e) { return e != EdgeStore::kNoEdge; }
    void change(uint32_t e, const PairUpdate& u) { g.store.update(e, u.shared, u.similarity, u.weight, g.weights); }
    uint32_t add(const Pair& p, const PairUpdate& u) {
        return g.store.add(p.a_first ? p.a : p.b, p.a_first ? p.b : p.a, u.shared, u.similarity, u.weight, g.weights,
                           u.deferred);
    }
    void keep(const Pair&, uint32_t) {}
    void drop(const Pair&, uint32_t e) {
        if (found(e)) g.store.remove(e);
    }
};

// The edge map of the map form: a pair is its key and whether it may have an
// edge; its edge is the host object under the key. The entry a kept edge
// gives its ends is left in `entry` (the neighbour maps are the caller's).
struct EdgeMapForm {
    explicit EdgeMapForm(ConceptGraph& graph, FloatCache* floats_ = nullptr) : g(graph), floats(floats_) {}
    ConceptGraph& g;
    FloatCache* floats;
    nb::object entry;
    struct Pair {
        nb::object key;
        bool maybe_existing;
    };
    struct Edge {
        nb::object obj;
        GraphEdge* fields = nullptr;
    };
    Edge find(const Pair& p) const {
        Edge e;
        if (!p.maybe_existing) return e;
        PyObject* obj = dict_item(g.edges.ptr(), p.key.ptr());
        if (obj && (e.fields = edge_ptr(obj))) e.obj = nb::borrow(obj);
        return e;
    }
    static bool found(const Edge& e) { return e.fields != nullptr; }
    void change(const Edge& e, const PairUpdate& u) { e.fields->update(u.shared, u.similarity, u.weight); }
    Edge add(const Pair& p, const PairUpdate& u) {
        Edge e;
        e.obj = new_edge(&e.fields);
        e.fields->update(u.shared, u.similarity, u.weight);
        check(PyDict_SetItem(g.edges.ptr(), p.key.ptr(), e.obj.ptr()));
        return e;
    }
    void keep(const Pair&, const Edge& e) { entry = make_entry(*e.fields, floats); }
    void drop(const Pair& p, const Edge&) {
        entry = nb::object();
        check(PyDict_Pop(g.edges.ptr(), p.key.ptr(), nullptr));
    }
};

// _update_edge in the map form, both ends' maps included. Held by the caller:
// the ids and both nodes.
void update_maps(ConceptGraph& g, PyObject* a, PyObject* b, GraphNode& na, GraphNode& nb_, const PairUpdate& u) {
    EdgeMapForm form(g);
    update_by_rule(form, EdgeMapForm::Pair{edge_key(a, b), true}, u);
    na.cache.weights_of = nb_.cache.weights_of = nullptr;
    if (form.entry.is_valid()) {
        own_set(na.neighbors, b, form.entry.ptr());
        own_set(nb_.neighbors, a, form.entry.ptr());
    } else {
        own_pop(na.neighbors, b);
        own_pop(nb_.neighbors, a);
    }
}

PairUpdate single_update(const int64_t shared[kCategories], double sim, double w) {
    PairUpdate u{};
    for (int c = 0; c < kCategories; ++c) u.shared[c] = shared[c];
    u.similarity = sim;
    u.weight = w;
    return u;
}

}  // namespace

// ---------------------------------------------------------------- choosing the form
// Whether the edges are in the store, after following an outside change to
// `nodes` into the map form.
bool stored(ConceptGraph& g) {
    if (g.in_store && g.nodes_touched) edges_to_maps(g);
    if (g.in_store && mirror_checking()) check_node_list(g);
    return g.in_store;
}

// The node's number in g's store, or -1 when it is not one of g's nodes there.
int64_t store_index(ConceptGraph& g, nb::handle node) {
    GraphNode* n = node_ptr(node);
    if (!n || n->graph != &g || n->index >= g.node_list.size() || g.node_list[n->index].ptr() != node.ptr()) {
        return -1;
    }
    return n->index;
}

nb::object py_float(double v) {
    if (v == 0.0 && !std::signbit(v)) return nb::borrow(keys.zero);
    return checked(PyFloat_FromDouble(v));
}

nb::object make_entry(const GraphEdge& e, FloatCache* weights) {
    nb::object d = checked(PyDict_New());
    dict_put(d.ptr(), keys.shared_tags, PyLong_FromLongLong(e.shared_tags));
    dict_put(d.ptr(), keys.shared_entities, PyLong_FromLongLong(e.shared_entities));
    dict_put(d.ptr(), keys.shared_key_points, PyLong_FromLongLong(e.shared_key_points));
    dict_put(d.ptr(), keys.embedding_similarity, py_float(e.embedding_similarity).release().ptr());
    dict_put(d.ptr(), keys.weight, (weights ? weights->get(e.weight) : py_float(e.weight)).release().ptr());
    watch(d.ptr());
    return d;
}

void init_edge_set() {
    state.nodes_watcher = add_dict_consumer(on_nodes_event);
    ConceptGraph::release_edges = release;
}

void start_edges(ConceptGraph& g) {
    unwatch_nodes(g);
    g.nodes_touched = false;
    g.in_store = false;
    if (state.nodes_watcher < 0 || !PyDict_CheckExact(g.nodes.ptr())) return;
    if (!watch_dict(state.nodes_watcher, g.nodes.ptr())) return;
    owners()[g.nodes.ptr()] = &g;
    g.nodes_version = ++g_nodes_clock;
    // Without the watch an outside change to `nodes` would go unseen; an edge
    // map someone holds since before a clear must see the edges added next.
    g.in_store = Py_REFCNT(g.edges.ptr()) == 1;
}

void edges_to_maps(ConceptGraph& g) {
    if (!g.in_store) return;
    g.in_store = false;
    build_maps(g, nullptr, true);
    detach(g);
}

void settle(GraphNode& n) {
    if (n.graph) edges_to_maps(*n.graph);
}

void before_settings_change(ConceptGraph& g) {
    // The store derives weights from the settings its edges were made under.
    if (g.in_store && g.store.live() > 0) edges_to_maps(g);
}

void add_node(ConceptGraph& g, nb::handle id, nb::handle node) {
    // Ids other than plain strings compare through host code, which the store
    // does not run: such a graph keeps its edges as host objects.
    if (stored(g) && !PyUnicode_CheckExact(id.ptr())) edges_to_maps(g);
    own_set(g.nodes, id.ptr(), node.ptr());
    GraphNode& n = *nb::inst_ptr<GraphNode>(node);
    if (g.postings && g.append_to != 0 && g.append_to == g.nodes_version) {
        g.postings->appended(g.append_from, g.append_to, &n, node.ptr());
    }
    if (g.in_store) {
        n.graph = &g;
        n.index = static_cast<uint32_t>(g.node_list.size());
        g.node_list.push_back(nb::borrow(node));
    }
}

int64_t edge_count(ConceptGraph& g) {
    if (stored(g)) return static_cast<int64_t>(g.store.live());
    return PyDict_GET_SIZE(g.edges.ptr());
}

// ---------------------------------------------------------------- updates
void update_edge(ConceptGraph& g, PyObject* a, PyObject* b, nb::handle a_node, nb::handle b_node,
                 const int64_t shared[kCategories], double sim, double w) {
    const PairUpdate u = single_update(shared, sim, w);
    if (stored(g)) {
        const int64_t ia = store_index(g, a_node), ib = store_index(g, b_node);
        if (ia >= 0 && ib >= 0 && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
            const auto x = static_cast<uint32_t>(ia), y = static_cast<uint32_t>(ib);
            g.last_add = ConceptGraph::LastAdd();
            StoreForm form{g};
            update_by_rule(form, StoreForm::Pair{x, y, g.store.find(x, y), sorts_first(g, x, y)}, u);
            return;
        }
        edges_to_maps(g);
    }
    update_maps(g, a, b, node_of(a_node), node_of(b_node), u);
}

NodeLinks::NodeLinks(ConceptGraph& g, nb::handle node, bool created)
    : g_(g), node_(nb::borrow(node)), self_(node_of(node)), created_(created), scattered_(created) {
    g_.last_add = ConceptGraph::LastAdd();
    first_new_edge_ = static_cast<uint32_t>(g_.store.ids());
    seen_ = g_.store.version();
}

void NodeLinks::begin_run() {
    // Host code since the last run (a hash, a __float__) may have changed the
    // store through this graph, or ended the store form: the node's edges are
    // then looked up afresh.
    self_at_ = stored(g_) ? store_index(g_, node_) : -1;
    if (g_.in_store && self_at_ < 0) edges_to_maps(g_);
    if (!g_.in_store) return;
    if (g_.store.version() != seen_) {
        scattered_ = false;
        only_ours_ = false;
    }
    if (!scattered_) {
        // The node's edges by the other end's number (a new node has none).
        edge_to_.assign(g_.node_list.size(), EdgeStore::kNoEdge);
        const auto self = static_cast<uint32_t>(self_at_);
        for (uint32_t id : g_.store.edges_of(self)) {
            const uint32_t a = g_.store.first(id), b = g_.store.second(id);
            edge_to_[a == self ? b : a] = id;
        }
        scattered_ = true;
    }
}

void NodeLinks::update(PyObject* self_id, nb::handle other_key, GraphNode& other, const int64_t shared[kCategories],
                       double sim, double w) {
    const PairUpdate u = single_update(shared, sim, w);
    if (g_.in_store) {
        const auto self = static_cast<uint32_t>(self_at_);
        const uint32_t at = other.index;
        if (other.graph == &g_ && at < g_.node_list.size()) {
            const uint32_t edge = at < edge_to_.size() ? edge_to_[at] : EdgeStore::kNoEdge;
            StoreForm form{g_};
            update_by_rule(form, StoreForm::Pair{self, at, edge, sorts_first(g_, self, at)}, u);
            seen_ = g_.store.version();
            return;
        }
        edges_to_maps(g_);
    }
    // A pair that weighs nothing now only needs work when it had an edge.
    if (!(w > 0.0) && !contains(self_.neighbors, other_key.ptr())) return;
    update_maps(g_, self_id, other_key.ptr(), self_, other, u);
}

void NodeLinks::finish() {
    // The node's edges are the ones this add made, until the store changes.
    if (g_.in_store && created_ && only_ours_ && g_.store.version() == seen_) {
        g_.last_add = ConceptGraph::LastAdd{self_.index, first_new_edge_, static_cast<uint32_t>(g_.store.ids()),
                                            g_.store.version()};
    }
}

BatchLinks::BatchLinks(ConceptGraph& g, const std::vector<ConceptGraph::NodeRef>& nodes)
    : g_(g), nodes_(nodes) {
    // The store holds exactly the graph's nodes, in order, or the maps serve.
    stored_ = stored(g) && nodes.size() == g.node_list.size();
    for (size_t i = 0; stored_ && i < nodes.size(); ++i) stored_ = nodes[i].object.ptr() == g.node_list[i].ptr();
    if (g.in_store && !stored_) edges_to_maps(g);
    if (stored_) {
        g.last_add = ConceptGraph::LastAdd();
        // Each node's place in text order of the ids decides which end of an
        // edge comes first in its key.
        std::vector<uint32_t> by_id(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) by_id[i] = static_cast<uint32_t>(i);
        std::sort(by_id.begin(), by_id.end(), [&](uint32_t x, uint32_t y) {
            return PyUnicode_Compare(nodes[x].node->session_id.ptr(), nodes[y].node->session_id.ptr()) < 0;
        });
        rank_.resize(nodes.size());
        for (size_t r = 0; r < by_id.size(); ++r) rank_[by_id[r]] = static_cast<uint32_t>(r);
        stored_edges_.reserve(g.store.live());
        existing_.reserve(g.store.live());
        g.store.for_each([&](uint32_t e) {
            uint32_t a = g.store.first(e), b = g.store.second(e);
            if (a > b) std::swap(a, b);
            existing_.emplace_back(a, b);
            stored_edges_.emplace_back((static_cast<uint64_t>(a) << 32) | b, e);
        });
        std::sort(stored_edges_.begin(), stored_edges_.end());
    } else if (PyDict_GET_SIZE(g.edges.ptr()) > 0) {
        nb::dict pos;
        for (size_t i = 0; i < nodes.size(); ++i) pos[nodes[i].node->session_id] = nb::int_(i);
        // The edges as they are now, held: hashing a node id is host code.
        for (const auto& edge : dict_items(g.edges)) {
            PyObject* key = edge.first.ptr();
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* pa = dict_item(pos.ptr(), PyTuple_GET_ITEM(key, 0));
            PyObject* pb = pa ? dict_item(pos.ptr(), PyTuple_GET_ITEM(key, 1)) : nullptr;
            if (!pa || !pb) continue;
            auto ia = static_cast<uint32_t>(PyLong_AsUnsignedLong(pa));
            auto ib = static_cast<uint32_t>(PyLong_AsUnsignedLong(pb));
            if (ia != ib) existing_.emplace_back(std::min(ia, ib), std::max(ia, ib));
        }
    }
}

bool BatchLinks::defer(const std::vector<const NodeFeatures*>& feats) {
    if (!stored_) return false;
    // Similarities that only a read would need wait for it, computed from the
    // vectors as this batch sees them (the nodes' buffers, held); those left
    // from an earlier batch are settled from that batch's vectors first.
    g_.store.settle_deferred();
    g_.store.set_snapshot(std::make_shared<const VectorSnapshot>(feats));
    expected_ = g_.store.version();
    return true;
}

void BatchLinks::check_deferred() const {
    if (!stored_ || !g_.in_store || g_.store.version() != expected_ || g_.store.deferred() == 0) return;
    // Nothing has run since the batch read the nodes' features: the copy must
    // give what they give, node number for node number.
    bool same = true;
    const EdgeStore& store = g_.store;
    store.for_each([&](uint32_t e) {
        if (!same || !store.is_deferred(e)) return;
        const uint32_t a = std::min(store.first(e), store.second(e)), b = std::max(store.first(e), store.second(e));
        const NodeFeatures& fa = nb::inst_ptr<GraphNode>(g_.node_list[a])->cache.features;
        const NodeFeatures& fb = nb::inst_ptr<GraphNode>(g_.node_list[b])->cache.features;
        double now = fa.has_vector() ? cosine_to(fb, fa.vector.data(), fa.vector.size(), fa.norm) : 0.0;
        now = now > 0.0 ? now : 0.0;
        const double kept = store.similarity(e);
        same = std::memcmp(&now, &kept, sizeof now) == 0;
    });
    check_mirror(same, "a graph's deferred similarities");
}

void BatchLinks::apply(const std::vector<PairUpdate>& updates) {
    // Another thread may have used the graph while the lock was let go.
    if (stored_ && (!g_.in_store || g_.store.version() != expected_)) {
        stored_ = false;
        edges_to_maps(g_);
    }
    if (stored_) {
        StoreForm form{g_};
        for (const PairUpdate& u : updates) {
            uint32_t e = EdgeStore::kNoEdge;
            if (u.existing) {
                const uint64_t key = (static_cast<uint64_t>(u.i) << 32) | u.j;
                auto it = std::lower_bound(stored_edges_.begin(), stored_edges_.end(), std::make_pair(key, 0u));
                if (it != stored_edges_.end() && it->first == key) e = it->second;
            }
            update_by_rule(form, StoreForm::Pair{u.i, u.j, e, rank_[u.i] < rank_[u.j]}, u);
        }
        expected_ = g_.store.version();
    } else {
        apply_maps(updates);
    }
}

// The map form of one chunk of batch updates. The edge map and the edge
// objects change in pair order; each node's neighbour map then gets its own
// inserts and removals together, in the same pair order, so a node's map is
// touched in one run instead of once per pair across the whole graph.
void BatchLinks::apply_maps(const std::vector<PairUpdate>& updates) {
    const auto& L = nodes_;
    std::vector<nb::object> entries(updates.size());
    FloatCache weights;
    EdgeMapForm form(g_, &weights);
    for (size_t k = 0; k < updates.size(); ++k) {
        const PairUpdate& u = updates[k];
        // Held: comparing ids may run host code that gives a node another.
        nb::object a = L[u.i].node->session_id, b = L[u.j].node->session_id;
        update_by_rule(form, EdgeMapForm::Pair{edge_key(a.ptr(), b.ptr()), u.existing}, u);
        entries[k] = std::move(form.entry);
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

}  // namespace tolvane::graph::bind
