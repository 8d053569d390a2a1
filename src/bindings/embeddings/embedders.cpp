// _LocalEmbedder (the on-device runner) and _GoogleEmbedder (the Gemini
// client): the provider objects that serve a generator directly.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>

#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "embeddings/embeddings.hpp"

namespace tolvane::embeddings::bind {

namespace {

// The ensure functions raise the three messages below as ImportError or ValueError; the two import
// messages chain the original failure as their cause.
const char* const kLocalImportError =
    "TOLVANE_EMBEDDING_PROVIDER=local requires the 'fastembed' package. Install it with: pip install fastembed";
const char* const kGoogleImportError =
    "TOLVANE_EMBEDDING_PROVIDER=google requires the 'google-genai' package. Install it with: pip install "
    "google-genai";
const char* const kGoogleNoKey =
    "TOLVANE_EMBEDDING_PROVIDER=google requires a credential: set GOOGLE_API_KEY or GEMINI_API_KEY, or pass api_key.";

// Remembers the model name. model stays None until local_ensure loads the runner, and gc_refs
// names it for gc_slots so that the garbage collector sees the runner it holds.
struct LocalEmbedder {
    std::string model_name;
    nb::object model = nb::none();
    auto gc_refs() { return std::array{&model}; }
};

// Holds the settings as given to __init__. client stays None until google_ensure builds it, and
// gc_refs names it for gc_slots.
struct GoogleEmbedder {
    std::string model_name;
    std::optional<std::string> api_key;
    std::optional<int64_t> output_dim;
    std::optional<double> timeout;
    int64_t max_retries = kDefaultMaxRetries;
    nb::object client = nb::none();
    auto gc_refs() { return std::array{&client}; }
};

// Imports `module`; an ImportError becomes `message`, raised from it.
nb::object import_or_explain(const char* module, const char* message) {
    // A new reference on success. Any failure other than ImportError propagates unchanged;
    // ModuleNotFoundError is a subclass of ImportError, so it is explained too.
    PyObject* m = PyImport_ImportModule(module);
    if (m) return nb::steal(m);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    // Constructing python_error takes over the pending ImportError, which becomes the cause of the
    // explained one.
    nb::python_error cause;
    raise_from(PyExc_ImportError, message, cause.value());
}

// Converts each vector an embedder got (or its `attr`, when given) to a list
// of floats.
nb::list float_lists(nb::handle vectors, const char* attr = nullptr) {
    nb::list out;
    Vector buf;
    // Any iterable is accepted, a generator included, and it is consumed once.
    nb::object it = checked(PyObject_GetIter(vectors.ptr()));
    // PyIter_Next gives null both at the end and on a failure; the check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        // One buffer serves every item: each list is built from it before the next conversion
        // overwrites it.
        to_doubles(attr ? nb::object(owned.attr(attr)) : owned, buf);
        out.append(doubles_to_list(buf.data(), buf.size()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// ---------------------------------------------------------------- on-device
nb::object local_ensure(LocalEmbedder& self) {
    // A runner that is already loaded, or that was assigned through _model, is returned without
    // importing anything.
    if (!self.model.is_none()) return self.model;
    nb::object fastembed = import_or_explain("fastembed", kLocalImportError);
    // A fastembed without TextEmbedding gets the same ImportError, chained to the AttributeError;
    // any other failure of the lookup propagates.
    PyObject* cls = PyObject_GetAttrString(fastembed.ptr(), "TextEmbedding");
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        nb::python_error cause;
        raise_from(PyExc_ImportError, kLocalImportError, cause.value());
    }
    nb::object text_embedding = nb::steal(cls);
    // Loading (and on first use fetching) the model is the runner's work; a
    // failure leaves nothing behind, so the next call tries again.
    self.model = text_embedding(nb::arg("model_name") = self.model_name);
    return self.model;
}

nb::list local_embed(LocalEmbedder& self, nb::list texts) {
    nb::object runner = local_ensure(self);
    // The runner's embed result is consumed through float_lists, so a lazy sequence of vectors
    // works as well.
    return float_lists(runner.attr("embed")(texts));
}

// ---------------------------------------------------------------- Gemini
nb::object google_ensure(GoogleEmbedder& self) {
    // The client is built once; setting _client to None makes the next call read the environment
    // again.
    if (!self.client.is_none()) return self.client;
    // The package before the credential: a missing package is reported even
    // when no key is set.
    nb::object genai = import_or_explain("google.genai", kGoogleImportError);
    PyEnvironment env;
    // The key is the explicit one when non-empty, else GOOGLE_API_KEY when non-empty, else
    // GEMINI_API_KEY as it stands. An empty result is rejected just like a missing one.
    std::optional<std::string> key = resolve_google_api_key(self.api_key, env);
    if (!key || key->empty()) raise(PyExc_ValueError, kGoogleNoKey);
    nb::object http_options = nb::none();
    // http_options stays None unless gemini_timeout_ms gives a value; that value then goes in as
    // the timeout entry.
    if (auto ms = gemini_timeout_ms(self.timeout)) {
        nb::dict d;
        d["timeout"] = nb::int_(*ms);
        http_options = d;
    }
    self.client = genai.attr("Client")(nb::arg("api_key") = nb::str(key->c_str(), key->size()),
                                       nb::arg("http_options") = http_options);
    return self.client;
}

// One request with its repeats: the first answer wins; when every attempt
// fails, the last failure is raised as it stands.
nb::object google_request(GoogleEmbedder& self, nb::handle client, nb::handle contents, nb::handle config) {
    // The repeats plus the first try, with a negative count taken as 0: max_retries 3 gives 4
    // attempts, and -2 gives 1.
    const int64_t attempts = std::max<int64_t>(self.max_retries, 0) + 1;
    std::optional<nb::python_error> last;
    nb::object models = client.attr("models");
    for (int64_t i = 0; i < attempts; ++i) {
        try {
            // Each attempt sends its own shallow copy of the chunk, so nothing a failed attempt
            // did to the list it was given reaches the next attempt.
            nb::object fresh = checked(PyList_GetSlice(contents.ptr(), 0, PY_SSIZE_T_MAX));
            return models.attr("embed_content")(nb::arg("model") = self.model_name, nb::arg("contents") = fresh,
                                                nb::arg("config") = config);
        } catch (nb::python_error& e) {
            // Only subclasses of Exception are retried; KeyboardInterrupt, SystemExit and other
            // errors derived only from BaseException leave at once.
            if (!e.matches(PyExc_Exception)) throw;
            last.emplace(std::move(e));
        }
    }
    // last is always set here: at least one attempt ran, and each attempt either returned or
    // stored its failure.
    throw std::move(*last);
}

nb::list google_embed(GoogleEmbedder& self, nb::list texts) {
    nb::object client = google_ensure(self);
    // An output_dim of 0 counts as unset: no config is sent and widths are not checked.
    const bool sized = self.output_dim && *self.output_dim != 0;
    nb::object config = nb::none();
    if (sized) {
        nb::dict d;
        d["output_dimensionality"] = nb::int_(*self.output_dim);
        config = d;
    }
    // The binding declares texts as a list, so its size is read without a type check.
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    const Py_ssize_t step = static_cast<Py_ssize_t>(kGeminiMaxBatch);
    nb::list out;
    // The service takes a bounded number of texts per request; a longer list
    // goes in consecutive requests whose answers are joined in order. A chunk
    // answered short ends the list there, so no later vector lands on the
    // wrong text.
    const bool split = n > step;
    // start == 0 makes one request even for an empty list. Were the step 100, 250 texts would go
    // as slices 0-100, 100-200 and 200-250.
    for (Py_ssize_t start = 0; start == 0 || start < n; start += step) {
        nb::object chunk = checked(PyList_GetSlice(texts.ptr(), start, std::min(n, start + step)));
        const Py_ssize_t want = PyList_GET_SIZE(chunk.ptr());
        nb::object resp = google_request(self, client, chunk, config);
        nb::list got = float_lists(resp.attr("embeddings"), "values");
        // A single chunk keeps every vector the service returned. Split chunks keep at most as
        // many vectors as they sent texts, so extra vectors cannot shift later ones.
        Py_ssize_t keep = split ? std::min<Py_ssize_t>(PyList_GET_SIZE(got.ptr()), want) : PyList_GET_SIZE(got.ptr());
        for (Py_ssize_t j = 0; j < keep; ++j) out.append(got[j]);
        // A short answer stops here: the texts after it get no vectors rather than misplaced ones.
        if (keep < want) break;
    }
    if (sized) {
        // Widths are checked after all chunks, against every vector kept. For example, if 256 was
        // asked for, a vector of 768 numbers raises RuntimeError.
        for (nb::handle v : out) {
            size_t w = static_cast<size_t>(PyList_GET_SIZE(v.ptr()));
            if (static_cast<int64_t>(w) != *self.output_dim) {
                raise(PyExc_RuntimeError, gemini_width_message(self.model_name, w, *self.output_dim));
            }
        }
    }
    return out;
}

}  // namespace

nb::object new_local_embedder(const std::string& model_name) {
    // The object is built by calling the class as found on this module, the same path a Python
    // caller takes.
    return module_attr(kModule, "_LocalEmbedder")(model_name);
}

nb::object new_google_embedder(const GeneratorConfig& cfg) {
    // Unset optional settings become None, which __init__ reads as not given.
    nb::object dim = cfg.embedding_dim ? nb::object(nb::int_(*cfg.embedding_dim)) : nb::none();
    nb::object key = cfg.google_api_key
                         ? nb::object(nb::str(cfg.google_api_key->data(), cfg.google_api_key->size()))
                         : nb::none();
    // The generator's direct model name, timeout and retry count pass through unchanged.
    return module_attr(kModule, "_GoogleEmbedder")(cfg.direct_model, nb::arg("api_key") = key,
                                                   nb::arg("output_dim") = dim, nb::arg("timeout") = cfg.timeout,
                                                   nb::arg("max_retries") = cfg.max_retries);
}

// One declaration serves both embed methods, so their signatures match.
Decl embed_decl() {
    return {.name = "embed", .params = {req("texts", Kind::List).typed("list[str]")}, .returns = "list[list[float]]"};
}

void bind_embedders(nb::module_& m) {
    nb::class_<LocalEmbedder> local_embedder_cls(
        m, "_LocalEmbedder", gc_slots<LocalEmbedder>(),
        "Vectors from an on-device sentence-embedding model (the fastembed runner).");
    // self is uninitialised storage; the object is built in place once the name has been read as
    // UTF-8.
    def(
        local_embedder_cls, {.name = "__init__", .params = {req("model_name", Kind::Str)}, .fname = "_LocalEmbedder"},
        +[](LocalEmbedder* self, nb::object model_name) { new (self) LocalEmbedder{str_utf8(model_name)}; },
        "Remembers the model to run; loads nothing.\n\nArgs: model_name: str.\nRaises: TypeError.");
    local_embedder_cls.def_rw("model_name", &LocalEmbedder::model_name, "The on-device model to run.");
    // The setter accepts None, which drops the runner so that the next embed loads it again.
    local_embedder_cls.def_prop_rw(
        "_model", [](LocalEmbedder& s) { return s.model; },
        [](LocalEmbedder& s, nb::handle v) { s.model = nb::borrow(v); }, nb::arg("value").none(),
        "The loaded model runner, None until the first embed.");
    local_embedder_cls.def("_ensure", &local_ensure,
                           "The model runner, loaded on the first call.\n\n"
                           "Raises: ImportError without the fastembed package; the runner's own errors unchanged.");
    def(local_embedder_cls, embed_decl(), &local_embed,
        "One vector per text, in order, each a list of floats of the model's width.\n\n"
        "Args: texts: list of str.\nRaises: TypeError when texts is not a list; ImportError; the runner's "
        "errors.");

    nb::class_<GoogleEmbedder> google_embedder_cls(m, "_GoogleEmbedder", gc_slots<GoogleEmbedder>(),
                                                   "Vectors from the Gemini embeddings API (the google-genai client).");
    def(
        google_embedder_cls,
        {.name = "__init__",
         .params = {req("model_name", Kind::Str), opt("api_key", Kind::Str), opt("output_dim", Kind::Int),
                    opt("timeout", Kind::Float), opt("max_retries", Kind::Int, nb::int_(kDefaultMaxRetries), false)},
         .fname = "_GoogleEmbedder"},
        +[](GoogleEmbedder* self, nb::object model_name, nb::object api_key, nb::object output_dim, nb::object timeout,
            nb::object max_retries) {
            // Every argument is converted before the placement new, so a TypeError from a
            // conversion leaves self unconstructed rather than half-built.
            GoogleEmbedder g;
            g.model_name = str_utf8(model_name);
            if (!api_key.is_none()) g.api_key = str_utf8(api_key);
            if (!output_dim.is_none()) g.output_dim = as_int64(output_dim);
            if (!timeout.is_none()) g.timeout = PyFloat_AS_DOUBLE(timeout.ptr());
            // A negative value is stored as given; google_request counts it as 0.
            g.max_retries = as_int64(max_retries);
            new (self) GoogleEmbedder(std::move(g));
        },
        "Remembers the settings; reads no environment and builds no client.\n\n"
        "Args: model_name: str; api_key: str or None (None: GOOGLE_API_KEY, then GEMINI_API_KEY); "
        "output_dim: int or None (None or 0: the model's width, unchecked); timeout: seconds or None; "
        "max_retries: int, repeats of a failed request (below 0 counts as 0).\nRaises: TypeError.");
    google_embedder_cls.def_rw("model_name", &GoogleEmbedder::model_name, "The Gemini embedding model.");
    // The credential, width, time-out and retry count are read-only from Python, while model_name
    // above is writable.
    google_embedder_cls.def_ro("_api_key", &GoogleEmbedder::api_key, "The credential given by the caller, or None.");
    google_embedder_cls.def_ro("_output_dim", &GoogleEmbedder::output_dim, "The width asked for, or None.");
    google_embedder_cls.def_ro("_timeout", &GoogleEmbedder::timeout, "The request time-out in seconds, or None.");
    google_embedder_cls.def_ro("_max_retries", &GoogleEmbedder::max_retries,
                               "How many times a failed request is repeated.");
    // The setter accepts None, which makes the next embed build a new client and read the
    // environment again.
    google_embedder_cls.def_prop_rw(
        "_client", [](GoogleEmbedder& s) { return s.client; },
        [](GoogleEmbedder& s, nb::handle v) { s.client = nb::borrow(v); }, nb::arg("value").none(),
        "The Gemini client, None until the first embed.");
    google_embedder_cls.def("_ensure", &google_ensure,
                            "The Gemini client, built on the first call.\n\n"
                            "Raises: ImportError without google-genai; ValueError without a credential.");
    def(google_embedder_cls, embed_decl(), &google_embed,
        "One vector per text, in the order the API returns them.\n\n"
        "Args: texts: list of str.\nRaises: TypeError when texts is not a list; the client's last failure "
        "after every attempt failed; RuntimeError when a vector is not of the width asked for.");

    def(
        m, {.name = "resolve_google_api_key", .params = {opt("explicit", Kind::Str)}, .returns = "str | None"},
        +[](nb::object explicit_) -> nb::object {
            std::optional<std::string> given;
            if (!explicit_.is_none()) given = str_utf8(explicit_);
            PyEnvironment env;
            auto key = resolve_google_api_key(given, env);
            if (!key) return nb::none();
            return nb::str(key->c_str(), key->size());
        },
        "The Gemini credential to use.\n\n"
        "Args: explicit: str or None.\n"
        "Returns: explicit when non-empty, else GOOGLE_API_KEY when non-empty, else GEMINI_API_KEY as it stands "
        "(None when unset).\nRaises: TypeError when explicit is not a str or None.");
}

}  // namespace tolvane::embeddings::bind
