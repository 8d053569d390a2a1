// The module definition of tolvane.memory.backends.pg_store; pg_store.hpp maps its files.
#include "pg_store/pg_store.hpp"

namespace nb = nanobind;
namespace bind = tolvane::pg_store::bind;

// Initialises the extension module: sets up the host runtime, keeps json.dumps and json.loads for
// the process's life, then binds the errors, connection, backend and table cache, errors first.
NB_MODULE(pg_store, m) {
    tolvane::py::init_host();
    nb::object json = tolvane::py::import("json");
    bind::json_dumps = nb::object(json.attr("dumps")).release().ptr();
    bind::json_loads = nb::object(json.attr("loads")).release().ptr();
    bind::bind_errors(m);
    bind::bind_connection(m);
    bind::bind_backend(m);
    bind::bind_table_cache(m);
}
