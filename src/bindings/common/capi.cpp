/*
 * Implements the shared C-API helpers. Exact dicts take fast paths, and anything else falls back
 * to the host's generic protocol. Integer and float conversions turn the C API's error sentinels
 * into nb::python_error. Readers turn number sequences into a vector of doubles while guarding
 * against host code that runs during conversion, and a vectorcall-based method call hands
 * arguments on without building a bound method or keyword dict. Names given as text go through
 * interned, so the same str object is reused for each lookup and call, and every failure leaves
 * the host exception set and throws.
 */
#include "capi.hpp"

#include <limits>
#include <stdexcept>

#include "runtime.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- maps
nb::object get_or(nb::handle mapping, PyObject* key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = nullptr;
        // PyDict_GetItemRef puts a new reference in v on a hit, leaves v null on a miss, and
        // returns -1 only on a lookup error such as an unhashable key.
        check(PyDict_GetItemRef(mapping.ptr(), key, &v));
        if (v) return nb::steal(v);
        // A missing fallback means None, as dict.get(key) gives.
        return nb::borrow(fallback.is_valid() ? fallback : nb::handle(Py_None));
    }
    // Non-dict mappings get their own get() called, so a subclass or custom mapping keeps its
    // semantics; without a fallback only the key is passed.
    if (!fallback.is_valid()) return checked(PyObject_CallMethodOneArg(mapping.ptr(), interned("get"), key));
    return checked(PyObject_CallMethodObjArgs(mapping.ptr(), interned("get"), key, fallback.ptr(), nullptr));
}

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    return get_or(mapping, interned(key), fallback);
}

PyObject* dict_item(nb::handle d, PyObject* key) {
    // The result is borrowed; a null with no pending error just means the key is absent.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject* v = nullptr;
    // v stays null on a miss, so the returned object is invalid rather than None.
    check(PyDict_GetItemRef(d.ptr(), key.ptr(), &v));
    return nb::steal(v);
}

nb::handle dict_item_or_none(nb::handle d, const char* key) {
    PyObject* v = dict_item(d, interned(key));
    return v ? nb::handle(v) : nb::handle(Py_None);
}

void set_item(nb::handle container, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(container.ptr())) {
        check(PyDict_SetItem(container.ptr(), key, value));
    } else {
        check(PyObject_SetItem(container.ptr(), key, value));
    }
}

void pop_item(nb::handle container, PyObject* key) {
    // Unlike set_item, dict subclasses also take the direct path here, so a pop override is not
    // called. PyDict_Pop with a null result slot drops the removed value and returns 0 without
    // error when the key is missing.
    if (PyDict_Check(container.ptr())) {
        check(PyDict_Pop(container.ptr(), key, nullptr));
    } else {
        // The returned value, or None, is discarded as the temporary goes out of scope.
        checked(PyObject_CallMethodObjArgs(container.ptr(), interned("pop"), key, Py_None, nullptr));
    }
}

bool contains(nb::handle container, PyObject* key) {
    // For anything other than an exact dict this is the `in` operator, so lists test their
    // elements and other containers use their __contains__.
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key)
                                                : PySequence_Contains(container.ptr(), key);
    check(r);
    return r == 1;
}

std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle d) {
    std::vector<std::pair<nb::object, nb::object>> out;
    // PyDict_Next yields borrowed pointers and runs no host code; each one is held at once by
    // nb::borrow.
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(d.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
    return out;
}

// ---------------------------------------------------------------- numbers
int64_t as_int64(nb::handle o) {
    // -1 is also a valid result, so only -1 with a pending error counts as a failure.
    long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

int64_t as_limit(nb::handle o) {
    int overflow = 0;
    // Overflow is reported through the flag rather than as an exception: 2**70 gives INT64_MAX and
    // -2**70 gives INT64_MIN. Non-int inputs still fail below.
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double as_double(nb::handle o) {
    // An exact float is read straight from the object; anything else goes through __float__ or
    // __index__.
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// ---------------------------------------------------------------- number sequences
Numbers read_doubles(PyObject* const* items, Py_ssize_t n, std::vector<double>& out, OnBadNumber on_bad) {
    out.resize(static_cast<size_t>(n));
    Numbers kind = Numbers::Floats;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        double v;
        if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else {
            // One element that is not an exact float makes the whole result Mixed: [1.0, 2] gives
            // Mixed and [1.0, 2.0] gives Floats.
            kind = Numbers::Mixed;
            v = PyFloat_AsDouble(item);
            // With Report the error is cleared and out emptied, so the caller sees Bad and no
            // partial data; e.g. [1.0, "a"] gives Bad.
            if (v == -1.0 && PyErr_Occurred()) {
                if (on_bad == OnBadNumber::Raise) throw nb::python_error();
                PyErr_Clear();
                out.clear();
                return Numbers::Bad;
            }
        }
        out[static_cast<size_t>(i)] = v;
    }
    return kind;
}

Numbers list_to_doubles(nb::handle list, std::vector<double>& out, OnBadNumber on_bad) {
    // Read by position through the list: a number's __float__ is host code
    // that could shorten it meanwhile.
    PyObject* l = list.ptr();
    out.resize(static_cast<size_t>(PyList_GET_SIZE(l)));
    Numbers kind = Numbers::Floats;
    Py_ssize_t i = 0;
    // The size is read again on each pass, so the loop stops early if a __float__ shortened the
    // list.
    for (; i < PyList_GET_SIZE(l); ++i) {
        PyObject* item = PyList_GET_ITEM(l, i);
        if (PyFloat_CheckExact(item)) {
            out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
            continue;
        }
        // Held across the conversion, since __float__ could remove the item from the list and drop
        // its last reference.
        nb::object hold = nb::borrow(item);
        double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {
            if (on_bad == OnBadNumber::Raise) throw nb::python_error();
            PyErr_Clear();
            out.clear();
            return Numbers::Bad;
        }
        kind = Numbers::Mixed;
        // If the list grew meanwhile, out grows with it.
        if (static_cast<size_t>(i) >= out.size()) out.resize(static_cast<size_t>(i) + 1);
        out[static_cast<size_t>(i)] = v;
    }
    // Trims out to the items actually read when the list shrank.
    out.resize(static_cast<size_t>(i));
    return kind;
}

Numbers sequence_to_doubles(nb::handle seq, std::vector<double>& out, OnBadNumber on_bad,
                            const char* not_a_sequence) {
    // An exact list is read in place, and it is the only input that can report Floats.
    if (PyList_CheckExact(seq.ptr())) return list_to_doubles(seq, out, on_bad);
    // Without a message text, PySequence_List copies the iterable into a new list that nothing
    // else can reach.
    nb::object fast = not_a_sequence ? checked(PySequence_Fast(seq.ptr(), not_a_sequence))
                                     : checked(PySequence_List(seq.ptr()));
    // PySequence_Fast hands back a list subclass itself: its items are read
    // from a private copy, since an element's __float__ may change the list.
    if (fast.ptr() == seq.ptr() && PyList_Check(seq.ptr())) fast = checked(PyList_AsTuple(seq.ptr()));
    Numbers k = read_doubles(PySequence_Fast_ITEMS(fast.ptr()), PySequence_Fast_GET_SIZE(fast.ptr()), out, on_bad);
    // Floats is lowered to Mixed for any input that is not an exact list, so a tuple (1.0, 2.0)
    // reports Mixed.
    return k == Numbers::Floats ? Numbers::Mixed : k;
}

// ---------------------------------------------------------------- calls
nb::object call_method(nb::handle obj, PyObject* name, const nb::handle* pos, size_t npos,
                       const std::pair<const char*, nb::handle>* kw, size_t nkw) {
    // This is room on the stack for self plus the arguments. Self, 20 positional and 3 keyword
    // values fit exactly; one more throws logic_error before anything is called.
    constexpr size_t kMost = 24;
    if (1 + npos + nkw > kMost) throw std::logic_error("too many arguments for one native call");
    PyObject* argv[kMost];
    size_t n = 0;
    // The receiver goes at argv[0], as PyObject_VectorcallMethod expects, and the positional count
    // passed below includes it.
    argv[n++] = obj.ptr();
    for (size_t i = 0; i < npos; ++i) argv[n++] = pos[i].ptr();
    nb::object names;
    if (nkw) {
        names = checked(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        for (size_t i = 0; i < nkw; ++i) {
            PyObject* key = interned(kw[i].first);
            // PyTuple_SET_ITEM steals a reference while the interned cache keeps its own, so one
            // is added here.
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), key);
            // Keyword values follow the positional ones in argv, in the same order as the names
            // tuple.
            argv[n++] = kw[i].second.ptr();
        }
    }
    return checked(PyObject_VectorcallMethod(name, argv, 1 + npos, names.is_valid() ? names.ptr() : nullptr));
}

nb::object call_method(nb::handle obj, const char* name, std::initializer_list<nb::handle> pos,
                       std::initializer_list<std::pair<const char*, nb::handle>> kw) {
    return call_method(obj, interned(name), pos.begin(), pos.size(), kw.begin(), kw.size());
}

// ---------------------------------------------------------------- sequences
nb::tuple snapshot(nb::handle seq) { return checked<nb::tuple>(PySequence_Tuple(seq.ptr())); }

bool exact_set_of_exact_str(nb::handle v) {
    if (!PySet_CheckExact(v.ptr()) && !PyFrozenSet_CheckExact(v.ptr())) return false;
    // An exact set's own iterator runs no host code.
    nb::object it = checked(PyObject_GetIter(v.ptr()));
    bool plain = true;
    // Iteration continues past the first non-str key. PyIter_Next's null means either the end or
    // an error, which the check after the loop tells apart.
    while (PyObject* key = PyIter_Next(it.ptr())) {
        plain = plain && PyUnicode_CheckExact(key);
        Py_DECREF(key);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return plain;
}

// ---------------------------------------------------------------- number lists and text
nb::list doubles_to_list(const double* data, size_t n) {
    // The list starts with empty slots; each is filled once with the stolen reference of a new
    // float.
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw nb::python_error();
    for (size_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(data[i]);
        if (!f) {
            // Dropping the partly filled list frees the floats already stored; slots not yet
            // filled are null, which the list's deallocation skips.
            Py_DECREF(l);
            throw nb::python_error();
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
    }
    return nb::steal<nb::list>(l);
}

std::string str_utf8(nb::handle s) {
    Py_ssize_t size = 0;
    // The size comes from the call, so text with embedded NUL characters is copied whole; the
    // buffer belongs to the str and is copied before returning.
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<size_t>(size));
}

}  // namespace tolvane::py
