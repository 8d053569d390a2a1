#include "common/dict_watch.hpp"

#include <tsl/robin_map.h>

#include <cstdint>
#include <vector>

namespace tolvane::py {

namespace {

// Never destroyed: the interpreter may report a dict's release while the
// process exits, after static objects would be gone.
struct Watcher {
    int id = -2;  // -2: not asked for yet; -1: none was free
    std::vector<DictEventHandler> consumers;
    // Which consumers watch each dict, one bit each.
    tsl::robin_map<PyObject*, uint32_t> routes;
};
Watcher& watcher() {
    static auto* w = new Watcher();
    return *w;
}

int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* value) {
    Watcher& w = watcher();
    auto it = w.routes.find(dict);
    if (it == w.routes.end()) return 0;
    uint32_t bits = it->second;
    if (event == PyDict_EVENT_DEALLOCATED) w.routes.erase(it);
    for (size_t i = 0; bits; ++i, bits >>= 1) {
        if (bits & 1) w.consumers[i](event, dict, key, value);
    }
    return 0;
}

}  // namespace

int add_dict_consumer(DictEventHandler handler) {
    Watcher& w = watcher();
    if (w.id == -2) {
        w.id = PyDict_AddWatcher(on_event);
        if (w.id < 0) PyErr_Clear();
    }
    if (w.id < 0 || w.consumers.size() >= 32) return -1;
    w.consumers.push_back(handler);
    return static_cast<int>(w.consumers.size() - 1);
}

bool watch_dict(int consumer, PyObject* dict) {
    Watcher& w = watcher();
    if (consumer < 0 || w.id < 0 || !PyDict_Check(dict)) return false;
    auto it = w.routes.find(dict);
    if (it == w.routes.end()) {
        if (PyDict_Watch(w.id, dict) < 0) {
            PyErr_Clear();
            return false;
        }
        w.routes.emplace(dict, uint32_t{1} << consumer);
    } else {
        it.value() |= uint32_t{1} << consumer;
    }
    return true;
}

void unwatch_dict(int consumer, PyObject* dict) {
    Watcher& w = watcher();
    if (consumer < 0) return;
    auto it = w.routes.find(dict);
    if (it == w.routes.end()) return;
    it.value() &= ~(uint32_t{1} << consumer);
    if (it->second) return;
    w.routes.erase(it);
    if (PyDict_Unwatch(w.id, dict) < 0) PyErr_Clear();
}

}  // namespace tolvane::py
