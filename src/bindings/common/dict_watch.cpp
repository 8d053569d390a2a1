#include "common/dict_watch.hpp"

#include <tsl/robin_map.h>

#include "common/capi.hpp"

#include <cstdint>
#include <vector>

namespace tolvane::py {

namespace {

// Never destroyed: the interpreter may report a dict's release while the
// process exits, after static objects would be gone.
struct Watcher {
    int id = -2;  // -2: not asked for yet; -1: none was free
    std::vector<DictEventHandler> consumers;
    uint32_t broad = 0;  // one bit each
    // Which consumers watch each dict, one bit each.
    tsl::robin_map<PyObject*, uint32_t, AddressHash> routes;
};
Watcher& watcher() {
    static auto* w = new Watcher();
    return *w;
}

int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* value) {
    Watcher& w = watcher();
    uint32_t bits = w.broad;
    auto it = w.routes.find(dict);
    if (it != w.routes.end()) {
        bits |= it->second;
        if (event == PyDict_EVENT_DEALLOCATED) w.routes.erase(it);
    }
    for (size_t i = 0; bits; ++i, bits >>= 1) {
        if (bits & 1) w.consumers[i](event, dict, key, value);
    }
    return 0;
}

}  // namespace

int add_dict_consumer(DictEventHandler handler, bool broad) {
    Watcher& w = watcher();
    if (w.id == -2) {
        w.id = PyDict_AddWatcher(on_event);
        if (w.id < 0) PyErr_Clear();
    }
    if (w.id < 0 || w.consumers.size() >= 32) return -1;
    if (broad) w.broad |= uint32_t{1} << w.consumers.size();
    w.consumers.push_back(handler);
    return static_cast<int>(w.consumers.size() - 1);
}

bool watch_dict(int consumer, PyObject* dict) {
    Watcher& w = watcher();
    if (consumer < 0 || w.id < 0 || !PyDict_Check(dict)) return false;
    const uint32_t bit = uint32_t{1} << consumer;
    auto it = w.routes.find(dict);
    if (it == w.routes.end()) {
        if (PyDict_Watch(w.id, dict) < 0) {
            PyErr_Clear();
            return false;
        }
        if (!(w.broad & bit)) w.routes.emplace(dict, bit);
    } else {
        if (!(w.broad & bit)) it.value() |= bit;
    }
    return true;
}

void unwatch_dict(int consumer, PyObject* dict) {
    Watcher& w = watcher();
    if (consumer < 0 || (w.broad & (uint32_t{1} << consumer))) return;
    auto it = w.routes.find(dict);
    if (it == w.routes.end()) return;
    it.value() &= ~(uint32_t{1} << consumer);
    if (it->second) return;
    w.routes.erase(it);
    // A broad consumer may watch it too, which nothing here records.
    if (!w.broad && PyDict_Unwatch(w.id, dict) < 0) PyErr_Clear();
}

}  // namespace tolvane::py
