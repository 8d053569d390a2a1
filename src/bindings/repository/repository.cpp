// tolvane.memory.repository: module set-up and the MemoryRepository class.
#include "common/gc_slots.hpp"
#include "repository.hpp"

#include "common/scope.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <unordered_map>

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Set once by bind_repository. Every module attribute read or write below goes through it.
py::OwnModule g_module;

bool probe_toon_functional() {
    // Without the flag the round trip is never attempted.
    if (!mod_flag("TOON_AVAILABLE")) return false;
    return py::toon_round_trips(mod_attr("toon_encode"), mod_attr("toon_decode"));
}

void warn_once(const char* flag, const char* message) {
    // The flag is stored as a module attribute, so assigning False to it again lets the warning
    // log once more.
    if (mod_flag(flag)) return;
    set_mod_attr(flag, Py_True);
    logger().warning("%s", message);
}

}  // namespace

// ---------------------------------------------------------------- shared helpers
nb::handle module() { return g_module.get(); }

// Reads the attribute at each call, so a helper a test has replaced on the module is the one used.
nb::object mod_attr(const char* name) { return g_module.attr(name); }

bool mod_flag(const char* name) {
    // Any truthy value counts as set, not only True.
    return py::truthy(mod_attr(name));
}

void set_mod_attr(const char* name, nb::handle value) {
    py::check(PyObject_SetAttrString(g_module.get().ptr(), name, value.ptr()));
}

bool has_key(nb::handle d, const char* key) {
    // A present key counts even when its value is None, because only the look-up's validity is
    // tested.
    return py::dict_get(d, interned(key)).is_valid();
}

void set_item(nb::handle record, const char* key, nb::handle value) {
    // Goes through PyObject_SetItem, so a dict subclass's own __setitem__ runs.
    py::check(PyObject_SetItem(record.ptr(), interned(key), value.ptr()));
}

// The "" default makes a record without a summary read as an empty, falsy text.
nb::object summary_of(nb::handle record) { return py::get_or(record, "summary", interned("")); }

py::Logger& logger() {
    // Created on first use; every caller shares the same logger.
    static py::Logger lg(kModule);
    return lg;
}

void warn_toon_fallback_once() {
    warn_once("_TOON_FALLBACK_WARNED",
              "toon_format is installed but the encoder is not functional (stub or incompatible version). "
              "Falling back to JSON for memory context. Pin a working toon_format release or set "
              "output_format='json'.");
}

void warn_mmr_no_embeddings_once() {
    warn_once("_MMR_NO_EMBED_WARNED",
              "search(diversity>0) has no embeddings to measure redundancy; keeping relevance order and "
              "skipping the enlarged candidate pool. Configure an embedding provider or ignore diversity on "
              "this store.");
}

Repository::Repository() {
    // Each of the twenty slots listed by objects() starts as None, so the collector and the bound
    // fields never meet a null object. The bool fields take their member initializers.
    for (nb::object* o : objects()) *o = nb::none();
}

void bind_repository(nb::module_& m) {
    // Stored first, so module() and mod_attr work for everything registered below.
    g_module.set(m);

    // Names taken from the package's other modules; a missing one fails loading.
    py::bind_import(m, "tolvane.core.config", "GraphWeights");
    py::bind_import(m, "tolvane.graph.concept_graph", "ConceptGraph");
    for (const char* n : {"extract_concepts", "normalize_items", "normalize_term", "validate_file_path"}) {
        py::bind_import(m, "tolvane.utils.text", n);
    }
    py::bind_import(m, "tolvane.utils.embeddings", "EmbeddingGenerator");
    py::bind_import(m, "tolvane.utils.embeddings", "cosine_similarity");
    py::bind_import(m, "tolvane.utils.encryption", "FileEncryptor");
    py::bind_import(m, "tolvane.utils.encryption", "ENCRYPTION_AVAILABLE");
    py::bind_import(m, "tolvane.memory.backends", "FileStorageBackend");
    py::bind_import(m, "tolvane.memory.backends", "StorageBackend");
    py::bind_import(m, "tolvane.memory.backends.base", "is_valid_at", "_is_valid_at");
    py::bind_import(m, "tolvane.memory.backends.base", "match_tenant", "_match_tenant");
    py::init_scope_test();
    py::bind_import(m, "tolvane.memory.origin", "apply_source_origin");

    // The logger is exposed as a module attribute as well.
    m.attr("logger") = logger().get();

    py::bind_lazy_toon(m, true);
    m.def(
        "_probe_toon_functional", [] { return probe_toon_functional(); },
        "Whether the installed TOON encoder round-trips a one-record list.\n\n"
        "Returns: False without the package or when the round trip fails or raises; never raises an "
        "ordinary error.");

    // Both warn-once flags start False; warn_once reads them through mod_flag.
    m.attr("_TOON_FALLBACK_WARNED") = nb::bool_(false);
    m.attr("_MMR_NO_EMBED_WARNED") = nb::bool_(false);
    m.def(
        "_warn_toon_fallback_once", [] { warn_toon_fallback_once(); },
        "Logs, once per process, that a broken TOON encoder makes memory context fall back to JSON.");

    nb::object literal = py::module_attr("typing", "Literal");
    // Subscripting typing.Literal with a tuple gives Literal["json", "toon"].
    m.attr("StorageFormat") = literal[nb::make_tuple("json", "toon")];
    m.attr("OutputFormat") = literal[nb::make_tuple("json", "toon", "text", "raw")];
    // The same two keys that public_record drops.
    m.attr("PRIVATE_FIELDS") = nb::make_tuple("embedding", "embedding_identifier");
    // Splits on runs of hyphens, underscores and whitespace: "key_points-a b" splits into key,
    // points, a, b.
    m.attr("_FIELD_TOKEN_SPLIT") = py::module_attr("re", "compile")("[-_\\s]+");

    bind_records(m);

    // gc_slots lets the collector traverse every slot of objects(). dynamic_attr allows attributes
    // beyond the fields bound below.
    nb::class_<Repository> cls(m, "MemoryRepository", nb::dynamic_attr(), py::gc_slots<Repository, &Repository::objects, true>(),
                               "Saves, searches and looks after memory records over a storage backend.");
    cls.attr("_RAW_DELIMITER") = "\n\n---\n\n";
    cls.attr("_SUBGRAPH_CACHE_SIZE") = 8;

    // subgraph_stats, backend_reloads and search_nodes get no Python name; they are reachable only
    // from C++ and the collector.
    cls.def_rw("memory_file", &Repository::memory_file)
        .def_rw("_lock", &Repository::lock)
        .def_rw("_subgraph_cache", &Repository::subgraph_cache)
        .def_rw("_subgraph_build_lock", &Repository::subgraph_build_lock)
        .def_rw("enable_embeddings", &Repository::enable_embeddings)
        .def_rw("strict_embeddings", &Repository::strict_embeddings)
        .def_rw("debug", &Repository::debug)
        .def_rw("memory_limit", &Repository::memory_limit)
        .def_rw("threshold", &Repository::threshold)
        .def_rw("storage_format", &Repository::storage_format)
        .def_rw("output_format", &Repository::output_format)
        .def_rw("lazy_load", &Repository::lazy_load)
        .def_rw("preserve_identifiers", &Repository::preserve_identifiers)
        .def_rw("identifier_regex", &Repository::identifier_regex)
        .def_rw("_identifier_pattern", &Repository::identifier_pattern)
        .def_rw("_graph_weights", &Repository::graph_weights)
        .def_rw("_concept_graph", &Repository::concept_graph)
        .def_rw("_query_cache", &Repository::query_cache)
        .def_rw("_query_cache_ttl", &Repository::query_cache_ttl)
        .def_rw("_encryptor", &Repository::encryptor)
        .def_rw("embedding_generator", &Repository::embedding_generator)
        .def_rw("_backend", &Repository::backend)
        .def_rw("_graph_dirty", &Repository::graph_dirty);

    bind_construct(cls);
    bind_embed(cls);
    bind_save(cls);
    bind_search(m, cls);
    bind_context(cls);
    bind_lifecycle(cls);
}

}  // namespace tolvane::repository::bind
