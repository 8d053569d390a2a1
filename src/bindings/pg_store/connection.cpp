// The connection scope: `with store._conn() as conn:` holds the store's lock and
// a usable libpq connection for the block.
#include "common/declare.hpp"
#include "pg_store/pg_store.hpp"
#include "common/without_gil.hpp"

namespace tolvane::pg_store::bind {
using namespace tolvane::py;
using tolvane::py::Param;

namespace {

// owner is the Python store object; inst_ptr reaches the Backend inside it.
Backend& backend_of(nb::handle owner) { return *nb::inst_ptr<Backend>(owner); }

// A scope cannot be entered twice. The lock is taken with the GIL held, then ensure() runs without
// the GIL so other threads can run while it connects. If ensure() fails, the lock is released and
// held is reset, so the same scope can be entered again.
nb::object scope_enter(ConnectionScope& s) {
    Backend& b = backend_of(s.owner);
    if (s.held) raise(PyExc_RuntimeError, "This connection scope is already entered.");
    b.lock.attr("acquire")();
    s.held = true;
    try {
        tolvane::py::WithoutGil nogil;
        b.store.ensure();
    } catch (...) {
        s.held = false;
        b.lock.attr("release")();
        throw;
    }
    return nb::cast(ConnectionHandle{b.store.connection()});
}

// Always returns False, so an exception raised in the block propagates; an exit without a held
// lock does nothing.
bool scope_exit(ConnectionScope& s, nb::args) {
    if (s.held) {
        s.held = false;
        backend_of(s.owner).lock.attr("release")();
    }
    return false;
}

// A handle without a connection, or with a closed one, raises RuntimeError.
pg::Connection& live(ConnectionHandle& h) {
    if (!h.conn || h.conn->closed()) raise(PyExc_RuntimeError, "The connection is closed.");
    return *h.conn;
}

nb::list handle_execute(ConnectionHandle& h, nb::str sql_text, nb::handle params) {
    std::string sql = text_arg(sql_text, "sql");
    std::vector<pg::Param> values;
    if (!params.is_none()) {
        // Each parameter is converted to text while the GIL is still held, since the conversion
        // works on Python objects; numbers are sent as their text.
        for (nb::handle v : params) values.push_back(column_text(v, "A statement parameter"));
    }
    pg::Connection& c = live(h);
    pg::Result r;
    {
        // Only the server round trip runs without the GIL; the rows are turned into str objects
        // after it is taken back.
        tolvane::py::WithoutGil nogil;
        r = c.exec(sql, values);
    }
    nb::list rows;
    for (int i = 0; i < r.rows(); ++i) {
        int ncols = r.columns();
        nb::list row;
        for (int j = 0; j < ncols; ++j) {
            if (r.is_null(i, j)) {
                row.append(nb::none());
            } else {
                std::string_view v = r.value(i, j);
                row.append(nb::str(v.data(), v.size()));
            }
        }
        rows.append(nb::tuple(row));
    }
    return rows;
}

}  // namespace

// A new scope starts not held.
nb::object new_connection_scope(nb::handle owner) { return nb::cast(ConnectionScope{nb::borrow(owner), false}); }

void bind_connection(nb::module_& m) {
    nb::class_<ConnectionHandle> connection(m, "_Connection",
                                            "The store's libpq connection, as handed to the block of `_conn()`.");
    connection
        .def_prop_ro("closed", [](ConnectionHandle& h) { return !h.conn || h.conn->closed(); },
                     "True once the connection is closed or broken.")
        .def_prop_ro("backend_pid", [](ConnectionHandle& h) { return h.conn ? h.conn->backend_pid() : 0; },
                     "Process id of the server session behind the connection.");
    def(connection,
        {.name = "execute",
         .params = {req("sql", Kind::Str), opt("params", Kind::List).typed("list[typing.Any] | None")},
         .returns = "list[tuple[str | None, ...]]"},
        &handle_execute,
             "Runs one parameterised statement ($1, $2, ... placeholders).\n\n"
             "Args: sql: the statement; params: list of values (text, numbers or None) or None.\n"
             "Returns: the result rows as tuples of text or None.\n"
             "Raises: DatabaseError and its subclasses; ValueError for a NUL character.");

    nb::class_<ConnectionScope>(m, "_ConnectionScope", "The scope returned by `PostgresVectorBackend._conn()`.")
        .def("__enter__", &scope_enter, nb::sig("def __enter__(self) -> _Connection"), "Takes the store's lock and makes sure a usable connection is at hand.")
        .def("__exit__", &scope_exit,
             nb::sig("def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, "
                     "tb: types.TracebackType | None) -> bool"),
             "Releases the store's lock.");

}

}  // namespace tolvane::pg_store::bind
