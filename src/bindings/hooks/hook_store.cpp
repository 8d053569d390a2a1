// The store the hooks' repository would be built on, when the recall index
// can stand in for building it: what the recall from the index and the stop's
// one-record write both require of the settings and of the modules a caller
// may have replaced.
#include "hooks.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;

nb::object optional_attr(nb::handle o, const char* name) {
    PyObject* v = nullptr;
    check(PyObject_GetOptionalAttrString(o.ptr(), name, &v));
    return v ? nb::steal(v) : nb::object();
}

bool is_own(nb::handle module, const char* name, nb::handle expected) {
    nb::object v = optional_attr(module, name);
    return v.is_valid() && v.is(expected);
}

std::optional<HookStore> hook_store(bool table_ok) {
    HookStore s;
    s.server = import("tolvane.mcp_server");
    nb::object plain = optional_attr(s.server, "_PLAIN");
    if (!plain.is_valid() || !PyTuple_CheckExact(plain.ptr()) || PyTuple_GET_SIZE(plain.ptr()) != 2 ||
        !is_own(s.server, "build_repository", PyTuple_GET_ITEM(plain.ptr(), 0))) {
        return {};
    }
    s.search_memory_own = is_own(s.server, "search_memory", PyTuple_GET_ITEM(plain.ptr(), 1));

    // A repository module already loaded may carry a caller's replacements.
    nb::object modules = module_attr("sys", "modules");
    if (nb::object repo = dict_get(modules, interned("tolvane.memory.repository")); repo.is_valid()) {
        if (!is_own(repo, "_is_valid_at", module_attr("tolvane.memory.backends.base", "is_valid_at")) ||
            !is_own(repo, "extract_concepts", module_attr("tolvane.utils.text", "extract_concepts")) ||
            !is_own(repo, "normalize_items", module_attr("tolvane.utils.text", "normalize_items")) ||
            !is_own(repo, "EmbeddingGenerator", module_attr("tolvane.utils.embeddings", "EmbeddingGenerator")) ||
            !is_own(repo, "apply_source_origin", module_attr("tolvane.memory.origin", "apply_source_origin"))) {
            return {};
        }
    }

    s.config = module_attr("tolvane.core.config", "MemoryConfig").attr("from_env")();
    nb::handle config = s.config;
    nb::object backend = config.attr("storage_backend");
    if (table_ok && PyUnicode_CheckExact(backend.ptr()) && text_is(backend.attr("lower")(), "postgres")) {
        nb::object dsn = config.attr("postgres_dsn");
        if (!PyUnicode_CheckExact(dsn.ptr()) || nb::len(dsn) == 0) return {};
        s.dsn = str_utf8(dsn);
    } else if (!backend.is_none() && !(PyUnicode_CheckExact(backend.ptr()) &&
                                       (nb::len(backend) == 0 || text_is(backend.attr("lower")(), "file")))) {
        return {};
    }
    if (truthy(config.attr("debug")) || truthy(config.attr("preserve_identifiers")) ||
        !text_is(config.attr("output_format"), "json")) {
        return {};
    }
    if (nb::object key = config.attr("encryption_key"); truthy(key)) {
        // The key's bytes, for a key written as the encryptor makes keys (the
        // store reports any other it refuses, as it would without the index).
        nb::object encryption = import("tolvane.utils.encryption");
        if (!PyUnicode_CheckExact(key.ptr()) || !truthy(encryption.attr("ENCRYPTION_AVAILABLE"))) return {};
        // The store's encryptor is the repository module's, which a caller may have replaced.
        if (nb::object repo = dict_get(modules, interned("tolvane.memory.repository"));
            repo.is_valid() && !is_own(repo, "FileEncryptor", encryption.attr("FileEncryptor"))) {
            return {};
        }
        nb::object raw = encryption.attr("_key_bytes")(key);
        if (!PyBytes_CheckExact(raw.ptr())) return {};
        s.key.assign(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    }
    s.embeddings = truthy(s.server.attr("_provider_configured")()) && truthy(config.attr("enable_embeddings"));
    if (s.embeddings) {
        // The repository takes these exactly as given; others it refuses.
        s.model = config.attr("embedding_model");
        s.dim = config.attr("embedding_dim");
        if (!PyUnicode_CheckExact(s.model.ptr()) || !(s.dim.is_none() || PyLong_CheckExact(s.dim.ptr()))) return {};
    }
    nb::object env_file = env_value("MEMORY_FILE");
    s.file = (!env_file.is_none() && truthy(env_file)) ? env_file : config.attr("memory_file");
    if (!PyUnicode_CheckExact(s.file.ptr())) return {};
    nb::object path = module_attr("tolvane.utils.text", "validate_file_path")(s.file);
    if (!PyUnicode_CheckExact(path.ptr())) return {};
    s.memory_file = path_bytes(path);
    return s;
}

nb::object hooks_generator(const HookStore& s) {
    // The generator's log lines are hook messages, as the store's are when
    // the repository is opened.
    prefix_log_lines();
    nb::object chosen = module_attr("tolvane.utils._openai_http", "_chosen");
    PyObject* token = PyContextVar_Set(chosen.ptr(), Py_True);
    if (!token) throw nb::python_error();
    nb::object held = nb::steal(token);
    nb::object made;
    try {
        made = module_attr("tolvane.utils.embeddings", "EmbeddingGenerator")(nb::arg("model") = s.model,
                                                                              nb::arg("embedding_dim") = s.dim);
    } catch (...) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyContextVar_Reset(chosen.ptr(), token);
        PyErr_Restore(type, value, trace);
        throw;
    }
    check(PyContextVar_Reset(chosen.ptr(), token));
    return made;
}

}  // namespace tolvane::hooks::bind
