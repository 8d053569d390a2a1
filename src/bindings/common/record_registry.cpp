// One change count per record map (record_registry.hpp).
#include "common/record_registry.hpp"

#include <tsl/robin_map.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "common/bounded.hpp"
#include "common/capi.hpp"
#include "common/dict_watch.hpp"
#include "common/mirror.hpp"

namespace tolvane::py {

namespace {

constexpr uint32_t kNoFields = UINT32_MAX;
struct Watched {
    uint64_t version = 0;
    // The record map that first read this map as its source: a change of
    // this map is a change of that record's fields, so it moves that
    // record's version too (its address may have gone to another map since,
    // whose version then moves for nothing).
    PyObject* parent = nullptr;
    uint32_t fields = kNoFields;  // its place in Registry::fields, once read
    bool shared = false;          // another record map read it as its source too
};
struct KeptFields {
    RecordFields f;
    // The source map's version `f.session` was read at, when the source is
    // another record's too and so is compared at each read (0: no source
    // map, or one whose changes move this record's version).
    uint64_t source_version = 0;
};
// Never destroyed: the interpreter may report a map's release while the
// process exits, after static objects would be gone.
struct Registry {
    int consumer = -2;  // -2: not registered yet
    uint64_t clock = 0;  // the last version handed out
    uint64_t changed = 1;
    tsl::robin_map<PyObject*, Watched, AddressHash> versions;
    // Only record maps have fields (their source maps and the maps of other
    // readers have a version alone), so they lie apart, their places reused;
    // in blocks, so that a large store's fields take no room for growth.
    std::deque<KeptFields> fields;
    std::vector<uint32_t> free;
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
        // The fields are the map's values, not held: dropping them releases nothing.
        if (it->second.fields != kNoFields) r.free.push_back(it->second.fields);
        r.versions.erase(it);
    } else {
        it.value().version = ++r.clock;
        if (PyObject* parent = it->second.parent) {
            auto p = r.versions.find(parent);
            if (p != r.versions.end()) p.value().version = ++r.clock;
        }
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
    return it == r.versions.end() ? 0 : it->second.version;
}

uint64_t record_version(PyObject* map) {
    Registry& r = registry();
    if (!records_watched() || !PyDict_Check(map)) return 0;
    auto it = r.versions.find(map);
    if (it != r.versions.end()) return it->second.version;
    if (!watch_dict(r.consumer, map)) return 0;
    const uint64_t v = ++r.clock;
    r.versions.emplace(map, Watched{v});
    return v;
}

uint64_t records_changed() { return registry().changed; }

// ---------------------------------------------------------------- record fields
namespace {

// Read by the fields and by the tables' check alike.
PyObject* embedding_key() {
    static PyObject* const k = interned("embedding");
    return k;
}
PyObject* identifier_key() {
    static PyObject* const k = interned("embedding_identifier");
    return k;
}

// The fields as the map holds them now; a source that is a plain map is
// watched from now on. With `link` (the fields are kept), the map becomes
// its source's first reader if it has none, and is told of its changes.
KeptFields read_fields(PyObject* map, uint64_t version, bool link = false) {
    static PyObject* const id = interned("id");
    static PyObject* const tenant = interned("tenant_id");
    static PyObject* const user = interned("user_id");
    static PyObject* const source = interned("source");
    static PyObject* const session = interned("session_id");
    static PyObject* const concepts[] = {interned("tags"), interned("entities"), interned("key_points")};
    static PyObject* const windows[] = {interned("valid_from"), interned("valid_until"), interned("superseded_by")};
    KeptFields k;
    RecordFields& f = k.f;
    f.version = version;
    f.id = dict_item(map, id);
    for (int c = 0; c < 3; ++c) f.concepts[c] = dict_item(map, concepts[c]);
    f.tenant = dict_item(map, tenant);
    f.user = dict_item(map, user);
    f.source = dict_item(map, source);
    f.embedding = dict_item(map, embedding_key());
    f.identifier = dict_item(map, identifier_key());
    for (PyObject* w : windows) f.windowed = f.windowed || dict_item(map, w) != nullptr;
    if (f.source && PyDict_CheckExact(f.source)) {
        const uint64_t v = record_version(f.source);
        f.session = dict_item(f.source, session);
        if (link && v) {
            Watched& s = registry().versions.find(f.source).value();
            if (!s.parent) s.parent = map;
            if (s.parent != map) s.shared = true;
            if (s.shared) k.source_version = v;
        } else {
            k.source_version = v;
        }
    }
    return k;
}

bool same_fields(const RecordFields& a, const RecordFields& b) {
    return a.id == b.id && std::equal(a.concepts, a.concepts + 3, b.concepts) && a.tenant == b.tenant &&
           a.user == b.user && a.source == b.source && a.session == b.session && a.embedding == b.embedding &&
           a.identifier == b.identifier && a.windowed == b.windowed;
}

}  // namespace

RecordFields record_fields(PyObject* map) {
    if (!PyDict_CheckExact(map)) return {};
    Registry& r = registry();
    auto found = r.versions.find(map);
    if (found != r.versions.end() && found->second.fields != kNoFields) {
        const KeptFields& k = r.fields[found->second.fields];
        // A map holds the same source map while its version stands; the
        // source's own edits move the source's version.
        if (k.f.version == found->second.version &&
            (!k.source_version || known_record_version(k.f.source) == k.source_version)) {
            if (mirror_checking()) check_mirror(same_fields(k.f, read_fields(map, k.f.version).f), "a record's fields");
            return k.f;
        }
    }
    const uint64_t v = record_version(map);
    if (!v) return read_fields(map, 0).f;
    // Watching the source map adds to the registry: places are found again after.
    KeptFields k = read_fields(map, v, true);
    uint32_t& at = r.versions.find(map).value().fields;
    if (at == kNoFields) {
        if (r.free.empty()) {
            at = static_cast<uint32_t>(r.fields.size());
            r.fields.emplace_back();
        } else {
            at = r.free.back();
            r.free.pop_back();
        }
    }
    r.fields[at] = k;
    return k.f;
}

// ---------------------------------------------------------------- record tables
namespace {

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
            PyObject* v = record_fields(record(i)).identifier;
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
        const RecordFields f = record_fields(rec);
        if (!f.version) return nullptr;
        PyObject* emb = f.embedding ? f.embedding : Py_None;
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
