// The store's operations: adds, reads, updates, deletions, scoped lists and
// statistics, format conversion, vector search; and the bound class.
#include <algorithm>

#include "common/gc_slots.hpp"
#include "common/scope.hpp"
#include "common/vector_mirror.hpp"
#include "flat_store/flat_store.hpp"
#include "tolvane/common/parallel.hpp"
#include "common/without_gil.hpp"

namespace tolvane::flat_store::bind {

// ---------------------------------------------------------------- record operations

void add_record(FileStorageBackend& s, nb::object record) {
    // Checking the record fills vec and returns its id before the lock or the file is taken, so a
    // record without a usable id or vector raises while the store is still unchanged.
    PyObject* rec = record.ptr();
    std::vector<double> vec;
    nb::object id = checked_record(rec, vec);
    LockGuard guard(s.lock);
    FileWrite file(s);
    nb::object list = s.memories;
    // find gives the record's position in memories, or a negative number when no stored record has
    // this id.
    Py_ssize_t at = find(s, id.ptr());
    if (at >= 0) {
        // The old record is held here because the SetItem below drops the list's reference to it,
        // and the rollback and the cache cleanup after it still need it.
        nb::object old = nb::borrow(PyList_GET_ITEM(list.ptr(), at));
        // PyList_SetItem steals a reference, so one is added first to keep the caller's own
        // reference to rec valid.
        Py_INCREF(rec);
        check(PyList_SetItem(list.ptr(), at, rec));
        Pending p;
        try {
            // The whole store is encoded before anything is written, so a record that cannot be
            // encoded is caught while only memory has changed.
            p = encode_for(s);
        } catch (...) {
            // A record that cannot be written is not kept: it would fail every later save.
            if (at < PyList_GET_SIZE(list.ptr()) && PyList_GET_ITEM(list.ptr(), at) == rec) {
                // The old record goes back only if the slot still holds rec, since encoding may
                // run host code that moves or shortens the list; release() hands the held
                // reference to the list.
                PyList_SetItem(list.ptr(), at, old.release().ptr());
            }
            throw;
        }
        // The same map stored again keeps the keys it has on disk only.
        if (old.ptr() != rec) {
            // Dropping the replaced map's lazy entry and cached vector keeps the native copies in
            // step with the list; they are kept when the very same map is stored again.
            erase_released_last(s.lazy, old.ptr());
            forget_vector(old.ptr());
        }
        write_pending(s, p);
        // A replacement can change a vector at an existing row, so the index is rebuilt from all
        // records rather than extended.
        build_index(s);
    } else {
        // The list length before the append is the first new position that note_appended is told
        // about.
        const Py_ssize_t from = PyList_GET_SIZE(list.ptr());
        check(PyList_Append(list.ptr(), rec));
        Pending p;
        try {
            p = encode_for(s);
        } catch (...) {
            // The search runs backward and matches by identity, since the record was appended last
            // and an equal-looking record elsewhere must not be removed.
            for (Py_ssize_t i = PyList_GET_SIZE(list.ptr()) - 1; i >= 0; --i) {
                if (PyList_GET_ITEM(list.ptr(), i) == rec) {
                    PySequence_DelItem(list.ptr(), i);
                    break;
                }
            }
            throw;
        }
        // note_appended runs only once encoding has succeeded, so a rolled-back append never
        // reaches the store's bookkeeping.
        note_appended(s, from);
        write_pending(s, p);
        // A new record only adds one row, so the index is extended in place instead of rebuilt.
        update_index(s, vec, id, dict_item(rec, s_embedding));
    }
}

// Stores a list of records under one lock and one save: every record is checked first, then each
// is placed by id, then the whole store is encoded, and on an encoding failure the list is
// restored from a snapshot.
nb::object add_batch(FileStorageBackend& s, nb::list given) {
    // A private copy: checking a record runs host code (an element's
    // __float__) that may change the list.
    const nb::tuple records = snapshot(given);
    size_t n = records.size();
    // An empty batch returns 0 without taking the lock or writing the file.
    if (n == 0) return nb::int_(0);
    std::vector<std::vector<double>> vecs(n);
    std::vector<nb::object> recs, ids;
    for (size_t i = 0; i < n; ++i) {
        nb::object rec = records[i];
        // Items are type-checked one by one so the error names the index and type of the first bad
        // item.
        if (!PyDict_Check(rec.ptr())) {
            PyErr_Format(PyExc_TypeError, "add_batch() takes a list of dicts; item %zu is %s", i,
                         Py_TYPE(rec.ptr())->tp_name);
            throw nb::python_error();
        }
        // All records are checked before the lock is taken; one bad record raises with nothing
        // stored.
        ids.push_back(checked_record(rec.ptr(), vecs[i]));
        recs.push_back(rec);
    }
    LockGuard guard(s.lock);
    FileWrite file(s);
    // Positions of the first stored record of each id, kept up to date as
    // the batch is stored, so each record is placed as add() would place it.
    nb::dict where;
    // The list is held locally so it stays alive and is the one worked on even if host code
    // replaces s.memories.
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    // A full slice of the list as it was, which the rollback puts back whole.
    nb::object before = checked(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    std::vector<nb::object> dropped;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        // Held, with its record: a str subclass's __hash__ or __eq__ may take
        // them out of the record and the list.
        nb::object rec = nb::borrow(PyList_GET_ITEM(list, i));
        nb::object rid = nb::borrow(id_of(rec.ptr()));
        if (!rid.is_valid() || !PyUnicode_Check(rid.ptr())) continue;  // only text can equal a text id
        nb::object pos = nb::int_(i);
        // SetDefault keeps the first position seen, so with two stored records sharing an id only
        // the first is replaced, as find() would pick it.
        if (!PyDict_SetDefault(where.ptr(), rid.ptr(), pos.ptr())) throw nb::python_error();
    }
    bool replaced = false;
    std::vector<size_t> appended;
    // Each batch record replaces the position its id maps to or is appended and recorded; with a
    // store holding x and a batch [x', y, y'], x' replaces position 0, y is appended at 1, and y'
    // then replaces y at 1.
    for (size_t i = 0; i < n; ++i) {
        PyObject* pos = dict_item(where.ptr(), ids[i].ptr());
        // The lookup may run the ids' __eq__, which may shorten the list: a
        // place past its end holds nothing to replace.
        const Py_ssize_t at = pos ? PyLong_AsSsize_t(pos) : -1;
        if (at >= 0 && at < PyList_GET_SIZE(list)) {
            nb::object old = nb::borrow(PyList_GET_ITEM(list, at));
            // A replaced map is kept for cache cleanup unless the batch stores that same map
            // again.
            if (!old.is(recs[i])) dropped.push_back(std::move(old));
            nb::object rec = recs[i];
            // release() gives the list its own reference, since PyList_SetItem steals it.
            check(PyList_SetItem(list, at, rec.release().ptr()));
            replaced = true;
        } else {
            nb::object place = nb::int_(PyList_GET_SIZE(list));
            check(PyList_Append(list, recs[i].ptr()));
            // Recording the appended position makes a later duplicate id in the same batch replace
            // this record rather than append again.
            check(PyDict_SetItem(where.ptr(), ids[i].ptr(), place.ptr()));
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
    // The old length from the snapshot is the first appended position; with no appends nothing is
    // noted.
    if (!appended.empty()) note_appended(s, PyList_GET_SIZE(before.ptr()));
    for (const nb::object& old : dropped) {
        erase_released_last(s.lazy, old.ptr());
        forget_vector(old.ptr());
    }
    write_pending(s, p);
    // One replacement forces a full rebuild; a batch of only new records extends the index one
    // vector at a time.
    if (replaced) {
        build_index(s);
    } else {
        for (size_t i : appended) update_index(s, vecs[i], ids[i], dict_item(recs[i].ptr(), s_embedding));
    }
    // The count is the number of records given, duplicates included, not the number of distinct
    // records stored.
    return nb::int_(n);
}

nb::object get_record(FileStorageBackend& s, nb::object memory_id) {
    LockGuard guard(s.lock);
    Py_ssize_t at = find(s, memory_id.ptr());
    if (at < 0) return nb::none();
    // The stored map itself is returned, so changes made to it by the caller change the store
    // without a save.
    return nb::borrow(PyList_GET_ITEM(s.memories.ptr(), at));
}

nb::object update_record(FileStorageBackend& s, nb::object memory_id, nb::object fields) {
    LockGuard guard(s.lock);
    FileWrite file(s);
    Py_ssize_t at = find(s, memory_id.ptr());
    if (at < 0) return nb::bool_(false);
    // A patch that sets 'id' changes the key a record is found by, so the cached id slots are
    // dropped before the change.
    int renamed = PyDict_Contains(fields.ptr(), s_id);
    if (renamed < 0) throw nb::python_error();
    if (renamed) forget_slots(s);
    nb::object rec = nb::borrow(PyList_GET_ITEM(s.memories.ptr(), at));
    // A shallow copy of the record taken before the patch, used to restore it if encoding fails.
    nb::object before = checked(PyDict_Copy(rec.ptr()));
    check(PyDict_Update(rec.ptr(), fields.ptr()));
    Pending p;
    try {
        p = encode_for(s);
    } catch (...) {
        // A patch that cannot be written is taken back whole.
        PyDict_Clear(rec.ptr());
        // A failure to restore is cleared so the encoding error is the one that propagates.
        if (PyDict_Update(rec.ptr(), before.ptr()) < 0) PyErr_Clear();
        throw;
    }
    write_pending(s, p);
    return nb::bool_(true);
}

nb::object delete_record(FileStorageBackend& s, nb::object memory_id) {
    LockGuard guard(s.lock);
    FileWrite file(s);
    Py_ssize_t at = find(s, memory_id.ptr());
    if (at < 0) return nb::bool_(false);
    // Out of the list first: dropping its copies may run host code.
    nb::object rec = nb::borrow(PyList_GET_ITEM(s.memories.ptr(), at));
    // The slots are dropped before the delete because every later record's position shifts down by
    // one.
    forget_slots(s);
    check(PySequence_DelItem(s.memories.ptr(), at));
    erase_released_last(s.lazy, rec.ptr());
    forget_vector(rec.ptr());
    // The file is written at once and the index rebuilt from the remaining records, since a
    // removed row cannot be taken out of it in place.
    save(s);
    build_index(s);
    return nb::bool_(true);
}

std::vector<Param> scope_params() {
    // Shared by all_records and stats: three keyword-only scope filters, each a str or None.
    return {kw_opt("user_id", Kind::Str), kw_opt("session_id", Kind::Str), kw_opt("tenant_id", Kind::Str)};
}

// The stored records in the scope, in store order.
nb::list in_scope(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    // A scope the store keeps as a cached entry gives its positions directly, with no host code
    // run per record.
    if (auto e = scope_entry(s, user_id, session_id, tenant_id)) {
        nb::list out = checked<nb::list>(PyList_New(static_cast<Py_ssize_t>(e->matching.size())));
        for (size_t k = 0; k < e->matching.size(); ++k) {
            PyObject* rec = PyList_GET_ITEM(s.memories.ptr(), e->matching[k]);
            // PyList_SET_ITEM steals the reference, so each record gets a new one.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(rec));
        }
        return out;
    }
    // Otherwise each record is tested with the host package's match_tenant under the given
    // filters.
    const ScopeTest match(module_attr("tolvane.memory.backends.base", "match_tenant"), user_id, session_id,
                          tenant_id);
    nb::list out;
    nb::object list = s.memories;
    // The length is read on every pass because the match runs host code that may change the list;
    // each record is held while it is tested.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (match(rec)) out.append(rec);
    }
    return out;
}

bool unscoped(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    // All three filters None means the whole store; an empty string is still a filter.
    return user_id.is_none() && session_id.is_none() && tenant_id.is_none();
}

nb::object all_records(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    // The store's own list is returned when unscoped, so changes to it are changes to the store.
    if (unscoped(user_id, session_id, tenant_id)) return s.memories;
    return in_scope(s, user_id, session_id, tenant_id);
}

nb::object stats(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    // The unscoped count reads the list length; a scoped count builds the scoped list and measures
    // it.
    size_t count = unscoped(user_id, session_id, tenant_id) ? static_cast<size_t>(PyList_GET_SIZE(s.memories.ptr()))
                                                            : in_scope(s, user_id, session_id, tenant_id).size();
    nb::dict out;
    out["count"] = count;
    return out;
}

void clear_scope(FileStorageBackend& s, nb::object user_id, nb::object session_id, nb::object tenant_id) {
    LockGuard guard(s.lock);
    FileWrite file(s);
    // rest stays empty when unscoped, so clearing with no filters removes every record.
    nb::list rest;
    if (!unscoped(user_id, session_id, tenant_id)) {
        const ScopeTest match(module_attr("tolvane.memory.backends.base", "match_tenant"), user_id, session_id,
                              tenant_id);
        nb::object list = s.memories;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
            // Records outside the scope are the ones kept, in store order.
            if (!match(rec)) rest.append(rec);
        }
    }
    // The kept records replace the list as a whole, and the index is rebuilt from them.
    set_memories(s, rest);
    build_index(s);
    // Cleared records must stay gone after a restart: the file follows at once.
    save(s);
}

// Reads the record from the file rather than from memory, so it shows what was last written,
// including keys the in-memory map may lack.
nb::object get_memory_detail(FileStorageBackend& s, nb::object memory_id) {
    auto report = [](nb::handle err) {
        logger().error("Error loading memory detail: %s", err);
        return nb::none();
    };
    try {
        nb::object text = read_text(s, str_utf8(s.memory_file));
        // A missing or blank file holds no records, so there is nothing to find.
        if (text.is_none() || is_blank(text)) return nb::none();
        // A TOON file with the TOON package unavailable gives None here, without raising.
        if (is_toon(s) && !flag("TOON_AVAILABLE")) return nb::none();
        nb::object data = parse_text(s, text);
        // Parsed content that is not a list is logged with its type and gives None.
        if (!PyList_Check(data.ptr())) {
            return report(nb::str(("the file holds a " + std::string(Py_TYPE(data.ptr())->tp_name) +
                                   ", not a list of records")
                                      .c_str()));
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
            PyObject* el = PyList_GET_ITEM(data.ptr(), i);
            // id_of may return null for an element with no usable id, and that element is skipped.
            PyObject* id = id_of(el);
            if (id && equals(id, memory_id.ptr())) return nb::borrow(el);
        }
        return nb::none();
    } catch (const tolvane::OSError& e) {
        return report(nb::str(e.what()));
    } catch (nb::python_error& e) {
        // Only errors that load_error_is_soft accepts are logged and turned into None; any other
        // Python error propagates.
        if (!load_error_is_soft(e)) throw;
        return report(nb::borrow(e.value()));
    }
}

// Validates the target path, takes its file lock when it differs from the current file, writes the
// store there, and only then switches the store's file and format.
void convert_storage_format(FileStorageBackend& s, nb::object new_format, nb::object new_file) {
    // Only the text "toon" selects TOON; any other format value writes JSON.
    bool toon = text_is(new_format, "toon");
    nb::object validate = module_attr("tolvane.utils.text", "validate_file_path");
    nb::object path;
    // A given non-empty name is validated as it stands; None or an empty string derives the name
    // from the current file by swapping its suffix for the new format's.
    if (!new_file.is_none() && PyUnicode_GET_LENGTH(new_file.ptr()) > 0) {
        path = validate(new_file);
    } else {
        std::string derived = tolvane::flat_store::replace_suffix(str_utf8(s.memory_file), toon ? ".toon" : ".json");
        path = validate(nb::str(derived.data(), derived.size()));
    }
    // validate_file_path is host code, so its result is checked to be a str before it is used as a
    // path.
    if (!PyUnicode_Check(path.ptr())) {
        PyErr_Format(PyExc_TypeError, "validate_file_path() must return str, not %s", Py_TYPE(path.ptr())->tp_name);
        throw nb::python_error();
    }
    LockGuard guard(s.lock);
    FileWrite file(s);
    std::string target = str_utf8(path);
    std::optional<tolvane::FileLock> target_lock;
    // The current file is already locked by the FileWrite above; only a different target needs a
    // lock of its own.
    if (target != str_utf8(s.memory_file)) {
        // The GIL is released while waiting for the target's file lock so other Python threads can
        // run during the wait.
        tolvane::py::WithoutGil release;
        target_lock.emplace(target);
    }
    // The store moves to the new file only once that file is written.
    save_to(s, target, toon);
    s.memory_file = path;
    // The format changes only after a successful write, together with the path.
    s.storage_format = new_format;
}

namespace {

// The records a scan scores, each with its vector list (a list of at least
// one element), held while the scan reads them.
struct ScanPool {
    // Parallel arrays: records[k] is scored with the vector list lists[k]; both are borrowed
    // pointers kept alive by rows or by kept.
    std::vector<PyObject*> records, lists;
    // Holds the rows tuple so the borrowed pointers taken from it stay alive during the scan.
    nb::object rows;                // the store's rows, when they gave the records
    // Holds each record and its vector list in pairs when the records were read one by one.
    std::vector<nb::object> kept;   // otherwise each record and its list
};

// The store's rows, while they describe its records, give them at once and
// hold them; otherwise each record is read here, which may run host code.
void collect(FileStorageBackend& s, const std::vector<Py_ssize_t>* scope, nb::handle cands, ScanPool& pool) {
    // Rows are used for a position scope, or for an unfiltered search while current(s) says they
    // still describe the records; a search filtered by ids reads each record instead.
    if (scope || (cands.is_none() && current(s))) pool.rows = store_rows(s);
    if (pool.rows.is_valid()) {
        PyObject* t = pool.rows.ptr();
        auto offer = [&](Py_ssize_t i) {
            // The rows tuple holds pairs: record i at 2*i and its vector list at 2*i+1, so row 3
            // is read from items 6 and 7.
            PyObject* emb = PyTuple_GET_ITEM(t, 2 * i + 1);
            // A vector that is not a list, or an empty list, gives no candidate.
            if (!PyList_Check(emb) || PyList_GET_SIZE(emb) == 0) return;
            pool.records.push_back(PyTuple_GET_ITEM(t, 2 * i));
            pool.lists.push_back(emb);
        };
        if (scope) {
            for (Py_ssize_t i : *scope) offer(i);
        } else {
            // Without a scope every pair is offered; the tuple length halved is the record count.
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t) / 2; ++i) offer(i);
        }
        return;
    }
    nb::object held = s.memories;
    if (scope) {
        // The scope's records, held: reading a vector may run host code.
        PyObject* list = held.ptr();
        // A tuple of new references, so records dropped from the list by host code during the scan
        // stay alive.
        nb::object records = checked(PyTuple_New(static_cast<Py_ssize_t>(scope->size())));
        for (size_t k = 0; k < scope->size(); ++k) {
            PyTuple_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(PyList_GET_ITEM(list, (*scope)[k])));
        }
        held = records;
    }
    PyObject* list = held.ptr();
    // A scope's tuple has a fixed size; the store's list is measured again on each pass since it
    // may change.
    const Py_ssize_t count = scope ? PyTuple_GET_SIZE(list) : -1;
    for (Py_ssize_t i = 0; i < (scope ? count : PyList_GET_SIZE(list)); ++i) {
        nb::object item = nb::borrow(scope ? PyTuple_GET_ITEM(list, i) : PyList_GET_ITEM(list, i));
        PyObject* rec = item.ptr();
        // The id filter applies only without a scope; a position scope already names its records.
        if (!scope && !cands.is_none()) {
            PyObject* id = id_of(rec);
            if (!id) continue;
            nb::object id_ref = nb::borrow(id);  // held: a set element's __eq__ is host code
            // PySequence_Contains may run an element's __eq__, which is host code; the id is held
            // through it.
            int in = PySequence_Contains(cands.ptr(), id);
            if (in < 0) {
                PyErr_Clear();  // an id that cannot be in a set is not in it
                continue;
            }
            if (!in) continue;
        }
        // A record that is not a dict, or has no non-empty vector list, is not scored.
        PyObject* emb = PyDict_Check(rec) ? dict_item(rec, s_embedding) : nullptr;
        if (!emb || !PyList_Check(emb) || PyList_GET_SIZE(emb) == 0) continue;
        pool.records.push_back(rec);
        pool.lists.push_back(emb);
        pool.kept.push_back(std::move(item));
        // Both the record and its vector list are held so the borrowed pointers above stay valid.
        pool.kept.push_back(nb::borrow(emb));
    }
}

// The best `top_k` records of the pool by the exact cosine, from the package's
// one copy of each vector (a list holding something not a number has none).
nb::list scan(const std::vector<double>& query, double threshold, long long top_k, const ScanPool& pool) {
    // The ranker is built around the query and the threshold; its query() gives the query as the
    // form the mirror scores against.
    tolvane::flat_store::ScanRanker ranker(query.data(), query.size(), threshold);
    const tolvane::embeddings::VecRef q = ranker.query();
    const size_t n = pool.records.size();
    std::vector<CachedVector> vectors(n);
    std::vector<double> rough(n);
    VectorMirror& mirror = vector_mirror();
    // get_many fills each record's cached vector and a rough score against q; with Report, a list
    // holding a non-number gives a vector of size 0.
    mirror.get_many(pool.lists.data(), n, vectors.data(), &q, rough.data(), OnBadNumber::Report);
    // No host code runs from here until the mirror's sweep: the copies
    // get_many vouched for stay as they are.
    std::vector<tolvane::flat_store::Candidate> candidates;
    std::vector<double> screened;
    std::vector<PyObject*> ranked;
    for (size_t k = 0; k < n; ++k) {
        const tolvane::embeddings::VecRef& v = vectors[k].ref;
        // A vector of size 0 has no usable numbers and is left out of ranking.
        if (v.size == 0) continue;
        // The tag is the candidate's index into ranked, which maps a ranked hit back to its
        // record.
        candidates.push_back({v.data, v.size, v.norm, ranked.size()});
        screened.push_back(rough[k]);
        ranked.push_back(pool.records[k]);
    }
    // The ranker returns at most top_k candidates by exact cosine, each at or above the threshold,
    // best first.
    const auto best = ranker.top(candidates.data(), screened.data(), candidates.size(), static_cast<size_t>(top_k));
    // The sweep comes after ranking and before hit() builds results, since building results may
    // run host code.
    mirror.sweep();
    nb::list out;
    // Each hit is built from the record with its score and the scan method name.
    for (const auto& h : best) out.append(hit(ranked[h.tag], h.score, s_method_scan));
    return out;
}

}  // namespace

// Picks how to search: the FAISS index for an unfiltered search of matching width, otherwise an
// exact scan over the records a scope or an id set allows.
nb::list vector_search(FileStorageBackend& s, nb::list query_embedding, nb::int_ top_k_arg, double threshold,
                       nb::object user_id, nb::object session_id, nb::object tenant_id, nb::object allowed_ids) {
    // An empty query returns no hits before the lock is taken.
    if (PyList_GET_SIZE(query_embedding.ptr()) == 0) return nb::list();
    std::vector<double> query;
    list_to_doubles(query_embedding, query);
    int overflow = 0;
    long long top_k = PyLong_AsLongLongAndOverflow(top_k_arg.ptr(), &overflow);
    // An out-of-range top_k is clamped: too large becomes LLONG_MAX, too negative becomes -1.
    if (overflow) top_k = overflow > 0 ? LLONG_MAX : -1;

    LockGuard guard(s.lock);
    // A scope the store keeps natively gives its records at once; any other
    // gives the set of ids to look for.
    std::shared_ptr<const std::vector<Py_ssize_t>> scope;
    // A cached scope is used only when there is no allowed_ids set and at least one filter is
    // given.
    if (allowed_ids.is_none() && !unscoped(user_id, session_id, tenant_id)) {
        if (auto e = scope_entry(s, user_id, session_id, tenant_id)) {
            // The aliasing pointer shares ownership of the scope entry while pointing at its by_id
            // positions, so the entry stays alive for the scan.
            scope = std::shared_ptr<const std::vector<Py_ssize_t>>(e, &e->by_id);
        }
    } else if (!allowed_ids.is_none()) {
        // An allowed_ids set, with or without filters, is turned into positions by
        // allowed_positions.
        scope = allowed_positions(s, allowed_ids);
    }
    // Without positions, scope_ids gives the set of ids to keep, or None for the whole store.
    nb::object cands = scope ? nb::object() : scope_ids(s, user_id, session_id, allowed_ids, tenant_id);
    // The index serves only searches over the whole store whose query width equals the index
    // width; any scope or id set uses the scan.
    if (s.index && !scope && cands.is_none() && query.size() == s.index->dim()) {
        return faiss_search(s, query, threshold, top_k);
    }
    // A top_k of zero or less asks for no hits, so no records are read.
    if (top_k <= 0) return nb::list();
    ScanPool pool;
    // An unset cands is passed as None, which collect treats as no id filter.
    collect(s, scope.get(), cands.is_valid() ? nb::handle(cands) : nb::handle(Py_None), pool);
    return scan(query, threshold, top_k, pool);
}

void bind_store(nb::module_& m) {
    // A read-only Python view of the index that exposes only its width and size.
    nb::class_<IndexView> index_flat_i_p_cls(m, "IndexFlatIP", "The store's FAISS index (read-only view).");
    index_flat_i_p_cls.def_prop_ro(
        "d", [](const IndexView& v) { return v.index->dim(); }, "Width of the indexed vectors.");
    index_flat_i_p_cls.def_prop_ro(
        "ntotal", [](const IndexView& v) { return v.index->size(); }, "Number of indexed vectors.");

    // gc_slots lets the garbage collector see the objects the store holds; dynamic_attr allows
    // extra attributes on instances.
    nb::class_<FileStorageBackend> file_storage_backend_cls(
        m, "FileStorageBackend", gc_slots<FileStorageBackend, &FileStorageBackend::gc_refs, true>(), nb::dynamic_attr(),
        "The flat-file store: every record in memory, mirrored in one JSON or TOON "
        "file, optionally encrypted, with a FAISS index for searches over the whole "
        "store.");
    def(
        file_storage_backend_cls,
        {.name = "__init__",
         .params = {opt("memory_file", Kind::Str, nb::str("tolvane_store.json"), false),
                    opt("storage_format", Kind::Str, nb::str("json"), false),
                    opt("encryptor", Kind::Any).typed("typing.Any"), opt("lazy_load", Kind::Flag, nb::bool_(false)),
                    opt("enable_embeddings", Kind::Flag, nb::bool_(true)), opt("debug", Kind::Flag, nb::bool_(false))},
         .fname = "FileStorageBackend"},
        +[](FileStorageBackend* self, nb::object memory_file, nb::object storage_format, nb::object encryptor,
            bool lazy_load, bool enable_embeddings, bool debug) {
            // The path goes through the host package's validator first, before any construction.
            nb::object path = module_attr("tolvane.utils.text", "validate_file_path")(memory_file);
            if (!PyUnicode_Check(path.ptr())) {
                PyErr_Format(PyExc_TypeError, "validate_file_path() must return str, not %s",
                             Py_TYPE(path.ptr())->tp_name);
                throw nb::python_error();
            }
            // The lock is made before placement new so a failure making it leaves self
            // unconstructed.
            nb::object lock = new_rlock();
            // Placement new constructs the store in the memory nanobind provides for the instance.
            new (self) FileStorageBackend();
            FileStorageBackend& s = *self;
            s.memory_file = path;
            s.storage_format = storage_format;
            s.encryptor = encryptor;
            s.lazy_load = lazy_load;
            s.enable_embeddings = enable_embeddings;
            s.debug = debug;
            s.lock = lock;
            // Memories start as an empty list so load has a list to fill.
            set_memories(s, nb::list());
            s.id_map = nb::list();
            try {
                load(s);
                build_index(s);
            } catch (...) {
                // A failed load or index build destroys what was constructed, leaving the instance
                // unconstructed before the error propagates.
                self->~FileStorageBackend();
                throw;
            }
        },
        "Opens the store on its memory file.\n\n"
        "Args: memory_file (str, default \"tolvane_store.json\"), storage_format (str, \"toon\" for the TOON\n"
        "form, anything else JSON), encryptor (FileEncryptor or None), lazy_load, enable_embeddings, debug.\n"
        "Raises: TypeError for a non-str path or format; what validate_file_path raises; ImportError for a\n"
        "non-blank TOON file without the TOON package; UnicodeDecodeError, decryption errors and TOON decoder\n"
        "errors. A missing file gives an empty store; so does a damaged one, which is moved aside before the\n"
        "first write over it. A file that looks encrypted while no encryptor is given, or that cannot be read\n"
        "for a reason other than its content (a permission), also gives an empty store, but is never moved\n"
        "or written over: every save raises OSError naming the file and what to do.");
    file_storage_backend_cls.def_prop_rw(
        "memory_file", [](FileStorageBackend& s) { return s.memory_file; },
        [](FileStorageBackend& s, nb::handle v) {
            // check_arg rejects a non-str value before the lock is taken.
            nb::object path = check_arg(v, "memory_file", Kind::Str, false);
            LockGuard guard(s.lock);
            s.memory_file = path;
            // The records in memory are what goes to the new path; its
            // present content is not read.
            s.stamp = tolvane::stamp_of(str_utf8(path));
        },
        "Path of the memory file.");
    file_storage_backend_cls.def_prop_rw(
        "storage_format", [](FileStorageBackend& s) { return s.storage_format; },
        [](FileStorageBackend& s, nb::handle v) {
            // The format is only type-checked and set; nothing is rewritten until the next save or
            // conversion.
            s.storage_format = check_arg(v, "storage_format", Kind::Str, false);
        },
        "\"toon\" for the TOON form; any other text means JSON.");
    file_storage_backend_cls.def_prop_rw(
        "_encryptor", [](FileStorageBackend& s) { return s.encryptor; },
        [](FileStorageBackend& s, nb::handle v) { s.encryptor = nb::borrow(v); }, "The file encryptor or None.");
    file_storage_backend_cls.def_prop_rw(
        "lazy_load", [](FileStorageBackend& s) { return s.lazy_load; },
        [](FileStorageBackend& s, nb::handle v) { s.lazy_load = truthy(v); });
    file_storage_backend_cls.def_prop_rw(
        "enable_embeddings", [](FileStorageBackend& s) { return s.enable_embeddings; },
        [](FileStorageBackend& s, nb::handle v) { s.enable_embeddings = truthy(v); });
    file_storage_backend_cls.def_prop_rw(
        "debug", [](FileStorageBackend& s) { return s.debug; },
        [](FileStorageBackend& s, nb::handle v) { s.debug = truthy(v); });
    file_storage_backend_cls.def_prop_ro(
        "_lock", [](FileStorageBackend& s) { return s.lock; }, "The store's re-entrant lock.");
    file_storage_backend_cls.def_prop_rw(
        "memories", [](FileStorageBackend& s) { return s.memories; },
        [](FileStorageBackend& s, nb::handle v) {
            nb::object list = check_arg(v, "memories", Kind::List, false);
            LockGuard guard(s.lock);  // a search may be reading the native copies
            set_memories(s, list);
        },
        "The stored records, in store order (the store's own list).");
    file_storage_backend_cls.def_prop_ro(
        "_faiss_index",
        [](FileStorageBackend& s) -> nb::object {
            if (!s.index) return nb::none();
            // The view refers to the store's current index, and None is returned while there is
            // none.
            return nb::cast(IndexView{s.index});
        },
        "The vector index, or None while there is none.");
    file_storage_backend_cls.def_prop_ro(
        "_faiss_id_map", [](FileStorageBackend& s) { return s.id_map; },
        "Record ids of the index's rows, in row order.");
    def(file_storage_backend_cls, {.name = "add", .params = {req("record", Kind::Dict)}}, &add_record,
        "Stores a record under its id, replacing a stored record of that id, and saves.\n\n"
        "Args: record (dict with a str 'id' and, optionally, an 'embedding' list of numbers).\n"
        "Raises: KeyError('id') or TypeError before anything changes; the save's errors after.");
    def(file_storage_backend_cls,
        {.name = "add_batch", .params = {req("records", Kind::List).typed("list[dict]")}, .returns = "int"}, &add_batch,
        "Stores each record as add() would and saves once.\n\n"
        "Args: records (list of dicts). Returns: the number of records given.\n"
        "Raises: KeyError('id') or TypeError before anything changes; the save's errors after.");
    def(file_storage_backend_cls, {.name = "get", .params = {req("memory_id", Kind::Str)}, .returns = "dict | None"},
        &get_record, "The stored record of that id (the stored map itself), or None.\n\nArgs: memory_id (str).");
    def(file_storage_backend_cls,
        {.name = "update", .params = {req("memory_id", Kind::Str), req("fields", Kind::Dict)}, .returns = "bool"},
        &update_record,
        "Sets each key of fields on the stored record and saves; the vector index is left as it is.\n\n"
        "Args: memory_id (str), fields (dict). Returns: True when the record was found.");
    def(file_storage_backend_cls, {.name = "delete", .params = {req("memory_id", Kind::Str)}, .returns = "bool"},
        &delete_record,
        "Removes the record of that id, saves and rebuilds the index.\n\n"
        "Args: memory_id (str). Returns: True when the record was found.");
    def(file_storage_backend_cls,
        {.name = "all_records", .params = scope_params(), .returns = "list[dict[str, typing.Any]]"}, &all_records,
        "The stored records: the store's own list when unscoped, else a new list of those in scope.\n\n"
        "Args (by name): user_id, session_id, tenant_id (str or None).");
    def(file_storage_backend_cls, {.name = "stats", .params = scope_params(), .returns = "dict[str, int]"}, &stats,
        "{'count': n}, the number of stored records in the scope.\n\n"
        "Args (by name): user_id, session_id, tenant_id (str or None).");
    def(file_storage_backend_cls,
        {.name = "clear",
         .params = {opt("user_id", Kind::Str), opt("session_id", Kind::Str), opt("tenant_id", Kind::Str)}},
        &clear_scope,
        "Removes every record, or those in scope, rebuilds the index and saves.\n\n"
        "Args: user_id, session_id, tenant_id (str or None).");
    def(file_storage_backend_cls,
        {.name = "get_memory_detail", .params = {req("memory_id", Kind::Str)}, .returns = "dict | None"},
        &get_memory_detail,
        "The full record of that id as the memory file holds it, or None.\n\n"
        "Args: memory_id (str). Read and parse errors are logged and give None.");
    def(file_storage_backend_cls,
        {.name = "convert_storage_format", .params = {req("new_format", Kind::Str), opt("new_file", Kind::Str)}},
        &convert_storage_format,
        "Writes the store in another form and moves to that file once it is written.\n\n"
        "Args: new_format (str), new_file (str or None: the file name's suffix is replaced).\n"
        "Raises: what validate_file_path raises; ImportError for TOON without the package; write errors.");
    def(file_storage_backend_cls,
        {.name = "vector_search",
         .params = {req("query_embedding", Kind::List).typed("list[float]"), kw_req("top_k", Kind::Int),
                    kw_req("threshold", Kind::Float), kw_opt("user_id", Kind::Str), kw_opt("session_id", Kind::Str),
                    kw_opt("tenant_id", Kind::Str), kw_opt("allowed_ids", Kind::Set).typed("set[str] | None")},
         .returns = "list[dict]"},
        &vector_search,
        "Records whose vector is closest to the query, as copies with 'score' and 'method'.\n\n"
        "Args: query_embedding (list); by name: top_k (int), threshold (float), user_id, session_id,\n"
        "tenant_id (str or None), allowed_ids (set or None).\n"
        "Returns: at most top_k hits, best first, each with score >= threshold.");
    file_storage_backend_cls.def(
        "_load",
        [](FileStorageBackend& s) {
            LockGuard guard(s.lock);
            load(s);
        },
        "Reads the memory file into memories.");
    file_storage_backend_cls.def(
        "_save_to_file",
        [](FileStorageBackend& s) {
            LockGuard guard(s.lock);
            // The false flag makes this write skip reading the file first, so memories are written
            // as they are.
            FileWrite file(s, false);
            save(s);
        },
        "Writes memories to the memory file as they are (under the file's lock, without reading it first).");
    file_storage_backend_cls.def(
        "_build_faiss_index",
        [](FileStorageBackend& s) {
            LockGuard guard(s.lock);
            build_index(s);
        },
        "Builds the vector index from the stored vectors of the first width found.");
    file_storage_backend_cls.def_prop_ro(
        "_reloads", [](FileStorageBackend& s) { return s.reloads; },
        "How many writes found the memory file replaced by another writer and read it again first; the\n"
        "records in memories are then new maps.");
    def(
        file_storage_backend_cls,
        {.name = "_update_faiss_index",
         .params = {req("embedding", Kind::List).typed("list[float]"), req("memory_id", Kind::Str)}},
        +[](FileStorageBackend& s, nb::object embedding, nb::object memory_id) {
            std::vector<double> vec;
            list_to_doubles(embedding, vec);
            LockGuard guard(s.lock);
            // The vector is converted before the lock is taken, so a bad element raises without
            // holding it.
            update_index(s, vec, memory_id, embedding);
        },
        "Adds one vector to the index when there is one and the width matches.");
    def(
        file_storage_backend_cls,
        {.name = "_faiss_search",
         .params = {req("query_embedding", Kind::List).typed("list[float]"), req("threshold", Kind::Float),
                    req("limit", Kind::Int)},
         .returns = "list[dict]"},
        +[](FileStorageBackend& s, nb::list query_embedding, double threshold, nb::int_ limit_arg) {
            std::vector<double> query;
            list_to_doubles(query_embedding, query);
            int overflow = 0;
            long long limit = PyLong_AsLongLongAndOverflow(limit_arg.ptr(), &overflow);
            // The limit is clamped like top_k in vector_search before the index is searched.
            if (overflow) limit = overflow > 0 ? LLONG_MAX : -1;
            LockGuard guard(s.lock);
            return faiss_search(s, query, threshold, limit);
        },
        "Searches the index: hits with method \"embedding_faiss\", best first.");
    def(
        file_storage_backend_cls,
        {.name = "_scope_ids",
         .params = {req("user_id", Kind::Str, true), req("session_id", Kind::Str, true),
                    req("allowed_ids", Kind::Set, true).typed("set[str] | None"), opt("tenant_id", Kind::Str)},
         .returns = "set[str] | None"},
        +[](FileStorageBackend& s, nb::object user_id, nb::object session_id, nb::object allowed_ids,
            nb::object tenant_id) { return scope_ids(s, user_id, session_id, allowed_ids, tenant_id); },
        "The ids a search may return, or None for the whole store.");
}

}  // namespace tolvane::flat_store::bind
