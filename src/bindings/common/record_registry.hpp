// The package's registry of record maps: one change count per record map, fed
// by the package's one dict watcher (dict_watch.hpp). Whatever keeps a copy
// of something a record map holds (the flat-file store's scopes and rows, the
// repository's record sets, a stale graph's nodes) asks here whether the map
// changed since, instead of reading interpreter internals.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {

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

}  // namespace tolvane::py
TOLVANE_HOST_API_END
