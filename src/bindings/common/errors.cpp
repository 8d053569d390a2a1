#include "common/errors.hpp"

#include <cstring>

#include "common/capi.hpp"
#include "common/declare.hpp"
#include "common/mirror.hpp"
#include "common/modules.hpp"
#include "common/vector_mirror.hpp"
#include "tolvane/common/errors.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- module set-up
namespace {
void register_error_translator();

// inspect.signature(f) reads f.__signature__. nanobind's function types have
// none of their own (3.x), so each that lacks one gets a property that builds
// it from the signature text the function publishes (declare.hpp); a type
// that has one keeps it. The day nanobind serves the signature itself, this
// installs nothing, and it and tolvane/_signatures.py are to be deleted.
// The reader is imported on first use. Plain C functions rather than
// nanobind's, so they are no objects that nanobind's leak report counts at
// exit; their __module__ names the reader, which is how a test tells them
// from nanobind's own.
PyObject* read_signature(PyObject* f, const char* which) {
    PyObject* mod = PyImport_ImportModule("tolvane._signatures");
    if (!mod) return nullptr;
    PyObject* r = PyObject_CallMethod(mod, which, "O", f);
    Py_DECREF(mod);
    return r;
}
PyObject* function_signature(PyObject*, PyObject* f) { return read_signature(f, "function_signature"); }
PyObject* bound_signature(PyObject*, PyObject* f) { return read_signature(f, "bound_signature"); }
PyMethodDef g_readers[] = {
    {"function_signature", function_signature, METH_O, "The signature a native function publishes."},
    {"bound_signature", bound_signature, METH_O, "The signature of a native method bound to its instance."},
};

// help() shows a method with the signature that __signature__ gives and then
// its __doc__, which nanobind opens with the same signature: a method read
// from its class gives its docstring alone (None without one), whether read
// as an attribute (the type's getattro) or the way pydoc reads it (the type's
// __doc__ entry). A bound method and a plain function are data to help(),
// which shows no signature of its own for them, so theirs keep it (nanobind's
// bound method reads its function's __doc__ without going through either).
getattrofunc g_method_getattro = nullptr;
PyTypeObject* g_method_type = nullptr;
PyObject* method_doc(PyObject*, PyObject* f) {
    static PyObject* const name = PyUnicode_InternFromString("__doc__");
    static PyObject* const blank_line = PyUnicode_InternFromString("\n\n");
    if (!name || !blank_line) return nullptr;
    // The property's getter is reachable from Python with any argument
    // (type(method).__dict__['__doc__'].fget(x)); the type's getattro reads
    // its argument as a method.
    if (!PyObject_TypeCheck(f, g_method_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '__doc__' for '%.100s' objects doesn't apply to a '%.100s' object",
                     g_method_type->tp_name, Py_TYPE(f)->tp_name);
        return nullptr;
    }
    PyObject* full = g_method_getattro(f, name);
    if (!full || !PyUnicode_Check(full)) return full;
    Py_ssize_t at = PyUnicode_Find(full, blank_line, 0, PY_SSIZE_T_MAX, 1);
    PyObject* doc = at == -2 ? nullptr
                    : at < 0 ? Py_NewRef(Py_None)
                             : PyUnicode_Substring(full, at + 2, PY_SSIZE_T_MAX);
    Py_DECREF(full);
    return doc;
}
PyObject* method_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
        return method_doc(nullptr, self);
    }
    return g_method_getattro(self, name);
}
PyMethodDef g_method_doc = {"method_doc", method_doc, METH_O, "A native method's docstring without its signature."};

void install_signatures() {
    nb::object property = module_attr("builtins", "property");
    nb::object function = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = method.attr("__get__")(nb::int_(0));
    std::pair<nb::handle, PyMethodDef*> types[] = {
        {function.type(), &g_readers[0]}, {method.type(), &g_readers[0]}, {bound.type(), &g_readers[1]}};
    nb::str reader_module("tolvane._signatures");
    for (auto& [type, reader] : types) {
        int own = PyObject_HasAttrStringWithError(type.ptr(), "__signature__");
        check(own);
        if (own) continue;
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type.ptr());
        nb::object fget = checked(PyCFunction_NewEx(reader, nullptr, reader_module.ptr()));
        nb::object dict = checked(PyType_GetDict(t));
        check(PyDict_SetItemString(dict.ptr(), "__signature__", property(fget).ptr()));
        if (type.is(method.type())) {
            g_method_type = t;
            g_method_getattro = t->tp_getattro;
            t->tp_getattro = method_getattro;
            nb::object doc = checked(PyCFunction_NewEx(&g_method_doc, nullptr, reader_module.ptr()));
            check(PyDict_SetItemString(dict.ptr(), "__doc__", property(doc).ptr()));
        }
        PyType_Modified(t);
    }
}
}  // namespace

void init_host_library(nb::detail::nb_internals* domain) {
    // Every module of the domain is handed the same state.
    nb::detail::internals = domain;
#ifndef TOLVANE_LEAK_WARNINGS
    nb::set_leak_warnings(false);
#endif
    // Modules of one NB_DOMAIN share nanobind's list of translators, and each
    // would add its own; a key in the interpreter's dict marks it done.
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) throw nb::python_error();
    int done = PyDict_ContainsString(shared, "tolvane.error_translator");
    check(done);
    if (!done) {
        register_error_translator();
        install_signatures();
        init_mirror_checking();
        vector_mirror();  // made now, so that a native walk never runs its set-up
        check(PyDict_SetItemString(shared, "tolvane.error_translator", Py_True));
    }
}

// ---------------------------------------------------------------- errors
void set_error_from_exception(const std::exception_ptr& p) {
    {
        try {
            std::rethrow_exception(p);
        } catch (const tolvane::EmbeddingProviderError& e) {
            nb::object cls = module_attr("tolvane.utils.embeddings", "EmbeddingProviderError");
            nb::object exc = cls(e.what(), nb::arg("kind") = e.kind);
            PyErr_SetObject(cls.ptr(), exc.ptr());
        } catch (const tolvane::OSError& e) {
            PyObject* exc = e.filename.empty()
                                ? PyObject_CallFunction(PyExc_OSError, "is", e.errno_value, std::strerror(e.errno_value))
                                : PyObject_CallFunction(PyExc_OSError, "iss", e.errno_value,
                                                        std::strerror(e.errno_value), e.filename.c_str());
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
        set_error_from_exception(std::current_exception());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error");
    }
}

namespace {
void register_error_translator() {
    nb::register_exception_translator([](const std::exception_ptr& p, void*) { set_error_from_exception(p); });
}
}  // namespace

nb::object os_error(int err, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) throw nb::python_error();
    nb::object held = nb::steal(text);
    PyObject* exc = err ? PyObject_CallFunction(PyExc_OSError, "iO", err, text)
                        : PyObject_CallFunction(PyExc_OSError, "O", text);
    if (!exc) throw nb::python_error();
    return nb::steal(exc);
}

void raise_object(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

}  // namespace tolvane::py
