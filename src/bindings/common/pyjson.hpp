// Native JSON text of Python values, byte for byte what the host's
// json.dumps(value, indent=2, ensure_ascii=False) writes.
#pragma once
#include <Python.h>

#include <string>

namespace tolvane::py {

// Appends `value`, nested `level` deep, to `out`. Handles exactly dict (with
// str keys), list, str, int within 64 bits, float, bool and None; returns false
// for anything else (other types, subclasses, non-str keys, big ints, cycles,
// very deep nesting), leaving `out` part-written. The caller then asks the
// host's json, which writes the rare case exactly or raises its own error.
// Calls no Python code, so the objects cannot change while it runs.
bool append_json_indented(std::string& out, PyObject* value, int level);

}  // namespace tolvane::py
