/*
 * Checks and converts values that cross into native code against a declared Kind, raising
 * TypeErrors worded as the host's own. It also supplies small shared helpers for interned names,
 * equality and truth. check_arg takes one argument with its parameter name and none_ok flag and
 * returns the value to use, which for Int and Float may be a new, converted object. check_result
 * applies the same exactness rules to a returned value but lets None through for every kind. Both
 * use builtin_for and is_real_number to choose between passing the value as it is, converting it
 * and refusing it.
 */
#include "common/args.hpp"

#include <cmath>
#include <unordered_map>

#include "common/capi.hpp"

namespace tolvane::py {

const char* py_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

PyObject* interned(const char* name) {
    // Keyed by the pointer, not the text: two equal literals at different addresses get two
    // entries, and each maps to the same interned str. Entries and their references are never
    // released.
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    cache.emplace(name, s);
    return s;
}

bool equals(nb::handle a, nb::handle b) {
    // Identity short-circuits before any host code runs, as PyObject_RichCompareBool itself does
    // for Py_EQ.
    if (a.ptr() == b.ptr()) return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    // Both sides are held by new references, so an __eq__ that drops the last outside reference to
    // either cannot free it mid-compare.
    nb::object held_a = nb::borrow(a), held_b = nb::borrow(b);
    int eq = PyObject_RichCompareBool(held_a.ptr(), held_b.ptr(), Py_EQ);
    // RichCompareBool gives -1 with an exception set, which check raises; 1 means equal and 0
    // means not equal.
    check(eq);
    return eq == 1;
}

bool equals(nb::handle a, const char* text) { return equals(a, nb::handle(interned(text))); }

bool text_is(nb::handle value, const char* text) {
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Str: return "str";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        case Kind::Set: return "set";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::BoolOrNone: return "bool";
        // Flag and Any have no name of their own here and read as "object"; the signature renderer
        // in declare.cpp maps Flag to "bool" itself.
        default: return "object";
    }
}

// The pending exception is set first, so nb::python_error captures it when thrown.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

namespace {

PyTypeObject* builtin_for(Kind kind) {
    switch (kind) {
        case Kind::Str: return &PyUnicode_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Dict: return &PyDict_Type;
        case Kind::Set: return &PySet_Type;
        default: return nullptr;
    }
}

// Admits int and float including subclasses (bool too), refuses text, byte buffers and complex
// outright, and otherwise accepts any type whose number slots offer __index__, __int__ or
// __float__; e.g. "3" is refused even though int("3") would work.
bool is_real_number(PyObject* o) {
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    if (PyComplex_Check(o)) return false;
    PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
    return nm && (nm->nb_index || nm->nb_int || nm->nb_float);
}

void add_subclass_note() {
    // Takes the exception PyErr_Format just set and adds the note through its add_note method. It
    // then discards that call's result and any error it raised, and puts the original exception
    // back so the throw that follows carries it.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s",
                                      "Subclasses of built-in types are refused; pass the built-in type itself.");
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

}  // namespace

[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, py_type_name(value));
    throw nb::python_error();
}

nb::object check_arg(nb::handle value, const char* name, Kind kind, bool none_ok) {
    PyObject* o = value.ptr();
    // None short-circuits every kind: it passes when none_ok is set or the kind is Any, and for
    // Flag it becomes False, so a Flag parameter never sees None.
    if (o == Py_None) {
        if (none_ok || kind == Kind::Any || kind == Kind::Flag) {
            if (kind == Kind::Flag) return nb::bool_(false);
            return nb::none();
        }
        raise_arg_type(name, kind_name(kind), value);
    }
    switch (kind) {
        case Kind::Any: return nb::borrow(value);
        case Kind::Flag: {
            int t = PyObject_IsTrue(o);
            if (t < 0) throw nb::python_error();
            return nb::bool_(t != 0);
        }
        case Kind::Str:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set: {
            PyTypeObject* want = builtin_for(kind);
            // Only an exact type match passes; a str subclass instance fails here and gets the
            // subclass note below.
            if (Py_TYPE(o) == want) return nb::borrow(value);
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         name, kind_name(kind), py_type_name(value));
            if (PyObject_TypeCheck(o, want)) add_subclass_note();
            throw nb::python_error();
        }
        case Kind::BoolOrNone:
            // Only the two singletons pass, so 0, 1 or an object with a truth value are refused.
            // raise_arg_type never returns, so control cannot fall into the Int case.
            if (o == Py_True || o == Py_False) return nb::borrow(value);
            raise_arg_type(name, "bool", value);
        case Kind::Int: {
            if (PyLong_CheckExact(o)) return nb::borrow(value);
            if (!is_real_number(o)) raise_arg_type(name, "int", value);
            // An int subclass such as True goes through __index__ and becomes a plain int 1. Any
            // other real number goes through int(), truncating toward zero: 2.7 gives 2 and -2.7
            // gives -2.
            PyObject* r = PyLong_Check(o) ? PyNumber_Index(o) : PyNumber_Long(o);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
        case Kind::Float: {
            if (PyFloat_CheckExact(o)) return nb::borrow(value);
            if (!is_real_number(o)) raise_arg_type(name, "float", value);
            // float() of the value: True gives 1.0, and an int too large for a double raises
            // OverflowError here.
            PyObject* r = PyNumber_Float(o);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
    }
    return nb::borrow(value);
}

nb::object check_result(nb::handle value, Kind kind) {
    PyObject* o = value.ptr();
    // None passes for every kind here, unlike check_arg, which needs none_ok.
    if (o == Py_None) return nb::none();
    switch (kind) {
        case Kind::Str:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set:
            if (Py_TYPE(o) == builtin_for(kind)) return nb::borrow(value);
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", kind_name(kind), py_type_name(value));
            throw nb::python_error();
        case Kind::Int: {
            if (PyLong_CheckExact(o)) return nb::borrow(value);
            if (!is_real_number(o)) {
                PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", py_type_name(value));
                throw nb::python_error();
            }
            PyObject* r = PyLong_Check(o) ? PyNumber_Index(o) : PyNumber_Long(o);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
        // Float, BoolOrNone, Flag and Any results are returned unchecked.
        default: return nb::borrow(value);
    }
}

}  // namespace tolvane::py
