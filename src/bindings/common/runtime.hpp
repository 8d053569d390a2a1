// The binding runtime shared by every extension module: argument checks with
// the host's exact error texts, error translation, logging, lock guards,
// module-attribute reads and os.environ access.
#pragma once
#include <nanobind/nanobind.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi.hpp"

namespace tolvane::py {
namespace nb = nanobind;

// ---------------------------------------------------------------- argument checks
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

const char* py_type_name(nb::handle value);
const char* kind_name(Kind kind);

// ---------------------------------------------------------------- module set-up
// The first call of every NB_MODULE body: installs the one translator from the
// core's error types (errors.hpp) to Python exceptions for the whole `tolvane`
// domain (the first module loaded does it; the others find it there), reads
// the mirrors' checking mode (mirror.hpp) and sets nanobind's leak report:
// test builds keep it, so that a leak fails the test run; other builds stay
// quiet, since a host may exit with objects alive.
void init_host();

// ---------------------------------------------------------------- errors
// Sets the Python error for a core exception (errors.hpp), as the translator
// does, for code that catches one itself; other exceptions are rethrown.
void set_error_from_exception(const std::exception_ptr& p);

// Sets the Python error for the exception being handled: a core error as
// the translator gives it, any other as RuntimeError with its text. For code
// outside nanobind's dispatch (slot functions), inside a catch block.
void set_error_from_current();

// Raises a Python exception of `type` with `message` as a C++ exception that
// nanobind passes through unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// ---------------------------------------------------------------- logging
// logging.getLogger(name), %-style messages with separate arguments, skipped
// cheaply when the level is disabled.
class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
    explicit Logger(const char* name) : name_(name) {}
    bool enabled(int level);
    template <class... A> void log(int level, const char* fmt, A&&... args) {
        if (!enabled(level)) return;
        get().attr("log")(level, fmt, std::forward<A>(args)...);
    }
    template <class... A> void debug(const char* fmt, A&&... a) { log(DEBUG, fmt, std::forward<A>(a)...); }
    template <class... A> void info(const char* fmt, A&&... a) { log(INFO, fmt, std::forward<A>(a)...); }
    template <class... A> void warning(const char* fmt, A&&... a) { log(WARNING, fmt, std::forward<A>(a)...); }
    template <class... A> void error(const char* fmt, A&&... a) { log(ERROR, fmt, std::forward<A>(a)...); }
    nb::handle get();

private:
    const char* name_;
    PyObject* logger_ = nullptr;  // kept for the life of the process
};

// ---------------------------------------------------------------- locks
// Holds a threading.Lock/RLock for a scope. acquire() releases the GIL while it
// waits, so a thread blocked here never stops the lock's holder from running.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    nb::object lock_;
};
nb::object new_rlock();
nb::object new_lock();

// Holds the host's cyclic garbage collector off for a scope that makes many
// containers none of which can be garbage yet (a parsed file, a graph's
// nodes): each collection it would trigger walks everything made so far.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// ---------------------------------------------------------------- modules and flags
// Imports a module by name (cached by the host's sys.modules).
nb::object import(const char* module);
// `from module import name [as alias]` into `m`, with the host's ImportError
// for a missing name.
void bind_import(nb::module_& m, const char* module, const char* name, const char* alias = nullptr);
// Reads a module attribute at each use, so tests can patch it.
nb::object module_attr(const char* module, const char* name);
bool module_flag(const char* module, const char* name);
void set_module_attr(const char* module, const char* name, nb::handle value);

// ---------------------------------------------------------------- optional TOON package
// Whether `encode` and `decode` round-trip the one-record list [{"_probe": 1}]:
// false when the result is not a non-empty list whose first map holds 1 under
// "_probe", or when either call raises an ordinary error.
bool toon_round_trips(nb::handle encode, nb::handle decode);
// Binds toon_encode, toon_decode, TOON_AVAILABLE and, with `with_functional`,
// TOON_FUNCTIONAL (the round trip of the package's own functions) as attributes
// of `m` that are settled on their first read: importing the package costs
// more than most processes spend using it. The answer is the one an import at
// load would give (None/False without the package or either name; any other
// import error reaches the reader); a name already set on the module (a test's
// patch) is left as it is.
void bind_lazy_toon(nb::module_& m, bool with_functional);

// ---------------------------------------------------------------- environment
// Through os.environ, so Python code and C++ see the same environment.
std::optional<std::string> env_get(const char* name);
void env_set(const char* name, const std::string& value);
void env_unset(const char* name);

// ---------------------------------------------------------------- conversions
// The elements of a list as doubles (each taken as the host's float() would).
inline void list_to_doubles(nb::handle list, std::vector<double>& out) {
    list_to_doubles(list, out, OnBadNumber::Raise);
}
nb::list doubles_to_list(const double* data, size_t n);
std::string str_utf8(nb::handle s);  // exact UTF-8 of a str (surrogates refused)

}  // namespace tolvane::py
