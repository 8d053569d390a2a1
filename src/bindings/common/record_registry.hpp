// The package's registry of record maps: one change count per record map, fed
// by the package's one dict watcher (dict_watch.hpp). Whatever keeps a copy
// of something a record map holds (the flat-file store's scopes and rows, the
// repository's record sets, a stale graph's nodes) asks here whether the map
// changed since, instead of reading interpreter internals.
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
// set or removed, the map cleared). 0 when the map cannot be watched (not a
// dict, or the interpreter had no watcher id left): nothing can be trusted
// across a use then.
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
