// Values crossing to the server: records as the host's JSON text, text columns,
// vectors in pgvector's forms; every value a statement parameter.
#include <cstdlib>

#include "pg_store/pg_store.hpp"

namespace tolvane::pg_store::bind {
using namespace tolvane::py;
using tolvane::py::Param;

PyObject* json_dumps = nullptr;
PyObject* json_loads = nullptr;

std::string dumps(nb::handle value) {
    nb::object text = checked(PyObject_CallOneArg(json_dumps, value.ptr()));
    return str_utf8(text);
}

nb::object loads(std::string_view text) {
    nb::object str = checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    return checked(PyObject_CallOneArg(json_loads, str.ptr()));
}

[[noreturn]] void raise_nul(const std::string& what) {
    raise(PyExc_ValueError,
          what + " contains a NUL character, which PostgreSQL text cannot hold; nothing was sent.");
}

// An argument already checked to be text.
std::string text_arg(nb::handle s, const char* name) {
    std::string v = str_utf8(s);
    if (v.find('\0') != std::string::npos) raise_nul(std::string("Argument '") + name + "'");
    return v;
}

// A record value bound to a text column: text as it is, a number as the host's
// str() writes it, None as NULL; anything else is refused here rather than by
// the database.
pg::Param column_text(nb::handle v, const std::string& what) {
    PyObject* o = v.ptr();
    if (o == Py_None) return std::nullopt;
    std::string out;
    if (PyUnicode_Check(o)) {
        out = str_utf8(v);
    } else if ((PyLong_Check(o) && !PyBool_Check(o)) || PyFloat_Check(o)) {
        out = str_utf8(checked(PyObject_Str(o)));
    } else {
        raise(PyExc_TypeError, what + " must be text or None, got " + py_type_name(v) + ".");
    }
    if (out.find('\0') != std::string::npos) raise_nul(what);
    return out;
}

pg::Param column_vector(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    if (!PyList_Check(v.ptr())) {
        raise(PyExc_TypeError, std::string("Record key 'embedding' must be a list of numbers, got ") +
                                   py_type_name(v) + ".");
    }
    thread_local std::vector<double> xs;
    list_to_doubles(v, xs);
    std::string out;
    if (xs.size() <= 32767) {
        pg::vector_binary(xs.data(), xs.size(), out);
        return pg::Param(std::move(out), true);
    }
    pg::vector_literal(xs.data(), xs.size(), out);  // too wide for the binary form; the server says why
    return pg::Param(std::move(out));
}


// `source.session_id` of a record: None when `source` is absent or false; a
// true `source` that is no map fails as the host's attribute lookup does.
nb::object session_id_of(nb::handle record) {
    // Held: its __bool__ may take it out of the record.
    nb::object source = nb::borrow(dict_item_or_none(record, "source"));
    if (!truthy(source)) return nb::none();
    nb::object sid = get_or(source, "session_id");
    return check_result(sid, Kind::Str);
}

nb::object embedding_or_none(nb::handle record) {
    // Held: a list subclass's __len__ may take it out of the record.
    nb::object emb = nb::borrow(dict_item_or_none(record, "embedding"));
    return truthy(emb) ? emb : nb::none();
}

}  // namespace tolvane::pg_store::bind
