// Reads JSON text into host objects exactly as the host's json.loads(text)
// does: maps with their keys in first-seen order and the last value of a
// repeated key, lists, text, ints, floats correctly rounded, True, False and
// None.
#pragma once
#include <nanobind/nanobind.h>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// json.loads(text) for a str. Text the native reader does not take on itself
// (an error, NaN or Infinity, an int of more than 18 digits, a lone surrogate
// escape, deep nesting) is handed to the host's json.loads, so every result
// and every error is the host's.
nb::object json_loads(nb::handle text);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
