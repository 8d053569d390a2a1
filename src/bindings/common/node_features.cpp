// The one builder of a graph node's features (node_features.hpp).
#include "common/node_features.hpp"

#include <algorithm>
#include <cmath>

#include "common/capi.hpp"
#include "common/vector_mirror.hpp"
#include "tolvane/common/neumaier.hpp"

namespace tolvane::py {

// A missing field is normalized as a new empty list, so a node without the key holds whatever
// `normalize` makes of [], not nothing.
nb::object node_concepts(nb::handle normalize, PyObject* value) {
    if (value) return normalize(nb::handle(value));
    return normalize(checked(PyList_New(0)));
}

graph::ConceptId intern_concept(PyObject* interned, nb::handle item) {
    nb::object v = dict_get(interned, item);
    if (v.is_valid()) return static_cast<graph::ConceptId>(PyLong_AsUnsignedLong(v.ptr()));
    // The new id is the map's size before the insert, so ids stay dense from 0 while only this
    // function writes to `interned`: with three items known, a fourth gets id 3.
    const Py_ssize_t next = PyDict_GET_SIZE(interned);
    // Refusing once the size reaches kNoConcept keeps that value free as the no-concept marker;
    // the largest id given out is kNoConcept - 1.
    if (next >= static_cast<Py_ssize_t>(graph::kNoConcept)) {
        throw nb::value_error("too many distinct concepts in one graph");
    }
    nb::object id = checked(PyLong_FromSsize_t(next));
    check(PyDict_SetItem(interned, item.ptr(), id.ptr()));
    return static_cast<graph::ConceptId>(next);
}

void concept_ids(PyObject* interned, PyObject* items, std::vector<graph::ConceptId>& ids, bool* odd) {
    ids.clear();
    if (items != Py_None) {
        nb::object it = checked(PyObject_GetIter(items));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            // PyIter_Next gives a new reference; stealing it releases each item at the end of its
            // turn, also when intern_concept throws.
            nb::object hold = nb::steal(item);
            // `odd` is only set here, never cleared, so the caller starts it at false.
            if (odd && !PyUnicode_CheckExact(item)) *odd = true;
            ids.push_back(intern_concept(interned, hold));
        }
        // PyIter_Next returns null both at the end and on an error; only this check tells them
        // apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    std::sort(ids.begin(), ids.end());
    // Items interned as [3, 1, 3] end as [1, 3].
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void concept_union(const graph::NodeFeatures& f, std::vector<graph::ConceptId>& out) {
    out.clear();
    for (int k = 0; k < graph::kCategories; ++k) out.insert(out.end(), f.concepts[k].begin(), f.concepts[k].end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void vector_features(PyObject* emb, graph::NodeFeatures& f, bool anew) {
    // Fields are reset first so that each early return leaves an empty vector and zero norms; a
    // value that is not an exact list stays NotList.
    f.vector.clear();
    f.sq_norm = f.norm = 0.0;
    f.vector_kind = graph::VectorKind::NotList;
    if (!emb) {
        f.vector_kind = graph::VectorKind::List;
        return;
    }
    if (!PyList_CheckExact(emb)) return;
    if (anew) {
        std::vector<double> now;
        if (list_to_doubles(emb, now, OnBadNumber::Report) == Numbers::Bad) {
            f.vector_kind = graph::VectorKind::Bad;
            return;
        }
        f.vector = std::move(now);
    } else {
        CachedVector copy = vector_mirror().get(emb, OnBadNumber::Report);
        if (!copy.buffer) {
            f.vector_kind = graph::VectorKind::Bad;
            return;
        }
        f.vector.share(std::move(copy.buffer));
    }
    f.vector_kind = graph::VectorKind::List;
    NeumaierSum s;
    // Squares are summed with compensation against rounding: [3, 4] gives sq_norm 25 and norm 5.
    for (double v : f.vector) s.add(v * v);
    f.sq_norm = s.result();
    f.norm = std::sqrt(f.sq_norm);
}

}  // namespace tolvane::py
