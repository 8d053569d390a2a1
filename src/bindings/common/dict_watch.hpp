// The package's one dict watcher. The interpreter has eight watcher ids for
// the whole process; the package takes one, and each part of it that needs
// to see a dict change (a cache that stays valid while some maps are
// unchanged) is a consumer of that watcher. A consumer watches the dicts it
// cares about and is told of the events on those dicts alone, not of those
// another consumer watches: the watcher keeps which consumers watch each
// dict. A consumer that watches a great many dicts and only counts changes
// (a graph's neighbour maps and edge entries) is broad instead: it is told of
// the events on every dict the package watches, so nothing is kept per dict
// for it, and a change elsewhere only retires its cache once more.
#pragma once
#include <nanobind/nanobind.h>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {

// Called for an event on a dict the consumer watches, as the interpreter
// reports it (key and value may be null). It runs inside whatever changed the
// dict: it must not run host code, raise, or watch and unwatch dicts.
// PyDict_EVENT_DEALLOCATED is the last event of a dict: the watch ends with
// it, and another dict may take its address afterwards.
using DictEventHandler = void (*)(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* value);

// Registers a consumer, once per module load; its id, or -1 when the
// interpreter had no watcher id left (the consumer then never watches, and
// its cache must do without).
int add_dict_consumer(DictEventHandler handler, bool broad = false);

// Tells `consumer` of the changes to `dict` from now on; false (and nothing
// changes) when the consumer has no watcher or `dict` is no dict. (A dict
// subclass is told of the changes made through the dict's own table.)
bool watch_dict(int consumer, PyObject* dict);
// Stops telling `consumer` of `dict`'s changes (a broad consumer is told of
// every watched dict's changes until the dict is gone).
void unwatch_dict(int consumer, PyObject* dict);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
