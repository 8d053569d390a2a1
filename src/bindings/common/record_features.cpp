// What the recall index keeps of one record.
#include "common/record_features.hpp"

#include "common/capi.hpp"
#include "common/json_encode.hpp"
#include "common/node_features.hpp"

namespace tolvane::py {

namespace ri = tolvane::recall_index;

// The codec's error is cleared, so a str with a lone surrogate gives just false and leaves no
// pending exception.
bool utf8_of(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out.assign(p, static_cast<size_t>(n));
    return true;
}

// On false, `f` may already hold some fields; the caller is meant to drop it whole.
bool record_features(PyObject* rec, nb::handle normalize, ri::RecordFeatures& f) {
    static PyObject* const k_id = interned("id");
    static PyObject* const k_tenant = interned("tenant_id");
    static PyObject* const k_created = interned("created_at");
    static PyObject* const k_embedding = interned("embedding");
    static PyObject* const k_window[3] = {interned("valid_from"), interned("valid_until"), interned("superseded_by")};
    static PyObject* const k_concepts[3] = {interned("tags"), interned("entities"), interned("key_points")};
    if (!PyDict_CheckExact(rec)) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // All keys are checked to be exact str before any value is read.
    while (PyDict_Next(rec, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
    }
    PyObject* id = dict_item(rec, k_id);
    // The id is required: a missing id, a non-str id or an unencodable id each give false.
    if (!id || !PyUnicode_CheckExact(id) || !utf8_of(id, f.id)) return false;
    PyObject* tenant = dict_item(rec, k_tenant);
    if (tenant && tenant != Py_None) {
        std::string t;
        if (!PyUnicode_CheckExact(tenant) || !utf8_of(tenant, t)) return false;
        f.tenant = std::move(t);
    }
    PyObject* created = dict_item(rec, k_created);
    // An exact str is kept when it encodes and silently left out when it does not; a str subclass
    // refuses the record; any other type is ignored.
    if (created && PyUnicode_CheckExact(created)) {
        std::string c;
        if (utf8_of(created, c)) f.created = std::move(c);
    } else if (created && PyUnicode_Check(created)) {
        return false;
    }
    // A window counts as present when any one of the three keys exists, even with the value None.
    for (PyObject* w : k_window) f.window = f.window || dict_item(rec, w) != nullptr;
    for (int c = 0; c < graph::kCategories; ++c) {
        PyObject* items = dict_item(rec, k_concepts[c]);
        if (!items || items == Py_None) continue;
        // Concept values must be exact lists of exact str before normalize runs, and its result
        // must be an exact set of exact str; an exception raised by normalize is swallowed and
        // turned into false.
        if (!PyList_CheckExact(items)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(items, i))) return false;
        }
        nb::object hold;
        try {
            hold = node_concepts(normalize, items);
        } catch (nb::python_error&) {
            return false;
        }
        if (!PySet_CheckExact(hold.ptr())) return false;
        for (nb::handle item : hold) {
            std::string text;
            if (!PyUnicode_CheckExact(item.ptr()) || !utf8_of(item.ptr(), text)) return false;
            f.concepts[c].push_back(std::move(text));
        }
    }
    PyObject* emb = dict_item(rec, k_embedding);
    // Floats are taken as they are and ints are converted: [1, 2.5] becomes {1.0, 2.5}. An int too
    // large for a double raises OverflowError, which gives false. A non-list embedding leaves the
    // vector untouched.
    if (emb && PyList_CheckExact(emb)) {
        const Py_ssize_t n = PyList_GET_SIZE(emb);
        f.vector.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = PyList_GET_ITEM(emb, i);
            if (PyFloat_CheckExact(x)) {
                f.vector[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(x);
            } else if (PyLong_CheckExact(x)) {
                const double d = PyLong_AsDouble(x);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
                f.vector[static_cast<size_t>(i)] = d;
            } else {
                return false;
            }
        }
    }
    return true;
}

bool written_as_saved(PyObject* rec, std::string_view bytes) {
    json::Document doc;
    try {
        // The record is encoded at nesting level 1 and rendered with the same indent, the form it
        // has as an item of the saved list; the comparison is byte for byte.
        JsonEncoder(doc).value(rec, 1);
    } catch (nb::python_error&) {
        return false;
    }
    return doc.render_string(1) == bytes;
}

}  // namespace tolvane::py
