/*
 * Wraps the host's import and attribute lookups so that each failure surfaces as a raised
 * nb::python_error, and binds names taken from other modules onto an extension module. For the
 * optional toon_format package, it installs a module-level __getattr__. On the first read of one
 * of its names, that function imports the package once and writes every missing name into the
 * module's dict, so later reads find them there without calling it. Environment access goes
 * through os.environ on every call.
 */
#include "common/modules.hpp"

#include <cstring>

#include "common/capi.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- modules and flags
nb::object import(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    // A null return means the import failed with the error already set; steal takes over the new
    // reference.
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

void bind_import(nb::module_& m, const char* module, const char* name, const char* alias) {
    nb::object mod = import(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Errors other than a missing attribute, such as one raised while computing it, pass
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // A missing name becomes the ImportError text a Python `from module import name` statement
        // gives.
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    m.attr(alias ? alias : name) = nb::steal(v);
}

nb::object OwnModule::attr(const char* name) const {
    PyObject* v = PyObject_GetAttrString(module_, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object module_attr(const char* module, const char* name) { return import(module).attr(name); }

bool module_flag(const char* module, const char* name) {
    nb::object v = module_attr(module, name);
    // Truth testing can run the value's __bool__ and fail, which gives -1.
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

void set_module_attr(const char* module, const char* name, nb::handle value) {
    nb::setattr(import(module), name, value);
}

bool toon_round_trips(nb::handle encode, nb::handle decode) {
    try {
        nb::dict item;
        item["_probe"] = 1;
        nb::list probe;
        probe.append(item);
        nb::object text = encode(probe);
        nb::object back = decode(text);
        if (!PyList_Check(back.ptr()) || PyList_GET_SIZE(back.ptr()) == 0) return false;
        PyObject* first = PyList_GET_ITEM(back.ptr(), 0);
        if (!PyDict_Check(first)) return false;
        // The value is borrowed; null without an error set means the key is absent.
        PyObject* v = PyDict_GetItemWithError(first, nb::str("_probe").ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        nb::object one = nb::int_(1);
        // Compared with ==, so a decoded True or 1.0 also counts as a round trip.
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
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return {nb::none(), nb::none()};
    }
    nb::object p = nb::steal(pkg);
    PyObject* e = PyObject_GetAttrString(pkg, "encode");
    // decode is looked up only when encode exists, so the pending error always belongs to the
    // lookup that failed.
    PyObject* d = e ? PyObject_GetAttrString(pkg, "decode") : nullptr;
    if (e && d) return {nb::steal(e), nb::steal(d)};
    // Drops encode when only decode was missing.
    Py_XDECREF(e);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return {nb::none(), nb::none()};
}

}  // namespace

void bind_lazy_toon(nb::module_& m, bool with_functional) {
    PyObject* mod = m.ptr();  // a loaded extension module lives as long as the process
    m.attr("__getattr__") = nb::cpp_function(
        [mod, with_functional](nb::str name) -> nb::object {
            const char* n = PyUnicode_AsUTF8(name.ptr());
            if (!n) throw nb::python_error();
            // Names other than these raise the interpreter's usual missing-attribute error.
            bool ours = !strcmp(n, "toon_encode") || !strcmp(n, "toon_decode") || !strcmp(n, "TOON_AVAILABLE") ||
                        (with_functional && !strcmp(n, "TOON_FUNCTIONAL"));
            if (!ours) {
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(mod),
                             name.ptr());
                throw nb::python_error();
            }
            // Import failures other than ImportError or a missing name propagate to whoever read
            // the attribute.
            auto [encode, decode] = import_toon();
            bool available = !encode.is_none();
            nb::object values[4] = {encode, decode, nb::bool_(available), nb::none()};
            const char* names[4] = {"toon_encode", "toon_decode", "TOON_AVAILABLE", "TOON_FUNCTIONAL"};
            PyObject* dict = PyModule_GetDict(mod);
            for (int i = 0; i < (with_functional ? 4 : 3); ++i) {
                int has = PyDict_Contains(dict, nb::str(names[i]).ptr());
                if (has < 0) throw nb::python_error();
                // A name already in the dict, such as a test's patch, is kept and never
                // recomputed.
                if (has) continue;
                // The round trip runs only when TOON_FUNCTIONAL still has to be filled, replacing
                // the None placeholder.
                if (i == 3) values[3] = nb::bool_(available && toon_round_trips(encode, decode));
                if (PyDict_SetItemString(dict, names[i], values[i].ptr()) < 0) throw nb::python_error();
            }
            // Reads the dict rather than `values`, so a patched name wins over the computed one.
            PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
            if (!v) {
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
    nb::object v = environ.attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return str_utf8(v);
}

void env_set(const char* name, const std::string& value) {
    nb::object environ = module_attr("os", "environ");
    environ[name] = nb::str(value.c_str(), value.size());
}

void env_unset(const char* name) {
    nb::object environ = module_attr("os", "environ");
    // The None default means that removing an absent variable raises no KeyError.
    environ.attr("pop")(name, nb::none());
}

}  // namespace tolvane::py
