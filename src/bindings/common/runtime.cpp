/*
 * Gathers the extension's glue with the host interpreter. It checks and coerces arguments and
 * results to exact built-in types, and turns the package's C++ exceptions into Python ones. It
 * also sets modules up once per interpreter and wraps logging, locks, imports, environment
 * variables and a lazily imported optional text codec. init_host runs at module set-up: it
 * registers the error translator and installs __signature__ properties only the first time in an
 * interpreter, marked by a key in the interpreter's dict, then starts mirror checking. Failures
 * are raised as nb::python_error with the Python error already set.
 */
#include "runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/declare.hpp"
#include "mirror.hpp"
#include "tolvane/common/errors.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- argument checks
const char* py_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The cache is keyed by the address of `name`, not its text, so callers pass string literals.
// Entries are never removed and each keeps its reference, so a returned pointer may be kept in a
// static without being owned.
PyObject* interned(const char* name) {
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    cache.emplace(name, s);
    return s;
}

bool truthy(nb::handle value) {
    // PyObject_IsTrue returns -1 when the object's __bool__ or __len__ raises.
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
        // None is accepted through `none_ok` rather than through the kind, so messages name only
        // bool; Any and Flag fall through to "object".
        case Kind::BoolOrNone: return "bool";
        default: return "object";
    }
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // The error is set before the throw, so nb::python_error captures it and the caller sees this
    // type and message.
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

namespace {

PyTypeObject* builtin_for(Kind kind) {
    // Only these four kinds have one exact built-in type to compare against; the others give null.
    switch (kind) {
        case Kind::Str: return &PyUnicode_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Dict: return &PyDict_Type;
        case Kind::Set: return &PySet_Type;
        default: return nullptr;
    }
}

bool is_real_number(PyObject* o) {
    // int, float and their subclasses pass first. Text, bytes and complex are then refused before
    // the slot test. Anything else whose type offers __index__, __int__ or __float__ counts, as a
    // Decimal does.
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    if (PyComplex_Check(o)) return false;
    PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
    return nm && (nm->nb_index || nm->nb_int || nm->nb_float);
}

void add_subclass_note() {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s",
                                      "Subclasses of built-in types are refused; pass the built-in type itself.");
    Py_XDECREF(r);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

}  // namespace

[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle value) {
    // Each %.200s cuts its text to 200 characters.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, py_type_name(value));
    throw nb::python_error();
}

nb::object check_arg(nb::handle value, const char* name, Kind kind, bool none_ok) {
    PyObject* o = value.ptr();
    if (o == Py_None) {
        // None passes for Any and Flag whatever `none_ok` says; Flag then gives False. For
        // Kind::Str without none_ok, None raises "expected str, got NoneType".
        if (none_ok || kind == Kind::Any || kind == Kind::Flag) {
            if (kind == Kind::Flag) return nb::bool_(false);
            return nb::none();
        }
        raise_arg_type(name, kind_name(kind), value);
    }
    switch (kind) {
        case Kind::Any: return nb::borrow(value);
        case Kind::Flag: {
            // Flag accepts any object and gives its truth value, running the object's own __bool__
            // or __len__.
            int t = PyObject_IsTrue(o);
            if (t < 0) throw nb::python_error();
            return nb::bool_(t != 0);
        }
        case Kind::Str:
        case Kind::List:
        case Kind::Dict:
        case Kind::Set: {
            PyTypeObject* want = builtin_for(kind);
            if (Py_TYPE(o) == want) return nb::borrow(value);
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         name, kind_name(kind), py_type_name(value));
            // A subclass still raises, but its message gains a note saying the exact built-in type
            // is required.
            if (PyObject_TypeCheck(o, want)) add_subclass_note();
            throw nb::python_error();
        }
        case Kind::BoolOrNone:
            if (o == Py_True || o == Py_False) return nb::borrow(value);
            // raise_arg_type never returns, so control does not fall into the Int case.
            raise_arg_type(name, "bool", value);
        case Kind::Int: {
            if (PyLong_CheckExact(o)) return nb::borrow(value);
            if (!is_real_number(o)) raise_arg_type(name, "int", value);
            // Int subclasses go through __index__ and come back as exact int (True becomes 1);
            // other numbers go through int(), which truncates, so 2.7 becomes 2.
            PyObject* r = PyLong_Check(o) ? PyNumber_Index(o) : PyNumber_Long(o);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
        case Kind::Float: {
            if (PyFloat_CheckExact(o)) return nb::borrow(value);
            if (!is_real_number(o)) raise_arg_type(name, "float", value);
            // float() of an int 3 gives 3.0; a value too large for a double raises OverflowError
            // here.
            PyObject* r = PyNumber_Float(o);
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
    }
    // Reached only for a Kind value without a case above; the value is returned unchanged.
    return nb::borrow(value);
}

nb::object check_result(nb::handle value, Kind kind) {
    PyObject* o = value.ptr();
    // None passes for every kind, and a subclass gets no note here, unlike check_arg.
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
        // Float and any other kind fall here and are returned unconverted.
        default: return nb::borrow(value);
    }
}

// ---------------------------------------------------------------- module set-up
namespace {
void register_error_translator();

// inspect.signature(f) reads f.__signature__; nanobind's function types have
// none, so each gets a property that builds it from the signature text the
// function publishes (declare.hpp). The reader is imported on first use.
// Plain C functions rather than nanobind's, so they are no objects that
// nanobind's leak report counts at exit.
PyObject* read_signature(PyObject* f, const char* which) {
    // After the first call the import returns the module already in sys.modules. A null return
    // with the error set is how a C-level function reports failure.
    PyObject* mod = PyImport_ImportModule("tolvane._signatures");
    if (!mod) return nullptr;
    PyObject* r = PyObject_CallMethod(mod, which, "O", f);
    Py_DECREF(mod);
    return r;
}
PyObject* function_signature(PyObject*, PyObject* f) { return read_signature(f, "function_signature"); }
PyObject* bound_signature(PyObject*, PyObject* f) { return read_signature(f, "bound_signature"); }
// Both run as the fget of a property: self is null, and the single argument is the native function
// whose signature is read.
PyMethodDef g_readers[] = {
    {"function_signature", function_signature, METH_O, "The signature a native function publishes."},
    {"bound_signature", bound_signature, METH_O, "The signature of a native method bound to its instance."},
};

void install_signatures() {
    nb::object property = module_attr("builtins", "property");
    // The throwaway functions exist only to obtain nanobind's function, method and bound-method
    // types; binding the method to 0 produces the bound type.
    nb::object function = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = method.attr("__get__")(nb::int_(0));
    std::pair<nb::handle, PyMethodDef*> types[] = {
        {function.type(), &g_readers[0]}, {method.type(), &g_readers[0]}, {bound.type(), &g_readers[1]}};
    for (auto& [type, reader] : types) {
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type.ptr());
        nb::object fget = checked(PyCFunction_New(reader, nullptr));
        // Writing straight into the type's dict bypasses attribute setting, so PyType_Modified is
        // called after to drop the type's cached lookups.
        nb::object dict = checked(PyType_GetDict(t));
        check(PyDict_SetItemString(dict.ptr(), "__signature__", property(fget).ptr()));
        PyType_Modified(t);
    }
}
}  // namespace

void init_host() {
#ifndef TOLVANE_LEAK_WARNINGS
    // Leak reports at exit stay off unless the build defines TOLVANE_LEAK_WARNINGS.
    nb::set_leak_warnings(false);
#endif
    // Modules of one NB_DOMAIN share nanobind's list of translators, and each
    // would add its own; a key in the interpreter's dict marks it done.
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) throw nb::python_error();
    // Returns -1 on error, which check turns into a throw; 1 means an earlier module of this
    // interpreter already did the set-up.
    int done = PyDict_ContainsString(shared, "tolvane.error_translator");
    check(done);
    if (!done) {
        register_error_translator();
        install_signatures();
        // The marker is written only after both set-up steps have returned, so a throw from either
        // leaves it unset.
        check(PyDict_SetItemString(shared, "tolvane.error_translator", Py_True));
    }
    // Mirror checking is set up for every module, not only the first.
    init_mirror_checking();
}

// ---------------------------------------------------------------- errors
void set_error_from_exception(const std::exception_ptr& p) {
    {
        try {
            // Rethrowing dispatches on the exception's type; a type matching no clause propagates
            // out of this function to its caller.
            std::rethrow_exception(p);
        } catch (const tolvane::EmbeddingProviderError& e) {
            nb::object cls = module_attr("tolvane.utils.embeddings", "EmbeddingProviderError");
            // The host's class is built with the message and a `kind` keyword; a failure to import
            // or call it propagates as nb::python_error.
            nb::object exc = cls(e.what(), nb::arg("kind") = e.kind);
            PyErr_SetObject(cls.ptr(), exc.ptr());
        } catch (const tolvane::OSError& e) {
            // The host's OSError constructor picks a subclass from the errno (ENOENT gives
            // FileNotFoundError), so the error is set with the instance's own type rather than
            // PyExc_OSError.
            PyObject* exc = e.filename.empty()
                                ? PyObject_CallFunction(PyExc_OSError, "is", e.errno_value, std::strerror(e.errno_value))
                                : PyObject_CallFunction(PyExc_OSError, "iss", e.errno_value,
                                                        std::strerror(e.errno_value), e.filename.c_str());
            // If building the exception failed, the error from that failed call is what stays set.
            if (exc) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                Py_DECREF(exc);
            }
        } catch (const tolvane::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const tolvane::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const tolvane::KeyError& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        } catch (const tolvane::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const tolvane::ImportError& e) {
            PyErr_SetString(PyExc_ImportError, e.what());
        } catch (const tolvane::OverflowError& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const tolvane::NotImplementedError& e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        } catch (const tolvane::RuntimeError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    }
}

void set_error_from_current() {
    try {
        // Meant to run inside a catch block, where current_exception is the one being handled.
        set_error_from_exception(std::current_exception());
    } catch (nb::python_error& e) {
        // An exception that already carries a Python error, such as one raised while translating,
        // is put back as it was.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // Exceptions that are not std::exception leave no message to report, so a fixed text is
        // used.
        PyErr_SetString(PyExc_RuntimeError, "unknown error");
    }
}

namespace {
void register_error_translator() {
    // nanobind calls this for each C++ exception that reaches it; a type set_error_from_exception
    // does not list leaves it, so nanobind can pass it to its other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) { set_error_from_exception(p); });
}
}  // namespace

// ---------------------------------------------------------------- logging
nb::handle Logger::get() {
    if (!logger_) {
        // The logger is looked up once and its reference is released from the nb::object, so it is
        // held for the Logger's whole life.
        nb::object lg = import("logging").attr("getLogger")(name_);
        logger_ = lg.release().ptr();
    }
    return logger_;
}

bool Logger::enabled(int level) {
    nb::handle lg = get();
    PyObject* r = PyObject_CallMethod(lg.ptr(), "isEnabledFor", "i", level);
    if (!r) throw nb::python_error();
    // Only the True object counts as enabled.
    bool on = r == Py_True;
    Py_DECREF(r);
    return on;
}

// ---------------------------------------------------------------- locks
LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
LockGuard::~LockGuard() {
    // A destructor must not throw, so a failed release is reported as unraisable, with the lock as
    // context, instead of being raised.
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
}
nb::object new_rlock() { return import("threading").attr("RLock")(); }
nb::object new_lock() { return import("threading").attr("Lock")(); }

// ---------------------------------------------------------------- modules and flags
nb::object import(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    // The import returns a new reference, which the returned object owns.
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

void bind_import(nb::module_& m, const char* module, const char* name, const char* alias) {
    nb::object mod = import(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // A missing name becomes the ImportError that `from module import name` raises; any other
        // failure propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    // With no alias, the attribute is bound under its own name.
    m.attr(alias ? alias : name) = nb::steal(v);
}

nb::object module_attr(const char* module, const char* name) { return import(module).attr(name); }

bool module_flag(const char* module, const char* name) {
    nb::object v = module_attr(module, name);
    int t = PyObject_IsTrue(v.ptr());
    // The flag is the truth value of any attribute, so 0, "" or None read as false.
    if (t < 0) throw nb::python_error();
    return t != 0;
}

void set_module_attr(const char* module, const char* name, nb::handle value) {
    nb::setattr(import(module), name, value);
}

bool toon_round_trips(nb::handle encode, nb::handle decode) {
    try {
        nb::dict item;
        // The probe encodes [{"_probe": 1}], decodes the text and requires a list whose first item
        // is a dict whose "_probe" equals 1.
        item["_probe"] = 1;
        nb::list probe;
        probe.append(item);
        nb::object text = encode(probe);
        nb::object back = decode(text);
        if (!PyList_Check(back.ptr()) || PyList_GET_SIZE(back.ptr()) == 0) return false;
        PyObject* first = PyList_GET_ITEM(back.ptr(), 0);
        if (!PyDict_Check(first)) return false;
        PyObject* v = PyDict_GetItemWithError(first, nb::str("_probe").ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        nb::object one = nb::int_(1);
        // Equality runs host code, so a decoded 1.0 also counts as a match.
        int eq = PyObject_RichCompareBool(v, one.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq == 1;
    } catch (nb::python_error& e) {
        // A broken encoder shows itself by any ordinary error; only
        // interpreter-level exits (KeyboardInterrupt, SystemExit) pass.
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

namespace {

// The package's encode and decode, or None for both when the package or
// either name is missing; any other failure while importing it is raised.
std::pair<nb::object, nb::object> import_toon() {
    PyObject* pkg = PyImport_ImportModule("toon_format");
    if (!pkg) {
        // Only ImportError, ModuleNotFoundError included, means the package is absent; other
        // errors from its import are raised.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return {nb::none(), nb::none()};
    }
    nb::object p = nb::steal(pkg);
    PyObject* e = PyObject_GetAttrString(pkg, "encode");
    PyObject* d = e ? PyObject_GetAttrString(pkg, "decode") : nullptr;
    if (e && d) return {nb::steal(e), nb::steal(d)};
    // A found encode is released when decode is missing, so nothing leaks on the fallback path.
    Py_XDECREF(e);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return {nb::none(), nb::none()};
}

}  // namespace

void bind_lazy_toon(nb::module_& m, bool with_functional) {
    PyObject* mod = m.ptr();  // a loaded extension module lives as long as the process
    // The module's __getattr__ runs only for names its dict lacks. The first request for one of
    // these names stores all of them in the dict, so later lookups never reach this function.
    m.attr("__getattr__") = nb::cpp_function(
        [mod, with_functional](nb::str name) -> nb::object {
            const char* n = PyUnicode_AsUTF8(name.ptr());
            if (!n) throw nb::python_error();
            bool ours = !strcmp(n, "toon_encode") || !strcmp(n, "toon_decode") || !strcmp(n, "TOON_AVAILABLE") ||
                        (with_functional && !strcmp(n, "TOON_FUNCTIONAL"));
            if (!ours) {
                // %U formats the requested name from the str object itself.
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(mod),
                             name.ptr());
                throw nb::python_error();
            }
            auto [encode, decode] = import_toon();
            bool available = !encode.is_none();
            nb::object values[4] = {encode, decode, nb::bool_(available), nb::none()};
            const char* names[4] = {"toon_encode", "toon_decode", "TOON_AVAILABLE", "TOON_FUNCTIONAL"};
            PyObject* dict = PyModule_GetDict(mod);
            // A name already in the dict keeps its value. TOON_FUNCTIONAL, the fourth entry, is
            // computed only when it is absent, because computing it runs the round trip.
            for (int i = 0; i < (with_functional ? 4 : 3); ++i) {
                int has = PyDict_Contains(dict, nb::str(names[i]).ptr());
                if (has < 0) throw nb::python_error();
                if (has) continue;
                if (i == 3) values[3] = nb::bool_(available && toon_round_trips(encode, decode));
                if (PyDict_SetItemString(dict, names[i], values[i].ptr()) < 0) throw nb::python_error();
            }
            // The answer is read back from the dict, so a value set earlier wins over the one just
            // computed.
            PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
            if (!v) {
                // If the name is absent with no error pending, the request becomes an
                // AttributeError carrying the name.
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
                throw nb::python_error();
            }
            return nb::borrow(v);
        },
        nb::arg("name"));
}

// ---------------------------------------------------------------- environment
std::optional<std::string> env_get(const char* name) {
    nb::object environ = module_attr("os", "environ");
    // Reading through os.environ sees values set there by host code or by env_set.
    nb::object v = environ.attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return str_utf8(v);
}

void env_set(const char* name, const std::string& value) {
    nb::object environ = module_attr("os", "environ");
    // The str is built with the string's length, not up to its first null byte.
    environ[name] = nb::str(value.c_str(), value.size());
}

void env_unset(const char* name) {
    nb::object environ = module_attr("os", "environ");
    // A default of None makes removing an absent name a no-op instead of a KeyError.
    environ.attr("pop")(name, nb::none());
}

// ---------------------------------------------------------------- conversions
nb::list doubles_to_list(const double* data, size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw nb::python_error();
    for (size_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(data[i]);
        if (!f) {
            // Slots not yet filled are null, which the list's release skips, so dropping it frees
            // only the floats made so far.
            Py_DECREF(l);
            throw nb::python_error();
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
    }
    return nb::steal<nb::list>(l);
}

std::string str_utf8(nb::handle s) {
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    // Throws for a non-str, and for text the UTF-8 codec refuses, such as a lone surrogate.
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<size_t>(size));
}

}  // namespace tolvane::py
