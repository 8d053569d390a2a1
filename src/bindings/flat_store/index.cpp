// The FAISS index over the store's vectors (one width: the first vector's) and
// the searches it answers.
#include "flat_store/flat_store.hpp"
#include "common/without_gil.hpp"

#include "common/record_registry.hpp"
#include "common/scope.hpp"

namespace tolvane::flat_store::bind {

// ---------------------------------------------------------------- vector index

namespace {
// What the rows of `index` were made from (checking mode); the sources
// replaced go as the last step.
void keep_sources(FileStorageBackend& s, const VectorIndex* index,
                  std::vector<FileStorageBackend::IndexSource> sources) {
    auto old = std::exchange(s.index_sources, std::move(sources));
    s.index_sources_of = index;
}
}  // namespace

void build_index(FileStorageBackend& s) {
    if (!flag("FAISS_AVAILABLE") || !s.enable_embeddings) return;
    const bool checking = mirror_checking();
    std::vector<FileStorageBackend::IndexSource> sources;
    std::vector<float> rows;
    nb::list ids;
    size_t dim = 0, count = 0;
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject* rec = item.ptr();
        if (!PyDict_Check(rec)) continue;
        PyObject* found = dict_item(rec, s_embedding);
        if (!found) {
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
        Snapshot source;
        if (checking) source.take(emb_held, true);
        size_t at = rows.size();
        rows.resize(at + n);
        bool ok = true;
        for (size_t j = 0; j < n && ok; ++j) {
            // An element's __float__ may shorten the list (it is held).
            if (static_cast<Py_ssize_t>(j) >= PyList_GET_SIZE(emb)) {
                ok = false;
                break;
            }
            PyObject* x = PyList_GET_ITEM(emb, static_cast<Py_ssize_t>(j));
            if (PyFloat_CheckExact(x)) {
                rows[at + j] = static_cast<float>(PyFloat_AS_DOUBLE(x));
                continue;
            }
            nb::object x_held = nb::borrow(x);
            double v = PyFloat_AsDouble(x);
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
        if (checking) sources.push_back({std::move(source), id_held});
    }
    if (count == 0) {
        s.index.reset();
        s.id_map = nb::list();
        keep_sources(s, nullptr, {});
        return;
    }
    std::shared_ptr<VectorIndex> index;
    try {
        index = std::make_shared<VectorIndex>(dim);
    } catch (const tolvane::ImportError& e) {
        // The library is there but does not load (no BLAS on the machine): the
        // store goes on as without it, searching by the exact scan.
        set_module_attr(kModule, "FAISS_AVAILABLE", nb::bool_(false));
        logger().warning("%s; vector searches use the exact scan instead.", nb::str(e.what()));
        s.index.reset();
        s.id_map = nb::list();
        keep_sources(s, nullptr, {});
        return;
    }
    {
        tolvane::py::WithoutGil release;
        index->add(rows.data(), count);
    }
    s.index = std::move(index);
    s.id_map = ids;
    keep_sources(s, s.index.get(), std::move(sources));
    if (s.debug) logger().debug("FAISS index built: %d vectors, dim=%d", count, dim);
}

void update_index(FileStorageBackend& s, const std::vector<double>& vec, nb::handle id, nb::handle list) {
    if (!flag("FAISS_AVAILABLE") || vec.empty() || !s.index) return;
    if (vec.size() != s.index->dim()) return;  // another width: left to the scan
    s.index->add(vec.data(), 1);
    nb::borrow<nb::list>(s.id_map).append(id);
    if (mirror_checking() && s.index_sources_of == s.index.get()) {
        FileStorageBackend::IndexSource source;
        if (list.is_valid()) source.vector.take(list, true);  // else the row's content goes unchecked
        source.id = nb::borrow(id);
        s.index_sources.push_back(std::move(source));
    }
}

namespace {
// Checking mode's comparison of the rows a search hit with rows made afresh
// from the lists they were made from, where those still hold the same
// elements (a list edited since keeps its old row: the index follows the
// store's own operations only), and of the ids paired with them.
void check_hit_rows(FileStorageBackend& s, const VectorIndex& index, PyObject* ids,
                    const std::vector<tolvane::flat_store::IndexHit>& found) {
    if (s.index.get() != &index) return;  // replaced while the search ran
    const auto& sources = s.index_sources;
    const size_t rows = index.size();
    bool same = s.index_sources_of == &index && sources.size() == rows &&
                PyList_GET_SIZE(ids) == static_cast<Py_ssize_t>(rows);
    // What is compared is taken first: converting an element may run host
    // code, which may add to the index and its sources.
    std::vector<std::pair<size_t, nb::object>> unchanged;
    for (size_t i = 0; same && i < found.size(); ++i) {
        const int64_t at = found[i].position;
        if (at < 0 || static_cast<size_t>(at) >= rows) continue;
        const auto& source = sources[static_cast<size_t>(at)];
        same = PyList_GET_ITEM(ids, static_cast<Py_ssize_t>(at)) == source.id.ptr();
        if (source.vector.same(source.vector.object())) {
            unchanged.emplace_back(static_cast<size_t>(at), nb::borrow(source.vector.items()));
        }
    }
    const size_t dim = index.dim();
    std::vector<float> now(dim);
    for (size_t k = 0; same && k < unchanged.size(); ++k) {
        PyObject* items = unchanged[k].second.ptr();
        same = PyTuple_GET_SIZE(items) == static_cast<Py_ssize_t>(dim);
        for (size_t j = 0; same && j < dim; ++j) {
            const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(j)));
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                same = false;
            }
            now[j] = static_cast<float>(v);
        }
        if (!same) break;
        index.normalize(now.data());
        same = std::memcmp(now.data(), index.row(unchanged[k].first), sizeof(float) * dim) == 0;
    }
    check_mirror(same, "a store's vector index");
}
}  // namespace

// The map from id to the position of the last record of that id, over the
// whole store. A record without id, or of an id that cannot be a key, fails it.
// It is kept for later searches when every record could be watched and
// nothing changed a record or the list while it was made (an id's __hash__
// is host code).
void make_slots(FileStorageBackend& s) {
    forget_slots(s);
    nb::dict slots;
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    bool keep = true;
    for (Py_ssize_t i = 0; keep && i < PyList_GET_SIZE(list); ++i) {
        keep = record_version(PyList_GET_ITEM(list, i)) != 0;
    }
    const uint64_t changes = keep ? records_changed() : 0;
    const uint64_t digest = list_digest(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        nb::object rec_ref = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject* rec = rec_ref.ptr();
        PyObject* id = id_of(rec);
        if (!id) {
            if (!PyDict_Check(rec)) {
                PyErr_Format(PyExc_TypeError, "A stored record must be a dict, not %s", Py_TYPE(rec)->tp_name);
                throw nb::python_error();
            }
            raise_key_error_id();
        }
        nb::object id_ref = nb::borrow(id), pos = nb::int_(i);
        check(PyDict_SetItem(slots.ptr(), id, pos.ptr()));
    }
    // The old map goes last: the release of its ids is host code.
    nb::dict old = std::exchange(s.slots, std::move(slots));
    if (s.memories.ptr() != list) return;  // rebound meanwhile: for this use only
    s.slots_list = list;
    s.slots_len = PyList_GET_SIZE(list);
    s.slots_digest = digest;
    s.slots_changes = changes != 0 && changes == records_changed() && digest == list_digest(list) ? changes : 0;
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
        tolvane::py::WithoutGil release;
        found = index->search(query.data(), k);
    }
    if (mirror_checking()) check_hit_rows(s, *index, id_list.ptr(), found);
    PyObject* ids = id_list.ptr();
    Py_ssize_t nids = PyList_GET_SIZE(ids);
    // Each hit's record is the last stored record of its id. The positions
    // are kept from one search to the next and checked at each hit; a check
    // that fails makes them anew from the whole store.
    auto record_of = [&](PyObject* id) -> PyObject* {
        PyObject* pos = dict_item(s.slots.ptr(), id);
        if (!pos) {
            return Py_None;  // no longer stored
        }
        Py_ssize_t at = PyLong_AsSsize_t(pos);
        PyObject* list = s.memories.ptr();
        if (at < 0 || at >= PyList_GET_SIZE(list)) return nullptr;
        PyObject* rec = PyList_GET_ITEM(list, at);
        PyObject* rid = id_of(rec);
        return rid && equals(rid, id) ? rec : nullptr;
    };
    // Held: looking an id up may run its __hash__, host code that can change the store.
    std::vector<nb::object> recs(found.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 || !slots_current(s)) make_slots(s);
        bool stale = false;
        for (size_t i = 0; i < found.size() && !stale; ++i) {
            const auto& h = found[i];
            if (h.position < 0 || h.position >= PyList_GET_SIZE(ids)) continue;
            nb::object id = nb::borrow(PyList_GET_ITEM(ids, h.position));
            PyObject* rec = record_of(id.ptr());
            recs[i] = rec ? nb::borrow(rec) : nb::object();
            stale = rec == nullptr;
        }
        if (!stale) break;
    }
    if (mirror_checking()) {
        // The kept positions must give every hit the record that positions
        // made now give it.
        make_slots(s);
        bool same = true;
        for (size_t i = 0; i < found.size() && same; ++i) {
            const auto& h = found[i];
            if (h.position < 0 || h.position >= PyList_GET_SIZE(ids)) continue;
            nb::object id = nb::borrow(PyList_GET_ITEM(ids, h.position));
            same = record_of(id.ptr()) == recs[i].ptr();
        }
        check_mirror(same, "a store's positions by id");
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const auto& h = found[i];
        if (h.position < 0 || h.position >= nids) continue;
        double score = static_cast<double>(h.score);
        if (score < threshold) continue;
        PyObject* rec = recs[i].ptr();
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
    const ScopeTest match(module_attr("tolvane.memory.backends.base", "match_tenant"), user_id, session_id,
                          tenant_id);
    nb::object ids = checked(PySet_New(nullptr));
    nb::object list = s.memories;  // held: match_tenant may rebind memories
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (!match(rec)) continue;
        PyObject* id = id_of(rec.ptr());
        if (!id) continue;  // a record without id is never matched
        nb::object id_ref = nb::borrow(id);  // held: its __hash__ is host code
        check(PySet_Add(ids.ptr(), id));
    }
    return ids;
}

}  // namespace tolvane::flat_store::bind
