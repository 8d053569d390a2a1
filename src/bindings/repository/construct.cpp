// MemoryRepository construction, the global graph's lazy rebuild and the
// store count.
#include <new>

#include "repository.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Appended to both ImportError messages so the storage and the output checks print the same
// install hint.
const char* const kToonHint = " Install it with: pip install toon_format";

// Calls the Python str.endswith on the handle, so it needs a text object; truthy turns the
// returned bool into a C++ bool.
bool ends_with(nb::handle s, const char* suffix) {
    return truthy(s.attr("endswith")(suffix));
}

// TOON storage has no JSON fallback. The module's absence raises ImportError and a failed probe
// raises RuntimeError, both before self is constructed, and availability is checked before
// function.
void check_toon_storage() {
    if (!mod_flag("TOON_AVAILABLE")) {
        py::raise(PyExc_ImportError,
                  std::string("TOON storage format requested but toon_format is not installed.") + kToonHint);
    }
    if (!mod_flag("TOON_FUNCTIONAL")) {
        py::raise(PyExc_RuntimeError,
                  "TOON storage format requested but the installed toon_format encoder is not functional "
                  "(probe round-trip failed). Use storage_format='json' or upgrade toon_format.");
    }
}

// re.compile(pattern), with a compile failure turned into the ValueError that
// names the pattern; the compiler's error becomes its cause.
nb::object compile_identifier_pattern(nb::handle pattern) {
    // re.error is looked up before compiling so the handler can match it; any other exception from
    // re.compile is rethrown unchanged.
    nb::object re_error = py::module_attr("re", "error");
    try {
        return py::module_attr("re", "compile")(pattern);
    } catch (nb::python_error& e) {
        if (!e.matches(re_error)) throw;
        nb::object cause = nb::borrow(e.value());
        nb::object msg =
            py::checked(PyUnicode_FromFormat("Invalid identifier_regex %R: %S", pattern.ptr(), cause.ptr()));
        nb::object exc = py::checked(PyObject_CallOneArg(PyExc_ValueError, msg.ptr()));
        // Both setters steal a reference, so the cause gets a fresh one and the context takes the
        // last one; `cause` is released there and not touched again.
        PyException_SetCause(exc.ptr(), nb::object(cause).release().ptr());
        PyException_SetContext(exc.ptr(), cause.release().ptr());
        // The chained ValueError becomes the current Python error, and python_error() with no
        // arguments picks it up, so the caller sees it raised from the compiler's re.error.
        PyErr_SetRaisedException(exc.release().ptr());
        throw nb::python_error();
    }
}

// The order of these entries must match construct's parameters after self, because the values are
// handed over by position. Parameters listed without a default are the ones construct tests with
// is_none.
std::vector<Param> init_params() {
    return {
        py::opt("memory_file", Kind::Str, nb::str("tolvane_store.json"), false),
        py::opt("embedding_model", Kind::Str, nb::str("text-embedding-3-small"), false),
        py::opt("embedding_dim", Kind::Int),
        py::opt("enable_embeddings", Kind::Flag, nb::bool_(true)),
        py::opt("debug", Kind::Flag, nb::bool_(false)),
        py::opt("memory_limit", Kind::Int, nb::int_(5), false),
        py::opt("threshold", Kind::Float, nb::float_(0.3), false),
        py::opt("storage_format", Kind::Any, nb::str("json")),
        py::opt("output_format", Kind::Any, nb::str("json")),
        py::opt("lazy_load", Kind::Flag, nb::bool_(false)),
        py::opt("encryption_key", Kind::Str),
        py::opt("preserve_identifiers", Kind::Flag, nb::bool_(false)),
        py::opt("identifier_regex", Kind::Str),
        py::opt("strict_embeddings", Kind::BoolOrNone),
        py::opt("graph_weights", Kind::Any),
        py::opt("backend", Kind::Any),
    };
}

// Every field is built in a local Repository and moved into self only at the very end, so an
// exception at any step leaves self unconstructed rather than half filled.
void construct(Repository* self, nb::handle memory_file, nb::handle embedding_model, nb::handle embedding_dim,
               bool enable_embeddings, bool debug, nb::handle memory_limit, nb::handle threshold,
               nb::handle storage_arg, nb::handle output_arg, bool lazy_load, nb::handle encryption_key,
               bool preserve_identifiers, nb::handle regex_arg, nb::handle strict_arg, nb::handle weights_arg,
               nb::handle backend_arg) {
    Repository r;
    // The validated path is what is stored and what the file backend gets, but the suffix tests
    // further down read the raw memory_file argument.
    r.memory_file = mod_attr("validate_file_path")(memory_file);
    r.lock = py::new_rlock();
    r.subgraph_cache = nb::dict();
    r.subgraph_build_lock = py::new_lock();
    r.subgraph_stats = nb::dict();
    r.enable_embeddings = enable_embeddings;

    // An explicit True or False wins; only None consults the environment. The value is lowered
    // before comparing, so "TRUE" is strict while "1" or "yes" are not.
    if (strict_arg.is_none()) {
        // Read once per construction; " true" (with a blank) is not strict.
        std::string env = py::env_get("TOLVANE_STRICT_EMBEDDINGS").value_or("");
        nb::object lowered = nb::str(env.c_str(), env.size()).attr("lower")();
        r.strict_embeddings = py::equals(lowered, "true");
    } else {
        // An identity test against True: with True, False or None accepted, only True enables
        // strict mode here.
        r.strict_embeddings = strict_arg.ptr() == Py_True;
    }

    r.debug = debug;
    r.memory_limit = nb::borrow(memory_limit);
    r.threshold = nb::borrow(threshold);
    r.storage_format = nb::borrow(storage_arg);
    r.output_format = nb::borrow(output_arg);
    r.lazy_load = lazy_load;

    nb::object default_regex = py::module_attr("tolvane.core.config", "DEFAULT_IDENTIFIER_REGEX");
    r.preserve_identifiers = preserve_identifiers;
    // None and "" both fall back to DEFAULT_IDENTIFIER_REGEX. The pattern is compiled only when
    // identifiers are preserved, so a bad regex raises only then; otherwise identifier_pattern
    // keeps the Repository default, which extract_identifiers tests for None.
    r.identifier_regex = (!regex_arg.is_none() && PyUnicode_GET_LENGTH(regex_arg.ptr()) > 0)
                             ? nb::borrow(regex_arg)
                             : default_regex;
    if (r.preserve_identifiers) r.identifier_pattern = compile_identifier_pattern(r.identifier_regex);

    if (py::equals(storage_arg, "toon")) check_toon_storage();
    // Output in TOON degrades where storage does not: a missing module still raises ImportError,
    // but a failed probe warns once and switches output_format to "json".
    if (py::equals(output_arg, "toon")) {
        if (!mod_flag("TOON_AVAILABLE")) {
            py::raise(PyExc_ImportError,
                      std::string("TOON output format requested but toon_format is not installed.") + kToonHint);
        }
        if (!mod_flag("TOON_FUNCTIONAL")) {
            warn_toon_fallback_once();
            r.output_format = nb::str("json");
        }
    }

    // The file's suffix decides the stored form. A ".toon" file meets the same
    // checks as an explicit TOON format here, so a missing or broken encoder
    // is refused now rather than at the first save.
    if (ends_with(memory_file, ".toon")) {
        // The suffix overrides the argument: storage_format="toon" with "notes.json" ends as
        // "json", and storage_format="json" with "notes.toon" ends as "toon".
        r.storage_format = nb::str("toon");
        // When storage_arg was already "toon", the checks ran above and are not repeated.
        if (!py::equals(storage_arg, "toon")) check_toon_storage();
    } else if (ends_with(memory_file, ".json")) {
        r.storage_format = nb::str("json");
    }

    // Without given weights a fresh GraphWeights() is made. Its five attributes are read once here
    // to build the ConceptGraph.
    r.graph_weights = weights_arg.is_none() ? mod_attr("GraphWeights")() : nb::borrow(weights_arg);
    nb::handle gw = r.graph_weights;
    r.concept_graph = mod_attr("ConceptGraph")(
        nb::arg("similarity_threshold") = gw.attr("similarity_threshold"),
        nb::arg("tag_weight") = gw.attr("tag_weight"), nb::arg("entity_weight") = gw.attr("entity_weight"),
        nb::arg("key_point_weight") = gw.attr("key_point_weight"),
        nb::arg("embedding_weight") = gw.attr("embedding_weight"));
    r.query_cache = nb::dict();
    // Query-profile entries count as fresh for 60 seconds; query_cache_get and query_cache_put
    // compare against this value.
    r.query_cache_ttl = nb::float_(60.0);

    // An empty key counts as no key. Without one, encryptor keeps the Repository default and is
    // passed to FileStorageBackend as it is.
    bool has_key = !encryption_key.is_none() && PyUnicode_GET_LENGTH(encryption_key.ptr()) > 0;
    if (has_key) r.encryptor = mod_attr("FileEncryptor")(nb::arg("key") = encryption_key);

    if (r.enable_embeddings) {
        r.embedding_generator =
            mod_attr("EmbeddingGenerator")(nb::arg("model") = embedding_model, nb::arg("embedding_dim") = embedding_dim);
    }

    // A given backend is used as is; memory_file, storage_format, encryptor and lazy_load are then
    // not passed to it.
    if (!backend_arg.is_none()) {
        r.backend = nb::borrow(backend_arg);
        if (has_key) {
            // The key only protects the flat file; say so instead of letting an
            // operator believe a given backend encrypts.
            logger().warning("encryption_key has no effect with a given storage backend; records are stored "
                             "as that backend keeps them.");
        }
    } else {
        r.backend = mod_attr("FileStorageBackend")(
            nb::arg("memory_file") = r.memory_file, nb::arg("storage_format") = r.storage_format,
            nb::arg("encryptor") = r.encryptor, nb::arg("lazy_load") = r.lazy_load,
            nb::arg("enable_embeddings") = r.enable_embeddings, nb::arg("debug") = r.debug);
    }
    // Nothing is loaded into the graph here; the dirty flag makes the first ensure_graph fill it
    // from the store.
    r.graph_dirty = true;
    // The reload counter is taken once the backend exists, so after_backend_write compares against
    // the state at construction; it is None for a backend without _reloads.
    r.backend_reloads = r.backend_reload_count();
    new (self) Repository(std::move(r));
}

}  // namespace

// ---------------------------------------------------------------- graph upkeep
nb::object Repository::memories() {
    // The result must be a list, or check_result refuses it; nothing is cached, so each access
    // asks the backend again.
    nb::object recs = backend.attr("all_records")();
    return py::check_result(recs, Kind::List);
}

void Repository::ensure_graph() {
    // The lock comes from new_rlock, so a thread that already holds it can call this without
    // deadlocking.
    py::LockGuard guard(lock);
    if (graph_dirty) rebuild_graph();
}

nb::object Repository::backend_reload_count() {
    PyObject* v = nullptr;
    // A missing attribute leaves the pointer null without an error, and a failing lookup is raised
    // by py::check; so a backend without _reloads yields None.
    py::check(PyObject_GetOptionalAttrString(backend.ptr(), "_reloads", &v));
    return v ? nb::steal(v) : nb::none();
}

// Example: the snapshot is 2 and the backend reports 3, so the snapshot becomes 3 and the graph,
// query cache and subgraph caches are dropped; a later call that also sees 3 does nothing.
void Repository::after_backend_write() {
    nb::object now = backend_reload_count();
    if (now.is_none()) return;
    if (py::equals(now, backend_reloads)) return;
    backend_reloads = now;
    mark_graph_dirty();
    invalidate_query_cache();
    // The subgraph dictionaries are cleared only when they are dicts; any other object there is
    // left as it is.
    if (PyDict_Check(subgraph_cache.ptr())) PyDict_Clear(subgraph_cache.ptr());
    if (PyDict_Check(subgraph_stats.ptr())) PyDict_Clear(subgraph_stats.ptr());
    if (debug) logger().debug("The store read its file again (another process wrote it); graph and caches dropped.");
}

// The caller must hold the lock. graph_dirty is cleared only after clear, add, densities and
// centralities all return, so if any of them raises, the next ensure_graph rebuilds again.
void Repository::rebuild_graph() {
    if (debug) logger().debug("Rebuilding concept graph...");
    nb::object g = concept_graph;
    g.attr("clear")();
    g.attr("add_conversations")(memories());
    g.attr("calculate_densities")();
    g.attr("calculate_centralities")();
    graph_dirty = false;
    // Searches read the graph itself from now on. The old rows go once they
    // are all empty: their release may run host code that searches.
    nb::object old_nodes = std::exchange(search_nodes, nb::none());
    auto old_sources = std::exchange(search_node_sources, {});
    search_features.clear();
    search_densities = Densities();
    if (debug) {
        nb::object stats = g.attr("get_stats")();
        logger().debug("Concept graph: %d nodes, %d edges", stats["total_nodes"], stats["total_edges"]);
    }
}

// None for a scope argument is passed through to stats(); the count must be an int, or
// check_result refuses it.
nb::object Repository::count_memories(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    nb::object stats = backend.attr("stats")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                                             nb::arg("tenant_id") = tenant_id);
    return py::check_result(stats["count"], Kind::Int);
}

void bind_construct(nb::class_<Repository>& cls) {
    def(cls, {.name = "__init__", .params = init_params(), .fname = "MemoryRepository.__init__"}, &construct,
        "Builds a repository from its configuration.\n\n"
        "Args: memory_file, embedding_model, embedding_dim, enable_embeddings, debug, memory_limit, "
        "threshold, storage_format, output_format, lazy_load, encryption_key, preserve_identifiers, "
        "identifier_regex, strict_embeddings, graph_weights, backend (all positional or keyword).\n"
        "Raises: TypeError for a wrongly typed argument; ValueError for an identifier pattern that does "
        "not compile while identifiers are preserved; ImportError or RuntimeError when TOON storage or "
        "output is asked for without a working encoder; the errors of the store's construction.");

    cls.def_prop_ro(
        "memories", [](Repository& self) { return self.memories(); },
        "Every stored record, unscoped: the backend's all_records(). Takes no lock.");
    cls.def_prop_ro(
        "concept_graph",
        [](Repository& self) {
            self.ensure_graph();
            return self.concept_graph;
        },
        "The global ConceptGraph, rebuilt from the store first when it is stale.");
    def(
        cls, {.name = "_ensure_graph", .params = {}}, +[](Repository& self) { self.ensure_graph(); },
        "Rebuilds the global graph under the repository lock when it is stale.");
    // Unlike _ensure_graph, this takes no lock and ignores graph_dirty: it always rebuilds.
    def(
        cls, {.name = "_rebuild_graph", .params = {}}, +[](Repository& self) { self.rebuild_graph(); },
        "Clears the global graph and fills it from every stored record; the caller holds the lock.");
    def(
        cls,
        {.name = "count_memories",
         .params = {py::opt("user_id", Kind::Str), py::opt("session_id", Kind::Str), py::opt("tenant_id", Kind::Str)},
         .returns = "int"},
        +[](Repository& self, nb::object user_id, nb::object session_id, nb::object tenant_id) {
            return self.count_memories(user_id, session_id, tenant_id);
        },
        "Number of stored records in the scope (all records without one), superseded and expired ones "
        "included.\n\n"
        "Args: user_id, session_id, tenant_id: text or None.\n"
        "Returns: an int from the backend's stats().\n"
        "Raises: TypeError for a scope value that is not text or None; the backend's errors.");
}

}  // namespace tolvane::repository::bind
