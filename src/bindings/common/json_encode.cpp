#include "json_encode.hpp"

#include <algorithm>

#include "common/capi.hpp"

namespace tolvane::py {

namespace {

void append_utf8(std::string& out, PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) {
        append_json_string(out, std::string_view(p, static_cast<size_t>(n)));
        return;
    }
    // Text with a lone surrogate has no UTF-8 form; its escape keeps it exact.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object raw = checked(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    std::string piece;
    append_json_string(piece, std::string_view(PyBytes_AS_STRING(raw.ptr()),
                                               static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))));
    escape_lone_surrogates(piece);
    out += piece;
}

// int.__repr__, also for subclasses (bool is handled before).
void append_pylong(std::string& out, PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) {
        json::append_int(out, v);
        return;
    }
    PyObject* r = PyLong_Type.tp_repr(o);
    if (!r) throw nb::python_error();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r, &n);
    if (!p) {
        Py_DECREF(r);
        throw nb::python_error();
    }
    out.append(p, static_cast<size_t>(n));
    Py_DECREF(r);
}

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

}  // namespace

void JsonEncoder::enter(PyObject* container) {
    if (markers_.size() >= max_depth_) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
        throw nb::python_error();
    }
    if (std::find(markers_.begin(), markers_.end(), container) != markers_.end()) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw nb::python_error();
    }
    markers_.push_back(container);
}

void JsonEncoder::value(PyObject* o, int level) {
    std::string& t = doc_.text();
    if (o == Py_None) {
        t += "null";
    } else if (o == Py_True) {
        t += "true";
    } else if (o == Py_False) {
        t += "false";
    } else if (PyUnicode_Check(o)) {
        append_utf8(t, o);
    } else if (PyLong_Check(o)) {
        append_pylong(t, o);
    } else if (PyFloat_Check(o)) {
        json::append_double(t, PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        list(o, level);
    } else if (PyDict_Check(o)) {
        dict(o, level);
    } else {
        PyObject* name = PyType_GetName(Py_TYPE(o));
        if (!name) throw nb::python_error();
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name);
        Py_DECREF(name);
        throw nb::python_error();
    }
}

void JsonEncoder::list(PyObject* o, int level) {
    std::string& t = doc_.text();
    if (Py_SIZE(o) == 0) {
        t += "[]";
        return;
    }
    RecursionGuard guard;
    enter(o);
    // Vectors are lists of floats, and nearly all of a memory file: their
    // numbers are handed to the document in one piece.
    if (PyList_CheckExact(o)) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        PyObject** items = reinterpret_cast<PyListObject*>(o)->ob_item;
        double* out = doc_.double_space(static_cast<size_t>(n));
        Py_ssize_t i = 0;
        for (; i < n; ++i) {
            PyObject* x = items[i];
            if (!PyFloat_CheckExact(x)) break;
            out[i] = PyFloat_AS_DOUBLE(x);
        }
        if (i == n) {
            doc_.commit_doubles(static_cast<size_t>(n), level);
            leave();
            return;
        }
    }
    t += '[';
    bool is_list = PyList_Check(o);
    // The size is read again at each step, and each item held while it is
    // written, as the host's encoder does.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
        nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
        if (i) doc_.text() += ',';
        append_json_newline(doc_.text(), level + 1);
        value(item.ptr(), level + 1);
    }
    append_json_newline(doc_.text(), level);
    doc_.text() += ']';
    leave();
}

void JsonEncoder::key(PyObject* k) {
    std::string& t = doc_.text();
    if (PyUnicode_Check(k)) {
        append_utf8(t, k);
    } else if (PyFloat_Check(k)) {
        t += '"';
        json::append_double(t, PyFloat_AS_DOUBLE(k));
        t += '"';
    } else if (k == Py_True) {
        t += "\"true\"";
    } else if (k == Py_False) {
        t += "\"false\"";
    } else if (k == Py_None) {
        t += "\"null\"";
    } else if (PyLong_Check(k)) {
        t += '"';
        append_pylong(t, k);
        t += '"';
    } else {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
        throw nb::python_error();
    }
    t += ": ";
}

void JsonEncoder::member(PyObject* k, PyObject* v, int level, bool first) {
    // Held while written: a nested map's items() is host code that may take
    // them out of the map they came from.
    nb::object key_ref = nb::borrow(k), value_ref = nb::borrow(v);
    if (!first) doc_.text() += ',';
    append_json_newline(doc_.text(), level + 1);
    key(k);
    value(v, level + 1);
}

void JsonEncoder::dict(PyObject* o, int level) {
    std::string& t = doc_.text();
    if (PyDict_GET_SIZE(o) == 0) {
        t += "{}";
        return;
    }
    RecursionGuard guard;
    enter(o);
    t += '{';
    if (PyDict_CheckExact(o)) {
        // The map's own table, walked as the host's encoder walks it; a
        // nested map's items() may change it meanwhile, so member() holds
        // what it writes.
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            member(k, v, level, first);
            first = false;
        }
    } else {
        // A subclass may define its own items(): ask it, as the host does.
        nb::object items = checked(PyMapping_Items(o));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return tuples of length 2");
                throw nb::python_error();
            }
            member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), level, i == 0);
        }
    }
    append_json_newline(doc_.text(), level);
    doc_.text() += '}';
    leave();
}

}  // namespace tolvane::py
