// The package's registry of record maps: one change count per record map, fed
// by the package's one dict watcher (dict_watch.hpp), and the fields each
// reader reads of a record, read once per change. Whatever keeps a copy of
// something a record map holds (the flat-file store's scopes and rows, the
// repository's record sets, a stale graph's nodes) reads the record here and
// asks here whether the map changed since, instead of reading interpreter
// internals.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// The map's version, watched from now on: it differs from every version the
// map (or any map at its address before it) had before a change to it (a key
// set or removed, the map cleared; it may move at other times too, as when
// the source map its fields were read with changes). 0 when the map cannot
// be watched (not a dict, or the interpreter had no watcher id left):
// nothing can be trusted across a use then.
uint64_t record_version(PyObject* map);

// Whether maps can be watched at all (the interpreter had a watcher id left).
bool records_watched();

// The version record_version gave the map and that still holds, or 0 when it
// watches no map at that address. Reads only: safe on threads of a caller
// that holds the interpreter lock meanwhile.
uint64_t known_record_version(PyObject* map) noexcept;

// A count that changes whenever a map record_version watches changes or is
// released, for copies that describe many maps at once.
uint64_t records_changed();

// What the package's readers read of one record map (the flat-file store's
// scope test and positions by id, the repository's record sets, the records'
// tables, the stale graph's nodes), read once per version of the map and kept
// by the registry, so that a record is looked up once for all of them. The
// values are the map's own and are not held: the map holds them while its
// version stays `version` (and its source map's stays the one `session` was
// read at), so a reader uses them before any host code runs. A reader's
// vector is the vector mirror's one copy of `embedding` (vector_mirror.hpp).
struct RecordFields {
    // 0: the map cannot be watched; what is below was read now and serves
    // until host code runs.
    uint64_t version = 0;
    // Null where the map has no such key.
    PyObject* id = nullptr;
    PyObject* concepts[3] = {};   // "tags", "entities", "key_points" (the graph's category order)
    PyObject* tenant = nullptr;   // "tenant_id"
    PyObject* user = nullptr;     // "user_id"
    PyObject* source = nullptr;   // "source"
    PyObject* session = nullptr;  // the source's "session_id", when the source is a plain map
    PyObject* embedding = nullptr;
    PyObject* identifier = nullptr;  // "embedding_identifier"
    bool windowed = false;  // "valid_from", "valid_until" or "superseded_by" present
};

// The fields of `map` (an exact dict; any other object gives nothing), watched
// from now on, as it holds them now. Runs no host code: plain text keys
// looked up in plain maps.
RecordFields record_fields(PyObject* map);

// One row per record of a run of watched record maps: what the readers that
// walk the same records again and again (the flat-file store's scan, the
// repository's searches) read of each, without a lookup in its map. A table
// describes its records while records_changed() stays at `changes`; the
// records are held, so the same `digest` (address_digest) of a run of the
// same length means the same records in the same places.
struct RecordTable {
    // Two items per record, held: the record and its "embedding" value (None
    // where the key is absent).
    nb::object rows;
    // Every "embedding" value None or a list.
    bool embedding_lists = true;
    Py_ssize_t size = 0;
    uint64_t digest = 0;
    uint64_t changes = 0;
    // One item per record, its "embedding_identifier" value (None where
    // absent), held; made at the first identifiers() (null until then).
    mutable nb::object identifier_values;
    mutable bool identifier_lists = true;  // every one None or a list

    PyObject* record(Py_ssize_t i) const { return PyTuple_GET_ITEM(rows.ptr(), 2 * i); }
    PyObject* embedding(Py_ssize_t i) const { return PyTuple_GET_ITEM(rows.ptr(), 2 * i + 1); }
    // The "embedding_identifier" values, made now or before.
    PyObject* identifiers() const;
};

// The table of `records` (an exact list or tuple of maps, each one
// record_version watches): the one a reader of the same records made at this
// change count while a reader still holds it, else one made now; null when a
// record is not a plain map. Runs no host code but the collector's (plain
// maps looked up by plain text; the registry keeps no table alive, its
// readers do, so it lets go of nothing).
std::shared_ptr<const RecordTable> record_table(PyObject* records);

// Checking mode's comparison of a table that the caller's own rule says still
// describes `records` (an exact list or tuple) with what they hold now.
void check_record_table(const RecordTable& t, PyObject* records);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
