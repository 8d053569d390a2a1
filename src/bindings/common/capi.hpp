// Small helpers over the host's C API that every module uses: checked calls,
// map access with the host's own semantics, number conversions and the one
// reader of number sequences. Each exists here once; modules do not keep
// copies of their own.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// ---------------------------------------------------------------- checked calls
// A C-API status (negative: an exception is set) raised as nb::python_error.
inline void check(int rc) {
    if (rc < 0) throw nb::python_error();
}
// A new reference from a C-API call, owned (as T when the caller knows the
// type: checked<nb::list>(PySequence_List(x))); null raises the pending error.
template <typename T = nb::object>
inline T checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal<T>(o);
}
// A pointer a C-API call hands back that is no new reference (a borrowed
// item, a UTF-8 buffer, a fresh instance before it is set up); null raises
// the pending error.
template <typename P>
inline P* checked_ptr(P* p) {
    if (!p) throw nb::python_error();
    return p;
}

// obj.name(*pos, **kw) by the host's vectorcall: no bound method and no
// keyword dict are made, so a call handed on costs next to nothing.
nb::object call_method(nb::handle obj, PyObject* name, const nb::handle* pos, size_t npos,
                       const std::pair<const char*, nb::handle>* kw, size_t nkw);
nb::object call_method(nb::handle obj, const char* name, std::initializer_list<nb::handle> pos,
                       std::initializer_list<std::pair<const char*, nb::handle>> kw = {});

// ---------------------------------------------------------------- maps
// The hash of a native table keyed by an object's address: addresses are
// aligned, so their low bits alone would crowd a power-of-two table.
struct AddressHash {
    size_t operator()(const PyObject* p) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20);
    }
};
// mapping.get(key, fallback): the dict's own lookup for an exact dict, the
// object's get() for anything else. `key` is usually interned(...). Without a
// fallback it is mapping.get(key): None for a dict's miss, get with the key
// alone for anything else.
nb::object get_or(nb::handle mapping, PyObject* key, nb::handle fallback = nb::handle());
nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback = nb::handle());
// d[key] on a dict (subclasses included, as the dict's own table), borrowed,
// or null when absent; errors of the lookup pass. Borrowed: read it before any
// host code can run, or hold it.
PyObject* dict_item(nb::handle d, PyObject* key);
// The same with None for an absent key.
nb::handle dict_item_or_none(nb::handle d, const char* key);
// d[key] on a dict as a held reference, invalid when absent; errors of the
// lookup pass. For a value read across host code.
nb::object dict_get(nb::handle d, nb::handle key);
// container[key] = value, with the dict fast path for an exact dict.
void set_item(nb::handle container, PyObject* key, PyObject* value);
// container.pop(key, None)
void pop_item(nb::handle container, PyObject* key);
// key in container
bool contains(nb::handle container, PyObject* key);
// The (key, value) pairs of a dict, held, so host code that runs meanwhile
// cannot pull them from under a loop.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle d);

// ---------------------------------------------------------------- numbers
// An int object as a 64-bit integer; OverflowError beyond.
int64_t as_int64(nb::handle o);
// An int object clamped to the int64 range: list-slice limits beyond it
// behave like the nearest end, so clamping changes no result.
int64_t as_limit(nb::handle o);
// A number as the host's float() gives it.
double as_double(nb::handle o);

// ---------------------------------------------------------------- number sequences
enum class OnBadNumber { Raise, Report };
enum class Numbers { Floats, Mixed, Bad };  // every element an exact float / all numbers / one is not
// The elements of an exact list as doubles, each taken as float() would. With
// OnBadNumber::Report an element that is not a number clears the error and
// gives Numbers::Bad (`out` then holds no usable vector); with Raise its own
// error passes.
Numbers list_to_doubles(nb::handle list, std::vector<double>& out, OnBadNumber on_bad);
// The same for `n` items that nothing can change meanwhile (a tuple's).
Numbers read_doubles(PyObject* const* items, Py_ssize_t n, std::vector<double>& out, OnBadNumber on_bad);
// The same for any iterable: an exact list is read in place; anything else is
// taken into a list first (with `not_a_sequence` as the TypeError's text when
// given, else the host's own "object is not iterable").
Numbers sequence_to_doubles(nb::handle seq, std::vector<double>& out, OnBadNumber on_bad,
                            const char* not_a_sequence = nullptr);

// ---------------------------------------------------------------- sequences
// A private copy of a sequence's items (tuple(seq)): host code that runs while
// they are walked (a predicate, a __eq__) cannot change what is walked.
nb::tuple snapshot(nb::handle seq);

// Whether `v` is an exact set or frozenset of exact str: a lookup in it, and
// its own iteration, run no host code.
bool exact_set_of_exact_str(nb::handle v);

// Whether `s` is an exact set that nothing but its one holder can reach: a
// single reference and no weak reference. Such a set changes only through
// that holder.
inline bool set_held_alone(PyObject* s) noexcept {
    if (!PySet_CheckExact(s) || Py_REFCNT(s) != 1) return false;
    // The type's own weak-reference slot (every set type has one).
    return *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(s) + Py_TYPE(s)->tp_weaklistoffset) ==
           nullptr;
}

// ---------------------------------------------------------------- names and text
// An interned str for a name literal, made once and kept for the process
// (keyed by the literal's address: callers pass string literals).
PyObject* interned(const char* name);
// An interned key for a hot path: made on first use, then one load.
//     const Key kWeight{"weight"};   ...   PyDict_GetItem(entry, kWeight)
class Key {
public:
    constexpr explicit Key(const char* text) : text_(text) {}
    PyObject* get() const {
        if (!object_) object_ = interned(text_);
        return object_;
    }
    operator PyObject*() const { return get(); }
    operator nb::handle() const { return get(); }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

// The host's truth value of a value (errors of __bool__ pass).
bool truthy(nb::handle value);

// a == b as the host decides it: two exact str compare natively, anything
// else through __eq__ (host code; both sides are held while it runs). Errors
// pass. With a literal, the literal is interned once.
bool equals(nb::handle a, nb::handle b);
bool equals(nb::handle a, const char* text);
// Whether `value` is an exact str equal to the ASCII `text`. No host code
// runs: anything else, a str subclass too, is not.
bool text_is(nb::handle value, const char* text);

const char* py_type_name(nb::handle value);
std::string str_utf8(nb::handle s);  // exact UTF-8 of a str (surrogates refused)

// ---------------------------------------------------------------- number lists
// The elements of a list as doubles (each taken as the host's float() would).
inline void list_to_doubles(nb::handle list, std::vector<double>& out) {
    list_to_doubles(list, out, OnBadNumber::Raise);
}
nb::list doubles_to_list(const double* data, size_t n);

// Asks for the memory a lookup in the exact dict `d` reads first (its key
// table), ahead of the lookup: a pass over many small dicts spread over the
// heap otherwise waits on each in turn.
inline void prefetch_dict_table(PyObject* d) noexcept {
    const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
    __builtin_prefetch(table);
    __builtin_prefetch(table + 64);
}

}  // namespace tolvane::py
TOLVANE_HOST_API_END
