// Native features of graph nodes: kept in each node, refreshed from its Python
// fields. Compiled into every module that reads graphs natively.
#include <algorithm>
#include <cmath>

#include "common/runtime.hpp"
#include "graph/concept_graph.hpp"
#include "tolvane/common/neumaier.hpp"

namespace tolvane::graph::bind {

// Null for an invalid handle or any object that is not a GraphNode; otherwise the native GraphNode
// inside the host object.
GraphNode* node_ptr(nb::handle h) {
    if (!h.is_valid() || !nb::isinstance<GraphNode>(h)) return nullptr;
    return nb::inst_ptr<GraphNode>(h);
}

// Looks the item up in `interned`. An absent item gives kNoConcept, and an error raised by the
// item's __hash__ or __eq__ propagates.
ConceptId ConceptGraph::concept_id(nb::handle item) const {
    PyObject* v = nullptr;
    int r = PyDict_GetItemRef(interned.ptr(), item.ptr(), &v);
    if (r < 0) throw nb::python_error();
    if (r == 0) return kNoConcept;
    unsigned long id = PyLong_AsUnsignedLong(v);
    Py_DECREF(v);
    return static_cast<ConceptId>(id);
}

ConceptId ConceptGraph::intern(nb::handle item) {
    ConceptId id = concept_id(item);
    if (id != kNoConcept) return id;
    // A new id is the map's size before insertion, so ids run 0, 1, 2 in first-seen order. With
    // three concepts already interned, the fourth gets 3. Stopping below kNoConcept keeps the
    // marker from ever being handed out as a real id.
    Py_ssize_t next = PyDict_GET_SIZE(interned.ptr());
    if (next >= static_cast<Py_ssize_t>(kNoConcept)) throw nb::value_error("too many distinct concepts in one graph");
    nb::object v = nb::steal(PyLong_FromSsize_t(next));
    if (!v.is_valid() || PyDict_SetItem(interned.ptr(), item.ptr(), v.ptr()) < 0) throw nb::python_error();
    return static_cast<ConceptId>(next);
}

namespace {

// The size a set reports, or -1 for a container whose changes a size cannot
// reveal (its ids are then recomputed on every use).
Py_ssize_t seen_size(PyObject* o) {
    // Sets report their size and None counts as 0. Any other container gives -1, and features()
    // never treats -1 as fresh.
    if (PyAnySet_Check(o)) return PySet_GET_SIZE(o);
    if (o == Py_None) return 0;
    return -1;
}

}  // namespace

// A node's concept lists are reused only while the graph's generation matches and every field's
// size equals the size seen at the last read. Its vector is reused until vector_fresh is cleared
// or the list's length changes.
const NodeFeatures& ConceptGraph::features(GraphNode& node) {
    NodeCache& c = node.cache;
    bool fresh = c.generation == generation;
    for (int k = 0; fresh && k < kCategories; ++k) {
        Py_ssize_t s = seen_size(node.field(k)->ptr());
        fresh = s >= 0 && s == c.seen_sizes[k];
    }
    if (!fresh) {
        // Zeroed while reading, so an exception in the middle of a read leaves the node stale, and
        // it is read anew at its next use.
        c.generation = 0;
        for (int k = 0; k < kCategories; ++k) {
            PyObject* set = node.field(k)->ptr();
            auto& ids = c.features.concepts[k];
            ids.clear();
            if (set != Py_None) {
                nb::object it = nb::steal(PyObject_GetIter(set));
                if (!it.is_valid()) throw nb::python_error();
                while (PyObject* item = PyIter_Next(it.ptr())) {
                    nb::object hold = nb::steal(item);
                    ids.push_back(intern(hold));
                }
                if (PyErr_Occurred()) throw nb::python_error();
            }
            // Sorted and deduplicated, so linking compares sorted unique id lists. Items interned
            // as 5, 2, 5 become 2, 5.
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            c.seen_sizes[k] = seen_size(set);
        }
        c.generation = generation;
    }

    PyObject* emb = node.embedding.ptr();
    bool is_list = PyList_CheckExact(emb);
    if (!c.vector_fresh || (is_list && PyList_GET_SIZE(emb) != c.vector_seen_size)) {
        NodeFeatures& f = c.features;
        f.vector.clear();
        f.sq_norm = f.norm = 0.0;
        // These defaults stand for anything that is not a list: an empty vector, zero norms and a
        // seen size of -1.
        f.vector_kind = VectorKind::NotList;
        c.vector_seen_size = -1;
        if (is_list) {
            Py_ssize_t n = PyList_GET_SIZE(emb);
            f.vector.resize(static_cast<size_t>(n));
            f.vector_kind = VectorKind::List;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyList_GET_ITEM(emb, i);
                double v;
                if (PyFloat_CheckExact(item)) {
                    v = PyFloat_AS_DOUBLE(item);
                } else {
                    // Other elements go through __float__. On failure the error is cleared and the
                    // kind is set to Bad, and raise_vector_error reports it later.
                    v = PyFloat_AsDouble(item);
                    if (v == -1.0 && PyErr_Occurred()) {
                        PyErr_Clear();
                        f.vector_kind = VectorKind::Bad;
                        f.vector.clear();
                        break;
                    }
                }
                f.vector[static_cast<size_t>(i)] = v;
            }
            if (f.vector_kind == VectorKind::List) {
                // A compensated sum of squares. For [3, 4] this gives sq_norm 25 and norm 5.
                NeumaierSum s;
                for (double v : f.vector) s.add(v * v);
                f.sq_norm = s.result();
                f.norm = std::sqrt(f.sq_norm);
            }
            c.vector_seen_size = n;
        }
        c.vector_fresh = true;
    }
    return c.features;
}

std::vector<ConceptGraph::NodeRef> ConceptGraph::native_nodes() {
    std::vector<NodeRef> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(nodes.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(nodes.ptr(), &pos, &key, &value)) {
        GraphNode* n = node_ptr(value);
        if (!n) {
            PyErr_Format(PyExc_TypeError, "nodes must hold GraphNode values, got %.200s", Py_TYPE(value)->tp_name);
            throw nb::python_error();
        }
        out.push_back(NodeRef{nb::borrow(value), n});
    }
    // Features are read only after the walk ends, because reading them may run host code that
    // edits `nodes` during PyDict_Next.
    for (NodeRef& r : out) features(*r.node);
    return out;
}

void ConceptGraph::raise_vector_error(GraphNode& node) {
    std::vector<double> tmp;
    // If the conversion raises, the element's own exception propagates. Otherwise a TypeError
    // follows, and the cleared flag makes the next use read the vector again.
    tolvane::py::list_to_doubles(node.embedding, tmp);  // raises the element's own error
    node.cache.vector_fresh = false;
    throw nb::type_error("embedding holds an element that is not a number");
}

}  // namespace tolvane::graph::bind
