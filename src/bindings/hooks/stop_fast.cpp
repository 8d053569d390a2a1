// The session memory written in place of a full save: under the store's file
// lock, the recall index finds the session's record; the record alone is
// read (for a refresh), patched or completed as the repository's save would
// complete it, and written into a copy of the memory file whose other
// records' bytes are copied unparsed (recall_index/splice.hpp); the index is
// then written again with every other entry taken over. The file comes out
// byte for byte as the full load and save would write it. Every setting,
// replaced function or file this path cannot vouch for leaves the stop to
// the repository, as before.
#include <fcntl.h>
#include <unistd.h>

#include "common/json_decode.hpp"
#include "common/json_encode.hpp"
#include "common/record_features.hpp"
#include "hooks.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/recall_index/splice.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

nb::object optional_attr(nb::handle o, const char* name) {
    PyObject* v = nullptr;
    check(PyObject_GetOptionalAttrString(o.ptr(), name, &v));
    return v ? nb::steal(v) : nb::object();
}

bool is_own(nb::handle module, const char* name, nb::handle expected) {
    nb::object v = optional_attr(module, name);
    return v.is_valid() && v.is(expected);
}

// The store of the hooks' repository, when its save would only write the
// record and ask for its summary's vector: the package's own server
// function, the flat file in plain JSON, no encryption, identifier vectors
// or debug lines, and an embedding provider (if any) that the package's own
// lean client serves.
struct PlainStore {
    std::string file;
    nb::object config;
    bool embeds = false;
    bool strict = false;
};

std::optional<PlainStore> plain_store() {
    nb::object server = import("tolvane.mcp_server");
    nb::object plain = optional_attr(server, "_PLAIN");
    if (!plain.is_valid() || !PyTuple_CheckExact(plain.ptr()) || PyTuple_GET_SIZE(plain.ptr()) != 2 ||
        !is_own(server, "build_repository", PyTuple_GET_ITEM(plain.ptr(), 0))) {
        return {};
    }
    // Modules already loaded may carry a caller's replacements.
    nb::object modules = module_attr("sys", "modules");
    if (nb::object repo = dict_get(modules, interned("tolvane.memory.repository")); repo.is_valid()) {
        if (!is_own(repo, "apply_source_origin", module_attr("tolvane.memory.origin", "apply_source_origin")) ||
            !is_own(repo, "EmbeddingGenerator", module_attr("tolvane.utils.embeddings", "EmbeddingGenerator"))) {
            return {};
        }
    }
    if (nb::object store = dict_get(modules, interned("tolvane.memory.backends.flat_store")); store.is_valid()) {
        if (!truthy(optional_attr(store, "_RECALL_INDEX"))) return {};
    }

    PlainStore s;
    s.config = module_attr("tolvane.core.config", "MemoryConfig").attr("from_env")();
    nb::handle config = s.config;
    nb::object backend = config.attr("storage_backend");
    if (!backend.is_none() && !(PyUnicode_CheckExact(backend.ptr()) &&
                                (nb::len(backend) == 0 || text_is(backend.attr("lower")(), "file")))) {
        return {};
    }
    s.embeds = truthy(config.attr("enable_embeddings")) && truthy(server.attr("_provider_configured")());
    if (s.embeds) {
        // The on-device and Gemini providers load their own packages.
        nb::str provider = env_trimmed("TOLVANE_EMBEDDING_PROVIDER", true);
        if (nb::len(provider) && !text_is(provider, "openai") && !text_is(provider, "azure")) return {};
        nb::object strict = env_value("TOLVANE_STRICT_EMBEDDINGS");
        s.strict = !strict.is_none() && text_is(strict.attr("lower")(), "true");
    }
    if (truthy(config.attr("debug")) || truthy(config.attr("encryption_key")) ||
        truthy(config.attr("preserve_identifiers")) || !text_is(config.attr("output_format"), "json") ||
        !text_is(config.attr("storage_format"), "json")) {
        return {};
    }
    nb::object env_file = env_value("MEMORY_FILE");
    nb::object file = (!env_file.is_none() && truthy(env_file)) ? env_file : config.attr("memory_file");
    if (!PyUnicode_CheckExact(file.ptr()) || truthy(file.attr("endswith")(".toon"))) return {};
    nb::object path = module_attr("tolvane.utils.text", "validate_file_path")(file);
    if (!PyUnicode_CheckExact(path.ptr())) return {};
    s.file = path_bytes(path);
    return s;
}

// The repository's embedding generator, built as the hooks' repository
// builds it: with the configuration's model and width, the lean client chosen.
nb::object generator_of(nb::handle config) {
    nb::object lean = module_attr("tolvane.utils._openai_http", "chosen")();
    lean.attr("__enter__")();
    nb::object generator;
    try {
        generator = module_attr("tolvane.utils.embeddings", "EmbeddingGenerator")(
            nb::arg("model") = config.attr("embedding_model"), nb::arg("embedding_dim") = config.attr("embedding_dim"));
    } catch (nb::python_error& err) {
        lean.attr("__exit__")(err.type(), err.value(), err.traceback());
        throw;
    }
    lean.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return generator;
}

// Whether the trusted index of `file` holds a record of this id, read without
// the lock (the answer is checked again under it); none when it cannot tell.
std::optional<bool> indexed(const std::string& file, std::string_view id) {
    ri::View view;
    {
        nb::gil_scoped_release release;
        if (ri::View::open(file, view, false, false) != ri::Verdict::Trusted) return std::nullopt;
    }
    for (size_t i = 0; i < view.size(); ++i) {
        if (view.id(i) == id) return true;
    }
    return false;
}

// The stored record at entry `i`, read from its bytes alone; an invalid
// object when they are not the bytes the entry describes or not a map.
nb::object read_record(const std::string& file, const ri::View& v, size_t i) {
    const ri::Entry& e = v.entry(i);
    const uint64_t size = static_cast<uint64_t>(v.header().size);
    if (e.start > size || e.length > size - e.start) return nb::object();
    std::string bytes(static_cast<size_t>(e.length), '\0');
    {
        nb::gil_scoped_release release;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return nb::object();
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(e.start + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        ::close(fd);
        if (got != bytes.size() || ri::hash_bytes(bytes.data(), bytes.size()) != e.text_hash) return nb::object();
    }
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!text) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object rec = json_loads(nb::steal(text));
    return PyDict_CheckExact(rec.ptr()) ? rec : nb::object();
}

// The creation time the repository's save gives a record that has none.
void stamp_creation(nb::handle rec) {
    if (dict_item(rec, interned("created_at"))) return;
    std::string now = tolvane::local_iso_now();
    check(PyDict_SetItem(rec.ptr(), interned("created_at"), nb::str(now.c_str(), now.size()).ptr()));
}

// The record as the store will hold it: the stored one with the refresh's
// patch, or the new one completed as the repository's save completes it (its
// creation time, its origin and its summary's vector) when there is none.
nb::object stored_form(const std::string& file, const ri::View& v, size_t at, nb::handle record,
                       nb::handle embedding) {
    if (at < v.size()) {
        nb::object stored = read_record(file, v, at);
        if (!stored.is_valid()) return stored;
        nb::dict patch = refresh_patch(stored, record);
        check(PyDict_Update(stored.ptr(), patch.ptr()));
        return stored;
    }
    nb::object rec = checked(PyDict_Copy(record.ptr()));
    stamp_creation(rec);
    module_attr("tolvane.memory.origin", "apply_source_origin")(rec);
    if (embedding.is_valid()) check(PyDict_SetItem(rec.ptr(), interned("embedding"), embedding.ptr()));
    return rec;
}

// The index of the new file: every entry taken over (those after the record
// moved by its change in length), and the record's own.
void write_index(const std::string& file, const ri::View& v, size_t at, const ri::Spliced& done,
                 std::optional<ri::RecordFeatures>& record) {
    if (!record) {
        ri::remove_index(file);
        return;
    }
    record->start = done.start;
    record->length = done.length;
    record->text_hash = done.text_hash;
    ri::Writer w;
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        if (i == at) {
            w.add(std::move(*record));
            continue;
        }
        const ri::Entry& e = v.entry(i);
        ri::RecordFeatures kept;
        kept.kept = static_cast<int64_t>(i);
        kept.start = i > at ? static_cast<uint64_t>(static_cast<int64_t>(e.start) + done.shift) : e.start;
        kept.length = e.length;
        kept.text_hash = e.text_hash;
        w.add(std::move(kept));
    }
    if (at == n) w.add(std::move(*record));
    nb::gil_scoped_release release;
    try {
        // A vectors file that is mostly of removed records is written anew
        // from the vectors still in use, which only then are read.
        ri::View whole;
        const ri::View* old = &v;
        if (!w.appends(&v)) {
            if (ri::View::open(file, whole, false, true) != ri::Verdict::Trusted) {
                ri::remove_index(file);
                return;
            }
            old = &whole;
        }
        w.write(file, done.file_hash, old, &done.written);
    } catch (const tolvane::Error&) {
        // The file stands; an index that could not be written is not there to mislead.
        ri::remove_index(file);
    }
}

// The write under the store's lock; false, with nothing written, when the
// index does not vouch for the file or the record cannot be written this way.
bool write_in_place(const std::string& file, const std::string& id, nb::handle record, nb::handle embedding,
                    bool embeds) {
    std::optional<tolvane::FileLock> lock;
    ri::View view;
    {
        nb::gil_scoped_release release;
        try {
            lock.emplace(file);
        } catch (const tolvane::OSError&) {
            return false;
        }
        tolvane::remove_stale_temporaries(file);
        if (ri::View::open(file, view, false, false) != ri::Verdict::Trusted) return false;
    }
    size_t at = view.size(), found = 0;
    for (size_t i = 0; i < view.size(); ++i) {
        if (view.id(i) == id) at = i, ++found;
    }
    // A record found new must have its vector when the repository would give it one.
    if (found > 1 || (at == view.size() && embeds && !embedding.is_valid())) return false;

    std::string text;
    std::optional<ri::RecordFeatures> features;
    try {
        nb::object stored = stored_form(file, view, at, record, embedding);
        if (!stored.is_valid()) return false;
        json::Document doc;
        JsonEncoder(doc).value(stored.ptr(), 1);
        text = doc.render_string(1);
        features.emplace();
        if (!record_features(stored.ptr(), module_attr("tolvane.utils.text", "normalize_items"), *features)) {
            features.reset();
        }
    } catch (nb::python_error& err) {
        // A record the store would not take as it is: the repository's save reports it.
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }

    std::optional<ri::Spliced> done;
    {
        nb::gil_scoped_release release;
        tolvane::AtomicWriteOptions options;
        // As the store's own writes: a new file is the owner's alone.
        options.create_mode = 0600;
        try {
            done = ri::splice_record(file, view, at, text, options);
        } catch (const tolvane::OSError&) {
            return false;
        }
    }
    if (!done) return false;
    write_index(file, view, at, *done, features);
    return true;
}

}  // namespace

bool save_in_place(nb::handle record) {
    std::optional<PlainStore> store;
    std::string id;
    nb::object generator;
    try {
        store = plain_store();
        if (!store || !PyDict_CheckExact(record.ptr())) return false;
        PyObject* id_value = dict_item(record, interned("id"));
        if (!id_value || !PyUnicode_CheckExact(id_value) || !utf8_of(id_value, id)) return false;
        if (store->embeds) generator = generator_of(store->config);
    } catch (nb::python_error& err) {
        // Settings the repository would refuse: building it says so, as ever.
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }

    // A new record's vector is asked for before the lock, as the repository
    // asks for it before it writes: a slow provider holds no other writer up.
    // Its errors are the save's own (a strict failure leaves the stop).
    nb::object embedding;
    if (generator.is_valid() && indexed(store->file, id) == false) {
        nb::object summary = get(record, "summary");
        if (!PyUnicode_Check(summary.ptr()) || nb::len(summary) == 0) return false;
        nb::object generate = generator.attr("generate");
        embedding = store->strict ? generate(summary, nb::arg("strict") = true) : generate(summary);
        check_result(embedding, Kind::List);
    }
    if (write_in_place(store->file, id, record, embedding, store->embeds)) return true;
    if (embedding.is_valid() && nb::len(embedding)) {
        // The repository saves the record with the vector already asked for
        // (it keeps a present one), completed in the order its save completes it.
        stamp_creation(record);
        check(PyDict_SetItem(record.ptr(), interned("embedding"), embedding.ptr()));
    }
    return false;
}

}  // namespace tolvane::hooks::bind
