// tolvane.memory.origin: which client wrote a memory record.
//
// Files of the module:
//   origin.hpp  this file
//   module.cpp  the module definition
//   origin.cpp  resolve_origin and apply_source_origin over the core's rules
#pragma once
#include <nanobind/nanobind.h>

#include "common/runtime.hpp"

namespace tolvane::origin::bind {
namespace nb = nanobind;

void bind_origin(nb::module_& m);

}  // namespace tolvane::origin::bind
