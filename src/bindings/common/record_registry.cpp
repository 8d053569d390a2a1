// One change count per record map (record_registry.hpp).
#include "common/record_registry.hpp"

#include <tsl/robin_map.h>

#include "common/dict_watch.hpp"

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

}  // namespace tolvane::py
