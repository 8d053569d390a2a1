// Native mode: a graph's edges kept in its EdgeStore alone, and the host maps
// (`edges`, every node's `neighbors`) built only when someone reads them.
//
// A dense graph holds millions of edges; as host objects each costs an edge
// object, a key tuple, an entry map and two map slots, some 450 bytes. The
// store keeps 12. What the graph computes from its edges (the adds, the
// measures, the statistics) reads the store; the first read of a map builds
// all of them, equal to what the host-object code would hold (the same
// orders, one entry object shared by both ends of an edge), and the graph
// stays with the maps from then on.
#include <iterator>
#include <unordered_map>

#include "tolvane/graph/measures.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// Graphs in native mode by their `nodes` map, for the watcher.
std::unordered_map<PyObject*, ConceptGraph*>& owners() {
    static auto* m = new std::unordered_map<PyObject*, ConceptGraph*>();
    return *m;
}

void on_nodes_event(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* value) {
    auto& m = owners();
    auto it = m.find(d);
    if (it == m.end()) return;
    if (event == PyDict_EVENT_DEALLOCATED) {
        it->second->nodes_touched = true;
        m.erase(it);
    } else if (!own_event(event, d, key, value)) {
        it->second->nodes_touched = true;
    }
}

void unwatch_nodes(ConceptGraph& g) {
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
        GraphEdge fields = edge_fields(g, e);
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
    unwatch_nodes(g);
    if (keep) std::move(nodes.begin(), nodes.end(), std::back_inserter(*keep));
}

// Before a graph lets go of its nodes (clear, collection, deallocation): a node
// still held elsewhere gets its neighbour map built, so it keeps showing what
// it showed while it was in the graph.
void release(ConceptGraph& g, std::vector<nb::object>* keep, bool emptying) {
    if (g.native && !g.node_list.empty() && g.store.live() > 0) {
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
            g.native = false;  // a read from here on sees the maps as they are
            build_maps(g, &held, false);
        }
    }
    detach(g, keep);
}

}  // namespace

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

void init_native() {
    state.nodes_watcher = add_dict_consumer(on_nodes_event);
    ConceptGraph::release_native = release;
}

void start_native(ConceptGraph& g) {
    unwatch_nodes(g);
    g.nodes_touched = false;
    g.native = false;
    // Without a watcher an outside change to `nodes` would go unseen; an edge
    // map someone holds since before a clear must see the edges added next.
    if (state.nodes_watcher < 0 || !PyDict_CheckExact(g.nodes.ptr())) return;
    if (Py_REFCNT(g.edges.ptr()) > 1) return;
    if (!watch_dict(state.nodes_watcher, g.nodes.ptr())) return;
    owners()[g.nodes.ptr()] = &g;
    g.native = true;
}

bool is_native(ConceptGraph& g) {
    if (g.native && g.nodes_touched) to_host(g);
    return g.native;
}

void to_host(ConceptGraph& g) {
    if (!g.native) return;
    g.native = false;
    build_maps(g, nullptr, true);
    detach(g);
}

int64_t native_index(ConceptGraph& g, nb::handle node) {
    GraphNode* n = node_ptr(node);
    if (!n || n->graph != &g || n->index >= g.node_list.size() || g.node_list[n->index].ptr() != node.ptr()) {
        return -1;
    }
    return n->index;
}

void settle(GraphNode& n) {
    if (n.graph) to_host(*n.graph);
}

GraphEdge edge_fields(const ConceptGraph& g, uint32_t e) {
    GraphEdge f;
    f.shared_tags = g.store.shared(e, kTags);
    f.shared_entities = g.store.shared(e, kEntities);
    f.shared_key_points = g.store.shared(e, kKeyPoints);
    f.embedding_similarity = g.store.similarity(e);
    f.weight = g.store.weight(e, g.weights);
    return f;
}

void native_measures(ConceptGraph& g, bool density, const std::vector<uint8_t>* only) {
    const size_t n = g.node_list.size();
    // One pass over the store serves every node, so it is made for all of
    // them and kept until the store changes; edges only added since are added
    // to the sums kept.
    if (g.sums_version != g.store.version() || g.sums.size() != n) {
        if (g.sums_version != UINT64_MAX && g.sums_rewrites == g.store.rewrites() && g.sums.size() <= n &&
            g.sums_ids <= g.store.ids()) {
            g.store.extend_weight_sums(g.sums_ids, n, g.weights, g.sums, g.degree);
        } else {
            g.store.weight_sums(n, g.weights, nullptr, g.sums, g.degree);
        }
        g.sums_version = g.store.version();
        g.sums_rewrites = g.store.rewrites();
        g.sums_ids = g.store.ids();
    }
    const std::vector<NeumaierSum>& sums = g.sums;
    const std::vector<uint32_t>& degree = g.degree;
    for (size_t i = 0; i < n; ++i) {
        if (only && !(*only)[i]) continue;
        GraphNode& node = *nb::inst_ptr<GraphNode>(g.node_list[i]);
        if (density) {
            node.density = density_of_sum(sums[i].result(), degree[i]);
        } else {
            node.centrality = centrality_of_sum(sums[i].result(), degree[i], g.total_conversations);
        }
    }
}

int64_t edge_count(ConceptGraph& g) {
    if (is_native(g)) return static_cast<int64_t>(g.store.live());
    return PyDict_GET_SIZE(g.edges.ptr());
}

}  // namespace tolvane::graph::bind
