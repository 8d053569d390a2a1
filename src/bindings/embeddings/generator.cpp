// EmbeddingGenerator: the Python face of the core's generator. The core owns
// the configuration, the cache and every decision of a generation; this file
// holds the Python objects it needs (the API client, the direct embedder) and
// makes the provider calls for it.
#include <nanobind/stl/string.h>

#include <vector>

#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "embeddings/embeddings.hpp"

namespace tolvane::embeddings::bind {

namespace {

// Pairs the core Generator with the two Python objects the core works through, the API client and
// the direct embedder; gc_refs hands out pointers to exactly those two object fields.
struct PyGenerator {
    // Built once, in init; every method below reads the configuration and the cache through
    // core->config() and core->cache().
    std::unique_ptr<Generator> core;
    // None until init stores a supplied or built client, a generation's build_client stores one,
    // or the client property's setter replaces it.
    nb::object client = nb::none();
    nb::object direct = nb::none();
    auto gc_refs() { return std::array{&client, &direct}; }
};

// Passes the byte count explicitly, so a string_view that is not NUL-terminated is read correctly.
nb::object py_str(std::string_view s) { return nb::str(s.data(), s.size()); }
nb::object opt_str(const std::optional<std::string>& s) { return s ? py_str(*s) : nb::none(); }
// The int_ is wrapped in nb::object so that both branches of the conditional have one type.
nb::object opt_int(const std::optional<int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }
// None maps to an unset value; any other object goes through str_utf8.
std::optional<std::string> opt_utf8(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    return str_utf8(v);
}

// The client package whose OpenAI and AzureOpenAI this generator builds: the
// package's own lean HTTP client while a caller has chosen it, else openai.
nb::object client_package() {
    // The lean module is only looked at when it is already loaded, never imported here, and is
    // chosen only when its in_use() is truthy as well; the package is picked on each call, so
    // clients built at different times may come from different packages.
    nb::object lean = loaded_module(kLeanClientModule);
    if (lean.is_valid() && truthy(lean.attr("in_use")())) return lean;
    return import("openai");
}

// Tests the client against AzureOpenAI of each loaded package in turn, openai first; a negative
// result from PyObject_IsInstance means the check itself raised.
bool is_azure_client(nb::handle client) {
    // A client of a package that was never loaded cannot be of its kind.
    for (const char* name : {"openai", kLeanClientModule}) {
        nb::object package = loaded_module(name);
        if (!package.is_valid()) continue;
        int r = PyObject_IsInstance(client.ptr(), package.attr("AzureOpenAI").ptr());
        if (r < 0) throw nb::python_error();
        if (r == 1) return true;
    }
    return false;
}

// A plain client carrying the key and the configuration's time-out and retry count.
nb::object new_openai_client(const GeneratorConfig& cfg, const std::string& key) {
    return client_package().attr("OpenAI")(nb::arg("api_key") = key, nb::arg("timeout") = cfg.timeout,
                                          nb::arg("max_retries") = cfg.max_retries);
}

// An Azure client; the API version, time-out and retry count come from the configuration, the key
// and endpoint from the caller.
nb::object new_azure_client(const GeneratorConfig& cfg, const std::string& key, const std::string& endpoint) {
    return client_package().attr("AzureOpenAI")(nb::arg("api_key") = key,
                                                nb::arg("api_version") = cfg.azure_api_version,
                                                nb::arg("azure_endpoint") = endpoint, nb::arg("timeout") = cfg.timeout,
                                                nb::arg("max_retries") = cfg.max_retries);
}

// The failures of a request that the generator classifies: the client's API
// and connection errors, value and type errors, and the lookup errors with
// which the client gives up on a malformed answer (an HTML page where JSON was
// due, a body of the wrong shape).
bool is_request_failure(const nb::python_error& e) {
    // matches() also accepts subclasses, so every subclass of these built-in errors counts as a
    // request failure.
    for (PyObject* t : {PyExc_ValueError, PyExc_TypeError, PyExc_AttributeError, PyExc_KeyError, PyExc_IndexError}) {
        if (e.matches(t)) return true;
    }
    // Only packages already loaded are consulted, so neither import can happen while an error is
    // being classified.
    for (const char* name : {"openai", kLeanClientModule}) {
        nb::object package = loaded_module(name);
        if (!package.is_valid()) continue;
        if (e.matches(package.attr("APIError")) || e.matches(package.attr("APIConnectionError"))) return true;
    }
    return false;
}

// Up to `limit` vectors of a provider's answer, in order. `lists[j]` keeps the
// j-th vector's own list when it is a list of floats exactly.
void read_vectors(nb::handle seq_like, size_t limit, const char* attr, std::vector<Vector>& out,
                  std::vector<nb::object>& lists) {
    // PySequence_Fast returns a list or tuple as it is and turns any other iterable into a new
    // list, raising TypeError with the given message when the answer is not iterable.
    nb::object seq = checked(PySequence_Fast(seq_like.ptr(), "the provider's answer is not a list of vectors"));
    // The answer's own list is read through a private copy: an item's
    // embedding may be a property, host code that can change the list.
    if (PyList_Check(seq.ptr())) seq = checked(PyList_AsTuple(seq.ptr()));
    // The answer is cut at limit, and a shorter answer leaves out shorter: with limit 3, an answer
    // of 5 vectors yields 3 and an answer of 2 yields 2.
    size_t n = std::min(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())), limit);
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.resize(n);
    // Every slot starts empty and stays so when to_doubles returns false, so only exact float
    // lists are later handed out as they are.
    lists.assign(n, nb::object());
    for (size_t j = 0; j < n; ++j) {
        // With attr (the client path, "embedding") each item's attribute is read; without it (the
        // direct path) the item itself is the vector.
        nb::object vec = attr ? nb::object(nb::handle(items[j]).attr(attr)) : nb::borrow(items[j]);
        if (to_doubles(vec, out[j])) lists[j] = std::move(vec);
    }
}

// One generate/generate_batch call's link to the provider. `texts` is the
// text of generate() or a private copy of generate_batch()'s list, so the
// caller's list may change during a request without harm.
class CallHost final : public GeneratorHost {
public:
    // texts_ is borrowed and must outlive the host, which holds in generate and generate_batch
    // because the host is local to the frame that owns the text or the list copy; fresh_ starts
    // with one empty slot per text.
    CallHost(PyGenerator& g, nb::handle texts, size_t count) : g_(g), texts_(texts), fresh_(count) {}

    // The result for text i. A vector that came from the provider in this
    // call is handed out as the provider's own list, which nothing else holds
    // (the cache keeps its own copy), so the answer is not built twice.
    nb::object result(size_t i, const Vector& v) {
        // own is a reference into fresh_, so moving from it empties the slot and a second call for
        // the same i builds a new list.
        nb::object& own = fresh_[i];
        // The provider's list is reused only when its length equals v's; an empty v, a text never
        // sent, or a vector whose length differs from the list all get a new list built from v.
        if (!v.empty() && own.is_valid() && static_cast<size_t>(PyList_GET_SIZE(own.ptr())) == v.size()) {
            return std::move(own);
        }
        return doubles_to_list(v.data(), v.size());
    }

    // One PyEnvironment per call, held for the host's lifetime.
    Environment& environment() override { return env_; }
    // build_client stores the client on the PyGenerator, not on the host, so it outlasts this call
    // and a later call's has_client() is true.
    bool has_client() override { return !g_.client.is_none(); }
    void build_client(const ClientPlan& plan) override {
        const GeneratorConfig& cfg = g_.core->config();
        g_.client = plan.kind == ClientPlan::Azure ? new_azure_client(cfg, plan.key, plan.endpoint)
                                                   : new_openai_client(cfg, plan.key);
    }
    // The message is passed as an argument to a "%s" format, so a '%' inside it is not read as a
    // format directive.
    void log(int level, const std::string& message) override {
        logger().log(level, "%s", py_str(message));
    }
    // positions index texts_; with single, texts_ is the one str of generate(), otherwise the list
    // copy of generate_batch(). Either path reads at most positions.size() vectors and records the
    // provider's own lists by position.
    std::vector<Vector> embed(std::span<const size_t> positions, bool single) override {
        const GeneratorConfig& cfg = g_.core->config();
        std::vector<Vector> out;
        if (cfg.has_direct()) {
            nb::list batch;
            if (single) {
                batch.append(texts_);
            } else {
                // PyList_GET_ITEM returns a borrowed item and append takes its own reference;
                // texts_ is a list here because only generate_batch passes one.
                for (size_t p : positions) batch.append(nb::handle(PyList_GET_ITEM(texts_.ptr(), p)));
            }
            std::vector<nb::object> lists;
            try {
                nb::object got = g_.direct.attr("embed")(batch);
                read_vectors(got, positions.size(), nullptr, out, lists);
            } catch (nb::python_error& e) {
                // Missing packages, a missing Gemini key, a width mismatch and
                // strict failures are the caller's to see as they are.
                if (e.matches(module_attr(kModule, "_FATAL_EMBEDDING_ERRORS")) || !e.matches(PyExc_Exception)) throw;
                throw provider_failure(e);
            }
            // Runs only after a successful read, so a failed call records no lists.
            keep(positions, lists);
            return out;
        }
        nb::object input;
        if (single) {
            input = nb::borrow(texts_);
        } else {
            nb::list l;
            for (size_t p : positions) l.append(nb::handle(PyList_GET_ITEM(texts_.ptr(), p)));
            input = l;
        }
        nb::dict kw;
        // On Azure the deployment is sent as the model, and None when no deployment is configured.
        kw["model"] = cfg.use_azure ? opt_str(cfg.azure_deployment) : py_str(cfg.model);
        kw["input"] = input;
        // The dimensions argument is sent only when request_dimensions() yields a width, the same
        // rule _dimensions_kwargs exposes.
        if (auto d = cfg.request_dimensions()) kw["dimensions"] = nb::int_(*d);
        nb::object resp;
        try {
            resp = g_.client.attr("embeddings").attr("create")(**kw);
        } catch (nb::python_error& e) {
            // An exception that is_request_failure does not recognise reaches the caller as it is.
            if (!is_request_failure(e)) throw;
            throw provider_failure(e);
        }
        std::vector<nb::object> lists;
        try {
            // The data attribute is read inside the try as well, so an answer lacking it also
            // becomes a provider failure.
            read_vectors(resp.attr("data"), positions.size(), "embedding", out, lists);
        } catch (nb::python_error& e) {
            // An answer without readable vectors is the provider's failure,
            // as a short answer is.
            if (!e.matches(PyExc_Exception)) throw;
            throw provider_failure(e);
        }
        keep(positions, lists);
        return out;
    }

private:
    // Walks lists rather than positions, so after a short answer the slots of the remaining
    // positions stay empty.
    void keep(std::span<const size_t> positions, std::vector<nb::object>& lists) {
        for (size_t j = 0; j < lists.size(); ++j) fresh_[positions[j]] = std::move(lists[j]);
    }

    PyGenerator& g_;
    nb::handle texts_;
    PyEnvironment env_;
    std::vector<nb::object> fresh_;
};

// The UTF-8 view points into text's own buffer, which lives as long as text does, and text
// outlives the core call.
nb::object generate(PyGenerator& g, nb::str text, bool strict) {
    Py_ssize_t size = 0;
    const char* utf8 = checked_ptr(PyUnicode_AsUTF8AndSize(text.ptr(), &size));
    CallHost host(g, text, 1);
    Vector v;
    try {
        // The core's StrictProviderError is turned into the Python error by raise_strict; other
        // C++ exceptions pass on.
        v = g.core->generate(std::string_view(utf8, static_cast<size_t>(size)), strict, host);
    } catch (const StrictProviderError& e) {
        raise_strict(e);
    }
    return host.result(0, v);
}

nb::object generate_batch(PyGenerator& g, nb::list given, bool strict) {
    // A shallow copy of the whole list: positions stay fixed if the caller changes the list during
    // a request, and the copy keeps each str alive, so the UTF-8 views below stay valid.
    nb::object texts = checked(PyList_GetSlice(given.ptr(), 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    std::vector<std::optional<std::string_view>> views(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* t = PyList_GET_ITEM(texts.ptr(), i);
        // None is left as an unset view, which the core treats as a blank text.
        if (t == Py_None) continue;
        if (!PyUnicode_Check(t)) {
            // Raised before the core runs, so no provider is called; an int at index 2 gives
            // "generate_batch() texts[2] must be str or None, not int".
            PyErr_Format(PyExc_TypeError, "generate_batch() texts[%zd] must be str or None, not %.200s", i,
                         Py_TYPE(t)->tp_name);
            throw nb::python_error();
        }
        Py_ssize_t size = 0;
        const char* utf8 = checked_ptr(PyUnicode_AsUTF8AndSize(t, &size));
        views[static_cast<size_t>(i)] = std::string_view(utf8, static_cast<size_t>(size));
    }
    CallHost host(g, texts, static_cast<size_t>(n));
    std::vector<Vector> vs;
    try {
        vs = g.core->generate_batch(views, strict, host);
    } catch (const StrictProviderError& e) {
        raise_strict(e);
    }
    // PyList_New leaves every slot NULL; PyList_SET_ITEM steals the reference that release() gives
    // up, and a throw partway leaves NULL slots, which CPython's list deallocation accepts.
    nb::list out = checked<nb::list>(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(out.ptr(), i, host.result(static_cast<size_t>(i), vs[static_cast<size_t>(i)]).release().ptr());
    }
    return out;
}

// Gathers the arguments into GeneratorArgs, leaving each None at its GeneratorArgs default, lets
// resolve_config settle the configuration, then builds the direct embedder and the client that
// configuration asks for.
void init(PyGenerator* self, nb::object model, nb::object client_arg, nb::object use_azure, nb::object azure_endpoint,
          nb::object azure_api_version, nb::object azure_deployment, nb::object api_key, nb::object max_cache_size,
          nb::object embedding_dim, nb::object timeout, nb::object max_retries, nb::object provider,
          nb::object local_model, nb::object google_model) {
    GeneratorArgs ga;
    ga.model = str_utf8(model);
    nb::object supplied = std::move(client_arg);
    ga.client_supplied = !supplied.is_none();
    // A supplied client is classified here, before the core decides, because only this side can
    // inspect the Python object.
    if (ga.client_supplied) ga.client_is_azure = is_azure_client(supplied);
    // Only the True object sets use_azure; any other non-None value sets it false.
    if (!use_azure.is_none()) ga.use_azure = use_azure.ptr() == Py_True;
    ga.azure_endpoint = opt_utf8(azure_endpoint);
    ga.azure_api_version = str_utf8(azure_api_version);
    ga.azure_deployment = opt_utf8(azure_deployment);
    ga.api_key = opt_utf8(api_key);
    ga.max_cache_size = as_int64(max_cache_size);
    if (!embedding_dim.is_none()) ga.embedding_dim = as_int64(embedding_dim);
    if (!timeout.is_none()) ga.timeout = PyFloat_AS_DOUBLE(timeout.ptr());
    if (!max_retries.is_none()) ga.max_retries = as_int64(max_retries);
    ga.provider = opt_utf8(provider);
    ga.local_model = opt_utf8(local_model);
    ga.google_model = opt_utf8(google_model);

    PyEnvironment env;
    GeneratorConfig cfg = resolve_config(ga, env);
    // Each warning is logged with its own format and argument.
    for (const ConfigWarning& w : cfg.warnings) logger().warning(w.format, py_str(w.arg));

    nb::object direct = nb::none(), client = nb::none();
    // The two checks cannot both hold, so at most one direct embedder is built.
    if (cfg.direct == Provider::Local) direct = new_local_embedder(cfg.direct_model);
    if (cfg.direct == Provider::Google) direct = new_google_embedder(cfg);
    switch (cfg.client.kind) {
        // A supplied client is stored as given.
        case ClientPlan::Supplied: client = supplied; break;
        case ClientPlan::OpenAI: client = new_openai_client(cfg, cfg.client.key); break;
        case ClientPlan::Azure: client = new_azure_client(cfg, cfg.client.key, cfg.client.endpoint); break;
        case ClientPlan::None: break;
    }
    // The key went to its client; the generator keeps none.
    cfg.client = ClientPlan{};
    // Cleared only after new_google_embedder(cfg) has read the configuration; clearing earlier
    // would build the embedder without its key.
    cfg.google_api_key.reset();
    // nanobind hands __init__ unconstructed storage; constructing last means any throw above
    // leaves no half-built object.
    new (self) PyGenerator{std::make_unique<Generator>(std::move(cfg)), client, direct};
}

// Raises the standard AttributeError text, so hasattr() and getattr() with a default treat the
// property as absent.
[[noreturn]] void no_attribute(const char* name) {
    PyErr_Format(PyExc_AttributeError, "'EmbeddingGenerator' object has no attribute '%s'", name);
    throw nb::python_error();
}

}  // namespace

void bind_generator(nb::module_& m) {
    nb::class_<PyGenerator> embedding_generator_cls(
        m, "EmbeddingGenerator", gc_slots<PyGenerator>(),
        "Turns texts into vectors through OpenAI, Azure OpenAI, Gemini or an on-device model, "
        "with an LRU cache and classified provider failures.");
    // Each Kind on the parameters is checked by the declaration before init runs, as the
    // docstring's TypeError says.
    def(embedding_generator_cls,
        {.name = "__init__",
         .params = {opt("model", Kind::Str, nb::str(kDefaultModel), false),
                    opt("client", Kind::Any).typed("typing.Any"), opt("use_azure", Kind::BoolOrNone),
                    opt("azure_endpoint", Kind::Str),
                    opt("azure_api_version", Kind::Str, nb::str(kDefaultAzureApiVersion), false),
                    opt("azure_deployment", Kind::Str), opt("api_key", Kind::Str),
                    opt("max_cache_size", Kind::Int, nb::int_(kDefaultCacheSize), false),
                    opt("embedding_dim", Kind::Int), opt("timeout", Kind::Float), opt("max_retries", Kind::Int),
                    opt("provider", Kind::Str), opt("local_model", Kind::Str), opt("google_model", Kind::Str)},
         .fname = "EmbeddingGenerator"},
        &init,
        "Builds a generator; contacts no provider.\n\n"
        "Args (each by position or name): model, client, use_azure, azure_endpoint, azure_api_version, "
        "azure_deployment, api_key, max_cache_size, embedding_dim, timeout, max_retries, provider, "
        "local_model, google_model. Unset values fall back to the environment, then to defaults.\n"
        "Raises: TypeError for a wrongly typed argument; ValueError for an unknown provider or an "
        "unparsable TOLVANE_EMBEDDING_DIM / _TIMEOUT / _MAX_RETRIES.");
    def(embedding_generator_cls,
        {.name = "generate",
         .params = {req("text", Kind::Str), opt("strict", Kind::Flag, nb::bool_(false))},
         .returns = "list[float]"},
        &generate,
        "The vector of one text.\n\n"
        "Args: text: str; strict: any value, taken by its truth.\n"
        "Returns: a list of floats; empty for a blank text, and for a provider failure unless strict.\n"
        "Raises: EmbeddingProviderError on a strict provider failure or missing credential; the direct "
        "embedders' ImportError, ValueError and RuntimeError; TypeError when text is not a str.");
    def(embedding_generator_cls,
        {.name = "generate_batch",
         .params = {req("texts", Kind::List).typed("list[str | None]"), opt("strict", Kind::Flag, nb::bool_(false))},
         .returns = "list[list[float]]"},
        &generate_batch,
        "One vector per entry of texts, in order; cached texts are not sent again.\n\n"
        "Args: texts: list of str or None (None counts as blank); strict: taken by its truth.\n"
        "Returns: a new list of lists of floats, an empty list for a blank entry or, unless strict, a "
        "failed one.\nRaises: as generate.");
    // Works through a host with no texts and no slots, enough for the logging and environment that
    // failure() reaches.
    def(
        embedding_generator_cls,
        {.name = "_failure",
         .params = {req("exc", Kind::Any).typed("BaseException"), req("what", Kind::Str)},
         .returns = "EmbeddingProviderError"},
        +[](PyGenerator& g, nb::object exc, nb::object what) {
            // The type is checked before str() is called on the object.
            if (!PyExceptionInstance_Check(exc.ptr())) raise_arg_type("exc", "BaseException", exc);
            nb::object text = checked(PyObject_Str(exc.ptr()));
            CallHost host(g, nb::none(), 0);
            // The empty braces pass an empty value for the core's fourth parameter.
            auto err = g.core->failure(classify(exc), str_utf8(text), str_utf8(what), {}, host);
            return new_provider_error(err.what(), err.kind);
        },
        "Logs a provider failure at error level and returns (does not raise) its EmbeddingProviderError.\n\n"
        "Args: exc: the provider's exception; what: the operation's words.");
    def(
        embedding_generator_cls,
        {.name = "_no_credential", .params = {req("strict", Kind::Flag)}, .returns = "EmbeddingProviderError | None"},
        +[](PyGenerator& g, nb::object strict) -> nb::object {
            std::string msg = no_credential_message(g.core->config().use_azure);
            // strict is compared with the True object itself.
            if (strict.ptr() == Py_True) return new_provider_error(msg, kind_value(ErrorKind::InvalidCredential));
            logger().warning("%s", py_str(msg));
            return nb::none();
        },
        "The missing-key failure: returned as an EmbeddingProviderError when strict, else logged as a "
        "warning and None returned.");
    def(
        embedding_generator_cls, {.name = "_cache_key", .params = {req("text", Kind::Str)}, .returns = "str"},
        +[](PyGenerator& g, nb::object text) { return py_str(digest_hex(g.core->key(str_utf8(text)))); },
        "The cache key of a text: SHA-256 of the model id, ':' and the text, in lower-case hex.");
    def(
        embedding_generator_cls,
        {.name = "_cache_get", .params = {req("key", Kind::Str)}, .returns = "list[float] | None"},
        +[](PyGenerator& g, nb::object key) -> nb::object {
            // An unparsable key gives None here, while _cache_put raises ValueError for the same
            // key.
            auto d = digest_from_hex(str_utf8(key));
            const Vector* v = d ? g.core->cache().get(*d) : nullptr;
            if (!v) return nb::none();
            return doubles_to_list(v->data(), v->size());
        },
        "The cached vector (a new list) under key, marked most recently used; None when absent.");
    def(
        embedding_generator_cls,
        {.name = "_cache_put", .params = {req("key", Kind::Str), req("embedding", Kind::List).typed("list[float]")}},
        +[](PyGenerator& g, nb::object key, nb::object embedding) {
            auto d = digest_from_hex(str_utf8(key));
            if (!d) raise(PyExc_ValueError, "The cache key must be 64 lower-case hexadecimal digits.");
            Vector v;
            // The result of to_doubles is not checked, so whatever it left in v is stored.
            to_doubles(embedding, v);
            g.core->cache().put(*d, std::move(v));
        },
        "Stores a vector under key as the most recently used entry, evicting the least recently used ones "
        "beyond the capacity.");
    def_static(
        embedding_generator_cls,
        {.name = "_resolve_timeout", .params = {req("timeout", Kind::Float, true)}, .returns = "float"},
        +[](nb::object timeout) {
            PyEnvironment env;
            std::optional<double> t;
            // None leaves t unset, so resolve_timeout falls back to the environment and then the
            // default.
            if (!timeout.is_none()) t = PyFloat_AS_DOUBLE(timeout.ptr());
            return nb::float_(resolve_timeout(t, env));
        },
        "The given time-out as a float, else TOLVANE_EMBEDDING_TIMEOUT, else 15.0.");
    def_static(
        embedding_generator_cls,
        {.name = "_resolve_max_retries", .params = {req("max_retries", Kind::Int, true)}, .returns = "int"},
        +[](nb::object max_retries) {
            PyEnvironment env;
            std::optional<int64_t> r;
            // None leaves r unset for the environment and default fallbacks.
            if (!max_retries.is_none()) r = as_int64(max_retries);
            return nb::int_(resolve_max_retries(r, env));
        },
        "The given retry count, else TOLVANE_EMBEDDING_MAX_RETRIES, else 1.");
    def(
        embedding_generator_cls,
        {.name = "_new_openai_client", .params = {req("api_key", Kind::Str)}, .returns = "typing.Any"},
        +[](PyGenerator& g, nb::object api_key) { return new_openai_client(g.core->config(), str_utf8(api_key)); },
        "A new OpenAI client with the key and the generator's time-out and retry count.");
    def(
        embedding_generator_cls,
        {.name = "_new_azure_client",
         .params = {req("api_key", Kind::Str), req("azure_endpoint", Kind::Str)},
         .returns = "typing.Any"},
        +[](PyGenerator& g, nb::object api_key, nb::object azure_endpoint) {
            return new_azure_client(g.core->config(), str_utf8(api_key), str_utf8(azure_endpoint));
        },
        "A new Azure OpenAI client with the key, the endpoint, the generator's API version, time-out and "
        "retry count.");
    embedding_generator_cls.def(
        "_dimensions_kwargs",
        [](PyGenerator& g) {
            nb::dict d;
            // The same width test embed uses to decide on the dimensions argument.
            if (auto w = g.core->config().request_dimensions()) d["dimensions"] = nb::int_(*w);
            return d;
        },
        "{'dimensions': width} when a width other than 0 is configured, else {}.");
    embedding_generator_cls.def_prop_ro(
        "model", [](PyGenerator& s) { return py_str(s.core->config().model); },
        "The OpenAI model; the last fallback of the Azure deployment.");
    embedding_generator_cls.def_prop_ro(
        "provider",
        [](PyGenerator& s) -> nb::object {
            Provider p = s.core->config().provider;
            // The legacy provider has no name and shows as None.
            return p == Provider::Legacy ? nb::none() : py_str(provider_name(p));
        },
        "\"openai\", \"azure\", \"local\", \"google\", or None in the legacy mode.");
    embedding_generator_cls.def_prop_ro("azure_api_version",
                                        [](PyGenerator& s) { return py_str(s.core->config().azure_api_version); });
    embedding_generator_cls.def_prop_ro("_timeout",
                                        [](PyGenerator& s) { return nb::float_(s.core->config().timeout); });
    embedding_generator_cls.def_prop_ro("_max_retries",
                                        [](PyGenerator& s) { return nb::int_(s.core->config().max_retries); });
    embedding_generator_cls.def_prop_ro(
        "embedding_dim", [](PyGenerator& s) { return opt_int(s.core->config().embedding_dim); },
        "The target width, or None for the provider's own.");
    embedding_generator_cls.def_prop_ro(
        "_direct", [](PyGenerator& s) { return s.direct; }, "The on-device or Gemini embedder, or None.");
    embedding_generator_cls.def_prop_ro("local_model", [](PyGenerator& s) {
        const GeneratorConfig& c = s.core->config();
        // Exists only for a local direct embedder; otherwise reading it raises as an absent
        // attribute would.
        if (c.direct != Provider::Local) no_attribute("local_model");
        return py_str(c.direct_model);
    });
    embedding_generator_cls.def_prop_ro("google_model", [](PyGenerator& s) {
        const GeneratorConfig& c = s.core->config();
        // Exists only for a Gemini direct embedder.
        if (c.direct != Provider::Google) no_attribute("google_model");
        return py_str(c.direct_model);
    });
    embedding_generator_cls.def_prop_ro(
        "_cache",
        [](PyGenerator& s) {
            nb::dict d;
            // A dict keeps insertion order, so the snapshot keeps the order in which for_each
            // visits the entries.
            s.core->cache().for_each([&](const Digest& k, const Vector& v) {
                d[py_str(digest_hex(k))] = doubles_to_list(v.data(), v.size());
            });
            return d;
        },
        "A snapshot of the cache, least recently used first: key to a copy of the vector.");
    embedding_generator_cls.def_prop_ro("_max_cache_size",
                                        [](PyGenerator& s) { return nb::int_(s.core->cache().capacity()); });
    // The setter accepts None, which makes has_client() false again, so the next generation
    // needing the client path can build a new one.
    embedding_generator_cls.def_prop_rw(
        "client", [](PyGenerator& s) { return s.client; },
        [](PyGenerator& s, nb::handle v) { s.client = nb::borrow(v); }, nb::arg("value").none(),
        "The OpenAI or Azure OpenAI client, or None until the first generation builds one.");
    embedding_generator_cls.def_prop_ro("use_azure",
                                        [](PyGenerator& s) { return nb::bool_(s.core->config().use_azure); });
    embedding_generator_cls.def_prop_ro("azure_deployment",
                                        [](PyGenerator& s) { return opt_str(s.core->config().azure_deployment); });
}

}  // namespace tolvane::embeddings::bind
