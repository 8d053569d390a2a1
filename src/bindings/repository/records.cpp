// public_record and the graph fingerprint of a record list.
#include <string_view>

#include "../common/json_encode.hpp"
#include "repository.hpp"
#include "tolvane/repository/fingerprint.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Feeds one value into the hasher by its exact type: None, the two bool singletons, str, int,
// float, and list or tuple with their items fed recursively. Any other value, including a dict or
// a subclass of str or int, goes in as its type name plus its repr.
void feed(FingerprintHasher& h, nb::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return h.none();
    if (o == Py_True || o == Py_False) return h.boolean(o == Py_True);
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(o, &n);
        if (p) return h.text(std::string_view(p, static_cast<size_t>(n)));
        // Lone surrogates have no UTF-8 form; their repr still tells them apart.
        PyErr_Clear();
    } else if (PyLong_CheckExact(o)) {
        // Values that fit a long long are hashed as integers. Larger ones go in as their decimal
        // text: 2**63 overflows and is fed as "9223372036854775808".
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 is ambiguous; only a pending error marks a failed conversion rather than
        // the number -1.
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow) return h.integer(x);
        std::string dec = py::str_utf8(nb::str(v));
        return h.big_integer(dec);
    } else if (PyFloat_CheckExact(o)) {
        return h.real(PyFloat_AS_DOUBLE(o));
    } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // A snapshot, so a list changed by another thread cannot end the walk
        // half way through an item count.
        nb::object items = py::snapshot(o);
        // The snapshot is a tuple, so its size and items are read with the tuple macros whether
        // the source was a list or a tuple.
        size_t n = static_cast<size_t>(PyTuple_GET_SIZE(items.ptr()));
        // Separate begin markers keep [1, 2] and (1, 2) apart. The item count sent first keeps
        // nesting apart, so [[1], 2] and [[1, 2]] differ.
        if (PyList_CheckExact(o)) {
            h.list_begin(n);
        } else {
            h.tuple_begin(n);
        }
        for (size_t i = 0; i < n; ++i) feed(h, PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
        return;
    }
    // The repr is encoded with backslashreplace, so text that has no UTF-8 form still encodes. The
    // type name sent with it separates two types whose reprs match.
    nb::object r = py::checked(PyObject_Repr(o));
    nb::object enc = py::checked(PyUnicode_AsEncodedString(r.ptr(), "utf-8", "backslashreplace"));
    h.other(Py_TYPE(o)->tp_name,
            std::string_view(PyBytes_AS_STRING(enc.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(enc.ptr()))));
}

}  // namespace

std::string json_text(nb::handle value) {
    json::Document doc;
    py::JsonEncoder encoder(doc);
    // The walk starts at nesting depth 0 and builds the whole document before it is rendered to
    // one string.
    encoder.value(value.ptr(), 0);
    return doc.render_string();
}

// Walks the dict in its own order with PyDict_Next. The result holds the same value objects, not
// copies.
nb::object public_record(nb::handle record) {
    nb::object result = py::checked(PyDict_New());
    PyObject* out = result.ptr();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record.ptr(), &pos, &key, &value)) {
        // Owning references are taken because the checks and PyDict_SetItem below may run that
        // code, which could drop the dict's only references to this key and value.
        nb::object key_ref = nb::borrow(key), value_ref = nb::borrow(value);  // a key's __hash__ is host code
        if (py::text_is(key, "embedding") || py::text_is(key, "embedding_identifier")) continue;
        py::check(PyDict_SetItem(out, key, value));
    }
    return result;
}

// Each record feeds a fixed sequence: the eight members in this order, then two source values,
// then one embedding flag. Every record therefore contributes eleven hash inputs after its
// record_begin.
nb::object graph_fingerprint(nb::handle memories) {
    static const char* const kMembers[] = {"id",         "summary",     "tags",         "entities",
                                           "key_points", "valid_from",  "valid_until", "superseded_by"};
    FingerprintHasher h;
    nb::object items = py::snapshot(memories);
    for (nb::handle rec : nb::borrow<nb::tuple>(items)) {
        h.record_begin();
        for (const char* k : kMembers) feed(h, py::get_or(rec, k));
        nb::object source = py::get_or(rec, "source");
        // A falsy source (absent, None, empty) feeds two nones, so the records that follow stay
        // aligned with the ones before.
        if (truthy(source)) {
            feed(h, py::get_or(source, "author"));
            feed(h, py::get_or(source, "origin"));
        } else {
            h.none();
            h.none();
        }
        // Only whether an embedding is truthy enters the hash, so recomputing a vector leaves the
        // key unchanged.
        h.boolean(truthy(py::get_or(rec, "embedding")));
    }
    std::string hex = h.hex_digest();
    return nb::str(hex.data(), hex.size());
}

void bind_records(nb::module_& m) {
    def(
        m,
        {.name = "public_record",
         .params = {py::req("record", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "dict[str, typing.Any]"},
        +[](nb::object record) { return public_record(record); },
        "A new dict with every key of the record but its two vectors, values shared.\n\n"
        "Args: record: dict.\n"
        "Returns: a new dict in the record's key order without \"embedding\" and \"embedding_identifier\".\n"
        "Raises: TypeError when record is not a dict.");
    def(
        m,
        {.name = "_graph_fingerprint",
         .params = {py::req("memories", Kind::List).typed("list[dict[str, typing.Any]]")},
         .returns = "str"},
        +[](nb::object memories) { return graph_fingerprint(memories); },
        "SHA-1 key of what a record list's concept graph depends on.\n\n"
        "Args: memories: list of record dicts.\n"
        "Returns: 40 lower-case hexadecimal characters. Each record contributes its id, summary, tags, "
        "entities, key_points, valid_from, valid_until, superseded_by, source author and origin, and whether "
        "it has an embedding; vector values, created_at and scope keys do not enter.\n"
        "Raises: TypeError when memories is not a list; the look-up error of a record that is not a map.");
}

}  // namespace tolvane::repository::bind
