// Argument checks with the host's exact error texts: the kinds a parameter
// may be declared with, and the checks of one value or one result.
// declare.hpp builds entry points from them.
#pragma once
#include <nanobind/nanobind.h>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

enum class Kind {
    Any,         // not checked (package classes, callables, "any value")
    Str,         // exactly str
    List,        // exactly list
    Dict,        // exactly dict
    Set,         // exactly set (a frozenset is refused)
    Int,         // any real number, truncated toward zero; True -> 1; str refused
    Float,       // any real number, converted to float
    BoolOrNone,  // exactly True, False or None
    Flag,        // anything, taken by its truth value
};

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    bool none_ok = false;   // None passes the check (declared "or none")
    bool required = true;   // false: `def` is used when the argument is not given
    bool kw_only = false;
    // Borrowed for the life of the process, so tables can be function statics
    // that are never torn down after the interpreter is gone.
    nb::handle def = Py_None;
    // The annotation the signature shows, when the kind's own ("str",
    // "list", "int | None", ...) says too little.
    const char* annotation = nullptr;

    Param typed(const char* a) const {
        Param p = *this;
        p.annotation = a;
        return p;
    }
};

// Shorthands for building parameter tables.
// A default given as an object is kept alive for the rest of the process.
inline Param req(const char* name, Kind k, bool none_ok = false) { return Param{name, k, none_ok, true, false, Py_None}; }
inline Param opt(const char* name, Kind k, nb::object def = nb::none(), bool none_ok = true) {
    return Param{name, k, none_ok, false, false, def.release()};
}
inline Param kw_req(const char* name, Kind k, bool none_ok = false) { return Param{name, k, none_ok, true, true, Py_None}; }
inline Param kw_opt(const char* name, Kind k, nb::object def = nb::none(), bool none_ok = true) {
    return Param{name, k, none_ok, false, true, def.release()};
}

// Checks (and converts) one value. Raises the host's
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" TypeError,
// with a note when the value is of a subclass of the expected built-in type.
nb::object check_arg(nb::handle value, const char* name, Kind kind, bool none_ok);
[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle value);

// Checks a declared result: "Expected %s, got %.200s" for a map, list, set or
// text of another kind; None passes. Int results are converted.
nb::object check_result(nb::handle value, Kind kind);

const char* kind_name(Kind kind);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
