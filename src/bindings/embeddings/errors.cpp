// EmbeddingProviderError, classification and the module's shared helpers.
#include <cstring>

#include "common/declare.hpp"
#include "embeddings/embeddings.hpp"

namespace tolvane::embeddings::bind {

namespace {
// Set once, when bind_errors creates EmbeddingProviderError, and never released.
// new_provider_error builds every instance through it, so it needs bind_errors to have run.
PyObject* g_error_class = nullptr;  // kept for the life of the process

// EmbeddingProviderError.__init__(self, message, kind="unknown"): the text is
// exactly the message (args is (message,)); kind rides beside it.
void error_init(nb::handle self, nb::str message, nb::str kind) {
    // RuntimeError's own initialiser is called with a one-item tuple, so args is exactly
    // (message,) and str() of the error is the message. kind is set afterwards as a plain
    // attribute.
    nb::object base_args = checked(PyTuple_Pack(1, message.ptr()));
    check(reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)->tp_init(self.ptr(), base_args.ptr(), nullptr));
    nb::setattr(self, "kind", kind);
}

// A missing class is not an error: the lookup failure is cleared and None comes back. is_instance
// treats None as no match, so a package without that class contributes nothing.
nb::object openai_class(nb::handle openai, const char* name) {
    PyObject* c = PyObject_GetAttrString(openai.ptr(), name);
    if (!c) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(c);
}

bool is_instance(nb::handle exc, nb::handle cls) {
    if (cls.is_none()) return false;
    int r = PyObject_IsInstance(exc.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace

nb::object loaded_module(const char* name) {
    nb::object modules = module_attr("sys", "modules");
    PyObject* m = nullptr;
    // The lookup puts a new reference in m, leaves m null when the name is absent, and fails only
    // on an error, which check raises.
    check(PyDict_GetItemStringRef(modules.ptr(), name, &m));
    if (!m) return nb::object();
    // An entry of None in sys.modules, meaning a blocked import, counts as not loaded; the
    // reference to None still has to be dropped.
    if (m == Py_None) {
        Py_DECREF(m);
        return nb::object();
    }
    return nb::steal(m);
}

Logger& logger() {
    static Logger l(kModule);
    return l;
}

std::string PyEnvironment::lower(const std::string& text) {
    nb::str s(text.c_str(), text.size());
    return str_utf8(s.attr("lower")());
}

int64_t PyEnvironment::parse_int(const std::string& text) {
    nb::str s(text.c_str(), text.size());
    // The text is parsed as int(text, 10) would parse it, so surrounding spaces and underscores
    // are handled the way the host handles them.
    return as_int64(checked(PyLong_FromUnicodeObject(s.ptr(), 10)));
}

double PyEnvironment::parse_float(const std::string& text) {
    nb::str s(text.c_str(), text.size());
    return PyFloat_AS_DOUBLE(checked(PyFloat_FromString(s.ptr())).ptr());
}

nb::object new_provider_error(const std::string& message, std::string_view kind) {
    nb::handle cls(g_error_class);
    // Calling the class runs error_init, so the instance's args and kind are set just as for one
    // built in Python.
    return cls(nb::str(message.c_str(), message.size()), nb::str(kind.data(), kind.size()));
}

[[noreturn]] static void raise_object(nb::handle exc, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        // As `raise exc from cause` inside the handler of `cause`.
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    // The type is set together with the instance itself, so the object raised is exc and not a new
    // one built from it; python_error then takes it over.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_strict(const StrictProviderError& e) {
    nb::object exc = new_provider_error(e.what(), e.kind);
    // The cause is the exception held by the failure's shared pointer, which provider_failure
    // fills with a PyObject. Without a cause the error is raised unchained.
    raise_object(exc, e.cause ? nb::handle(static_cast<PyObject*>(e.cause.get())) : nb::handle());
}

[[noreturn]] void raise_from(PyObject* type, const std::string& message, nb::handle cause) {
    // The s# format decodes the message bytes as UTF-8 using the explicit length, so the text may
    // contain null bytes.
    nb::object owned =
        checked(PyObject_CallFunction(type, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
    raise_object(owned, cause);
}

ErrorKind classify(nb::handle exc) {
    nb::object text = checked(PyObject_Str(exc.ptr()));
    std::string lowered = str_utf8(text.attr("lower")());
    ErrorClasses classes;
    // Looked up at each call, on the client packages loaded so far (an error
    // of a package never loaded cannot be one of its classes); without them
    // only the text counts.
    for (const char* name : {"openai", kLeanClientModule}) {
        nb::object package = loaded_module(name);
        if (!package.is_valid()) continue;
        classes.credential = classes.credential || is_instance(exc, openai_class(package, "AuthenticationError")) ||
                             is_instance(exc, openai_class(package, "PermissionDeniedError"));
        classes.rate_limit = classes.rate_limit || is_instance(exc, openai_class(package, "RateLimitError"));
        classes.connection = classes.connection || is_instance(exc, openai_class(package, "APIConnectionError")) ||
                             is_instance(exc, openai_class(package, "APITimeoutError"));
    }
    return classify_error(lowered, classes);
}

ProviderFailure provider_failure(const nb::python_error& e) {
    nb::handle exc = e.value();
    ErrorKind kind = classify(exc);
    nb::object text = checked(PyObject_Str(exc.ptr()));
    // The cause is released with the interpreter lock held: every generation
    // runs under it.
    std::shared_ptr<void> cause(Py_NewRef(exc.ptr()), [](void* p) { Py_DECREF(static_cast<PyObject*>(p)); });
    return ProviderFailure(kind, str_utf8(text), std::move(cause));
}

bool to_doubles(nb::handle vec, Vector& out) {
    PyObject* o = vec.ptr();
    // An exact list takes the list path. The result is true only when every element was an exact
    // float, the one case in which the caller may hand the list out unchanged.
    if (PyList_CheckExact(o)) return list_to_doubles(vec, out, OnBadNumber::Raise) == Numbers::Floats;
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        // A C-contiguous view with its format is requested; an object that cannot give one falls
        // back to the sequence path with the error cleared.
        if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            // A null format means unsigned bytes. A leading @ or = is dropped, so plain f and d
            // are the only formats accepted.
            const char* f = view.format ? view.format : "B";
            if (*f == '@' || *f == '=') ++f;
            bool is_f = std::strcmp(f, "f") == 0, is_d = std::strcmp(f, "d") == 0;
            if (view.ndim == 1 && (is_f || is_d)) {
                // Without a shape the length comes from the byte count; for example, 24 bytes of d
                // with itemsize 8 give 3 elements.
                size_t n = static_cast<size_t>(view.shape ? view.shape[0] : view.len / view.itemsize);
                out.resize(n);
                for (size_t i = 0; i < n; ++i) {
                    out[i] = is_f ? static_cast<const float*>(view.buf)[i] : static_cast<const double*>(view.buf)[i];
                }
                PyBuffer_Release(&view);
                // Returns false because a buffer is never a list that could be handed out as it
                // is.
                return false;
            }
            // Any other layout, such as a 2-D or integer buffer, is released and converted element
            // by element below.
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    sequence_to_doubles(vec, out, OnBadNumber::Raise, "an embedding vector must be a sequence of numbers");
    return false;
}

void bind_errors(nb::module_& m) {
    const std::pair<const char*, ErrorKind> names[] = {
        {"EMBEDDING_ERROR_QUOTA", ErrorKind::QuotaExhausted},
        {"EMBEDDING_ERROR_CREDENTIAL", ErrorKind::InvalidCredential},
        {"EMBEDDING_ERROR_RATE_LIMIT", ErrorKind::RateLimited},
        {"EMBEDDING_ERROR_CONNECTION", ErrorKind::Connection},
        {"EMBEDDING_ERROR_UNKNOWN", ErrorKind::Unknown}};
    for (const auto& [name, k] : names) {
        std::string_view v = kind_value(k);
        m.attr(name) = nb::str(v.data(), v.size());
    }
    nb::dict hints;
    for (ErrorKind k : kAllErrorKinds) {
        std::string_view v = kind_value(k), h = kind_hint(k);
        hints[nb::str(v.data(), v.size())] = nb::str(h.data(), h.size());
    }
    m.attr("EMBEDDING_ERROR_HINTS") = hints;

    nb::dict ns;
    // The namespace becomes the class body: __module__ places the class in this module and
    // __init__ replaces RuntimeError's.
    ns["__module__"] = nb::str(kModule);
    ns["__init__"] = method({.name = "__init__",
                             .params = {req("message", Kind::Str), opt("kind", Kind::Str, nb::str("unknown"), false)},
                             .fname = "EmbeddingProviderError"},
                            &error_init,
                            "Builds the error from its message and its kind.\n\n"
                            "Args: message: the error's whole text; kind: the cause, \"unknown\" unless "
                            "given.\nRaises: TypeError when either is not a str.");
    // The class is a subclass of RuntimeError; checked_ptr raises if creation failed. The
    // reference created here is the one g_error_class keeps.
    g_error_class = checked_ptr(PyErr_NewExceptionWithDoc(
        "tolvane.utils.embeddings.EmbeddingProviderError",
        "An embedding provider failed; `kind` tells why: \"quota_exhausted\", \"invalid_credential\", "
        "\"rate_limited\", \"connection\" or \"unknown\".",
        PyExc_RuntimeError, ns.ptr()));
    m.attr("EmbeddingProviderError") = nb::borrow(g_error_class);

    def(
        m,
        {.name = "classify_embedding_error",
         .params = {req("exc", Kind::Any).typed("BaseException")},
         .returns = "str"},
        +[](nb::handle exc) {
            // Only an exception instance passes; an exception class or any other object raises
            // TypeError.
            if (!PyExceptionInstance_Check(exc.ptr())) raise_arg_type("exc", "BaseException", exc);
            std::string_view v = kind_value(classify(exc));
            return nb::str(v.data(), v.size());
        },
        "The kind of an embedding provider's failure.\n\n"
        "Args: exc: the exception the provider raised.\n"
        "Returns: \"quota_exhausted\", \"invalid_credential\", \"rate_limited\", \"connection\" or \"unknown\".\n"
        "Raises: TypeError when exc is not an exception.");
}

}  // namespace tolvane::embeddings::bind
