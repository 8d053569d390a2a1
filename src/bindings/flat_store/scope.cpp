// The records of a scope, kept across reads. A scoped search or listing asked
// the scope test about every stored record; the answer only changes when the
// record list or a record map changes. The list is compared by its element
// addresses (one read of its item array); the record maps, and the source
// maps under them, are watched, and any change to a watched map (or its
// release, after which another map could take its address) retires every
// kept scope.
#include "flat_store/flat_store.hpp"

#include <algorithm>
#include <vector>

#include "common/record_registry.hpp"
#include "common/scope.hpp"

namespace tolvane::flat_store::bind {

namespace {

bool same_text(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    return equals(a, b);
}

// Starts the cache over for the current list: every record watched. False
// when a record cannot be watched (not a plain map).
bool restart(FileStorageBackend& s) {
    // What the cache held goes before the list is read: the rows may hold the
    // last reference to a record, whose values' __del__ may use the store.
    { auto old = std::exchange(s.scopes, FileStorageBackend::ScopeCache()); }
    auto& c = s.scopes;
    PyObject* list = s.memories.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Reading a record's fields watches the record and its source map.
        if (!record_fields(PyList_GET_ITEM(list, i)).version) return false;
    }
    c.list = s.memories;
    c.size = n;
    c.digest = list_digest(list);
    c.changes = records_changed();
    return true;
}

// The scope's records as they are now; null when a record needs host code to
// be judged. Runs no host code: plain maps, ids of plain text, the native
// scope test.
std::shared_ptr<FileStorageBackend::ScopeEntry> compute(PyObject* list, const py::ScopeTest& match) {
    auto e = std::make_shared<FileStorageBackend::ScopeEntry>();
    nb::object ids = checked(PySet_New(nullptr));
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<PyObject*> id_at(static_cast<size_t>(n));  // the maps' own, held by them meanwhile
    for (Py_ssize_t i = 0; i < n; ++i) {
        const RecordFields f = record_fields(PyList_GET_ITEM(list, i));
        if (!f.version || (f.id && !PyUnicode_CheckExact(f.id))) return nullptr;
        id_at[static_cast<size_t>(i)] = f.id;
        const int d = match.decide(f);
        if (d < 0) return nullptr;
        if (d == 0) continue;
        e->matching.push_back(i);
        if (f.id && PySet_Add(ids.ptr(), f.id) < 0) throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* id = id_at[static_cast<size_t>(i)];
        if (!id) continue;
        const int in = PySet_Contains(ids.ptr(), id);
        if (in < 0) throw nb::python_error();
        if (in) e->by_id.push_back(i);
    }
    return e;
}

}  // namespace

namespace {
bool still_current(FileStorageBackend& s) {
    auto& c = s.scopes;
    PyObject* list = s.memories.ptr();
    return records_watched() && PyList_CheckExact(list) && c.list.ptr() == list &&
           c.size == PyList_GET_SIZE(list) && c.changes == records_changed() && c.digest == list_digest(list);
}
}  // namespace

bool current(FileStorageBackend& s) {
    if (!records_watched() || !PyList_CheckExact(s.memories.ptr())) return false;
    return still_current(s) || restart(s);
}

nb::object store_rows(FileStorageBackend& s) {
    if (!still_current(s)) return nb::object();
    auto& c = s.scopes;
    if (c.table) {
        if (mirror_checking()) check_record_table(*c.table, s.memories.ptr());
        return c.table->rows;
    }
    // current() watches every record, each a plain map.
    auto made = record_table(s.memories.ptr());
    // Making it may have run the collector's host code.
    if (!made || !still_current(s)) return nb::object();
    auto old = std::exchange(c.table, std::move(made));  // a table a nested read made goes last
    return c.table->rows;
}

std::shared_ptr<const std::vector<Py_ssize_t>> allowed_positions(FileStorageBackend& s, nb::handle allowed) {
    if (!PyAnySet_CheckExact(allowed.ptr())) return nullptr;
    if (!current(s)) return nullptr;
    auto& c = s.scopes;
    PyObject* list = s.memories.ptr();
    auto checked_positions = [&](std::shared_ptr<const std::vector<Py_ssize_t>> out) {
        if (mirror_checking()) {
            std::vector<Py_ssize_t> now;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                PyObject* rid = id_of(PyList_GET_ITEM(list, i));
                if (rid && PySet_Contains(allowed.ptr(), rid) == 1) now.push_back(i);
            }
            check_mirror(now == *out, "the positions of a store's ids");
        }
        return out;
    };
    // A search in a scope asks about the same ids again and again, in a set
    // made anew each time: one whose table holds the very same keys in the
    // same slots as a set seen before (whose keys are held, so no other
    // object can take their addresses) gets the same positions.
    const SetTable table = set_table(allowed.ptr());
    for (const auto& e : c.allowed.items()) {
        if (e.table == table) return checked_positions(e.positions);
    }
    // Only ids of plain text are looked up here: their hashing and equality
    // run no host code (nor does walking a plain set).
    nb::object ids = snapshot(allowed);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(ids.ptr()); ++k) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ids.ptr(), k))) return nullptr;
    }
    if (!c.positions.is_valid()) {
        nb::object index = checked(PyDict_New());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* rid = id_of(PyList_GET_ITEM(list, i));
            if (!rid) continue;
            if (!PyUnicode_CheckExact(rid)) return nullptr;
            nb::object at = checked(PyLong_FromSsize_t(i));
            PyObject* before = dict_item(index.ptr(), rid);
            if (!before) {
                check(PyDict_SetItem(index.ptr(), rid, at.ptr()));
            } else if (PyList_CheckExact(before)) {
                check(PyList_Append(before, at.ptr()));
            } else {
                nb::object both = checked(PyList_New(0));
                check(PyList_Append(both.ptr(), before));
                check(PyList_Append(both.ptr(), at.ptr()));
                check(PyDict_SetItem(index.ptr(), rid, both.ptr()));
            }
        }
        c.positions = index;
    }
    auto out = std::make_shared<std::vector<Py_ssize_t>>();
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(ids.ptr()); ++k) {
        PyObject* at = dict_item(c.positions.ptr(), PyTuple_GET_ITEM(ids.ptr(), k));
        if (!at) {
            continue;
        }
        if (PyList_CheckExact(at)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(at); ++k) out->push_back(PyLong_AsSsize_t(PyList_GET_ITEM(at, k)));
        } else {
            out->push_back(PyLong_AsSsize_t(at));
        }
    }
    std::sort(out->begin(), out->end());
    c.allowed.add({table, ids, out});
    return checked_positions(out);
}

std::shared_ptr<const FileStorageBackend::ScopeEntry> scope_entry(FileStorageBackend& s, nb::handle user_id,
                                                                  nb::handle session_id, nb::handle tenant_id) {
    const py::ScopeTest match(module_attr("tolvane.memory.backends.base", "match_tenant"), user_id, session_id,
                              tenant_id);
    if (!match.native() || !current(s)) return nullptr;
    auto& c = s.scopes;
    PyObject* list = s.memories.ptr();
    for (const auto& e : c.entries.items()) {
        if (same_text(e->user, user_id) && same_text(e->session, session_id) && same_text(e->tenant, tenant_id)) {
            if (mirror_checking()) {
                auto now = compute(list, match);
                check_mirror(now && now->matching == e->matching && now->by_id == e->by_id, "a scope's records");
            }
            return e;
        }
    }
    auto made = compute(list, match);
    if (!made) return nullptr;
    made->user = nb::borrow(user_id);
    made->session = nb::borrow(session_id);
    made->tenant = nb::borrow(tenant_id);
    c.entries.add(made);
    return made;
}

}  // namespace tolvane::flat_store::bind
