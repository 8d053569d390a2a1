// PostgresVectorBackend: construction and schema, record operations, vector
// search and scoped reads, each statement run inside the connection scope.
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "pg_store/pg_store.hpp"
#include "tolvane/pg_store/generations.hpp"

namespace tolvane::pg_store::bind {
using namespace tolvane::py;
using tolvane::py::Param;

namespace {

// Runs one statement with plain exec on the connection that with_conn hands over, and returns the
// lambda's result as its own.
pg::Result run(Backend& b, const std::string& sql, const std::vector<pg::Param>& params) {
    return with_conn(b, [&](pg::Connection& c) { return c.exec(sql, params); });
}

// Same as run but goes through exec_prepared; the fixed single-record statements (add, get,
// update, remove) use it, while statements whose text varies with a mask or row count use run.
pg::Result run_prepared(Backend& b, const std::string& sql, const std::vector<pg::Param>& params) {
    return with_conn(b, [&](pg::Connection& c) { return c.exec_prepared(sql, params); });
}

// mask records which of tenant, user and session were given; values holds their texts in that same
// order, so the placeholders the mask selects line up with the params. Example: tenant "a", user
// None, session "s" gives mask {tenant, session} and values ["a", "s"].
struct Scope {
    pg::ScopeMask mask;
    std::vector<pg::Param> values;
};

Scope scope_of(nb::handle tenant, nb::handle user, nb::handle session) {
    Scope s;
    // A None filter leaves its mask bit off and adds no value; any other value is checked by
    // text_arg under the argument's name.
    auto take = [&](nb::handle v, const char* name, bool& on) {
        if (v.is_none()) return;
        on = true;
        s.values.push_back(text_arg(v, name));
    };
    take(tenant, "tenant_id", s.mask.tenant);
    take(user, "user_id", s.mask.user);
    take(session, "session_id", s.mask.session);
    return s;
}

}  // namespace

// Params are built as $1 the query vector, then either the allowed-ids array or the scope values,
// then top_k last. The caller supplies the Runner, so this function needs no Backend.
nb::list vector_hits(const pg::Statements& statements, const Runner& run, nb::list query_embedding, nb::int_ top_k,
                     double threshold, nb::handle tenant_id, nb::handle user_id, nb::handle session_id,
                     nb::handle allowed) {
    // The scope is converted before the early returns below, so a wrongly typed scope argument
    // raises even for an empty query or an empty allowed set.
    Scope scope = scope_of(tenant_id, user_id, session_id);
    nb::list hits;
    // An empty query vector matches nothing, so it returns at once without a statement.
    if (PyList_GET_SIZE(query_embedding.ptr()) == 0) return hits;
    std::vector<pg::Param> values = {column_vector(query_embedding)};
    std::string sql;
    if (!allowed.is_none()) {
        // An empty allowed set can match nothing either, so it also returns without asking the
        // server.
        if (PySet_GET_SIZE(allowed.ptr()) == 0) return hits;
        std::vector<std::string> ids;
        ids.reserve(static_cast<size_t>(PySet_GET_SIZE(allowed.ptr())));
        for (nb::handle id : allowed) {
            // column_text's value is dereferenced just below, so a None id is refused here rather
            // than reaching it.
            if (id.is_none()) raise(PyExc_TypeError, "allowed_ids must hold record ids, got None.");
            ids.push_back(*column_text(id, "An id of allowed_ids").value);
        }
        // All ids travel as one text-array literal parameter, and statements.vector_search(true,
        // {}) gets an empty mask, so the scope filters are ignored.
        values.push_back(pg::text_array_literal(ids));
        sql = statements.vector_search(true, {});
    } else {
        // Scope values follow the vector in the mask's order: tenant, user, session.
        for (auto& v : scope.values) values.push_back(std::move(v));
        sql = statements.vector_search(false, scope.mask);
    }
    // top_k is sent as its decimal text in the last slot; the server judges its range.
    values.push_back(str_utf8(nb::str(top_k)));

    // Column 0 is the record's JSON and column 1 its score as text.
    pg::Result r = run(sql, values);
    nb::str score_key("score"), method_key("method"), method("embedding");
    for (int i = 0; i < r.rows(); ++i) {
        std::string score_text(r.value(i, 1));
        double score = std::strtod(score_text.c_str(), nullptr);
        // Written as a negated >= so that a NaN score is skipped as well. Example: with threshold
        // 0.5, a row scoring 0.42 is dropped.
        if (!(score >= threshold)) continue;
        // The stored JSON must decode to a dict, or check_result raises.
        nb::object rec = check_result(loads(r.value(i, 0)), Kind::Dict);
        // score and method are written into the decoded copy and override any stored keys of the
        // same names.
        PyDict_SetItem(rec.ptr(), score_key.ptr(), nb::float_(score).ptr());
        PyDict_SetItem(rec.ptr(), method_key.ptr(), method.ptr());
        hits.append(rec);
    }
    return hits;
}

namespace {

// Accepts a name that, with underscores removed, is non-empty and passes str.isalnum; whose first
// character passes str.isalpha or is "_"; and whose UTF-8 form is at most kMaxTableBytes.
// Examples: "qor_memories" passes; "_" fails because nothing is left after removing underscores;
// "1abc" fails on its first character; "a-b" fails isalnum.
std::string table_name_checked(nb::handle name) {
    auto refuse = [&]() {
        nb::object r = checked(PyObject_Repr(name.ptr()));
        raise(PyExc_ValueError, "Invalid table name " + str_utf8(r));
    };
    nb::str s = nb::borrow<nb::str>(name);
    nb::object bare = s.attr("replace")("_", "");
    if (nb::len(bare) == 0 || !nb::cast<bool>(bare.attr("isalnum")())) refuse();
    nb::object first = s[0];
    if (!nb::cast<bool>(first.attr("isalpha")()) && !text_is(first, "_")) refuse();
    std::string utf8 = str_utf8(name);
    // The limit counts UTF-8 bytes, not characters, so a name of non-ASCII letters reaches it
    // sooner.
    if (static_cast<Py_ssize_t>(utf8.size()) > kMaxTableBytes) refuse();
    return utf8;
}

// The table name is checked before the connection string is even read, so a bad name raises before
// any connection is tried.
void backend_init(Backend* self, nb::str dsn_text, nb::object dim, nb::str table_text, bool reset) {
    std::string table = table_name_checked(table_text);
    std::string dsn = str_utf8(dsn_text);
    // libpq takes C strings, so a NUL would cut the connection string short; it is refused
    // instead.
    if (dsn.find('\0') != std::string::npos) raise_nul("Argument 'dsn'");
    std::string dim_text = str_utf8(nb::str(dim));

    // The Backend is first built as a local, and the schema is opened through it.
    Backend b(dim, dsn, table, new_lock(), pg::Store(dsn, pg::Statements(table, dim_text)));
    with_conn(b, [&](pg::Connection& c) {
        // With the stamps and triggers that readers keeping a copy need.
        pg::open_table(c, b.store.sql(), pg::Generations(table), reset);
        return 0;
    });
    // self is constructed only after connecting and opening the table have succeeded, so a failure
    // leaves nothing constructed in self.
    new (self) Backend(std::move(b));
}


// ---------------------------------------------------------------- record operations
// The seven values add() binds for a record.
void add_values(nb::handle rec, std::vector<pg::Param>& values) {
    // A missing id raises KeyError('id'), as dict indexing would, before any other value is
    // converted.
    PyObject* id = dict_item(rec, interned("id"));
    if (!id) {
        PyErr_SetObject(PyExc_KeyError, nb::str("id").ptr());
        throw nb::python_error();
    }
    // Order matters: id, tenant, user, session, summary, the whole record as JSON, then the
    // vector, seven params in all.
    values.push_back(column_text(id, "Record key 'id'"));
    values.push_back(column_text(dict_item_or_none(rec, "tenant_id"), "Record key 'tenant_id'"));
    values.push_back(column_text(dict_item_or_none(rec, "user_id"), "Record key 'user_id'"));
    values.push_back(column_text(session_id_of(rec), "Record key 'source.session_id'"));
    values.push_back(column_text(dict_item_or_none(rec, "summary"), "Record key 'summary'"));
    values.push_back(dumps(rec));
    values.push_back(column_vector(embedding_or_none(rec)));
}

// Reserves room for exactly the seven params that add_values appends.
void add(Backend& b, nb::dict rec) {
    std::vector<pg::Param> values;
    values.reserve(7);
    add_values(rec, values);
    run_prepared(b, b.store.sql().add(), values);
}

// Records per statement of add_batch: one commit, and one round trip, for
// each of these rather than for each record.
constexpr size_t kBatchRows = 250;

nb::object add_batch(Backend& b, nb::list records) {
    // Finds the Python object that wraps b, so that add is looked up on its actual type.
    nb::object self = nb::find(&b);
    nb::object add_method = self.attr("add");
    const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    // The list is walked as a for loop walks it, its length read at each
    // step: binding a record runs host code (add(), a number's __str__ or
    // __float__) that may shorten it.
    auto record_at = [&](Py_ssize_t i) {
        // Past the current end this returns a null object, and that ends the loops below. A None
        // item is still a valid object, so it does not end them.
        return i < PyList_GET_SIZE(records.ptr()) ? nb::borrow(PyList_GET_ITEM(records.ptr(), i)) : nb::object();
    };
    // A subclass's add() is called for each record, as it expects.
    const bool own = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<Backend>().ptr());
    if (!own) {
        for (Py_ssize_t i = 0; nb::object item = record_at(i); ++i) add_method(item);
        // Returns the length read at the start, even if the list shrank while it was walked.
        return nb::int_(n);
    }
    // Records go in statements of many rows, each committed on its own. What
    // one record would do alone (an error of its conversion or of the
    // server) it does alone: the records before it are written first, then
    // add() meets it, as a loop of add() would.
    std::vector<nb::object> pending;
    // Holds seven params per pending record, in the same order as pending.
    std::vector<pg::Param> values;
    // The ids already present in the statement being built.
    std::unordered_set<std::string> keys;
    auto flush = [&] {
        if (pending.empty()) return;
        try {
            // add_rows(k) is the statement for k rows, fed the k×7 params in order.
            run(b, b.store.sql().add_rows(pending.size()), values);
        } catch (const pg::DatabaseError&) {
            // The statement wrote none of them.
            for (nb::object& item : pending) add_method(item);
        }
        // The buffers are reset only after the statement succeeds or every retry has returned; an
        // add() that raises ends add_batch with the remaining pending records unwritten.
        pending.clear();
        values.clear();
        keys.clear();
    };
    for (Py_ssize_t i = 0; nb::object item = record_at(i); ++i) {
        const size_t had = values.size();
        // Only exact dicts are converted here; dict subclasses and non-dicts go to add() so that
        // they get its behaviour and errors.
        bool taken = PyDict_CheckExact(item.ptr());
        if (taken) {
            try {
                add_values(item, values);
            } catch (nb::python_error&) {
                // The conversion error is dropped here. The earlier records are flushed, then
                // add() meets this record and raises its own error.
                taken = false;
            }
        }
        if (!taken) {
            // Drops the params this record had partly appended.
            values.resize(had);
            flush();
            add_method(item);
            continue;
        }
        // A key twice in one statement is refused by the server; the later
        // record replaces the earlier one, as it would one add() after another.
        std::string key(values[had].value ? *values[had].value : std::string());
        if (keys.count(key)) {
            // Moves this record's seven params aside, flushes the earlier records, then starts a
            // new statement with them. Example: ids a, b, a give one statement with a and b, then
            // one with the later a, which replaces the first.
            std::vector<pg::Param> mine(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(had)),
                                        std::make_move_iterator(values.end()));
            values.resize(had);
            flush();
            values = std::move(mine);
        }
        keys.insert(std::move(key));
        pending.push_back(std::move(item));
        // Flushes at kBatchRows so that no statement grows past that many rows.
        if (pending.size() == kBatchRows) flush();
    }
    // Writes whatever remains after the list ends.
    flush();
    return nb::int_(n);
}

// No matching row gives None; a stored value that is not a JSON object raises through
// check_result.
nb::object get(Backend& b, nb::str memory_id) {
    std::vector<pg::Param> values = {text_arg(memory_id, "memory_id")};
    pg::Result r = run_prepared(b, b.store.sql().get(), values);
    if (r.rows() == 0) return nb::none();
    return check_result(loads(r.value(0, 0)), Kind::Dict);
}

bool update(Backend& b, nb::str memory_id, nb::dict fields) {
    // Slot 0 is reserved for the JSON of fields and filled last; slot 1 is the id; the refreshed
    // columns follow in the order the calls below set their mask bits.
    std::vector<pg::Param> values = {std::nullopt, text_arg(memory_id, "memory_id")};
    // The derived columns follow the merged record. A top-level merge takes
    // each key of `fields` whole, so the columns of keys that `fields` lacks
    // already hold what the merged record gives them.
    pg::RefreshMask m;
    auto refresh = [&](const char* key, bool& on, auto&& value) {
        // Checks presence only: a key present with the value None still sets its bit and binds
        // what column_text makes of None.
        if (!dict_item(fields, interned(key))) return;  // keys are literals
        on = true;
        values.push_back(value());
    };
    refresh("tenant_id", m.tenant, [&] { return column_text(dict_item_or_none(fields, "tenant_id"), "Record key 'tenant_id'"); });
    refresh("user_id", m.user, [&] { return column_text(dict_item_or_none(fields, "user_id"), "Record key 'user_id'"); });
    // The key "source" refreshes the session column, because the session id lives at
    // source.session_id; a new source without one binds whatever session_id_of gives for it.
    refresh("source", m.session,
            [&] { return column_text(session_id_of(fields), "Record key 'source.session_id'"); });
    refresh("summary", m.summary, [&] { return column_text(dict_item_or_none(fields, "summary"), "Record key 'summary'"); });
    refresh("embedding", m.embedding, [&] { return column_vector(embedding_or_none(fields)); });
    values[0] = dumps(fields);
    pg::Result r = run_prepared(b, b.store.sql().update(m), values);
    // No affected row means no record had that id.
    return r.affected() > 0;
}

bool delete_record(Backend& b, nb::str memory_id) {
    std::vector<pg::Param> values = {text_arg(memory_id, "memory_id")};
    // True only when a row with that id existed and was removed.
    return run_prepared(b, b.store.sql().remove(), values).affected() > 0;
}

// ---------------------------------------------------------------- search and scoped reads
nb::list vector_search(Backend& b, nb::list query_embedding, nb::int_ top_k, double threshold,
                       nb::handle tenant_id, nb::handle user_id, nb::handle session_id, nb::handle allowed) {
    // The runner wraps run(b, ...), so the search uses this store's connection scope and plain
    // exec.
    return vector_hits(
        b.store.sql(),
        [&](const std::string& sql, const std::vector<pg::Param>& values) { return run(b, sql, values); },
        query_embedding, top_k, threshold, tenant_id, user_id, session_id, allowed);
}

nb::list all_records(Backend& b, nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    Scope s = scope_of(tenant_id, user_id, session_id);
    // The scope's mask selects the filters, and its values fill them in the same order.
    pg::Result r = run(b, b.store.sql().all_records(s.mask), s.values);
    nb::list out;
    // Unlike get, the decoded records are not checked to be dicts.
    for (int i = 0; i < r.rows(); ++i) out.append(loads(r.value(i, 0)));
    return out;
}

nb::dict stats(Backend& b, nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    Scope s = scope_of(tenant_id, user_id, session_id);
    pg::Result r = run(b, b.store.sql().count(s.mask), s.values);
    // The count comes back as decimal text and is parsed in base 10 into a Python int, so any size
    // fits.
    std::string n(r.value(0, 0));
    nb::dict out;
    out["count"] = checked(PyLong_FromString(n.c_str(), nullptr, 10));
    return out;
}

void clear(Backend& b, nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    Scope s = scope_of(tenant_id, user_id, session_id);
    // An empty mask gives the unscoped statement, which deletes every row of the table.
    run(b, b.store.sql().clear(s.mask), s.values);
}

void convert_storage_format(Backend&, nb::handle, nb::handle) {
    // Raises only after nanobind has checked the arguments, so wrongly typed arguments raise
    // TypeError first.
    raise(PyExc_NotImplementedError,
          "convert_storage_format is a flat-file operation; the Postgres backend has no on-disk format to convert.");
}

}  // namespace

void bind_backend(nb::module_& m) {
    nb::class_<Backend> cls(m, "PostgresVectorBackend", gc_slots<Backend>(),
                            "Storage backend over one PostgreSQL table: scope columns, the whole record as jsonb "
                            "and its summary vector in a pgvector column with an HNSW cosine index.");
    const auto record = req("record", Kind::Dict).typed("dict[str, typing.Any]");
    // The keyword-only scope filters shared by vector_search, all_records and stats; clear
    // declares its own, which also accept positions.
    const Param scope_kw[] = {kw_opt("tenant_id", Kind::Str), kw_opt("user_id", Kind::Str),
                              kw_opt("session_id", Kind::Str)};
    def(cls,
        {.name = "__init__",
         .params = {req("dsn", Kind::Str), kw_req("embedding_dim", Kind::Int),
                    kw_opt("table", Kind::Str, nb::str("qor_memories"), false),
                    kw_opt("reset", Kind::Flag, nb::bool_(false))}},
        &backend_init,
             "Connects and makes sure the table and its indexes exist.\n\n"
             "Args: dsn: libpq connection string (positional); embedding_dim: width of the vector column "
             "(keyword); table: table name, letters, digits and underscores, not starting with a digit, at "
             "most 57 bytes (keyword, default \"qor_memories\"); reset: drop and recreate the table first "
             "(keyword, default False).\n"
             "Raises: TypeError for wrongly typed arguments; ValueError \"Invalid table name ...\" for a name "
             "outside the rule, before connecting; DatabaseError and its subclasses for connection and schema "
             "failures.");
    def(cls, {.name = "add", .params = {record}}, &add,
             "Writes a record, replacing the row with the same id whole.\n\n"
             "Args: record: dict with an 'id'.\n"
             "Raises: KeyError 'id' when it has none; ValueError for a NUL character in a text column; "
             "TypeError for a value JSON cannot hold; DatabaseError when the server refuses it.");
    def(cls, {.name = "add_batch", .params = {req("records", Kind::List).typed("list[dict[str, typing.Any]]")}, .returns = "int"},
        &add_batch,
             "Calls add() for each record in list order, each committed on its own.\n\n"
             "Args: records: list of dicts.\n"
             "Returns: the number of records given.\n"
             "Raises: the first error of add(); the records before it stay written.");
    def(cls, {.name = "get", .params = {req("memory_id", Kind::Str)}, .returns = "dict[str, typing.Any] | None"}, &get,
             "Reads one record.\n\n"
             "Args: memory_id: text.\n"
             "Returns: a fresh dict, or None when no row has that id.\n"
             "Raises: ValueError for a NUL character; TypeError when the stored value is no JSON object.");
    def(cls, {.name = "update",
         .params = {req("memory_id", Kind::Str), req("fields", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "bool"},
        &update,
             "Merges fields into the stored record at its top level, and refreshes the scope, summary and "
             "embedding columns from the merged record, all in one statement.\n\n"
             "Args: memory_id: text; fields: dict.\n"
             "Returns: True when a row with that id was patched, else False.\n"
             "Raises: ValueError for a NUL character; DatabaseError when the server refuses the patch.");
    def(cls, {.name = "delete", .params = {req("memory_id", Kind::Str)}, .returns = "bool"}, &delete_record,
             "Removes one record.\n\n"
             "Args: memory_id: text.\n"
             "Returns: True when a row was removed, else False.");
    def(cls, {.name = "vector_search",
         .params = {req("query_embedding", Kind::List).typed("list[float]"), kw_req("top_k", Kind::Int),
                    kw_req("threshold", Kind::Float), scope_kw[0], scope_kw[1], scope_kw[2],
                    kw_opt("allowed_ids", Kind::Set).typed("set[str] | None")},
         .returns = "list[dict[str, typing.Any]]"},
        &vector_search,
             "Finds the stored records nearest to a query vector by cosine distance.\n\n"
             "Args: query_embedding: list of numbers (positional); by keyword: top_k (required), threshold "
             "(required), tenant_id, user_id, session_id (scope filters, None for none), allowed_ids (a set of "
             "ids; when given the scope is ignored).\n"
             "Returns: at most top_k hits, best first: copies of the records with 'score' (cosine "
             "similarity, at least threshold) and 'method' \"embedding\".\n"
             "Raises: ValueError for a NUL character; DatabaseError for a vector of another width or a "
             "negative top_k.");
    def(cls, {.name = "all_records", .params = {scope_kw[0], scope_kw[1], scope_kw[2]},
         .returns = "list[dict[str, typing.Any]]"},
        &all_records,
             "Lists the records of a scope (every record when unscoped) as fresh dicts, in no set order.\n\n"
             "Args: tenant_id, user_id, session_id by keyword, each text or None.");
    def(cls, {.name = "stats", .params = {scope_kw[0], scope_kw[1], scope_kw[2]}, .returns = "dict[str, int]"},
        &stats,
             "Counts the records of a scope.\n\n"
             "Args: tenant_id, user_id, session_id by keyword, each text or None.\n"
             "Returns: {'count': int}.");
    def(cls, {.name = "clear",
         .params = {opt("tenant_id", Kind::Str), opt("user_id", Kind::Str), opt("session_id", Kind::Str)}},
        &clear,
             "Deletes the records of a scope, every record when unscoped, in one statement.\n\n"
             "Args: tenant_id, user_id, session_id, in this order, by position or keyword.");
    def(cls, {.name = "convert_storage_format", .params = {req("new_format", Kind::Str), opt("new_file", Kind::Str)}},
        &convert_storage_format,
             "Refused: this store has no on-disk format.\n\n"
             "Args: new_format: text; new_file: text or None.\n"
             "Raises: NotImplementedError always (after the argument checks).");
    // Each call makes a new scope that holds a reference to this store.
    cls.def(
            "_conn", [](Backend& b) { return new_connection_scope(nb::find(&b)); },
            nb::sig("def _conn(self) -> _ConnectionScope"),
            "The connection scope: `with store._conn() as conn:` holds the store's lock and a usable "
            "connection for the block.");
    def_static(cls, {.name = "_session_id", .params = {record}, .returns = "str | None"},
            +[](nb::dict record) { return nb::object(session_id_of(record)); },
            "The record's source.session_id, or None.\n\n"
            "Raises: TypeError \"Expected str, got ...\" for a session id that is not text.");
    def_static(cls, {.name = "_embedding_or_none", .params = {record}, .returns = "list[float] | None"},
            +[](nb::dict record) { return nb::object(embedding_or_none(record)); },
            "The record's embedding when present and non-empty, else None.");
    cls.def_prop_ro("_dsn", [](Backend& b) { return nb::str(b.dsn.c_str(), b.dsn.size()); },
                     "The connection string, as given.")
        .def_prop_ro("_dim", [](Backend& b) { return b.dim; }, "The width of the vector column.")
        .def_prop_ro("_table", [](Backend& b) { return nb::str(b.table.c_str(), b.table.size()); },
                     "The table name, as given.")
        .def_prop_ro("_ext_ensured", [](Backend& b) { return b.store.ext_ensured(); },
                     "True once the extension statement has run on a connection of this store.")
        .def_prop_ro(
            "_connection",
            [](Backend& b) -> nb::object {
                // None until the store has opened its first connection.
                if (!b.store.connection()) return nb::none();
                return nb::cast(ConnectionHandle{b.store.connection()});
            },
            "The connection the store keeps, or None before the first.")
        .def_prop_ro(
            "_conn_pid",
            [](Backend& b) -> nb::object {
                // None when no connection process has been recorded.
                if (!b.store.conn_pid()) return nb::none();
                return nb::int_(static_cast<long>(*b.store.conn_pid()));
            },
            "The process that opened the connection, or None.")
        .def_prop_ro("_conn_lock", [](Backend& b) { return b.lock; },
                     nb::for_getter(nb::sig("def _conn_lock(self) -> threading.Lock")), "The store's lock (threading.Lock).");
}

}  // namespace tolvane::pg_store::bind
