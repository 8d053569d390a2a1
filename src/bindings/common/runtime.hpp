// The host library shared by every extension module, one shared library
// loaded once per process. Files:
//   runtime.hpp    this file: the map, and every header below at once
//   args.hpp       parameter kinds and the checks of one argument or result,
//                  with the host's exact error texts
//   declare.hpp    entry points declared once at their .def: parsing, typed
//                  workers, published signatures, hops, slot functions
//   errors.hpp     the one error translator and each module's set-up
//   capi.hpp       checked C-API calls, maps, numbers, names and text
//   host.hpp       logger, lock guard, collector pause
//   modules.hpp    imports, module attributes and flags, the optional TOON
//                  package, os.environ
//   dict_watch.hpp the package's one dict watcher and its consumers
//   export.hpp     what the shared library exports
//   gc_slots.hpp   the collector slots of bound classes
//   mirror.hpp     native copies of host objects and their one freshness rule
//   scope.hpp      the native scope test of records (user, session, tenant)
//   json_encode.hpp, json_decode.hpp   JSON text as the host's json module
#pragma once
#include "common/args.hpp"
#include "common/capi.hpp"
#include "common/dict_watch.hpp"
#include "common/errors.hpp"
#include "common/host.hpp"
#include "common/modules.hpp"
