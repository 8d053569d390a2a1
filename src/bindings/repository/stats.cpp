// Per-scope subgraphs (a small cache of graphs over a scope's records) and the
// statistics computed on them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "lifecycle.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

// ---------------------------------------------------------------- subgraphs
nb::object build_subgraph(Repository& self, nb::handle memories) {
    nb::handle gw = self.graph_weights;
    nb::object g = mod_attr("ConceptGraph")(
        nb::arg("similarity_threshold") = gw.attr("similarity_threshold"),
        nb::arg("tag_weight") = gw.attr("tag_weight"), nb::arg("entity_weight") = gw.attr("entity_weight"),
        nb::arg("key_point_weight") = gw.attr("key_point_weight"),
        nb::arg("embedding_weight") = gw.attr("embedding_weight"));
    g.attr("add_conversations")(memories);
    return g;
}

nb::object cached_subgraph(Repository& self, nb::handle memories, nb::object* key_out) {
    nb::object key = graph_fingerprint(memories);
    if (key_out) *key_out = key;
    py::LockGuard guard(self.subgraph_build_lock);
    nb::object cache = self.subgraph_cache;
    if (nb::object graph = py::dict_get(cache, key); graph.is_valid()) {
        // Most recent at the end.
        py::check(PyDict_DelItem(cache.ptr(), key.ptr()));
        py::check(PyDict_SetItem(cache.ptr(), key.ptr(), graph.ptr()));
        return graph;
    }
    nb::object graph = build_subgraph(self, memories);
    graph.attr("calculate_densities")();
    graph.attr("calculate_centralities")();
    // Cached graphs answer statistics and display exports only: keep what
    // those read and drop every reference to the store's records.
    nb::object empty = nb::dict();
    for (nb::handle node : graph.attr("nodes").attr("values")()) {
        nb::object memoria = node.attr("memoria");
        nb::object source = py::get_or(memoria, "source");
        if (!truthy(source)) source = empty;
        nb::dict src;
        src["author"] = py::get_or(source, "author");
        src["origin"] = py::get_or(source, "origin");
        nb::dict slim;
        slim["superseded_by"] = py::get_or(memoria, "superseded_by");
        slim["valid_until"] = py::get_or(memoria, "valid_until");
        slim["source"] = src;
        node.attr("memoria") = slim;
        node.attr("embedding") = nb::list();
    }
    py::check(PyDict_SetItem(cache.ptr(), key.ptr(), graph.ptr()));
    long long capacity = py::as_limit(py::check_result(self_object(self).attr("_SUBGRAPH_CACHE_SIZE"), Kind::Int));
    while (PyDict_GET_SIZE(cache.ptr()) > capacity) {
        Py_ssize_t pos = 0;
        PyObject *oldest, *value;
        if (!PyDict_Next(cache.ptr(), &pos, &oldest, &value)) break;
        nb::object k = nb::borrow(oldest);
        py::check(PyDict_DelItem(cache.ptr(), k.ptr()));
    }
    return graph;
}

// ---------------------------------------------------------------- statistics
namespace {
// Whether two statistics maps hold the same values: numbers bit for bit (a
// NaN equals itself), containers item by item, anything else by identity or
// the host's equality.
bool same_values(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (PyList_CheckExact(a) || PyTuple_CheckExact(a)) {
        nb::object x = py::snapshot(a), y = py::snapshot(b);  // an item's __eq__ may edit the lists
        const Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
        if (PyTuple_GET_SIZE(y.ptr()) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!same_values(PyTuple_GET_ITEM(x.ptr(), i), PyTuple_GET_ITEM(y.ptr(), i))) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(a)) {
        nb::object x = py::checked(PyDict_Items(a)), y = py::checked(PyDict_Items(b));
        return same_values(x.ptr(), y.ptr());
    }
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}
}  // namespace

// get_stats of the cached subgraph over `records`. Its statistics are computed
// once per cached graph and handed out as fresh copies.
nb::object subgraph_stats(Repository& self, nb::handle records) {
    nb::object key;
    nb::object graph = cached_subgraph(self, records, &key);
    nb::object memo = self.subgraph_stats;
    nb::object stats;
    if (nb::object e = py::dict_get(memo, key); e.is_valid()) {
        if (PyTuple_GET_ITEM(e.ptr(), 0) == graph.ptr()) stats = nb::borrow(PyTuple_GET_ITEM(e.ptr(), 1));
    }
    if (stats.is_valid() && py::mirror_checking()) {
        nb::object now = graph.attr("get_stats")();
        py::check_mirror(same_values(now.ptr(), stats.ptr()), "a cached subgraph's statistics");
    }
    if (!stats.is_valid()) {
        stats = graph.attr("get_stats")();
        // Forget the statistics of graphs that left the cache.
        nb::list gone;
        for (auto [k, v] : nb::borrow<nb::dict>(memo)) {
            if (!nb::borrow<nb::dict>(self.subgraph_cache).contains(k)) gone.append(k);
        }
        for (nb::handle k : gone) PyDict_DelItem(memo.ptr(), k.ptr());
        py::check(PyDict_SetItem(memo.ptr(), key.ptr(), nb::make_tuple(graph, stats).ptr()));
    }
    // A new map with new lists each time, as the graph itself would give.
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(stats)) {
        out[k] = PyList_Check(v.ptr()) ? py::checked(PySequence_List(v.ptr())) : nb::borrow(v);
    }
    return out;
}

nb::object get_stats(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                     bool include_superseded) {
    nb::object memories = self.memories();
    bool scoped = is_scoped(user_id, session_id, tenant_id);
    nb::object records = scoped ? nb::object(scope_records(memories, user_id, session_id, tenant_id, false))
                                : nb::object(nb::list(memories));
    nb::list live = live_records(records);
    nb::object graph_records = include_superseded ? records : nb::object(live);
    nb::object graph_stats;
    if (!scoped && nb::len(graph_records) == nb::len(self.memories())) {
        // The global graph's statistics rewrite its nodes' measures; hold the
        // lock so a concurrent save cannot change the graph underneath.
        py::LockGuard guard(self.lock);
        self.ensure_graph();
        graph_stats = self.concept_graph.attr("get_stats")();
    } else {
        graph_stats = subgraph_stats(self, graph_records);
    }
    long long superseded = 0, with_from = 0, with_until = 0;
    for (nb::handle rec : snapshot(records)) {
        superseded += truthy(py::get_or(rec, "superseded_by"));
        with_from += truthy(py::get_or(rec, "valid_from"));
        with_until += truthy(py::get_or(rec, "valid_until"));
    }
    nb::dict out;
    out["total_memories"] = nb::len(records);
    out["live_memories"] = nb::len(live);
    out["superseded"] = superseded;
    out["with_valid_from"] = with_from;
    out["with_valid_until"] = with_until;
    out["graph_stats"] = graph_stats;
    out["memory_file"] = self.memory_file;
    out["storage_format"] = self.storage_format;
    out["output_format"] = self.output_format;
    out["toon_available"] = mod_attr("TOON_AVAILABLE");
    return out;
}

}  // namespace tolvane::repository::bind
