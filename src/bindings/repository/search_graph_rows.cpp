// A stale global graph's nodes for one search, made without node objects
// and kept with the records they came from for the next search.
#include "search_graph_parts.hpp"

#include "common/node_features.hpp"
#include "common/record_registry.hpp"
#include "common/vector_mirror.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/parallel.hpp"

namespace tolvane::repository::bind {

// ---------------------------------------------------------------- rows on demand
// A stale global graph would be rebuilt whole for this search, every edge of
// every node, although the scoring reads only the density of the nodes that
// score. When nothing can tell the difference (the repository's own graph
// type and property, no debug log of the rebuild), the search builds the
// nodes alone in a private graph, which gives it the very concept sets and
// vectors a rebuild would, and computes the densities it needs row by row as
// the rebuild would have. The global graph stays stale and is built by its
// first reader.
bool rows_on_demand(nb::handle self_obj, const Repository& self) {
    if (!self.graph_dirty || self.debug) return false;
    if (Py_TYPE(self_obj.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<Repository>().ptr())) return false;
    return Py_TYPE(self.concept_graph.ptr()) ==
           reinterpret_cast<PyTypeObject*>(nb::type<graph::bind::ConceptGraph>().ptr());
}

namespace {

PyObject* node_key(int k) {
    static PyObject* keys[5] = {py::interned("id"), py::interned("tags"),
                                py::interned("entities"), py::interned("key_points"),
                                py::interned("embedding")};
    return keys[k];
}

// What a node is built from: the record map (a plain map), and the values it
// holds under the keys the graph reads (as the record registry has them),
// under the one mirror rule.
void node_source(PyObject* rec, Repository::NodeSource& out) {
    const py::RecordFields f = py::record_fields(rec);
    // Held before a snapshot is taken: the map's values, as long as it holds them.
    nb::object values[5];
    PyObject* const read[5] = {f.id, f.concepts[0], f.concepts[1], f.concepts[2], f.embedding};
    for (int k = 0; k < 5; ++k) values[k] = nb::borrow(read[k]);
    out.record = nb::borrow(rec);
    out.version = f.version;
    for (int k = 0; k < 4; ++k) {
        out.present[k] = values[k].is_valid();
        if (out.present[k]) out.fields[k].take(values[k].ptr(), true);
    }
    out.embedding = std::move(values[4]);
    out.vector.reset();
}

// Whether the node's vector still describes `emb`, the value its source
// noted: a value that is not a list gives no vector whatever it holds; a list
// must still be served by the numbers the node shares with the vector mirror.
// Reads only (see VectorMirror::serving); `at` gets the mirror's entry that
// vouches, if one does.
bool vector_stands(const Repository::NodeSource& s, PyObject* emb, uint32_t* at = nullptr) noexcept {
    if (!emb || !PyList_CheckExact(emb)) return true;
    return s.vector && py::vector_mirror().serving(emb, at) == s.vector.get();
}

// Whether the record and its fields are those the node was built from, the
// vector value included; its elements are left to still_elements. Runs no
// host code (a kept record is a plain map).
bool still_fields(const Repository::NodeSource& s, PyObject* rec, PyObject** emb) {
    if (s.record.ptr() != rec) return false;
    const py::RecordFields f = py::record_fields(rec);
    PyObject* const now[4] = {f.id, f.concepts[0], f.concepts[1], f.concepts[2]};
    for (int k = 0; k < 4; ++k) {
        if ((now[k] != nullptr) != s.present[k] || (now[k] && !s.fields[k].same(now[k]))) return false;
    }
    if (f.embedding != s.embedding.ptr()) return false;
    *emb = f.embedding;
    return true;
}

// What the sources' records hold now, read without host code: bit 1, the
// record is the one noted and its map unchanged since (its version), so its
// values are those noted, and they hold the same items; bit 2, the vector
// noted is still served by the numbers its node shares with the vector
// mirror (a copy whose snapshot is not yet held cannot vouch).
// These are pure memory reads, a vector's as large as its numbers, so a
// large store shares them among a few threads (this thread holds the
// interpreter lock), each a run of its own.
std::vector<uint8_t> still_sources(const std::vector<Repository::NodeSource>& sources, PyObject* records) {
    const size_t n = sources.size();
    std::vector<uint8_t> out(n, 0);
    size_t elements = n;
    for (const auto& s : sources) {
        PyObject* v = s.embedding.ptr();
        if (v && PyList_CheckExact(v)) elements += static_cast<size_t>(PyList_GET_SIZE(v));
    }
    std::vector<uint32_t> entries(n, py::VectorMirror::kNoEntry);
    const size_t threads = useful_threads(elements, size_t{1} << 17);
    run_parallel(threads, [&](size_t t) {
        const size_t end = n * (t + 1) / threads;
        for (size_t i = n * t / threads; i < end; ++i) {
            if (i + 1 < end) {
                __builtin_prefetch(PyTuple_GET_ITEM(records, static_cast<Py_ssize_t>(i + 1)));
                if (PyObject* next = sources[i + 1].embedding.ptr()) py::prefetch_elements(next);
            }
            const Repository::NodeSource& s = sources[i];
            PyObject* rec = PyTuple_GET_ITEM(records, static_cast<Py_ssize_t>(i));
            uint8_t v = 0;
            if (rec == s.record.ptr() && s.version != 0 && py::known_record_version(rec) == s.version) {
                bool same = true;
                for (int k = 0; same && k < 4; ++k) same = !s.present[k] || s.fields[k].same(s.fields[k].object());
                if (same) v |= 1;
            }
            if (vector_stands(s, s.embedding.ptr(), &entries[i])) v |= 2;
            out[i] = v;
        }
    });
    // The mirror's copies the nodes share are in use: a sweep must keep them.
    py::vector_mirror().touch(entries);
    return out;
}

// ---- nodes without node objects
// A search needs of each node only its concept ids and its vector, and making
// a GraphNode for each record costs more than computing those. The pass below
// computes them as the graph's node code does (the same normaliser on the same
// values, the same vector conversion) and keeps them, with the record each
// came from, for the next search. `search_nodes` holds the Python side: the
// concept ids by text, the node position of each record id, and each node's
// record. A record the graph would refuse is left to node_graph below, which
// raises what a rebuild raises.
struct LeftToGraph {};

// The node's vector (py::vector_features); LeftToGraph for an element that
// is not a number.
void record_vector(PyObject* emb, graph::NodeFeatures& f, bool anew = false) {
    py::vector_features(emb, f, anew);
    if (f.vector_kind == graph::VectorKind::Bad) throw LeftToGraph{};
}

// The features of a node from the values value(k) gives for node_key(k) (a
// null object: the key is absent), as the graph's node code makes them (the
// one builder, common/node_features.hpp); with `anew` the vector is read anew
// for checking mode. Every value is held while host code (the normaliser, an
// item's __hash__ or __eq__, an element's __float__) may take it out of the
// record. LeftToGraph for a vector element that is not a number (the
// rebuild's own error is raised by node_graph).
template <class Value>
void node_features(Value value, nb::handle normalize, PyObject* interned, graph::NodeFeatures& f,
                   bool anew = false) {
    for (int k = 0; k < graph::kCategories; ++k) {
        nb::object v = value(k + 1);
        nb::object items = py::node_concepts(normalize, v.ptr());
        py::concept_ids(interned, items.ptr(), f.concepts[k]);
    }
    nb::object emb = value(4);
    record_vector(emb.ptr(), f, anew);
}

// The features of a node from a record's values as they are when each is read.
void record_features(PyObject* rec, nb::handle normalize, PyObject* interned, graph::NodeFeatures& f) {
    node_features([rec](int k) { return nb::borrow(py::dict_item(rec, node_key(k))); }, normalize, interned, f);
}

// Checking mode compares a kept node with the features of its record's values
// as they were when the node was judged current: other threads and host code
// that the check itself runs (the normaliser) may edit a record meanwhile,
// which the next search sees. So the values are copied, without host code,
// at a moment the record still holds what the node was made from; a record
// that no longer does is not compared (its node is not trusted again).
struct KeptValues {
    nb::object value[5];  // node_key order; lists and sets copied
    bool vector = false;  // the vector was trusted, not made again
};

nb::object private_copy(PyObject* v) {
    if (v && PyList_CheckExact(v)) return py::checked(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    if (v && PySet_CheckExact(v)) return py::checked(PySet_New(v));
    return nb::borrow(v);
}

std::optional<KeptValues> kept_values(const Repository::NodeSource& s, PyObject* rec, bool vector_trusted) {
    PyObject* v[5];
    for (int k = 0; k < 5; ++k) v[k] = py::dict_item(rec, node_key(k));
    if (s.record.ptr() != rec || v[4] != s.embedding.ptr()) return std::nullopt;
    for (int k = 0; k < 4; ++k) {
        if ((v[k] != nullptr) != s.present[k] || (v[k] && !s.fields[k].same(v[k]))) return std::nullopt;
    }
    KeptValues out;
    out.vector = vector_trusted && vector_stands(s, v[4]);
    for (int k = 0; k < 5; ++k) out.value[k] = private_copy(v[k]);
    return out;
}

// Checking mode's comparison of the first `kept` nodes with nodes made anew
// from the values their records held when they were judged current (`check`;
// none where a record no longer held what its node was made from).
void check_kept_nodes(const std::vector<std::optional<KeptValues>>& check, size_t kept, PyObject* records,
                      PyObject* state, const std::vector<graph::NodeFeatures>& feats) {
    PyObject* interned = PyList_GET_ITEM(state, 0);
    PyObject* index = PyList_GET_ITEM(state, 1);
    PyObject* memoria = PyList_GET_ITEM(state, 2);
    nb::object normalize = py::module_attr("tolvane.utils.text", "normalize_items");
    graph::NodeFeatures now;
    for (size_t i = 0; i < kept; ++i) {
        if (!check[i]) continue;
        const KeptValues& values = *check[i];
        PyObject* pos = PyDict_GetItemWithError(index, values.value[0].ptr());
        if (!pos) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        const size_t at = PyLong_AsSize_t(pos);
        if (PyList_GET_ITEM(memoria, static_cast<Py_ssize_t>(at)) != PyTuple_GET_ITEM(records, static_cast<Py_ssize_t>(i))) {
            continue;
        }
        node_features([&](int k) { return values.value[k]; }, normalize, interned, now, true);
        const graph::NodeFeatures& was = feats[at];
        bool same = !values.vector || (now.vector_kind == was.vector_kind && py::same_doubles(now.vector, was.vector));
        for (int k = 0; k < graph::kCategories; ++k) same = same && now.concepts[k] == was.concepts[k];
        py::check_mirror(same, "a graph search node's features");
    }
}

}  // namespace

// Fills the leased nodes for `records` (a tuple: the walk reads a private copy
// of the store's list, which the normaliser or another thread may change),
// reusing what the last search made while its records still hold what they
// held. What a node is built from is noted before its features are computed
// from it, so an edit landing while host code runs is seen by the next search.
// False when a record must go through the graph's own node code.
bool record_nodes(NodesLease& made, nb::handle records, bool& unchanged) {
    unchanged = false;
    auto& sources = made.sources;
    auto& feats = made.feats;
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(records.ptr()));
    auto item = [&](size_t i) { return PyTuple_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i)); };
    const bool have = PyList_CheckExact(made.nodes.ptr());
    size_t kept = 0;
    std::vector<size_t> stale_vectors;  // kept records whose vector elements are copied again
    if (have && sources.size() <= n) {
        const std::vector<uint8_t> still = still_sources(sources, records.ptr());
        for (; kept < sources.size(); ++kept) {
            if (!(still[kept] & 1)) {
                // A map changed since, or not seen whole: its values are read.
                PyObject* emb = nullptr;
                if (!still_fields(sources[kept], item(kept), &emb)) break;
                sources[kept].version = py::record_version(item(kept));
            }
            if (!(still[kept] & 2)) stale_vectors.push_back(kept);
        }
    }
    std::vector<std::optional<KeptValues>> check;
    if (py::mirror_checking()) {
        for (size_t i = 0; i < kept; ++i) check.push_back(kept_values(sources[i], item(i), true));
        for (size_t i : stale_vectors) {
            if (check[i]) check[i]->vector = false;
        }
    }
    nb::object state;
    // Every record the very one, holding what it held: every node's features
    // (and so every density) stand.
    unchanged = have && kept == sources.size() && kept == n && stale_vectors.empty();
    if (have && kept == sources.size()) {
        state = made.nodes;
    } else {
        state = nb::make_tuple(nb::dict(), nb::dict(), nb::list());
        state = py::checked(PySequence_List(state.ptr()));
        kept = 0;
        sources.clear();
        feats.clear();
        made.forget_postings();
        stale_vectors.clear();
    }
    made.nodes = nb::none();
    PyObject* interned = PyList_GET_ITEM(state.ptr(), 0);
    PyObject* index = PyList_GET_ITEM(state.ptr(), 1);
    PyObject* memoria = PyList_GET_ITEM(state.ptr(), 2);
    {
        // A vector seen before is copied again and from now on held by the
        // vector mirror; one edited in place gets its new numbers.
        for (size_t i : stale_vectors) {
            PyObject* rec = item(i);
            nb::object emb = nb::borrow(py::dict_item(rec, node_key(4)));
            sources[i].vector.reset();
            nb::object id = nb::borrow(py::dict_item(rec, node_key(0)));
            PyObject* pos = id.is_valid() ? PyDict_GetItemWithError(index, id.ptr()) : nullptr;
            if (!pos) {
                // Host code gave the record another id: its node is made again next time.
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            const size_t at = PyLong_AsSize_t(pos);
            if (PyList_GET_ITEM(memoria, static_cast<Py_ssize_t>(at)) == rec) {
                try {
                    record_vector(emb.ptr(), feats[at]);
                } catch (const LeftToGraph&) {
                    return false;
                }
                sources[i].vector = feats[at].vector.buffer();
            }
        }
    }
    if (kept > 0 && py::mirror_checking()) check_kept_nodes(check, kept, records.ptr(), state.ptr(), feats);
    nb::object normalize = py::module_attr("tolvane.utils.text", "normalize_items");
    for (size_t i = kept; i < n; ++i) {
        PyObject* rec = item(i);
        if (!PyDict_CheckExact(rec)) return false;
        nb::object id = nb::borrow(py::dict_item(rec, node_key(0)));
        if (!id.is_valid()) return false;
        nb::object next = py::checked(PyLong_FromSize_t(feats.size()));
        PyObject* pos = PyDict_SetDefault(index, id.ptr(), next.ptr());
        if (!pos) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {  // an id the graph cannot key by
                PyErr_Clear();
                return false;
            }
            throw nb::python_error();
        }
        const bool fresh = pos == next.ptr();
        sources.emplace_back();
        node_source(rec, sources.back());
        if (fresh) {
            feats.emplace_back();
            try {
                record_features(rec, normalize, interned, feats.back());
            } catch (const LeftToGraph&) {
                return false;
            }
            sources.back().vector = feats.back().vector.buffer();
            py::check(PyList_Append(memoria, rec));
        }
    }
    made.nodes = state;
    return true;
}

// The nodes a rebuild would make from `records`, in a graph of their own,
// through the graph's own node code: for records record_nodes leaves to it,
// with the errors the rebuild would raise for a record it cannot take.
nb::object node_graph(nb::handle records) {
    py::GcPause pause;
    nb::object g = nb::type<graph::bind::ConceptGraph>()();
    nb::object ensure = g.attr("_ensure_node");
    const Py_ssize_t n = PyTuple_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) ensure(nb::borrow(PyTuple_GET_ITEM(records.ptr(), i)));
    return g;
}

}  // namespace tolvane::repository::bind
