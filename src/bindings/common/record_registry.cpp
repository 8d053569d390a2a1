// One change count per record map (record_registry.hpp).
#include "common/record_registry.hpp"

#include <tsl/robin_map.h>

#include "common/bounded.hpp"
#include "common/capi.hpp"
#include "common/dict_watch.hpp"
#include "common/mirror.hpp"

namespace tolvane::py {

namespace {

// Never destroyed: the interpreter may report a map's release while the
// process exits, after static objects would be gone.
struct Registry {
    int consumer = -2;  // -2: not registered yet
    uint64_t clock = 0;  // the last version handed out
    uint64_t changed = 1;
    tsl::robin_map<PyObject*, uint64_t> versions;
};
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

// Runs inside whatever changes the map, before the change lands (the
// interpreter's order): no host code runs between the two.
void on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    Registry& r = registry();
    ++r.changed;
    auto it = r.versions.find(dict);
    if (it == r.versions.end()) return;
    if (event == PyDict_EVENT_DEALLOCATED) {
        r.versions.erase(it);
    } else {
        it.value() = ++r.clock;
    }
}

}  // namespace

bool records_watched() {
    Registry& r = registry();
    if (r.consumer == -2) r.consumer = add_dict_consumer(on_event);
    return r.consumer >= 0;
}

uint64_t known_record_version(PyObject* map) noexcept {
    const Registry& r = registry();
    auto it = r.versions.find(map);
    return it == r.versions.end() ? 0 : it->second;
}

uint64_t record_version(PyObject* map) {
    Registry& r = registry();
    if (!records_watched() || !PyDict_Check(map)) return 0;
    auto it = r.versions.find(map);
    if (it != r.versions.end()) return it->second;
    if (!watch_dict(r.consumer, map)) return 0;
    const uint64_t v = ++r.clock;
    r.versions.emplace(map, v);
    return v;
}

uint64_t records_changed() { return registry().changed; }

// ---------------------------------------------------------------- record tables
namespace {

PyObject* embedding_key() {
    static PyObject* const k = interned("embedding");
    return k;
}
PyObject* identifier_key() {
    static PyObject* const k = interned("embedding_identifier");
    return k;
}

// The tables readers hold, found again by the next reader of the same
// records; weak, so that letting go of one runs in its reader's own time.
// Never destroyed, as the registry.
using Tables = Recent<std::weak_ptr<const RecordTable>, 8>;
Tables& tables() {
    static auto* t = new Tables();
    return *t;
}

bool is_list_or_none(PyObject* v) { return v == Py_None || PyList_CheckExact(v); }

}  // namespace

PyObject* RecordTable::identifiers() const {
    if (!identifier_values.is_valid()) {
        nb::object made = checked(PyTuple_New(size));
        // The collector's host code may have made them meanwhile.
        if (identifier_values.is_valid()) return identifier_values.ptr();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* v = dict_item(record(i), identifier_key());
            if (!v) v = Py_None;
            identifier_lists = identifier_lists && is_list_or_none(v);
            PyTuple_SET_ITEM(made.ptr(), i, Py_NewRef(v));
        }
        identifier_values = std::move(made);
    }
    return identifier_values.ptr();
}

std::shared_ptr<const RecordTable> record_table(PyObject* records) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(records);
    const uint64_t changes = records_changed();
    const uint64_t digest = address_digest(PySequence_Fast_ITEMS(records), n);
    for (const auto& w : tables().items()) {
        auto t = w.lock();
        if (t && t->changes == changes && t->size == n && t->digest == digest) return t;
    }
    nb::object rows = checked(PyTuple_New(2 * n));
    // Making the tuple may start the collector, whose host code may change
    // the records: the table is made only of what they hold after it.
    if (PySequence_Fast_GET_SIZE(records) != n || records_changed() != changes ||
        address_digest(PySequence_Fast_ITEMS(records), n) != digest) {
        return nullptr;
    }
    auto t = std::make_shared<RecordTable>();
    PyObject* const* items = PySequence_Fast_ITEMS(records);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = items[i];
        if (!PyDict_CheckExact(rec)) return nullptr;
        PyObject* emb = dict_item(rec, embedding_key());
        if (!emb) emb = Py_None;
        t->embedding_lists = t->embedding_lists && is_list_or_none(emb);
        PyTuple_SET_ITEM(rows.ptr(), 2 * i, Py_NewRef(rec));
        PyTuple_SET_ITEM(rows.ptr(), 2 * i + 1, Py_NewRef(emb));
    }
    t->rows = std::move(rows);
    t->size = n;
    t->digest = digest;
    t->changes = changes;
    tables().add(t);
    return t;
}

void check_record_table(const RecordTable& t, PyObject* records) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(records);
    PyObject* const* items = PySequence_Fast_ITEMS(records);
    bool same = t.size == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) {
        PyObject* emb = dict_item(items[i], embedding_key());
        same = t.record(i) == items[i] && t.embedding(i) == (emb ? emb : Py_None);
        if (same && t.identifier_values.is_valid()) {
            PyObject* id = dict_item(items[i], identifier_key());
            same = PyTuple_GET_ITEM(t.identifier_values.ptr(), i) == (id ? id : Py_None);
        }
    }
    check_mirror(same, "a record table's rows");
}

}  // namespace tolvane::py
