// tolvane.memory.backends.pg_store: PostgresVectorBackend, the storage backend
// over one PostgreSQL table with a jsonb record and a pgvector column.
//
// Records cross as the host's JSON text (json.dumps / json.loads), vectors as
// pgvector's text form; every value is a statement parameter. The store's
// lock is a threading.Lock taken with the GIL released while waiting, and every
// libpq call runs with the GIL released.
//
// Files of the module:
//   pg_store.hpp    this file: the store's state and what the files share
//   module.cpp      the module definition
//   errors.cpp      the DB-API style error classes and their translator
//   values.cpp      records and values as statement parameters, JSON through the host
//   backend.cpp     PostgresVectorBackend: construction, records, search, scoped reads
//   connection.cpp  the connection scope handed to callers (`_conn()`)
//   table_cache.cpp the hooks' recall index of a table, kept in the user's cache folder
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "tolvane/pg_store/pg.hpp"
#include "tolvane/pg_store/store.hpp"
#include "common/without_gil.hpp"

namespace tolvane::pg_store::bind {
namespace nb = nanobind;
namespace pg = tolvane::pg_store;

inline constexpr const char* kModule = "tolvane.memory.backends.pg_store";
// Index names append at most "_scope" to the table name, and the server cuts
// identifiers at 63 bytes: a longer name would make the two index names
// collide (or hit the table's own) and IF NOT EXISTS would skip one silently.
constexpr Py_ssize_t kMaxTableBytes = 63 - 6;


// ---------------------------------------------------------------- module state
struct ErrorClasses {
    PyObject* error = nullptr;
    PyObject* database = nullptr;
    PyObject* operational = nullptr;
    PyObject* data = nullptr;
    PyObject* integrity = nullptr;
    PyObject* programming = nullptr;
    PyObject* not_supported = nullptr;
    PyObject* internal = nullptr;
};
extern ErrorClasses errors;
// json.dumps and json.loads, fetched at load.
extern PyObject* json_dumps;
extern PyObject* json_loads;

// ---------------------------------------------------------------- errors (errors.cpp)
void bind_errors(nb::module_& m);

// ---------------------------------------------------------------- values (values.cpp)
std::string dumps(nb::handle value);
nb::object loads(std::string_view text);
[[noreturn]] void raise_nul(const std::string& what);
// An argument already checked to be text.
std::string text_arg(nb::handle s, const char* name);
// A text column's value: None as SQL NULL, else a str (TypeError "<what> must be str ..." otherwise).
pg::Param column_text(nb::handle v, const std::string& what);
pg::Param column_vector(nb::handle v);
nb::object session_id_of(nb::handle record);
nb::object embedding_or_none(nb::handle record);

// ---------------------------------------------------------------- the store (backend.cpp)
struct Backend {
    nb::object dim;  // the width as the host's int
    std::string dsn;
    std::string table;  // as given
    nb::object lock;    // threading.Lock, not re-entrant: no scope ever nests
    pg::Store store;

    Backend(nb::object d, std::string s, std::string t, nb::object l, pg::Store st)
        : dim(std::move(d)), dsn(std::move(s)), table(std::move(t)), lock(std::move(l)), store(std::move(st)) {}

    auto gc_refs() { return std::array{&dim, &lock}; }
};

// Runs `f(connection)` inside the connection scope: the store's lock is held
// (taken with the GIL released while waiting) and the GIL is released while
// the connection is checked and `f` talks to the server. `f` must not touch
// Python objects.
template <class F>
auto with_conn(Backend& b, F&& f) {
    tolvane::py::LockGuard guard(b.lock);
    tolvane::py::WithoutGil nogil;
    pg::Connection& c = b.store.ensure();
    return f(c);
}
void bind_backend(nb::module_& m);
// The vector search's statement run through `run` and its rows made hits:
// the store's own vector_search, for the store and the hooks' table cache.
using Runner = std::function<pg::Result(const std::string&, const std::vector<pg::Param>&)>;
nb::list vector_hits(const pg::Statements& statements, const Runner& run, nb::list query_embedding, nb::int_ top_k,
                     double threshold, nb::handle tenant_id, nb::handle user_id, nb::handle session_id,
                     nb::handle allowed);

// ---------------------------------------------------------------- the hooks' table cache (table_cache.cpp)
void bind_table_cache(nb::module_& m);

// ---------------------------------------------------------------- the connection scope (connection.cpp)
// What `_conn()` hands to its block. It keeps the libpq connection alive; once
// the store replaces it, the handle reports itself closed.
struct ConnectionHandle {
    std::shared_ptr<pg::Connection> conn;
};

struct ConnectionScope {
    nb::object owner;  // the store
    bool held = false;
};

nb::object new_connection_scope(nb::handle owner);
void bind_connection(nb::module_& m);

}  // namespace tolvane::pg_store::bind
