// tolvane.memory.backends.flat_store: the flat-file store.
//
// The records are the caller's own maps, kept in one host list (`memories`)
// and handed out as they are. What the store derives from them lives here in
// native form: the vector index with its id map, and in lazy mode the text of
// the keys that are kept on disk only.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../common/mirror.hpp"
#include "../common/runtime.hpp"
#include "../common/json_decode.hpp"
#include "../common/json_encode.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/faiss_ops.hpp"
#include "tolvane/flat_store/vector_index.hpp"

namespace nb = nanobind;
using namespace tolvane::py;
using tolvane::flat_store::VectorIndex;
namespace json = tolvane::json;
using tolvane::append_json_newline;

namespace {

constexpr const char* kModule = "tolvane.memory.backends.flat_store";
constexpr const char* kToonMissing = "TOON format requires toon_format package";

// Keys of the records that a lazily loaded store keeps in memory. The scope
// and validity keys are kept too: without them a scoped read would miss the
// record and a superseded one would look live.
const char* const kLazyFields[] = {"id",     "summary",   "tags",       "entities",    "key_points",
                                   "embedding", "created_at", "user_id", "source",     "sentiment",
                                   "confidence", "identifiers", "embedding_identifier"};
const char* const kLazyScopeFields[] = {"tenant_id", "valid_from", "valid_until", "superseded_by"};

// Interned keys and texts, kept for the life of the process.
PyObject* s_id;
PyObject* s_embedding;
PyObject* s_score;
PyObject* s_method;
PyObject* s_method_faiss;
PyObject* s_method_scan;
PyObject* s_lazy_kept;  // frozenset of the keys kept in lazy mode

Logger& logger() {
    static Logger l(kModule);
    return l;
}

bool flag(const char* name) { return module_flag(kModule, name); }

// ---------------------------------------------------------------- the store

// The keys of one lazily loaded record in their order on disk, with the JSON
// text of each value that stays out of memory ("" for the keys kept).
struct LazyRest {
    nb::object record;
    std::vector<nb::object> keys;
    std::vector<std::string> texts;
};

struct FileStorageBackend {
    nb::object memory_file, storage_format, encryptor, lock, memories, id_map;
    bool lazy_load = false;
    bool enable_embeddings = true;
    bool debug = false;
    std::shared_ptr<VectorIndex> index;
    std::unordered_map<PyObject*, LazyRest> lazy;  // by the in-memory record
    // A file that was there but could not be read; it is moved aside before
    // anything is written over it.
    std::string unreadable;
    // Position of the last stored record of each id, for the index's hits.
    // Valid while `memories` is the same list of the same length and no id
    // was changed or record removed through the store since it was made.
    nb::dict slots;
    PyObject* slots_list = nullptr;  // identity only, never dereferenced
    Py_ssize_t slots_len = -1;
    // The scan's copy of each record's vector, with its norm, by record,
    // under the host library's mirror rule (common/mirror.hpp): a vector
    // replaced or edited in place is read again at the next scan. A scan
    // holds the values it reads, so dropping a mirror never pulls them from
    // under it.
    struct Mirror {
        tolvane::py::Snapshot source;
        std::shared_ptr<const std::vector<double>> values;
        double norm;
    };
    std::unordered_map<PyObject*, Mirror> mirrors;
    // The memory file as this store last read or wrote it; a write that finds
    // it otherwise reads it again first.
    tolvane::FileStamp stamp;
    // How often a write found the file changed by another writer and read it
    // again, so that users of the records can tell they were replaced.
    unsigned long long reloads = 0;
};

void forget_slots(FileStorageBackend& s) { s.slots_list = nullptr; }

// Every rebinding of the record list goes through here, so that nothing
// derived from the old list is taken for the new one.
void set_memories(FileStorageBackend& s, nb::object list) {
    forget_slots(s);
    s.mirrors.clear();
    s.memories = std::move(list);
}

// Keeps the positions current when a record is appended.
void note_appended(FileStorageBackend& s, PyObject* id) {
    if (s.slots_list != s.memories.ptr() || s.slots_len + 1 != PyList_GET_SIZE(s.memories.ptr())) {
        forget_slots(s);
        return;
    }
    nb::object pos = nb::int_(s.slots_len);
    if (PyDict_SetItem(s.slots.ptr(), id, pos.ptr()) < 0) throw nb::python_error();
    ++s.slots_len;
}

// What `_faiss_index` hands out: a view of the index, alive as long as it is held.
struct IndexView {
    std::shared_ptr<VectorIndex> index;
};

bool is_toon(const FileStorageBackend& s) {
    return PyUnicode_CompareWithASCIIString(s.storage_format.ptr(), "toon") == 0;
}

[[noreturn]] void raise_key_error_id() {
    PyErr_SetObject(PyExc_KeyError, s_id);
    throw nb::python_error();
}

// The record's id, borrowed, or null when it has none (a non-map has none).
PyObject* id_of(PyObject* rec) {
    if (!PyDict_Check(rec)) return nullptr;
    PyObject* id = PyDict_GetItemWithError(rec, s_id);
    if (!id && PyErr_Occurred()) throw nb::python_error();
    return id;
}

bool same_id(PyObject* stored, PyObject* wanted) {
    if (stored == wanted) return true;
    if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(wanted)) return PyUnicode_Compare(stored, wanted) == 0;
    // Host code may run here; both sides are held while it does.
    nb::object a = nb::borrow(stored), b = nb::borrow(wanted);
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Position of the first stored record whose id equals `id`, or -1.
Py_ssize_t find(FileStorageBackend& s, PyObject* id) {
    PyObject* list = s.memories.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* rid = id_of(PyList_GET_ITEM(list, i));
        if (rid && same_id(rid, id)) return i;
    }
    return -1;
}

// The record's vector as doubles; false when it has none that can be used
// (absent, None, empty, not a list, or holding something not a number).
bool vector_of(PyObject* rec, std::vector<double>& out) {
    if (!PyDict_Check(rec)) return false;
    PyObject* emb = PyDict_GetItemWithError(rec, s_embedding);
    if (!emb) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    if (!PyList_Check(emb) || PyList_GET_SIZE(emb) == 0) return false;
    return list_to_doubles(emb, out, OnBadNumber::Report) != Numbers::Bad;
}

// The record's vector for the scan, from the mirror when it still serves;
// null when the record has no usable vector.
const FileStorageBackend::Mirror* mirror_of(FileStorageBackend& s, PyObject* rec, std::vector<double>& scratch) {
    if (!PyDict_Check(rec)) return nullptr;
    PyObject* emb = PyDict_GetItemWithError(rec, s_embedding);
    if (!emb && PyErr_Occurred()) throw nb::python_error();
    if (!emb || !PyList_Check(emb) || PyList_GET_SIZE(emb) == 0) return nullptr;
    auto it = s.mirrors.find(rec);
    if (it != s.mirrors.end() && it->second.source.same(emb)) {
        if (mirror_checking()) {
            check_mirror(vector_of(rec, scratch) && same_doubles(scratch, *it->second.values), "a stored vector");
        }
        return &it->second;
    }
    const bool hold = it != s.mirrors.end() && it->second.source.seen(emb);
    if (!vector_of(rec, scratch)) return nullptr;
    auto& m = s.mirrors[rec];
    m.source.take(nb::handle(emb), hold);
    m.values = std::make_shared<const std::vector<double>>(scratch);
    m.norm = tolvane::flat_store::vector_norm(m.values->data(), m.values->size());
    return &m;
}

// Checks a record handed to add/add_batch before anything changes, and gives
// its vector (empty when it has none).
nb::object checked_record(PyObject* rec, std::vector<double>& vec) {
    PyObject* id = PyDict_GetItemWithError(rec, s_id);
    if (!id) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise_key_error_id();
    }
    if (!PyUnicode_Check(id)) {
        PyErr_Format(PyExc_TypeError, "A record's 'id' must be str, not %s", Py_TYPE(id)->tp_name);
        throw nb::python_error();
    }
    vec.clear();
    PyObject* emb = PyDict_GetItemWithError(rec, s_embedding);
    if (!emb && PyErr_Occurred()) throw nb::python_error();
    if (emb && emb != Py_None) {
        if (!PyList_Check(emb)) {
            PyErr_Format(PyExc_TypeError, "A record's 'embedding' must be a list of numbers, not %s",
                         Py_TYPE(emb)->tp_name);
            throw nb::python_error();
        }
        list_to_doubles(emb, vec);
    }
    return nb::borrow(id);
}

nb::object hit(PyObject* rec, double score, PyObject* method) {
    nb::object copy = nb::steal(PyDict_Copy(rec));
    if (!copy.is_valid()) throw nb::python_error();
    nb::object sc = nb::steal(PyFloat_FromDouble(score));
    if (PyDict_SetItem(copy.ptr(), s_score, sc.ptr()) < 0 || PyDict_SetItem(copy.ptr(), s_method, method) < 0) {
        throw nb::python_error();
    }
    return copy;
}

// ---------------------------------------------------------------- vector index

void build_index(FileStorageBackend& s) {
    if (!flag("FAISS_AVAILABLE") || !s.enable_embeddings) return;
    std::vector<float> rows;
    nb::list ids;
    size_t dim = 0, count = 0;
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject* rec = item.ptr();
        if (!PyDict_Check(rec)) continue;
        PyObject* found = PyDict_GetItemWithError(rec, s_embedding);
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object emb_held = nb::borrow(found);
        PyObject* emb = found;
        if (!PyList_Check(emb) || PyList_GET_SIZE(emb) == 0) continue;
        PyObject* id = id_of(rec);
        if (!id) raise_key_error_id();
        nb::object id_held = nb::borrow(id);
        size_t n = static_cast<size_t>(PyList_GET_SIZE(emb));
        // One width: the first vector's. Others stay out of the index; the
        // scan still finds them.
        if (dim != 0 && n != dim) continue;
        size_t at = rows.size();
        rows.resize(at + n);
        bool ok = true;
        for (size_t j = 0; j < n && ok; ++j) {
            double v = PyFloat_AsDouble(PyList_GET_ITEM(emb, static_cast<Py_ssize_t>(j)));
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                ok = false;
            }
            rows[at + j] = static_cast<float>(v);
        }
        if (!ok) {
            rows.resize(at);
            continue;
        }
        dim = n;
        ids.append(id_held);
        ++count;
    }
    if (count == 0) {
        s.index.reset();
        s.id_map = nb::list();
        return;
    }
    auto index = std::make_shared<VectorIndex>(dim);
    {
        nb::gil_scoped_release release;
        index->add(rows.data(), count);
    }
    s.index = std::move(index);
    s.id_map = ids;
    if (s.debug) logger().debug("FAISS index built: %d vectors, dim=%d", count, dim);
}

void update_index(FileStorageBackend& s, const std::vector<double>& vec, nb::handle id) {
    if (!flag("FAISS_AVAILABLE") || vec.empty() || !s.index) return;
    if (vec.size() != s.index->dim()) return;  // another width: left to the scan
    s.index->add(vec.data(), 1);
    nb::borrow<nb::list>(s.id_map).append(id);
}

// The map from id to the position of the last record of that id, over the
// whole store. A record without id, or of an id that cannot be a key, fails it.
void make_slots(FileStorageBackend& s) {
    forget_slots(s);
    nb::dict slots;
    PyObject* list = s.memories.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* rec = PyList_GET_ITEM(list, i);
        PyObject* id = id_of(rec);
        if (!id) {
            if (!PyDict_Check(rec)) {
                PyErr_Format(PyExc_TypeError, "A stored record must be a dict, not %s", Py_TYPE(rec)->tp_name);
                throw nb::python_error();
            }
            raise_key_error_id();
        }
        nb::object pos = nb::int_(i);
        if (PyDict_SetItem(slots.ptr(), id, pos.ptr()) < 0) throw nb::python_error();
    }
    s.slots = slots;
    s.slots_list = list;
    s.slots_len = PyList_GET_SIZE(list);
}

nb::list faiss_search(FileStorageBackend& s, const std::vector<double>& query, double threshold, long long limit) {
    nb::list out;
    // Held here: the search runs without the GIL, and the store may drop its
    // index meanwhile.
    std::shared_ptr<const VectorIndex> index = s.index;
    nb::object id_list = s.id_map;
    if (!index || limit <= 0) return out;
    if (query.size() != index->dim()) {
        throw tolvane::ValueError("The query vector has " + std::to_string(query.size()) +
                                  " dimensions; the index holds vectors of " + std::to_string(index->dim()) + ".");
    }
    size_t total = index->size();
    size_t k = static_cast<unsigned long long>(limit) > total / 2 ? total : static_cast<size_t>(2 * limit);
    if (k == 0) return out;
    std::vector<tolvane::flat_store::IndexHit> found;
    {
        nb::gil_scoped_release release;
        found = index->search(query.data(), k);
    }
    PyObject* ids = id_list.ptr();
    Py_ssize_t nids = PyList_GET_SIZE(ids);
    // Each hit's record is the last stored record of its id. The positions
    // are kept from one search to the next and checked at each hit; a check
    // that fails makes them anew from the whole store.
    auto record_of = [&](PyObject* id) -> PyObject* {
        PyObject* pos = PyDict_GetItemWithError(s.slots.ptr(), id);
        if (!pos) {
            if (PyErr_Occurred()) throw nb::python_error();
            return Py_None;  // no longer stored
        }
        Py_ssize_t at = PyLong_AsSsize_t(pos);
        PyObject* list = s.memories.ptr();
        if (at < 0 || at >= PyList_GET_SIZE(list)) return nullptr;
        PyObject* rec = PyList_GET_ITEM(list, at);
        PyObject* rid = id_of(rec);
        return rid && same_id(rid, id) ? rec : nullptr;
    };
    std::vector<PyObject*> recs(found.size(), Py_None);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 || s.slots_list != s.memories.ptr() ||
            s.slots_len != PyList_GET_SIZE(s.memories.ptr())) {
            make_slots(s);
        }
        bool stale = false;
        for (size_t i = 0; i < found.size() && !stale; ++i) {
            const auto& h = found[i];
            if (h.position < 0 || h.position >= nids) continue;
            recs[i] = record_of(PyList_GET_ITEM(ids, h.position));
            stale = recs[i] == nullptr;
        }
        if (!stale) break;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const auto& h = found[i];
        if (h.position < 0 || h.position >= nids) continue;
        double score = static_cast<double>(h.score);
        if (score < threshold) continue;
        PyObject* rec = recs[i];
        if (!rec || rec == Py_None) continue;
        out.append(hit(rec, score, s_method_faiss));
        if (static_cast<long long>(PyList_GET_SIZE(out.ptr())) >= limit) break;
    }
    return out;
}

// The ids a search may return, or None for the whole store.
nb::object scope_ids(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle allowed_ids,
                     nb::handle tenant_id) {
    if (!allowed_ids.is_none()) return nb::borrow(allowed_ids);
    if (user_id.is_none() && session_id.is_none() && tenant_id.is_none()) return nb::none();
    nb::object match = module_attr("tolvane.memory.backends.base", "match_tenant");
    nb::object ids = nb::steal(PySet_New(nullptr));
    nb::object list = s.memories;  // held: match_tenant may rebind memories
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        nb::object ok = match(rec, user_id, session_id, tenant_id);
        int t = PyObject_IsTrue(ok.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) continue;
        PyObject* id = id_of(rec.ptr());
        if (!id) continue;  // a record without id is never matched
        if (PySet_Add(ids.ptr(), id) < 0) throw nb::python_error();
    }
    return ids;
}

// ---------------------------------------------------------------- the memory file

// Writes one record of a lazy store with the keys it has on disk, in their
// order there; a key set in memory since then wins, new keys come last.
void write_merged(JsonEncoder& enc, json::Document& doc, PyObject* rec, const LazyRest& rest) {
    enc.enter(rec);
    doc.text() += '{';
    bool first = true;
    for (size_t j = 0; j < rest.keys.size(); ++j) {
        PyObject* k = rest.keys[j].ptr();
        PyObject* v = PyDict_GetItemWithError(rec, k);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) {
            enc.member(k, v, 1, first);
        } else if (!rest.texts[j].empty()) {
            if (!first) doc.text() += ',';
            append_json_newline(doc.text(), 2);
            enc.key(k);
            doc.text() += rest.texts[j];
        } else {
            continue;
        }
        first = false;
    }
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rec, &pos, &k, &v)) {
        bool known = false;
        for (const auto& rk : rest.keys) {
            if (rk.ptr() == k || same_id(rk.ptr(), k)) {
                known = true;
                break;
            }
        }
        if (known) continue;
        enc.member(k, v, 1, first);
        first = false;
    }
    if (first) {
        doc.text() += '}';
    } else {
        append_json_newline(doc.text(), 1);
        doc.text() += '}';
    }
    enc.leave();
}

// The JSON form of `memories`; in lazy mode with each record's keys on disk.
void encode_records(FileStorageBackend& s, json::Document& doc) {
    JsonEncoder enc(doc);
    PyObject* list = s.memories.ptr();
    if (s.lazy.empty()) {
        enc.value(list, 0);
        return;
    }
    // The kept texts are dropped only once the whole list is written: a
    // record that cannot be written must not cost the others their keys.
    std::unordered_set<PyObject*> seen;
    if (PyList_GET_SIZE(list) == 0) {
        doc.text() += "[]";
    } else {
        enc.enter(list);
        doc.text() += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            nb::object rec = nb::borrow(PyList_GET_ITEM(list, i));
            if (i) doc.text() += ',';
            append_json_newline(doc.text(), 1);
            auto it = s.lazy.find(rec.ptr());
            if (it != s.lazy.end() && PyDict_Check(rec.ptr())) {
                write_merged(enc, doc, rec.ptr(), it->second);
                seen.insert(rec.ptr());
            } else {
                enc.value(rec.ptr(), 1);
            }
        }
        append_json_newline(doc.text(), 0);
        doc.text() += ']';
        enc.leave();
    }
    // What is left belongs to records that are no longer stored.
    for (auto it = s.lazy.begin(); it != s.lazy.end();) {
        it = seen.count(it->first) ? std::next(it) : s.lazy.erase(it);
    }
}

// The records with every key they have on disk, as new maps, for the TOON encoder.
nb::object full_records(FileStorageBackend& s) {
    if (s.lazy.empty()) return s.memories;
    nb::object loads = module_attr("json", "loads");
    nb::list out;
    PyObject* list = s.memories.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* rec = PyList_GET_ITEM(list, i);
        auto it = s.lazy.find(rec);
        if (it == s.lazy.end() || !PyDict_Check(rec)) {
            out.append(nb::borrow(rec));
            continue;
        }
        const LazyRest& rest = it->second;
        nb::dict full;
        for (size_t j = 0; j < rest.keys.size(); ++j) {
            PyObject* v = PyDict_GetItemWithError(rec, rest.keys[j].ptr());
            if (!v && PyErr_Occurred()) throw nb::python_error();
            if (v) {
                full[rest.keys[j]] = nb::borrow(v);
            } else if (!rest.texts[j].empty()) {
                full[rest.keys[j]] = loads(nb::str(rest.texts[j].data(), rest.texts[j].size()));
            }
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(rec, &pos, &k, &v)) {
            if (!PyDict_Contains(full.ptr(), k)) full[nb::handle(k)] = nb::borrow(v);
        }
        out.append(full);
    }
    return out;
}

tolvane::AtomicWriteOptions write_options() {
    tolvane::AtomicWriteOptions o;
    // The memories are private: a new file is the owner's alone. An existing
    // file keeps the permission bits its owner gave it.
    o.create_mode = 0600;
    return o;
}

// Moves an unreadable file aside before the first write over it.
void before_write(FileStorageBackend& s, const std::string& path) {
    if (s.unreadable.empty() || s.unreadable != path) return;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        std::string aside = tolvane::move_aside_unreadable(path);
        logger().warning("Memory file %s could not be read; it was moved to %s before the store wrote over it.",
                         nb::str(path.c_str()), nb::str(aside.c_str()));
    }
    s.unreadable.clear();
}

// The content of one save, made before anything is written: a record that
// cannot be encoded fails here, while the file and the records can still be
// put back as they were.
struct Pending {
    std::string path;
    json::Document doc;  // the JSON text, unless `data` is set
    nb::object data;     // bytes to write as they are (TOON, or encrypted)
};

void encode_store(FileStorageBackend& s, Pending& p, bool toon) {
    if (toon) {
        if (!flag("TOON_AVAILABLE")) throw tolvane::ImportError(kToonMissing);
        nb::object text = module_attr(kModule, "toon_encode")(full_records(s));
        if (!s.encryptor.is_none()) {
            p.data = s.encryptor.attr("encrypt_text")(text);
            return;
        }
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "write() argument must be str, not %s", Py_TYPE(text.ptr())->tp_name);
            throw nb::python_error();
        }
        p.data = nb::steal(PyUnicode_AsUTF8String(text.ptr()));
        if (!p.data.is_valid()) throw nb::python_error();
        return;
    }
    encode_records(s, p.doc);
    if (!s.encryptor.is_none()) {
        std::string body;
        {
            nb::gil_scoped_release release;
            body = p.doc.render_string();
        }
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        if (!text.is_valid()) throw nb::python_error();
        p.data = s.encryptor.attr("encrypt_text")(text);
    }
}

Pending encode_for(FileStorageBackend& s, const std::string& path, bool toon) {
    Pending p;
    p.path = path;
    encode_store(s, p, toon);
    return p;
}
Pending encode_for(FileStorageBackend& s) { return encode_for(s, str_utf8(s.memory_file), is_toon(s)); }

// Writes what encode_for made. The caller holds the file's lock, so whatever
// temporary files of this path lie about were left by killed writers.
void write_pending(FileStorageBackend& s, Pending& p) {
    before_write(s, p.path);
    std::string copy;
    std::vector<std::string_view> parts;
    if (p.data.is_valid()) {
        if (PyBytes_Check(p.data.ptr())) {
            parts.emplace_back(PyBytes_AS_STRING(p.data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.data.ptr())));
        } else {
            Py_buffer buf;
            if (PyObject_GetBuffer(p.data.ptr(), &buf, PyBUF_SIMPLE) < 0) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "encrypt_text() must return bytes, not %s",
                             Py_TYPE(p.data.ptr())->tp_name);
                throw nb::python_error();
            }
            copy.assign(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
            PyBuffer_Release(&buf);
            parts.emplace_back(copy);
        }
    }
    tolvane::FileStamp written;
    {
        nb::gil_scoped_release release;
        tolvane::remove_stale_temporaries(p.path);
        if (p.data.is_valid()) {
            tolvane::atomic_write_file(p.path, parts, write_options());
        } else {
            tolvane::atomic_write_file(
                p.path, [&p](const tolvane::PieceSink& sink) { p.doc.render_to(sink); }, write_options());
        }
        written = tolvane::stamp_of(p.path);
    }
    s.stamp = written;
}

void save_to(FileStorageBackend& s, const std::string& path, bool toon) {
    Pending p = encode_for(s, path, toon);
    write_pending(s, p);
}

void save(FileStorageBackend& s) { save_to(s, str_utf8(s.memory_file), is_toon(s)); }

// The file's text as the load reads it: UTF-8 text without an encryptor, else
// its bytes, decrypted when they are the encryptor's. None for a file with no
// bytes at all under an encryptor.
nb::object read_text(FileStorageBackend& s, const std::string& path, tolvane::FileStamp* stamp = nullptr) {
    std::string raw = tolvane::read_file(path, stamp);
    if (s.encryptor.is_none()) {
        // Text mode: line ends become "\n", as the host's reader makes them.
        if (raw.find('\r') != std::string::npos) {
            std::string t;
            t.reserve(raw.size());
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\r') {
                    t += '\n';
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                } else {
                    t += raw[i];
                }
            }
            raw.swap(t);
        }
    } else if (raw.empty()) {
        return nb::none();
    } else {
        nb::bytes data(raw.data(), raw.size());
        nb::object cls = module_attr("tolvane.utils.encryption", "FileEncryptor");
        nb::object enc = cls.attr("is_encrypted")(data);
        int t = PyObject_IsTrue(enc.ptr());
        if (t < 0) throw nb::python_error();
        if (t) return s.encryptor.attr("decrypt_text")(data);
    }
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

bool is_blank(nb::handle text) {
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return true;
    nb::object sp = text.attr("isspace")();
    int t = PyObject_IsTrue(sp.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Parses the text of the memory file: a list of whatever it holds.
nb::object parse_text(FileStorageBackend& s, nb::handle text) {
    if (is_toon(s)) {
        if (!flag("TOON_AVAILABLE")) throw tolvane::ImportError(kToonMissing);
        nb::object data = module_attr(kModule, "toon_decode")(text);
        if (PyList_Check(data.ptr())) return data;
        nb::list one;
        one.append(data);
        return one;
    }
    return json_loads(text);
}

// The errors after which a load starts empty instead of failing.
bool load_error_is_soft(const nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
           e.matches(module_attr("json", "JSONDecodeError"));
}

void start_empty(FileStorageBackend& s) {
    set_memories(s, nb::list());
    s.lazy.clear();
}

void mark_unreadable(FileStorageBackend& s, const std::string& path, nb::handle error) {
    start_empty(s);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.unreadable = path;
    // Said whatever `debug` is: the user's records did not load.
    logger().warning("Error loading file: %s. Starting fresh.", error);
}

void split_lazy(FileStorageBackend& s, nb::handle parsed) {
    nb::list kept_list;
    std::unordered_map<PyObject*, LazyRest> lazy;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.ptr()); ++i) {
        PyObject* el = PyList_GET_ITEM(parsed.ptr(), i);
        if (!PyDict_Check(el)) {
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'items'", Py_TYPE(el)->tp_name);
            throw nb::python_error();
        }
        nb::dict kept;
        LazyRest rest;
        bool left_out = false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(el, &pos, &k, &v)) {
            int in = PySet_Contains(s_lazy_kept, k);
            if (in < 0) throw nb::python_error();
            rest.keys.push_back(nb::borrow(k));
            if (in) {
                kept[nb::handle(k)] = nb::borrow(v);
                rest.texts.emplace_back();
            } else {
                json::Document d;
                JsonEncoder enc(d);
                enc.value(v, 2);
                rest.texts.push_back(d.render_string(1));
                left_out = true;
            }
        }
        if (left_out) {
            rest.record = kept;
            lazy.emplace(kept.ptr(), std::move(rest));
        }
        kept_list.append(kept);
    }
    set_memories(s, kept_list);
    s.lazy.swap(lazy);
}

void load(FileStorageBackend& s) {
    std::string path = str_utf8(s.memory_file);
    s.unreadable.clear();
    s.stamp = {};
    nb::object parsed;
    try {
        nb::object text;
        try {
            text = read_text(s, path, &s.stamp);
        } catch (const tolvane::OSError& e) {
            if (e.errno_value == ENOENT) throw;
            mark_unreadable(s, path, nb::str(e.what()));
            return;
        }
        if (text.is_none() || is_blank(text)) {
            start_empty(s);
            return;
        }
        parsed = parse_text(s, text);
        if (!PyList_Check(parsed.ptr())) {
            mark_unreadable(s, path,
                            nb::str(("the file holds a " + std::string(Py_TYPE(parsed.ptr())->tp_name) +
                                     ", not a list of records")
                                        .c_str()));
            return;
        }
        if (!s.lazy_load) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.ptr()); ++i) {
                PyObject* el = PyList_GET_ITEM(parsed.ptr(), i);
                if (!PyDict_Check(el)) {
                    mark_unreadable(s, path,
                                    nb::str(("the file holds a " + std::string(Py_TYPE(el)->tp_name) +
                                             " where a record belongs")
                                                .c_str()));
                    return;
                }
            }
        }
    } catch (const tolvane::OSError&) {  // only "no such file" comes this far
        start_empty(s);
        if (s.debug) logger().debug("File %s not found. Starting fresh.", s.memory_file);
        return;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            start_empty(s);
            if (s.debug) logger().debug("File %s not found. Starting fresh.", s.memory_file);
            return;
        }
        if (!load_error_is_soft(e)) throw;
        nb::object value = nb::borrow(e.value());
        mark_unreadable(s, path, value);
        return;
    }
    if (s.lazy_load) {
        split_lazy(s, parsed);
    } else {
        set_memories(s, parsed);
        s.lazy.clear();
    }
    if (s.debug) {
        logger().debug("Loaded %d memories (%s, %s)", PyList_GET_SIZE(s.memories.ptr()),
                       s.storage_format.attr("upper")(), s.lazy_load ? "lazy" : "full");
    }
}

// ---------------------------------------------------------------- writes by several processes

// Reads the memory file again when another writer replaced it since this
// store last read or wrote it, so that a write applies to what is there now
// and never drops another process's records.
void refresh(FileStorageBackend& s, const std::string& path) {
    tolvane::FileStamp now;
    {
        nb::gil_scoped_release release;
        now = tolvane::stamp_of(path);
    }
    if (now == s.stamp) return;
    load(s);
    build_index(s);
    ++s.reloads;
    if (s.debug) logger().debug("Memory file %s changed on disk; reloaded it before writing.", s.memory_file);
}

// One write of the memory file: the exclusive lock beside the file for the
// scope and, when `fresh`, the file's newest content in memory. Taken after
// the store's own lock, always in that order.
struct FileWrite {
    std::optional<tolvane::FileLock> lock;
    explicit FileWrite(FileStorageBackend& s, bool fresh = true) : FileWrite(s, str_utf8(s.memory_file), fresh) {}
    FileWrite(FileStorageBackend& s, const std::string& path, bool fresh) {
        {
            nb::gil_scoped_release release;
            lock.emplace(path);
        }
        if (fresh) refresh(s, path);
    }
};

// ---------------------------------------------------------------- record operations

void op_add(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("record", Kind::Dict)};
    auto a = parse_args("add", args, kwargs, params);
    PyObject* rec = a[0].ptr();
    std::vector<double> vec;
    nb::object id = checked_record(rec, vec);
    LockGuard guard(s.lock);
    FileWrite file(s);
    nb::object list = s.memories;
    Py_ssize_t at = find(s, id.ptr());
    if (at >= 0) {
        nb::object old = nb::borrow(PyList_GET_ITEM(list.ptr(), at));
        Py_INCREF(rec);
        if (PyList_SetItem(list.ptr(), at, rec) < 0) throw nb::python_error();
        Pending p;
        try {
            p = encode_for(s);
        } catch (...) {
            // A record that cannot be written is not kept: it would fail every later save.
            if (at < PyList_GET_SIZE(list.ptr()) && PyList_GET_ITEM(list.ptr(), at) == rec) {
                PyList_SetItem(list.ptr(), at, old.release().ptr());
            }
            throw;
        }
        // The same map stored again keeps the keys it has on disk only.
        if (old.ptr() != rec) {
            s.lazy.erase(old.ptr());
            s.mirrors.erase(old.ptr());
        }
        write_pending(s, p);
        build_index(s);
    } else {
        if (PyList_Append(list.ptr(), rec) < 0) throw nb::python_error();
        Pending p;
        try {
            p = encode_for(s);
        } catch (...) {
            for (Py_ssize_t i = PyList_GET_SIZE(list.ptr()) - 1; i >= 0; --i) {
                if (PyList_GET_ITEM(list.ptr(), i) == rec) {
                    PySequence_DelItem(list.ptr(), i);
                    break;
                }
            }
            throw;
        }
        note_appended(s, id.ptr());
        write_pending(s, p);
        update_index(s, vec, id);
    }
}

nb::object op_add_batch(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("records", Kind::List)};
    auto a = parse_args("add_batch", args, kwargs, params);
    nb::list records = nb::borrow<nb::list>(a[0]);
    size_t n = records.size();
    if (n == 0) return nb::int_(0);
    std::vector<std::vector<double>> vecs(n);
    std::vector<nb::object> recs, ids;
    for (size_t i = 0; i < n; ++i) {
        nb::object rec = records[i];
        if (!PyDict_Check(rec.ptr())) {
            PyErr_Format(PyExc_TypeError, "add_batch() takes a list of dicts; item %zu is %s", i,
                         Py_TYPE(rec.ptr())->tp_name);
            throw nb::python_error();
        }
        ids.push_back(checked_record(rec.ptr(), vecs[i]));
        recs.push_back(rec);
    }
    LockGuard guard(s.lock);
    FileWrite file(s);
    // Positions of the first stored record of each id, kept up to date as
    // the batch is stored, so each record is placed as add() would place it.
    nb::dict where;
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    nb::object before = nb::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!before.is_valid()) throw nb::python_error();
    std::vector<nb::object> dropped;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* rid = id_of(PyList_GET_ITEM(list, i));
        if (!rid || !PyUnicode_Check(rid)) continue;  // only text can equal a text id
        nb::object pos = nb::int_(i);
        if (!PyDict_SetDefault(where.ptr(), rid, pos.ptr())) throw nb::python_error();
    }
    bool replaced = false;
    std::vector<size_t> appended;
    for (size_t i = 0; i < n; ++i) {
        PyObject* pos = PyDict_GetItemWithError(where.ptr(), ids[i].ptr());
        if (!pos && PyErr_Occurred()) throw nb::python_error();
        if (pos) {
            Py_ssize_t at = PyLong_AsSsize_t(pos);
            PyObject* old = PyList_GET_ITEM(list, at);
            if (old != recs[i].ptr()) dropped.push_back(nb::borrow(old));
            nb::object rec = recs[i];
            if (PyList_SetItem(list, at, rec.release().ptr()) < 0) throw nb::python_error();
            replaced = true;
        } else {
            nb::object at = nb::int_(PyList_GET_SIZE(list));
            if (PyList_Append(list, recs[i].ptr()) < 0) throw nb::python_error();
            if (PyDict_SetItem(where.ptr(), ids[i].ptr(), at.ptr()) < 0) throw nb::python_error();
            appended.push_back(i);
        }
    }
    Pending p;
    try {
        p = encode_for(s);
    } catch (...) {
        // None of the batch is kept when one of its records cannot be written.
        PyList_SetSlice(list, 0, PyList_GET_SIZE(list), before.ptr());
        forget_slots(s);
        throw;
    }
    for (size_t i : appended) note_appended(s, ids[i].ptr());
    for (const nb::object& old : dropped) {
        s.lazy.erase(old.ptr());
        s.mirrors.erase(old.ptr());
    }
    write_pending(s, p);
    if (replaced) {
        build_index(s);
    } else {
        for (size_t i : appended) update_index(s, vecs[i], ids[i]);
    }
    return nb::int_(n);
}

nb::object op_get(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str)};
    auto a = parse_args("get", args, kwargs, params);
    LockGuard guard(s.lock);
    Py_ssize_t at = find(s, a[0].ptr());
    if (at < 0) return nb::none();
    return nb::borrow(PyList_GET_ITEM(s.memories.ptr(), at));
}

nb::object op_update(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str), req("fields", Kind::Dict)};
    auto a = parse_args("update", args, kwargs, params);
    LockGuard guard(s.lock);
    FileWrite file(s);
    Py_ssize_t at = find(s, a[0].ptr());
    if (at < 0) return nb::bool_(false);
    int renamed = PyDict_Contains(a[1].ptr(), s_id);
    if (renamed < 0) throw nb::python_error();
    if (renamed) forget_slots(s);
    nb::object rec = nb::borrow(PyList_GET_ITEM(s.memories.ptr(), at));
    nb::object before = nb::steal(PyDict_Copy(rec.ptr()));
    if (!before.is_valid()) throw nb::python_error();
    if (PyDict_Update(rec.ptr(), a[1].ptr()) < 0) throw nb::python_error();
    Pending p;
    try {
        p = encode_for(s);
    } catch (...) {
        // A patch that cannot be written is taken back whole.
        PyDict_Clear(rec.ptr());
        if (PyDict_Update(rec.ptr(), before.ptr()) < 0) PyErr_Clear();
        throw;
    }
    write_pending(s, p);
    return nb::bool_(true);
}

nb::object op_remove(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str)};
    auto a = parse_args("delete", args, kwargs, params);
    LockGuard guard(s.lock);
    FileWrite file(s);
    Py_ssize_t at = find(s, a[0].ptr());
    if (at < 0) return nb::bool_(false);
    s.lazy.erase(PyList_GET_ITEM(s.memories.ptr(), at));
    s.mirrors.erase(PyList_GET_ITEM(s.memories.ptr(), at));
    forget_slots(s);
    if (PySequence_DelItem(s.memories.ptr(), at) < 0) throw nb::python_error();
    save(s);
    build_index(s);
    return nb::bool_(true);
}

const std::vector<Param>& scope_params() {
    static const std::vector<Param> params = {kw_opt("user_id", Kind::Str), kw_opt("session_id", Kind::Str),
                                              kw_opt("tenant_id", Kind::Str)};
    return params;
}

// The stored records in the scope, in store order.
nb::list in_scope(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    nb::object match = module_attr("tolvane.memory.backends.base", "match_tenant");
    nb::list out;
    nb::object list = s.memories;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        nb::object ok = match(rec, user_id, session_id, tenant_id);
        int t = PyObject_IsTrue(ok.ptr());
        if (t < 0) throw nb::python_error();
        if (t) out.append(rec);
    }
    return out;
}

bool unscoped(const std::vector<nb::object>& a, size_t from) {
    return a[from].is_none() && a[from + 1].is_none() && a[from + 2].is_none();
}

nb::object op_all_records(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    auto a = parse_args("all_records", args, kwargs, scope_params());
    if (unscoped(a, 0)) return s.memories;
    return in_scope(s, a[0], a[1], a[2]);
}

nb::object op_stats(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    auto a = parse_args("stats", args, kwargs, scope_params());
    size_t count = unscoped(a, 0) ? static_cast<size_t>(PyList_GET_SIZE(s.memories.ptr()))
                                  : in_scope(s, a[0], a[1], a[2]).size();
    nb::dict out;
    out["count"] = count;
    return out;
}

void op_clear(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("user_id", Kind::Str), opt("session_id", Kind::Str),
                                              opt("tenant_id", Kind::Str)};
    auto a = parse_args("clear", args, kwargs, params);
    LockGuard guard(s.lock);
    FileWrite file(s);
    nb::list rest;
    if (!unscoped(a, 0)) {
        nb::object match = module_attr("tolvane.memory.backends.base", "match_tenant");
        nb::object list = s.memories;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
            nb::object ok = match(rec, a[0], a[1], a[2]);
            int t = PyObject_IsTrue(ok.ptr());
            if (t < 0) throw nb::python_error();
            if (!t) rest.append(rec);
        }
    }
    set_memories(s, rest);
    build_index(s);
    // Cleared records must stay gone after a restart: the file follows at once.
    save(s);
}

nb::object op_get_memory_detail(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str)};
    auto a = parse_args("get_memory_detail", args, kwargs, params);
    auto report = [](nb::handle err) {
        logger().error("Error loading memory detail: %s", err);
        return nb::none();
    };
    try {
        nb::object text = read_text(s, str_utf8(s.memory_file));
        if (text.is_none() || is_blank(text)) return nb::none();
        if (is_toon(s) && !flag("TOON_AVAILABLE")) return nb::none();
        nb::object data = parse_text(s, text);
        if (!PyList_Check(data.ptr())) {
            return report(nb::str(("the file holds a " + std::string(Py_TYPE(data.ptr())->tp_name) +
                                   ", not a list of records")
                                      .c_str()));
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
            PyObject* el = PyList_GET_ITEM(data.ptr(), i);
            PyObject* id = id_of(el);
            if (id && same_id(id, a[0].ptr())) return nb::borrow(el);
        }
        return nb::none();
    } catch (const tolvane::OSError& e) {
        return report(nb::str(e.what()));
    } catch (nb::python_error& e) {
        if (!load_error_is_soft(e)) throw;
        return report(nb::borrow(e.value()));
    }
}

void op_convert_storage_format(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("new_format", Kind::Str), opt("new_file", Kind::Str)};
    auto a = parse_args("convert_storage_format", args, kwargs, params);
    nb::object new_format = a[0];
    bool toon = PyUnicode_CompareWithASCIIString(new_format.ptr(), "toon") == 0;
    nb::object validate = module_attr("tolvane.utils.text", "validate_file_path");
    nb::object path;
    if (!a[1].is_none() && PyUnicode_GET_LENGTH(a[1].ptr()) > 0) {
        path = validate(a[1]);
    } else {
        std::string derived = tolvane::flat_store::replace_suffix(str_utf8(s.memory_file), toon ? ".toon" : ".json");
        path = validate(nb::str(derived.data(), derived.size()));
    }
    if (!PyUnicode_Check(path.ptr())) {
        PyErr_Format(PyExc_TypeError, "validate_file_path() must return str, not %s", Py_TYPE(path.ptr())->tp_name);
        throw nb::python_error();
    }
    LockGuard guard(s.lock);
    FileWrite file(s);
    std::string target = str_utf8(path);
    std::optional<tolvane::FileLock> target_lock;
    if (target != str_utf8(s.memory_file)) {
        nb::gil_scoped_release release;
        target_lock.emplace(target);
    }
    // The store moves to the new file only once that file is written.
    save_to(s, target, toon);
    s.memory_file = path;
    s.storage_format = new_format;
}

nb::list op_vector_search(FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {
        req("query_embedding", Kind::List), kw_req("top_k", Kind::Int),       kw_req("threshold", Kind::Float),
        kw_opt("user_id", Kind::Str),       kw_opt("session_id", Kind::Str), kw_opt("tenant_id", Kind::Str),
        kw_opt("allowed_ids", Kind::Set)};
    auto a = parse_args("vector_search", args, kwargs, params);
    nb::list out;
    if (PyList_GET_SIZE(a[0].ptr()) == 0) return out;
    std::vector<double> query;
    list_to_doubles(a[0], query);
    int overflow = 0;
    long long top_k = PyLong_AsLongLongAndOverflow(a[1].ptr(), &overflow);
    if (overflow) top_k = overflow > 0 ? LLONG_MAX : -1;
    double threshold = PyFloat_AsDouble(a[2].ptr());

    LockGuard guard(s.lock);
    nb::object cands = scope_ids(s, a[3], a[4], a[6], a[5]);
    if (s.index && cands.is_none() && query.size() == s.index->dim()) {
        return faiss_search(s, query, threshold, top_k);
    }
    if (top_k <= 0) return out;
    // Records that left the store without passing through it leave mirrors
    // behind; past twice the store's size they all go (never during a scan,
    // which points into them).
    if (s.mirrors.size() > 2 * static_cast<size_t>(PyList_GET_SIZE(s.memories.ptr())) + 64) s.mirrors.clear();
    tolvane::flat_store::ScanRanker ranker(query.data(), query.size(), threshold);
    std::vector<tolvane::flat_store::Candidate> candidates;
    std::vector<double> scratch;
    std::vector<nb::object> pool;
    std::vector<std::shared_ptr<const std::vector<double>>> vectors;  // held through the scan
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject* rec = item.ptr();
        if (!cands.is_none()) {
            PyObject* id = id_of(rec);
            if (!id) continue;
            int in = PySequence_Contains(cands.ptr(), id);
            if (in < 0) {
                PyErr_Clear();  // an id that cannot be in a set is not in it
                continue;
            }
            if (!in) continue;
        }
        const auto* m = mirror_of(s, rec, scratch);
        if (!m) continue;
        candidates.push_back({m->values->data(), m->values->size(), m->norm, pool.size()});
        vectors.push_back(m->values);
        pool.push_back(std::move(item));
    }
    {
        nb::gil_scoped_release release;
        ranker.offer(candidates.data(), candidates.size());
    }
    for (const auto& h : ranker.take(static_cast<size_t>(top_k))) {
        out.append(hit(pool[h.tag].ptr(), h.score, s_method_scan));
    }
    return out;
}

// ---------------------------------------------------------------- garbage collection

// The instance dictionary (attributes a caller sets, patched methods among
// them) sits where the type says.
PyObject** instance_dict(PyObject* self) {
    Py_ssize_t off = Py_TYPE(self)->tp_dictoffset;
    return off > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + off) : nullptr;
}

int store_traverse(PyObject* self, visitproc visit, void* arg) {
    if (PyObject** d = instance_dict(self)) Py_VISIT(*d);
    if (nb::inst_ready(self)) {
        auto* s = nb::inst_ptr<FileStorageBackend>(self);
        Py_VISIT(s->memory_file.ptr());
        Py_VISIT(s->storage_format.ptr());
        Py_VISIT(s->encryptor.ptr());
        Py_VISIT(s->lock.ptr());
        Py_VISIT(s->memories.ptr());
        Py_VISIT(s->id_map.ptr());
        for (auto& [rec, rest] : s->lazy) Py_VISIT(rest.record.ptr());
        for (auto& [rec, m] : s->mirrors) {
            Py_VISIT(m.source.object());
            Py_VISIT(m.source.items());
        }
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int store_clear(PyObject* self) {
    if (PyObject** d = instance_dict(self)) Py_CLEAR(*d);
    if (nb::inst_ready(self)) {
        auto* s = nb::inst_ptr<FileStorageBackend>(self);
        s->encryptor = nb::none();
        set_memories(*s, nb::list());
        s->id_map = nb::list();
        s->lazy.clear();
        s->mirrors.clear();
    }
    return 0;
}

PyType_Slot store_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(store_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(store_clear)},
                             {0, nullptr}};

template <size_t N>
nb::object frozenset_of(const char* const (&keys)[N]) {
    nb::object set = nb::steal(PySet_New(nullptr));
    for (const char* k : keys) {
        if (PySet_Add(set.ptr(), nb::str(k).ptr()) < 0) throw nb::python_error();
    }
    return nb::steal(PyFrozenSet_New(set.ptr()));
}

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

}  // namespace

NB_MODULE(flat_store, m) {
    init_host();

    s_id = intern("id");
    s_embedding = intern("embedding");
    s_score = intern("score");
    s_method = intern("method");
    s_method_faiss = intern("embedding_faiss");
    s_method_scan = intern("embedding");

    // Optional packages are settled once; tests may switch the flags.
    bind_lazy_toon(m, false);
    // FAISS is a library beside this module, loaded by the first index; the
    // flag says whether it is there (and lets tests choose the scan).
    m.attr("FAISS_AVAILABLE") = nb::bool_(tolvane::flat_store::faiss_library_present());
    nb::object lazy_fields = frozenset_of(kLazyFields);
    nb::object kept = frozenset_of(kLazyScopeFields);
    m.attr("_LAZY_FIELDS") = lazy_fields;
    m.attr("_LAZY_SCOPE_FIELDS") = kept;
    s_lazy_kept = nb::steal(PyNumber_Or(lazy_fields.ptr(), kept.ptr())).release().ptr();
    m.attr("logger") = logger().get();

    nb::class_<IndexView>(m, "IndexFlatIP", "The store's FAISS index (read-only view).")
        .def_prop_ro("d", [](const IndexView& v) { return v.index->dim(); }, "Width of the indexed vectors.")
        .def_prop_ro("ntotal", [](const IndexView& v) { return v.index->size(); }, "Number of indexed vectors.");

    nb::class_<FileStorageBackend>(m, "FileStorageBackend", nb::type_slots(store_slots), nb::dynamic_attr(),
                                   "The flat-file store: every record in memory, mirrored in one JSON or TOON "
                                   "file, optionally encrypted, with a FAISS index for searches over the whole "
                                   "store.")
        .def(
            "__init__",
            [](FileStorageBackend* self, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {
                    opt("memory_file", Kind::Str, nb::str("tolvane_store.json"), false),
                    opt("storage_format", Kind::Str, nb::str("json"), false),
                    opt("encryptor", Kind::Any),
                    opt("lazy_load", Kind::Flag, nb::bool_(false)),
                    opt("enable_embeddings", Kind::Flag, nb::bool_(true)),
                    opt("debug", Kind::Flag, nb::bool_(false))};
                auto a = parse_args("FileStorageBackend", args, kwargs, params);
                nb::object path = module_attr("tolvane.utils.text", "validate_file_path")(a[0]);
                if (!PyUnicode_Check(path.ptr())) {
                    PyErr_Format(PyExc_TypeError, "validate_file_path() must return str, not %s",
                                 Py_TYPE(path.ptr())->tp_name);
                    throw nb::python_error();
                }
                nb::object lock = new_rlock();
                new (self) FileStorageBackend();
                FileStorageBackend& s = *self;
                s.memory_file = path;
                s.storage_format = a[1];
                s.encryptor = a[2];
                s.lazy_load = PyObject_IsTrue(a[3].ptr()) == 1;
                s.enable_embeddings = PyObject_IsTrue(a[4].ptr()) == 1;
                s.debug = PyObject_IsTrue(a[5].ptr()) == 1;
                s.lock = lock;
                set_memories(s, nb::list());
                s.id_map = nb::list();
                try {
                    load(s);
                    build_index(s);
                } catch (...) {
                    self->~FileStorageBackend();
                    throw;
                }
            },
            "Opens the store on its memory file.\n\n"
            "Args: memory_file (str, default \"tolvane_store.json\"), storage_format (str, \"toon\" for the TOON\n"
            "form, anything else JSON), encryptor (FileEncryptor or None), lazy_load, enable_embeddings, debug.\n"
            "Raises: TypeError for a non-str path or format; what validate_file_path raises; ImportError for a\n"
            "non-blank TOON file without the TOON package; UnicodeDecodeError, decryption errors and TOON decoder\n"
            "errors. A missing or unreadable file gives an empty store (an unreadable one is moved aside before\n"
            "the first write over it).")
        .def_prop_rw(
            "memory_file", [](FileStorageBackend& s) { return s.memory_file; },
            [](FileStorageBackend& s, nb::handle v) {
                nb::object path = check_arg(v, "memory_file", Kind::Str, false);
                LockGuard guard(s.lock);
                s.memory_file = path;
                // The records in memory are what goes to the new path; its
                // present content is not read.
                s.stamp = tolvane::stamp_of(str_utf8(path));
            },
            "Path of the memory file.")
        .def_prop_rw(
            "storage_format", [](FileStorageBackend& s) { return s.storage_format; },
            [](FileStorageBackend& s, nb::handle v) {
                s.storage_format = check_arg(v, "storage_format", Kind::Str, false);
            },
            "\"toon\" for the TOON form; any other text means JSON.")
        .def_prop_rw(
            "_encryptor", [](FileStorageBackend& s) { return s.encryptor; },
            [](FileStorageBackend& s, nb::handle v) { s.encryptor = nb::borrow(v); }, "The file encryptor or None.")
        .def_prop_rw(
            "lazy_load", [](FileStorageBackend& s) { return s.lazy_load; },
            [](FileStorageBackend& s, nb::handle v) { s.lazy_load = PyObject_IsTrue(v.ptr()) == 1; })
        .def_prop_rw(
            "enable_embeddings", [](FileStorageBackend& s) { return s.enable_embeddings; },
            [](FileStorageBackend& s, nb::handle v) { s.enable_embeddings = PyObject_IsTrue(v.ptr()) == 1; })
        .def_prop_rw(
            "debug", [](FileStorageBackend& s) { return s.debug; },
            [](FileStorageBackend& s, nb::handle v) { s.debug = PyObject_IsTrue(v.ptr()) == 1; })
        .def_prop_ro("_lock", [](FileStorageBackend& s) { return s.lock; }, "The store's re-entrant lock.")
        .def_prop_rw(
            "memories", [](FileStorageBackend& s) { return s.memories; },
            [](FileStorageBackend& s, nb::handle v) {
                nb::object list = check_arg(v, "memories", Kind::List, false);
                LockGuard guard(s.lock);  // a search may be reading the native copies
                set_memories(s, list);
            },
            "The stored records, in store order (the store's own list).")
        .def_prop_ro(
            "_faiss_index",
            [](FileStorageBackend& s) -> nb::object {
                if (!s.index) return nb::none();
                return nb::cast(IndexView{s.index});
            },
            "The vector index, or None while there is none.")
        .def_prop_ro(
            "_faiss_id_map", [](FileStorageBackend& s) { return s.id_map; },
            "Record ids of the index's rows, in row order.")
        .def("add", &op_add,
             "Stores a record under its id, replacing a stored record of that id, and saves.\n\n"
             "Args: record (dict with a str 'id' and, optionally, an 'embedding' list of numbers).\n"
             "Raises: KeyError('id') or TypeError before anything changes; the save's errors after.")
        .def("add_batch", &op_add_batch,
             "Stores each record as add() would and saves once.\n\n"
             "Args: records (list of dicts). Returns: the number of records given.\n"
             "Raises: KeyError('id') or TypeError before anything changes; the save's errors after.")
        .def("get", &op_get,
             "The stored record of that id (the stored map itself), or None.\n\nArgs: memory_id (str).")
        .def("update", &op_update,
             "Sets each key of fields on the stored record and saves; the vector index is left as it is.\n\n"
             "Args: memory_id (str), fields (dict). Returns: True when the record was found.")
        .def("delete", &op_remove,
             "Removes the record of that id, saves and rebuilds the index.\n\n"
             "Args: memory_id (str). Returns: True when the record was found.")
        .def("all_records", &op_all_records,
             "The stored records: the store's own list when unscoped, else a new list of those in scope.\n\n"
             "Args (by name): user_id, session_id, tenant_id (str or None).")
        .def("stats", &op_stats,
             "{'count': n}, the number of stored records in the scope.\n\n"
             "Args (by name): user_id, session_id, tenant_id (str or None).")
        .def("clear", &op_clear,
             "Removes every record, or those in scope, rebuilds the index and saves.\n\n"
             "Args: user_id, session_id, tenant_id (str or None).")
        .def("get_memory_detail", &op_get_memory_detail,
             "The full record of that id as the memory file holds it, or None.\n\n"
             "Args: memory_id (str). Read and parse errors are logged and give None.")
        .def("convert_storage_format", &op_convert_storage_format,
             "Writes the store in another form and moves to that file once it is written.\n\n"
             "Args: new_format (str), new_file (str or None: the file name's suffix is replaced).\n"
             "Raises: what validate_file_path raises; ImportError for TOON without the package; write errors.")
        .def("vector_search", &op_vector_search,
             "Records whose vector is closest to the query, as copies with 'score' and 'method'.\n\n"
             "Args: query_embedding (list); by name: top_k (int), threshold (float), user_id, session_id,\n"
             "tenant_id (str or None), allowed_ids (set or None).\n"
             "Returns: at most top_k hits, best first, each with score >= threshold.")
        .def(
            "_load",
            [](FileStorageBackend& s) {
                LockGuard guard(s.lock);
                load(s);
            },
            "Reads the memory file into memories.")
        .def(
            "_save_to_file",
            [](FileStorageBackend& s) {
                LockGuard guard(s.lock);
                FileWrite file(s, false);
                save(s);
            },
            "Writes memories to the memory file as they are (under the file's lock, without reading it first).")
        .def(
            "_build_faiss_index",
            [](FileStorageBackend& s) {
                LockGuard guard(s.lock);
                build_index(s);
            },
            "Builds the vector index from the stored vectors of the first width found.")
        .def_prop_ro(
            "_reloads", [](FileStorageBackend& s) { return s.reloads; },
            "How many writes found the memory file replaced by another writer and read it again first; the\n"
            "records in memories are then new maps.")
        .def(
            "_update_faiss_index",
            [](FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("embedding", Kind::List), req("memory_id", Kind::Str)};
                auto a = parse_args("_update_faiss_index", args, kwargs, params);
                std::vector<double> vec;
                list_to_doubles(a[0], vec);
                LockGuard guard(s.lock);
                update_index(s, vec, a[1]);
            },
            "Adds one vector to the index when there is one and the width matches.")
        .def(
            "_faiss_search",
            [](FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("query_embedding", Kind::List),
                                                          req("threshold", Kind::Float), req("limit", Kind::Int)};
                auto a = parse_args("_faiss_search", args, kwargs, params);
                std::vector<double> query;
                list_to_doubles(a[0], query);
                int overflow = 0;
                long long limit = PyLong_AsLongLongAndOverflow(a[2].ptr(), &overflow);
                if (overflow) limit = overflow > 0 ? LLONG_MAX : -1;
                LockGuard guard(s.lock);
                return faiss_search(s, query, PyFloat_AsDouble(a[1].ptr()), limit);
            },
            "Searches the index: hits with method \"embedding_faiss\", best first.")
        .def(
            "_scope_ids",
            [](FileStorageBackend& s, nb::args args, nb::kwargs kwargs) {
                static const std::vector<Param> params = {req("user_id", Kind::Str, true),
                                                          req("session_id", Kind::Str, true),
                                                          req("allowed_ids", Kind::Set, true),
                                                          opt("tenant_id", Kind::Str)};
                auto a = parse_args("_scope_ids", args, kwargs, params);
                return scope_ids(s, a[0], a[1], a[2], a[3]);
            },
            "The ids a search may return, or None for the whole store.");
}
