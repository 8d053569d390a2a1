// The session memory written in place of a full save: under the store's file
// lock, the recall index finds the session's record; the record alone is
// read (for a refresh), patched or completed as the repository's save would
// complete it, and written into a copy of the memory file whose other
// records' bytes are copied unparsed (recall_index/splice.hpp); the index is
// then written again with every other entry taken over. The file comes out
// byte for byte as the full load and save would write it; an encrypted
// file's text does (it is decrypted once, under the lock, and sealed again
// into one new token as the store's encryptor makes one). Every setting,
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
#include "tolvane/recall_index/sealed.hpp"
#include "tolvane/recall_index/splice.hpp"
#include "common/without_gil.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

// The hooks' store, when its repository's save would only write the record
// and ask for its summary's vector, of a provider the lean client serves;
// an encrypted file's key (the file is then one token of the store's text,
// decrypted and written again here as the store's encryptor would).
struct PlainStore {
    HookStore store;
    bool strict = false;
    std::optional<ri::StoreKey> key;
};

std::optional<PlainStore> plain_store() {
    std::optional<HookStore> store = hook_store();
    if (!store) return {};
    std::optional<ri::StoreKey> key;
    if (!store->key.empty() && !(key = ri::store_key(store->key))) return {};
    // A save that keeps no index beside the file, or writes TOON.
    nb::object modules = module_attr("sys", "modules");
    if (nb::object flat = dict_get(modules, interned("tolvane.memory.backends.flat_store")); flat.is_valid()) {
        if (!truthy(optional_attr(flat, "_RECALL_INDEX"))) return {};
    }
    if (!text_is(store->config.attr("storage_format"), "json") || truthy(store->file.attr("endswith")(".toon"))) {
        return {};
    }
    PlainStore s;
    if (store->embeddings) {
        // The on-device and Gemini providers load their own packages.
        nb::str provider = env_trimmed("TOLVANE_EMBEDDING_PROVIDER", true);
        if (nb::len(provider) && !text_is(provider, "openai") && !text_is(provider, "azure")) return {};
        nb::object strict = env_value("TOLVANE_STRICT_EMBEDDINGS");
        s.strict = !strict.is_none() && text_is(strict.attr("lower")(), "true");
    }
    s.store = std::move(*store);
    s.key = std::move(key);
    return s;
}

// Whether the trusted index of `file` holds a record of this id, read without
// the lock (the answer is checked again under it); none when it cannot tell.
std::optional<bool> indexed(const std::string& file, const std::optional<ri::StoreKey>& key, std::string_view id) {
    ri::View view;
    {
        tolvane::py::WithoutGil release;
        const ri::Verdict verdict =
            key ? ri::View::open_sealed(file, view, *key, false) : ri::View::open(file, view, false, false);
        if (verdict != ri::Verdict::Trusted) return std::nullopt;
    }
    for (size_t i = 0; i < view.size(); ++i) {
        if (view.id(i) == id) return true;
    }
    return false;
}

// A stored record from its bytes; an invalid object when they are not the
// bytes entry `e` describes or not a map.
nb::object record_of(std::string_view bytes, const ri::Entry& e) {
    if (bytes.size() != e.length || ri::hash_bytes(bytes.data(), bytes.size()) != e.text_hash) return nb::object();
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!text) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object rec = json_loads(nb::steal(text));
    return PyDict_CheckExact(rec.ptr()) ? rec : nb::object();
}

// The stored record at entry `i`, read from its bytes alone.
nb::object read_record(const std::string& file, const ri::View& v, size_t i) {
    const ri::Entry& e = v.entry(i);
    const uint64_t size = static_cast<uint64_t>(v.header().size);
    if (e.start > size || e.length > size - e.start) return nb::object();
    std::string bytes;
    {
        tolvane::py::WithoutGil release;
        if (!ri::read_range(file, e.start, e.length, bytes) ||
            ri::hash_bytes(bytes.data(), bytes.size()) != e.text_hash) {
            return nb::object();
        }
    }
    return record_of(bytes, e);
}

// The creation time the repository's save gives a record that has none.
void stamp_creation(nb::handle rec) {
    if (dict_item(rec, interned("created_at"))) return;
    std::string now = tolvane::local_iso_now();
    check(PyDict_SetItem(rec.ptr(), interned("created_at"), nb::str(now.c_str(), now.size()).ptr()));
}

// Whether the stored record's own bytes give it this id.
bool has_id(nb::handle stored, const std::string& id) {
    PyObject* value = dict_item(stored, interned("id"));
    std::string text;
    return value && PyUnicode_CheckExact(value) && utf8_of(value, text) && text == id;
}

// The record as the store will hold it: the stored one (`stored`, read from
// its bytes) with the refresh's patch, or the new one completed as the
// repository's save completes it (its creation time, its origin and its
// summary's vector).
nb::object stored_form(nb::object stored, bool refresh, nb::handle record, nb::handle embedding) {
    if (refresh) {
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
// moved by its change in length), and the record's own. Whether it was
// written, and the folder flushed after its rename.
bool write_index(const std::string& file, ri::View& v, size_t at, const ri::Spliced& done,
                 std::optional<ri::RecordFeatures>& record, const std::optional<ri::StoreKey>& key,
                 const ri::TokenTag& tag) {
    if (!record) {
        ri::remove_index(file);
        return false;
    }
    record->start = done.start;
    record->length = done.length;
    record->text_hash = done.text_hash;
    record->own_text = true;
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
        kept.own_text = true;
        w.add(std::move(kept));
    }
    if (at == n) w.add(std::move(*record));
    tolvane::py::WithoutGil release;
    try {
        if (key) return ri::write_sealed(file, *key, w, tag, done.written, &v);
        return w.write(file, done.file_hash, &v, &done.written);
    } catch (const tolvane::Error&) {
        // The file stands; an index that could not be written is not there to mislead.
        ri::remove_index(file);
    }
    return false;
}

// The write under the store's lock; false, with nothing written, when the
// index does not vouch for the file or the record cannot be written this way.
// `saving_new`: the session's record was looked for before the lock and not
// found, so this is the repository's save of a new record, which replaces a
// record of that id another process stored since as a whole.
// With `key`, the file is one token: decrypted once, the record put in its
// text, and the text sealed again into one new token as it is written.
bool write_in_place(const std::string& file, const std::optional<ri::StoreKey>& key, const std::string& id,
                    nb::handle record, nb::handle embedding, bool embeds, bool saving_new) {
    std::optional<tolvane::FileLock> lock;
    ri::View view;
    ri::SealedText plain;
    {
        tolvane::py::WithoutGil release;
        try {
            lock.emplace(file);
        } catch (const tolvane::OSError&) {
            return false;
        }
        tolvane::remove_stale_temporaries(file);
        const ri::Verdict verdict =
            key ? ri::View::open_sealed(file, view, *key, false) : ri::View::open(file, view, false, false);
        if (verdict != ri::Verdict::Trusted) return false;
    }
    // Only records whose bytes are the store's own writing are copied: the
    // full save would write any others anew.
    size_t at = view.size(), found = 0;
    for (size_t i = 0; i < view.size(); ++i) {
        if (!(view.entry(i).flags & ri::kOwnText)) return false;
        if (view.id(i) == id) at = i, ++found;
    }
    const bool refresh = at < view.size() && !saving_new;
    // A record saved new must have its vector when the repository would give it one.
    if (found > 1 || (!refresh && embeds && !embedding.is_valid())) return false;
    if (key) {
        tolvane::py::WithoutGil release;
        if (!ri::open_described(file, view, *key, plain)) return false;
    }

    std::string text;
    std::optional<ri::RecordFeatures> features;
    try {
        // The index's ids are its own writing, not the file's: the record it
        // places the session at must be the session's by its own bytes, and
        // a record it knows nothing of is appended only when no record's
        // bytes hold its id (the copy below checks).
        nb::object stored;
        if (at < view.size()) {
            const ri::Entry& e = view.entry(at);
            if (key) {
                if (e.start > plain.text.size() || e.length > plain.text.size() - e.start) return false;
                stored = record_of(plain.text.substr(e.start, e.length), e);
            } else {
                stored = read_record(file, view, at);
            }
            if (!stored.is_valid() || !has_id(stored, id)) return false;
        }
        stored = stored_form(std::move(stored), refresh, record, embedding);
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
    ri::TokenTag tag{};
    {
        tolvane::py::WithoutGil release;
        tolvane::AtomicWriteOptions options;
        // As the store's own writes: a new file is the owner's alone.
        options.create_mode = 0600;
        // The folder is flushed once, after the index's rename too.
        options.sync_folder = false;
        try {
            if (key) {
                std::vector<std::string_view> parts;
                done = ri::splice_text(plain.text, view, at, text, id, parts);
                if (done) {
                    tolvane::atomic_write_file(
                        file, [&](const tolvane::PieceSink& sink) { ri::fernet_seal(*key, parts, sink, tag); }, options,
                        &done->written);
                }
            } else {
                done = ri::splice_record(file, view, at, text, id, options);
            }
        } catch (const tolvane::OSError&) {
            return false;
        }
    }
    if (!done) return false;
    auto sync_folder = [&file] {
        tolvane::py::WithoutGil release;
        tolvane::sync_folder(file);
    };
    bool flushed = false;
    try {
        flushed = write_index(file, view, at, *done, features, key, tag);
    } catch (...) {
        sync_folder();
        throw;
    }
    if (!flushed) sync_folder();
    return true;
}

}  // namespace

bool save_in_place(nb::handle record) {
    std::optional<PlainStore> plain;
    std::string id;
    nb::object generator;
    try {
        plain = plain_store();
        if (!plain || !PyDict_CheckExact(record.ptr())) return false;
        PyObject* id_value = dict_item(record, interned("id"));
        if (!id_value || !PyUnicode_CheckExact(id_value) || !utf8_of(id_value, id)) return false;
        if (plain->store.embeddings) generator = hooks_generator(plain->store);
    } catch (nb::python_error& err) {
        // Settings the repository would refuse: building it says so, as ever.
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
    const std::string& file = plain->store.memory_file;

    // A new record's vector is asked for before the lock, as the repository
    // asks for it before it writes: a slow provider holds no other writer up.
    // Its errors are the save's own (a strict failure leaves the stop).
    nb::object embedding;
    const bool saving_new = generator.is_valid() && indexed(file, plain->key, id) == false;
    if (saving_new) {
        nb::object summary = get(record, "summary");
        if (!PyUnicode_Check(summary.ptr()) || nb::len(summary) == 0) return false;
        nb::object generate = generator.attr("generate");
        embedding = plain->strict ? generate(summary, nb::arg("strict") = true) : generate(summary);
        check_result(embedding, Kind::List);
    }
    if (write_in_place(file, plain->key, id, record, embedding, plain->store.embeddings, saving_new)) return true;
    if (embedding.is_valid() && nb::len(embedding)) {
        // The repository saves the record with the vector already asked for
        // (it keeps a present one), completed in the order its save completes it.
        stamp_creation(record);
        check(PyDict_SetItem(record.ptr(), interned("embedding"), embedding.ptr()));
    }
    return false;
}

}  // namespace tolvane::hooks::bind
