// The store's record list and what it derives from it: positions by id,
// garbage-collector support.
#include "flat_store/flat_store.hpp"

#include "common/record_registry.hpp"
#include "common/vector_mirror.hpp"

namespace tolvane::flat_store::bind {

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



void forget_slots(FileStorageBackend& s) { s.slots_list = nullptr; }

bool slots_current(const FileStorageBackend& s) {
    PyObject* list = s.memories.ptr();
    return s.slots_list == list && s.slots_changes != 0 && s.slots_changes == records_changed() &&
           s.slots_len == PyList_GET_SIZE(list) && s.slots_digest == list_digest(list);
}

// Every rebinding of the record list goes through here, so that nothing
// derived from the old list is taken for the new one.
// What the old list and its copies held goes once the store is whole again:
// the last reference to a record may run its values' __del__, which may use
// the store (and rebind the list once more).
void set_memories(FileStorageBackend& s, nb::object list) {
    forget_slots(s);
    auto scopes = std::exchange(s.scopes, FileStorageBackend::ScopeCache());
    nb::object old = std::exchange(s.memories, std::move(list));
}

// Keeps the positions current when records are appended: only when they
// described every record before them, and only for records that can be
// watched and ids of plain text (looking those up runs no host code).
void note_appended(FileStorageBackend& s, Py_ssize_t from) {
    // Held: making a number may let the collector run a finalizer, which may
    // use the store.
    nb::object held = s.memories, slots = s.slots;
    PyObject* list = held.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const uint64_t changes = s.slots_changes;
    if (s.slots_list != list || s.slots_len != from || from > n || changes == 0 || changes != records_changed() ||
        s.slots_digest != address_digest(PySequence_Fast_ITEMS(list), from)) {
        forget_slots(s);
        return;
    }
    const uint64_t digest = list_digest(list);
    for (Py_ssize_t i = from; i < n && i < PyList_GET_SIZE(list); ++i) {
        PyObject* rec = PyList_GET_ITEM(list, i);
        const RecordFields f = record_fields(rec);
        PyObject* id = f.id;
        if (!f.version || !id || !PyUnicode_CheckExact(id)) {
            forget_slots(s);
            return;
        }
        nb::object id_ref = nb::borrow(id), pos = nb::int_(i);
        check(PyDict_SetItem(slots.ptr(), id, pos.ptr()));
    }
    if (s.slots_list != list || s.slots.ptr() != slots.ptr() || PyList_GET_SIZE(list) != n ||
        records_changed() != changes || list_digest(list) != digest) {
        forget_slots(s);
        return;
    }
    s.slots_len = n;
    s.slots_digest = digest;
}

bool is_toon(const FileStorageBackend& s) {
    return text_is(s.storage_format, "toon");
}

[[noreturn]] void raise_key_error_id() {
    PyErr_SetObject(PyExc_KeyError, s_id);
    throw nb::python_error();
}

// The record's id, borrowed, or null when it has none (a non-map has none).
PyObject* id_of(PyObject* rec) {
    if (!PyDict_Check(rec)) return nullptr;
    PyObject* id = dict_item(rec, s_id);
    return id;
}


// Position of the first stored record whose id equals `id`, or -1. An id's
// __eq__ is host code that may edit the list or rebind it (and so free it):
// the list is held, and a match found that way counts only while the record
// is still at its place in the store's list, else the walk starts over.
Py_ssize_t find(FileStorageBackend& s, PyObject* id) {
    for (;;) {
        nb::object held = s.memories;
        PyObject* list = held.ptr();
        bool moved = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && !moved; ++i) {
            PyObject* rec = PyList_GET_ITEM(list, i);
            PyObject* rid = id_of(rec);
            if (!rid) continue;
            if (PyUnicode_CheckExact(rid) && PyUnicode_CheckExact(id)) {
                if (rid == id || PyUnicode_Compare(rid, id) == 0) return i;
                continue;
            }
            nb::object rec_ref = nb::borrow(rec);
            if (!equals(rid, id)) continue;
            if (s.memories.ptr() == list && i < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, i) == rec) return i;
            moved = true;
        }
        if (!moved) return -1;
    }
}

void forget_vector(PyObject* rec) {
    PyObject* found = PyDict_Check(rec) ? dict_item(rec, s_embedding) : nullptr;
    if (!found || !PyList_Check(found)) return;
    nb::object emb = nb::borrow(found);
    vector_mirror().forget(emb.ptr());
}

// Checks a record handed to add/add_batch before anything changes, and gives
// its vector (empty when it has none).
nb::object checked_record(PyObject* rec, std::vector<double>& vec) {
    PyObject* id = dict_item(rec, s_id);
    if (!id) {
        raise_key_error_id();
    }
    if (!PyUnicode_Check(id)) {
        PyErr_Format(PyExc_TypeError, "A record's 'id' must be str, not %s", Py_TYPE(id)->tp_name);
        throw nb::python_error();
    }
    vec.clear();
    PyObject* emb = dict_item(rec, s_embedding);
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
    nb::object copy = checked(PyDict_Copy(rec));
    nb::object sc = checked(PyFloat_FromDouble(score));
    if (PyDict_SetItem(copy.ptr(), s_score, sc.ptr()) < 0 || PyDict_SetItem(copy.ptr(), s_method, method) < 0) {
        throw nb::python_error();
    }
    return copy;
}


// ---------------------------------------------------------------- garbage collection

void FileStorageBackend::gc_clear() {
    // Each reference goes once the store is whole without it (see set_memories).
    nb::object old_encryptor = std::exchange(encryptor, nb::none());
    set_memories(*this, nb::list());
    nb::object old_ids = std::exchange(id_map, nb::list());
    auto old_lazy = std::exchange(lazy, {});
    auto old_sources = std::exchange(index_sources, {});
}

}  // namespace tolvane::flat_store::bind
