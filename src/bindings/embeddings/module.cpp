// The module definition of tolvane.utils.embeddings; embeddings.hpp maps its files.
#include <cstring>

#include "embeddings/embeddings.hpp"

namespace nb = nanobind;
namespace bind = tolvane::embeddings::bind;

NB_MODULE(embeddings, m) {
    namespace te = tolvane::embeddings;
    // Runs before any binding, since every bind_* call below uses the host's helpers.
    tolvane::py::init_host();
    bind::bind_cosine(m);

    m.attr("DEFAULT_EMBEDDING_TIMEOUT") = nb::float_(te::kDefaultTimeout);
    m.attr("DEFAULT_EMBEDDING_MAX_RETRIES") = nb::int_(te::kDefaultMaxRetries);
    m.attr("DEFAULT_LOCAL_EMBEDDING_MODEL") = nb::str(te::kDefaultLocalModel);
    m.attr("DEFAULT_GOOGLE_EMBEDDING_MODEL") = nb::str(te::kDefaultGoogleModel);
    nb::list providers;
    for (std::string_view p : te::kValidProviders) providers.append(nb::str(p.data(), p.size()));
    // A tuple, so the list of valid providers cannot be changed from Python.
    m.attr("_VALID_PROVIDERS") = nb::tuple(providers);
    nb::dict aliases;
    aliases["gemini"] = "google";
    m.attr("_PROVIDER_ALIASES") = aliases;
    // CallHost::embed reads this tuple by name on each failure of a direct embedder; errors of
    // these types reach the caller unwrapped.
    m.attr("_FATAL_EMBEDDING_ERRORS") = nb::make_tuple(nb::handle(PyExc_ImportError), nb::handle(PyExc_ValueError),
                                                       nb::handle(PyExc_RuntimeError));
    // The logger, made on its first read (a hook process that logs nothing
    // never imports logging).
    PyObject* mod = m.ptr();  // a loaded extension module lives as long as the process
    // Called only when normal attribute lookup fails; after the first read of "logger" the object
    // is added to the module, so later reads find it directly and never come here again.
    m.attr("__getattr__") = nb::cpp_function(
        [mod](nb::str name) -> nb::object {
            // A NULL result means the name could not be encoded, and that error is raised as it
            // is.
            const char* n = PyUnicode_AsUTF8(name.ptr());
            if (!n) throw nb::python_error();
            if (std::strcmp(n, "logger") != 0) {
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(mod),
                             name.ptr());
                throw nb::python_error();
            }
            nb::object logger = nb::borrow(bind::logger().get());
            if (PyModule_AddObjectRef(mod, "logger", logger.ptr()) < 0) throw nb::python_error();
            return logger;
        },
        nb::arg("name"));

    bind::bind_errors(m);
    bind::bind_embedders(m);
    bind::bind_generator(m);
}
