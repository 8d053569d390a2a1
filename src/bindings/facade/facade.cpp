// The Tolvane class: its components, construction and read-only attributes.
#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "facade/facade.hpp"

#include <new>

namespace tolvane::facade::bind {
namespace py = tolvane::py;

namespace {

py::OwnModule g_module;

const char* const kAgentName = "Tolvane Knowledge Assistant";

nb::object build_backend(nb::handle config) {
    // One choice for every road to a store (the facade and the hooks' server).
    return py::module_attr("tolvane.memory.backends", "build_backend")(config);
}

// Components are built into a local Facade first. A failure in the configuration, backend,
// repository or agent step therefore raises before anything is written to self. Only the final
// placement new moves the three references into the instance storage handed to __init__.
void construct(Facade* self, nb::handle config) {
    Facade f;
    // Any false config (None, or any other false value) is replaced by MemoryConfig.from_env(),
    // looked up through mod_attr. A true value is kept as the same object.
    f.config = truthy(config) ? nb::borrow(config) : mod_attr("MemoryConfig").attr("from_env")();
    // The backend is chosen before the repository because the repository takes it as its last
    // keyword. An unknown backend name raises here, before any repository is made.
    nb::object backend = build_backend(f.config);
    nb::handle c = f.config;
    // Fourteen keywords: thirteen read from the configuration (background_memory_limit and
    // background_memory_threshold renamed to memory_limit and threshold) plus the backend built
    // above.
    f.repository = mod_attr("MemoryRepository")(
        nb::arg("memory_file") = c.attr("memory_file"), nb::arg("embedding_model") = c.attr("embedding_model"),
        nb::arg("embedding_dim") = c.attr("embedding_dim"), nb::arg("enable_embeddings") = c.attr("enable_embeddings"),
        nb::arg("debug") = c.attr("debug"), nb::arg("memory_limit") = c.attr("background_memory_limit"),
        nb::arg("threshold") = c.attr("background_memory_threshold"),
        nb::arg("storage_format") = c.attr("storage_format"), nb::arg("output_format") = c.attr("output_format"),
        nb::arg("encryption_key") = c.attr("encryption_key"),
        nb::arg("preserve_identifiers") = c.attr("preserve_identifiers"),
        nb::arg("identifier_regex") = c.attr("identifier_regex"), nb::arg("graph_weights") = c.attr("graph_weights"),
        nb::arg("backend") = backend);
    f.agent = mod_attr("KnowledgeAgent")(nb::arg("model") = c.attr("model"), nb::arg("name") = kAgentName);
    // The three objects are moved, so f is left empty and is destroyed without releasing the
    // references self now holds.
    new (self) Facade(std::move(f));
}

}  // namespace

// The name is looked up on the bound module at every call, so g_module.set in bind_facade must
// have run before any caller reaches this.
nb::object mod_attr(const char* name) { return g_module.attr(name); }

// A function-local static, created on the first call under the module's name and shared by every
// file of the module.
py::Logger& logger() {
    static py::Logger lg(kModule);
    return lg;
}


void bind_facade(nb::module_& m) {
    // Must come first: every later mod_attr call, including those made at construction, reads
    // through g_module.
    g_module.set(m);

    // The same logger object is published as the module's logger attribute, so Python code can
    // configure what the operations' debug and warning messages do.
    m.attr("logger") = logger().get();
    // The package's components, in this order; a missing one fails loading.
    py::bind_import(m, "tolvane.core.config", "MemoryConfig");
    py::bind_import(m, "tolvane.core.agent", "KnowledgeAgent");
    py::bind_import(m, "tolvane.memory.repository", "MemoryRepository");
    py::bind_import(m, "tolvane.memory.origin", "apply_source_origin");
    py::bind_import(m, "tolvane.graph.concept_graph", "ConceptGraph");
    py::bind_import(m, "tolvane.utils.async_helpers", "run_sync");

    // dynamic_attr lets instances take arbitrary extra attributes. gc_slots hands the collector
    // the three references listed by Facade::gc_refs, so cycles through config, repository or
    // agent can be traversed.
    nb::class_<Facade> cls(m, "Tolvane", nb::dynamic_attr(), py::gc_slots<Facade, &Facade::gc_refs, true>(),
                           "The entry object: one configuration, one repository over one store, one knowledge "
                           "agent.");
    py::def(cls,
            {.name = "__init__",
             .params = {py::opt("config", Kind::Any).typed("tolvane.core.config.MemoryConfig | None")},
             .fname = "Tolvane.__init__"},
            &construct,
            "Builds the facade from a configuration.\n\n"
            "Args: config: a MemoryConfig; None (or a false value) reads one with MemoryConfig.from_env().\n"
            "The configuration chooses the store (TOLVANE_STORAGE_BACKEND: file or postgres), builds the "
            "repository from fourteen of its settings and the agent from its model.\n"
            "Raises: ValueError for an unknown backend name or PostgreSQL without TOLVANE_POSTGRES_DSN; "
            "ImportError when the PostgreSQL store cannot load; the errors of the store's, the repository's "
            "and the agent's constructors.");
    // Writable: operations read settings from f.config at each call. Assigning a new config
    // changes later defaults (tenant, method, debug) but not the repository and agent already
    // built from the old one.
    cls.def_rw("config", &Facade::config, "The MemoryConfig in use; later operations read it at each call.");
    // Writable too, so replacing _repository or _agent redirects every later operation, including
    // the repository and graph properties.
    cls.def_rw("_repository", &Facade::repository);
    cls.def_rw("_agent", &Facade::agent);
    py::def(cls, {.name = "_build_backend", .params = {}, .returns = "typing.Any"},
            +[](Facade& f) { return build_backend(f.config); },
        "The storage backend the configuration chooses: None for the flat-file store, else a new "
        "PostgresVectorBackend.\n\n"
        "Raises: ValueError for an unknown name or PostgreSQL without a connection string.");
    cls.def_prop_ro(
        "repository", [](Facade& f) { return f.repository; },
        nb::for_getter(nb::sig("def repository(self) -> MemoryRepository")),
        "The MemoryRepository itself.");
    cls.def_prop_ro(
        "agent", [](Facade& f) { return f.agent; },
        nb::for_getter(nb::sig("def agent(self) -> KnowledgeAgent")),
        "The KnowledgeAgent itself.");
    cls.def_prop_ro(
        "graph", [](Facade& f) { return f.repository.attr("concept_graph"); },
        nb::for_getter(nb::sig("def graph(self) -> ConceptGraph")),
        "The repository's global ConceptGraph, built first when it is missing or stale.");

    bind_operations(cls);
    bind_coroutines(m, cls);

    cls.def_prop_ro(
        "memory_count",
        [](Facade& f) {
            // Counted from the repository's memories attribute as it is at this moment, with no
            // tenant or scope filter.
            nb::object records = f.repository.attr("memories");
            Py_ssize_t n = PyObject_Length(records.ptr());
            // PyObject_Length gives -1 with a Python exception set for an object without a length;
            // that exception is raised as it stands.
            if (n < 0) throw nb::python_error();
            return nb::int_(n);
        },
        "The number of stored records: every tenant, superseded ones included.");
}

}  // namespace tolvane::facade::bind
