// The sealed recall index beside an encrypted JSON memory file: kept by the
// saves of a store whose encryptor is the package's own (whose key the index's
// key derives from), built by a recall that finds none it can trust.
#include "flat_store/flat_store.hpp"
#include "common/record_features.hpp"
#include "common/without_gil.hpp"

#include <openssl/crypto.h>

namespace tolvane::flat_store::bind {

namespace ri = tolvane::recall_index;

namespace {

// The store's key, when its encryptor is the package's own FileEncryptor.
std::shared_ptr<ri::StoreKey> key_of(nb::handle encryptor) {
    nb::object cls = module_attr("tolvane.utils.encryption", "FileEncryptor");
    if (!Py_IS_TYPE(encryptor.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))) return nullptr;
    nb::object raw = nb::getattr(encryptor, "_key", nb::none());
    if (!PyBytes_CheckExact(raw.ptr())) return nullptr;
    auto key = ri::store_key(std::string_view(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr())));
    if (!key) return nullptr;
    return std::make_shared<ri::StoreKey>(*key);
}

// The index's view of the records when the file this save replaces has a
// trusted sealed index: a record whose text is the text an old entry
// describes keeps that entry (its features and its vector), the others are
// described anew; none when the old index cannot serve (the caller then
// describes every record).
std::shared_ptr<ri::Writer> changed_records(Pending& p, nb::handle list, const IndexTap& tap) {
    auto old = std::make_shared<ri::View>();
    std::vector<int64_t> old_of;
    {
        tolvane::py::WithoutGil release;
        // Its vectors are opened only if this save writes them anew.
        if (ri::View::open_sealed(p.path, *old, *p.sealed_key, false) != ri::Verdict::Trusted) return nullptr;
    }
    if (!match_old(list, *old, old_of)) return nullptr;
    auto w = std::make_shared<ri::Writer>();
    nb::object normalize = module_attr("tolvane.utils.text", "normalize_items");
    try {
        for (size_t i = 0; i < old_of.size(); ++i) {
            ri::RecordFeatures f;
            const uint64_t length = tap.offsets()[2 * i + 1] - tap.offsets()[2 * i] + 1;
            const ri::Entry* e = old_of[i] < 0 ? nullptr : &old->entry(static_cast<size_t>(old_of[i]));
            if (e && e->text_hash == tap.text_hash(i) && e->length == length) {
                f.kept = old_of[i];
            } else {
                nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
                if (!record_features(rec.ptr(), normalize, f)) return nullptr;
            }
            w->add(std::move(f));
        }
    } catch (nb::python_error&) {
        return nullptr;
    }
    p.sealed_old = old;
    return w;
}

}  // namespace

bool encode_sealed(FileStorageBackend& s, Pending& p) {
    // Only where a sealed index exists: a recall builds the first one.
    if (!flag("_RECALL_INDEX") || s.lazy_load || !s.lazy.empty() || p.path != str_utf8(s.memory_file) ||
        !ri::sealed_index_present(p.path)) {
        return false;
    }
    p.sealed_key = key_of(s.encryptor);
    if (!p.sealed_key) return false;
    p.bounds.clear();
    encode_records(s, p.doc, &p.bounds);
    nb::object list = checked(PyList_GetSlice(s.memories.ptr(), 0, PyList_GET_SIZE(s.memories.ptr())));
    // The text, its records' places and hashes taken as it is made.
    std::string body;
    IndexTap tap(p);
    {
        tolvane::py::WithoutGil release;
        p.doc.render_to(
            [&](const std::vector<std::string_view>& pieces) {
                tap.take(pieces);
                for (std::string_view piece : pieces) body.append(piece);
            },
            0, [&tap](const std::vector<std::string_view>& pieces) { tap.hash_group(pieces); });
    }
    std::shared_ptr<ri::Writer> w;
    if (static_cast<size_t>(PyList_GET_SIZE(list.ptr())) * 2 == p.bounds.size()) {
        w = changed_records(p, list, tap);
        if (!w) w = index_records(list);
    }
    if (w) {
        auto& recs = w->records();
        for (size_t i = 0; i < recs.size(); ++i) {
            recs[i].start = tap.offsets()[2 * i];
            recs[i].length = tap.offsets()[2 * i + 1] - recs[i].start + 1;
            recs[i].text_hash = tap.text_hash(i);
            recs[i].own_text = true;
        }
    } else {
        // Records the index cannot describe: an index that says so.
        w = std::make_shared<ri::Writer>();
        w->refuse();
    }
    p.sealed = w;
    nb::object text = checked(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
    OPENSSL_cleanse(body.data(), body.size());
    p.data = s.encryptor.attr("encrypt_text")(text);
    return true;
}

void write_sealed_index(Pending& p, const tolvane::FileStamp& written) {
    ri::TokenTag tag;
    std::string_view token;
    if (PyBytes_Check(p.data.ptr())) {
        token = std::string_view(PyBytes_AS_STRING(p.data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.data.ptr())));
    }
    if (!written.exists || !ri::fernet_tag(token, tag)) {
        ri::remove_sealed_index(p.path);
        return;
    }
    try {
        tolvane::py::WithoutGil release;
        ri::write_sealed(p.path, *p.sealed_key, *p.sealed, tag, written, p.sealed_old.get());
    } catch (const tolvane::Error&) {
        // The save stands; an index that could not be written is not there to mislead.
        ri::remove_sealed_index(p.path);
    }
}

}  // namespace tolvane::flat_store::bind
