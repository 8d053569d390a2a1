// Densities and centralities from the neighbour entries' weights, the top
// lists and the statistics map.
#include <algorithm>
#include <cmath>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/graph/measures.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// Items kept by [:limit] of a list of n.
size_t slice_count(size_t n, int64_t limit) {
    if (limit >= 0) return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), n));
    int64_t k = static_cast<int64_t>(n) + limit;
    return k > 0 ? static_cast<size_t>(k) : 0;
}

// The "weight" of every entry of a neighbour map, in map order. Entries are
// small maps scattered over the heap, so reading them one by one waits on
// memory three times per entry (the entry, its key table, the float); here each
// level is requested for all entries of the node before any is read.
void collect_weights(nb::handle neighbors, std::vector<double>& out) {
    out.clear();
    auto weight_of = [](PyObject* entry) -> PyObject* {
        if (PyDict_CheckExact(entry)) {
            PyObject* w = dict_item(entry, keys.weight);
            if (!w) {
                PyErr_SetObject(PyExc_KeyError, keys.weight);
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
            if (PyDict_CheckExact(e)) prefetch_dict_table(e);
        }
        values.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            PyObject* w = weight_of(entries[i]);
            values[i] = w;
            if (w) __builtin_prefetch(w);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (values[i] && PyFloat_CheckExact(values[i])) {
                out.push_back(PyFloat_AS_DOUBLE(values[i]));
                continue;
            }
            // From here on host code may run (a weight's __float__, an entry's
            // __getitem__) and change the map or reuse these arrays, `out`
            // included (a density computed meanwhile): what is left is read
            // through references of its own into a list of its own, which
            // becomes `out` at the end.
            std::vector<std::pair<nb::object, nb::object>> rest;
            rest.reserve(entries.size() - i);
            for (size_t j = i; j < entries.size(); ++j) {
                rest.emplace_back(nb::borrow(entries[j]), values[j] ? nb::borrow(values[j]) : nb::object());
            }
            std::vector<double> mine(out);
            for (auto& [entry, w] : rest) {
                if (!w.is_valid()) w = checked(PyObject_GetItem(entry.ptr(), keys.weight));
                mine.push_back(as_double(w.ptr()));
            }
            out.swap(mine);
            return;
        }
        return;
    }
    nb::object values = checked(PyObject_CallMethod(neighbors.ptr(), "values", nullptr));
    nb::object it = checked(PyObject_GetIter(values.ptr()));
    std::vector<double> mine;
    while (PyObject* v = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(v);
        PyObject* w = weight_of(v);
        if (w) {
            nb::object held = nb::borrow(w);  // the entry's __float__ may replace it
            mine.push_back(as_double(held.ptr()));
        } else {
            nb::object wo = checked(PyObject_GetItem(v, keys.weight));
            mine.push_back(as_double(wo.ptr()));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    out.swap(mine);
}

thread_local std::vector<double> t_weights;

// The measure of a node from its neighbour weights.
double measure_of(const NodeWeights& w, bool density, int64_t total) {
    return density ? density_of_sum(w.sum, w.degree) : centrality_of_sum(w.sum, w.degree, total);
}

void set_node_measure(GraphNode& n, bool density, int64_t total) {
    const double v = measure_of(node_weights(n), density, total);
    (density ? n.density : n.centrality) = v;
}

}  // namespace

// ---------------------------------------------------------------- weight mirrors
// Density, centrality and the strongest path read every entry's "weight". The
// entries are small maps spread over the heap, so each node keeps the weights
// of its neighbour map in order (NodeCache::weights). The graph watches the
// neighbour maps and entries as a broad consumer of the package's dict watcher
// and counts every change the module did not make itself (to any map the
// package watches); any such change retires all mirrors, and the next read
// goes back to the maps (and builds the mirror again). Without a free watcher
// slot the mirrors are simply never used.
void on_dict_event(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* value) {
    if (event != PyDict_EVENT_DEALLOCATED && !own_event(event, d, key, value)) ++state.outside_changes;
}

// The write is matched by map, key and value: a flag held across the call
// would also pass what host code does meanwhile. A change that matches all
// three leaves what the module's write leaves.
namespace {
struct Own {
    OwnWrite prev = state.own;
    explicit Own(OwnWrite w) { state.own = w; }
    ~Own() { state.own = prev; }
    Own(const Own&) = delete;
    Own& operator=(const Own&) = delete;
};
}  // namespace

// The map is held for the call: a key's __eq__ or a dropped value's __del__
// may replace a node's map, and the host's map operations expect their
// caller to hold it.
void own_set(nb::handle d, PyObject* key, PyObject* value) {
    nb::object held = nb::borrow(d);
    Own own({d.ptr(), key, value});
    set_item(held, key, value);
}

void own_pop(nb::handle d, PyObject* key) {
    nb::object held = nb::borrow(d);
    Own own({d.ptr(), key, nullptr});
    pop_item(held, key);
}

void own_clear(nb::handle d) {
    Own own({d.ptr(), nullptr, nullptr});
    PyDict_Clear(d.ptr());
}

bool own_event(PyDict_WatchEvent event, PyObject* d, PyObject* key, PyObject* value) {
    const OwnWrite& w = state.own;
    if (d != w.dict) return false;
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED: return w.key && key == w.key && w.value && value == w.value;
        case PyDict_EVENT_DELETED: return w.key && key == w.key && !w.value;
        case PyDict_EVENT_CLEARED: return !w.key;
        default: return false;
    }
}

const std::vector<double>& mirrored_weights(GraphNode& n) {
    if (mirror_checking()) {
        std::vector<double> now;
        collect_weights(n.neighbors, now);
        check_mirror(same_doubles(now, n.cache.weights), "a graph node's neighbour weights");
    }
    return n.cache.weights;
}

bool watch(PyObject* d) {
    return PyDict_CheckExact(d) && watch_dict(state.dict_watcher, d);
}

bool mirror_valid(const GraphNode& n) {
    const NodeCache& c = n.cache;
    return c.weights_of != nullptr && c.weights_of == n.neighbors.ptr() && c.weights_stamp == state.outside_changes &&
           c.weights.size() == static_cast<size_t>(PyDict_GET_SIZE(c.weights_of));
}

// The node's entry weights in map order: from its mirror when valid, else
// from the maps, leaving a mirror for next time when every entry is a
// watchable map.
const std::vector<double>& host_weights(GraphNode& n) {
    if (mirror_valid(n)) return mirrored_weights(n);
    collect_weights(n.neighbors, t_weights);
    PyObject* nbrs = n.neighbors.ptr();
    NodeCache& c = n.cache;
    c.weights_of = nullptr;
    if (state.dict_watcher >= 0 && PyDict_CheckExact(nbrs)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool ok = watch(nbrs);
        while (ok && PyDict_Next(nbrs, &pos, &k, &v)) ok = watch(v);
        if (ok && static_cast<size_t>(PyDict_GET_SIZE(nbrs)) == t_weights.size()) {
            c.weights_of = nbrs;
            c.weights_stamp = state.outside_changes;
            c.weights = t_weights;
        }
    }
    return t_weights;
}

// For a node argument that may be any object with `neighbors`.
void set_measure(nb::handle node, bool density, int64_t total) {
    if (GraphNode* n = node_ptr(node)) {
        set_node_measure(*n, density, total);
        return;
    }
    nb::object neighbors = node.attr("neighbors");
    collect_weights(neighbors, t_weights);
    double v = density ? density_of(t_weights.data(), t_weights.size())
                       : centrality_of(t_weights.data(), t_weights.size(), total);
    nb::setattr(node, density ? "density" : "centrality", nb::float_(v));
}

void calculate_all(ConceptGraph& g, bool density) {
    std::vector<std::pair<GraphNode*, NodeWeights>> all;
    if (all_node_weights(g, all)) {
        for (auto& [n, w] : all) (density ? n->density : n->centrality) = measure_of(w, density, g.total_conversations);
        return;
    }
    for (auto& [key, value] : dict_items(g.nodes)) set_node_measure(node_of(value), density, g.total_conversations);
}

void calculate_for(ConceptGraph& g, nb::handle ids, bool density) {
    nb::object it = checked(PyObject_GetIter(ids.ptr()));
    std::vector<nb::object> held;
    while (PyObject* id = PyIter_Next(it.ptr())) held.push_back(nb::steal(id));
    if (PyErr_Occurred()) throw nb::python_error();
    for (auto& id : held) {
        PyObject* v = dict_item(g.nodes.ptr(), id.ptr());
        if (!v) continue;
        nb::object hold = nb::borrow(v);
        set_node_measure(node_of(hold), density, g.total_conversations);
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

nb::dict get_stats(ConceptGraph& g) {
    calculate_all(g, true);
    calculate_all(g, false);
    auto items = dict_items(g.nodes);
    const int64_t n = static_cast<int64_t>(items.size());
    const int64_t n_edges = edge_count(g);
    double possible = static_cast<double>(n * (n - 1)) / 2.0;
    double global_density = possible > 0.0 ? static_cast<double>(n_edges) / possible : 0.0;
    std::vector<double> densities;
    NeumaierSum dsum, csum;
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
    out["density_entropy"] = density_entropy(densities, 10);
    out["top_density"] = top_nodes(g, nb::int_(10), true);
    out["top_centrality"] = top_nodes(g, nb::int_(10), false);
    return out;
}

}  // namespace tolvane::graph::bind
