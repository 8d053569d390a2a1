// tolvane.memory.backends.pg_store: PostgresVectorBackend, the storage backend
// over one PostgreSQL table with a jsonb record and a pgvector column.
//
// Records cross as the host's JSON text (json.dumps / json.loads), vectors as
// pgvector's text form; every value is a statement parameter. The store's
// lock is a threading.Lock taken with the GIL released while waiting, and every
// libpq call runs with the GIL released.
#include <nanobind/nanobind.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/runtime.hpp"
#include "tolvane/pg_store/pg.hpp"
#include "tolvane/pg_store/store.hpp"

namespace nb = nanobind;
namespace pg = tolvane::pg_store;
using namespace tolvane::py;

namespace {

// Prefix of the qualified names given to the exception classes, so DataError is created as
// "tolvane.memory.backends.pg_store.DataError".
constexpr const char* kModule = "tolvane.memory.backends.pg_store";
// Index names append at most "_scope" to the table name, and the server cuts
// identifiers at 63 bytes: a longer name would make the two index names
// collide (or hit the table's own) and IF NOT EXISTS would skip one silently.
constexpr Py_ssize_t kMaxTableBytes = 63 - 6;

// ---------------------------------------------------------------- exceptions
struct ErrorClasses {
    // Each field is filled once by the module init with the class new_error_class returns;
    // DatabaseError derives from Error and every other class here derives from DatabaseError, so
    // database is the catch-all.
    PyObject* error = nullptr;
    PyObject* database = nullptr;
    PyObject* operational = nullptr;
    PyObject* data = nullptr;
    PyObject* integrity = nullptr;
    PyObject* programming = nullptr;
    PyObject* not_supported = nullptr;
    PyObject* internal = nullptr;
} errors;

// Chooses the class by the first two characters of SQLSTATE, its class code; a failure flagged as
// a connection failure is operational whatever its code. Example: "23505" gives "23", so
// IntegrityError; an empty sqlstate gives "" and falls through to DatabaseError.
PyObject* error_class_for(const pg::DatabaseError& e) {
    if (e.connection) return errors.operational;
    std::string cls = e.sqlstate.substr(0, 2);
    // The standard SQLSTATE classes for connection exceptions, transaction rollback, insufficient
    // resources, operator intervention and system errors: trouble outside the statement itself.
    if (cls == "08" || cls == "40" || cls == "53" || cls == "57" || cls == "58") return errors.operational;
    if (cls == "22") return errors.data;
    if (cls == "23") return errors.integrity;
    if (cls == "42") return errors.programming;
    if (cls == "0A") return errors.not_supported;
    if (cls == "XX") return errors.internal;
    return errors.database;
}

// Builds an instance of the chosen class from the message, attaches sqlstate (None when the error
// carried none), then makes it the pending Python error. If decoding or construction fails, it
// returns with that failure pending instead.
void set_database_error(const pg::DatabaseError& e) {
    PyObject* cls = error_class_for(e);
    std::string msg = e.what();
    // "replace" turns invalid UTF-8 in the server's message into replacement characters rather
    // than failing the translation.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;
    PyObject* exc = PyObject_CallOneArg(cls, text);
    Py_DECREF(text);
    if (!exc) return;
    PyObject* state = e.sqlstate.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(e.sqlstate.c_str());
    if (state) {
        PyObject_SetAttrString(exc, "sqlstate", state);
        Py_DECREF(state);
    }
    // The pending error takes its own reference to the instance, so ours is dropped next.
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
}

// Creates a module-level exception class with its qualified name and a class-level sqlstate of
// None, so an instance raised without set_database_error still answers sqlstate. The module
// attribute takes its own reference; the created one is returned.
PyObject* new_error_class(nb::module_& m, const char* name, PyObject* base, const char* doc) {
    std::string full = std::string(kModule) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!cls) throw nb::python_error();
    if (PyObject_SetAttrString(cls, "sqlstate", Py_None) < 0) throw nb::python_error();
    m.attr(name) = nb::borrow(cls);
    return cls;  // one reference kept for the life of the process
}

// ---------------------------------------------------------------- JSON through the host
PyObject* json_dumps = nullptr;
// Both hold references released from their nb::object at module init, so they are never freed;
// dumps and loads call them and need the GIL.
PyObject* json_loads = nullptr;

// Anything json.dumps rejects, such as a value it cannot serialise, propagates as that Python
// exception before any statement is sent.
std::string dumps(nb::handle value) {
    PyObject* s = PyObject_CallOneArg(json_dumps, value.ptr());
    if (!s) throw nb::python_error();
    nb::object text = nb::steal(s);
    return str_utf8(text);
}

nb::object loads(std::string_view text) {
    // Server text is decoded strictly, so invalid UTF-8 raises UnicodeDecodeError instead of
    // reaching json.loads altered.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!s) throw nb::python_error();
    nb::object str = nb::steal(s);
    PyObject* v = PyObject_CallOneArg(json_loads, s);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// ---------------------------------------------------------------- parameters
[[noreturn]] void raise_nul(const std::string& what) {
    // Every caller checks before a statement is built, which is why the message can say nothing
    // was sent.
    raise(PyExc_ValueError,
          what + " contains a NUL character, which PostgreSQL text cannot hold; nothing was sent.");
}

// An argument already checked to be text.
std::string text_arg(nb::handle s, const char* name) {
    // The caller has already checked the type; this only converts and refuses an embedded NUL.
    std::string v = str_utf8(s);
    if (v.find('\0') != std::string::npos) raise_nul(std::string("Argument '") + name + "'");
    return v;
}

// A record value bound to a text column: text as it is, a number as the host's
// str() writes it, None as NULL; anything else is refused here rather than by
// the database.
pg::Param column_text(nb::handle v, const std::string& what) {
    PyObject* o = v.ptr();
    // None binds as SQL NULL.
    if (o == Py_None) return std::nullopt;
    std::string out;
    if (PyUnicode_Check(o)) {
        out = str_utf8(v);
    } else if ((PyLong_Check(o) && !PyBool_Check(o)) || PyFloat_Check(o)) {
        PyObject* s = PyObject_Str(o);
        if (!s) throw nb::python_error();
        out = str_utf8(nb::steal(s));
    } else {
        raise(PyExc_TypeError, what + " must be text or None, got " + py_type_name(v) + ".");
    }
    if (out.find('\0') != std::string::npos) raise_nul(what);
    return out;
}

pg::Param column_vector(nb::handle v) {
    // No vector binds as NULL; embedding_or_none has already turned an empty list into None.
    if (v.is_none()) return std::nullopt;
    if (!PyList_Check(v.ptr())) {
        raise(PyExc_TypeError, std::string("Record key 'embedding' must be a list of numbers, got ") +
                                   py_type_name(v) + ".");
    }
    // One buffer per thread whose capacity survives between calls; list_to_doubles fills it from
    // the list before it is encoded.
    thread_local std::vector<double> xs;
    list_to_doubles(v, xs);
    std::string out;
    // Vectors of at most 32767 elements go in the binary encoding, built by vector_binary and
    // passed with the flag the text form omits.
    if (xs.size() <= 32767) {
        pg::vector_binary(xs.data(), xs.size(), out);
        return pg::Param(std::move(out), true);
    }
    pg::vector_literal(xs.data(), xs.size(), out);  // too wide for the binary form; the server says why
    return pg::Param(std::move(out));
}

// Returns a borrowed value, or None for a missing key, so a missing key and an explicit None look
// the same to every caller.
nb::handle dict_get(nb::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::handle(v) : nb::handle(Py_None);
}

// `source.session_id` of a record: None when `source` is absent or false; a
// true `source` that is no map fails as the host's attribute lookup does.
nb::object session_id_of(nb::handle record) {
    // Any false source (missing, None, an empty dict) gives None without a lookup.
    nb::handle source = dict_get(record, "source");
    int truth = PyObject_IsTrue(source.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::none();
    // The lookup goes through the object's own get, so any object with a get method works and one
    // without fails with AttributeError.
    nb::object sid = source.attr("get")("session_id");
    return check_result(sid, Kind::Str);
}

nb::object embedding_or_none(nb::handle record) {
    // A false embedding, such as an empty list, becomes None, so it is stored as NULL rather than
    // as an empty vector.
    nb::handle emb = dict_get(record, "embedding");
    int truth = PyObject_IsTrue(emb.ptr());
    if (truth < 0) throw nb::python_error();
    return truth ? nb::borrow(emb) : nb::none();
}

// ---------------------------------------------------------------- the store
struct Backend {
    // Kept as the caller's int object so _dim hands back exactly what __init__ received; visited
    // by the GC hooks below.
    nb::object dim;  // the width as the host's int
    std::string dsn;
    std::string table;  // as given
    // Every store operation and every entered _conn() scope take this one lock, which is why
    // with_conn never nests.
    nb::object lock;    // threading.Lock, not re-entrant: no scope ever nests
    // Owns the connection and the statements built for this table and width.
    pg::Store store;

    Backend(nb::object d, std::string s, std::string t, nb::object l, pg::Store st)
        : dim(std::move(d)), dsn(std::move(s)), table(std::move(t)), lock(std::move(l)), store(std::move(st)) {}
};

// Runs `f(connection)` inside the connection scope: the store's lock is held
// (taken with the GIL released while waiting) and the GIL is released while
// the connection is checked and `f` talks to the server. `f` must not touch
// Python objects.
template <class F>
auto with_conn(Backend& b, F&& f) {
    // The guard is built before the GIL is released, so on the way out the GIL is taken back first
    // and the lock is released after, with the GIL held as a Python lock needs.
    LockGuard guard(b.lock);
    nb::gil_scoped_release nogil;
    pg::Connection& c = b.store.ensure();
    // Whatever f returns, including a pg::Result, is what with_conn returns.
    return f(c);
}

// Both run one statement inside the connection scope; run goes through exec, run_prepared through
// exec_prepared, each with the same SQL text and parameters.
pg::Result run(Backend& b, const std::string& sql, const std::vector<pg::Param>& params) {
    return with_conn(b, [&](pg::Connection& c) { return c.exec(sql, params); });
}

pg::Result run_prepared(Backend& b, const std::string& sql, const std::vector<pg::Param>& params) {
    return with_conn(b, [&](pg::Connection& c) { return c.exec_prepared(sql, params); });
}

// mask says which filters are set; values holds only their texts, in tenant, user, session order.
// Example: tenant "t", user None, session "s" gives tenant and session on and values ["t", "s"].
struct Scope {
    pg::ScopeMask mask;
    std::vector<pg::Param> values;
};

Scope scope_of(nb::handle tenant, nb::handle user, nb::handle session) {
    Scope s;
    // None leaves a filter off; any other value must be text without a NUL.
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

// Applies the documented name rule: with underscores removed the name must be non-empty and
// alphanumeric, it must start with a letter or underscore, and its UTF-8 form may not exceed 57
// bytes. Example: "_a1" passes, "1a" and "___" are refused.
std::string table_name_checked(nb::handle name) {
    auto refuse = [&]() {
        nb::object r = nb::steal(PyObject_Repr(name.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        raise(PyExc_ValueError, "Invalid table name " + str_utf8(r));
    };
    // parse_args has already checked the value is text, so the borrow as str holds.
    nb::str s = nb::borrow<nb::str>(name);
    nb::object bare = s.attr("replace")("_", "");
    // str.isalnum and str.isalpha are Unicode-aware, so non-ASCII letters pass this test and are
    // then limited by their UTF-8 byte count.
    if (nb::len(bare) == 0 || !nb::cast<bool>(bare.attr("isalnum")())) refuse();
    // Indexing is safe here: the check above refused an empty name.
    nb::object first = s[0];
    if (!nb::cast<bool>(first.attr("isalpha")()) && PyUnicode_CompareWithASCIIString(first.ptr(), "_") != 0) refuse();
    std::string utf8 = str_utf8(name);
    if (static_cast<Py_ssize_t>(utf8.size()) > kMaxTableBytes) refuse();
    return utf8;
}

// Checks every argument and the table name before connecting, builds the backend on the stack,
// creates the schema, and only then constructs it in self; a failure at any step leaves self
// unconstructed and destroys the local backend.
void backend_init(Backend* self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {
        req("dsn", Kind::Str),
        kw_req("embedding_dim", Kind::Int),
        kw_opt("table", Kind::Str, nb::str("qor_memories"), false),
        kw_opt("reset", Kind::Flag, nb::bool_(false)),
    };
    auto a = parse_args("__init__", args, kwargs, params);
    std::string table = table_name_checked(a[2]);
    std::string dsn = str_utf8(a[0]);
    if (dsn.find('\0') != std::string::npos) raise_nul("Argument 'dsn'");
    nb::object dim = a[1];
    // The width as the host's str() text, which is what the statement texts are built from.
    std::string dim_text = str_utf8(nb::str(dim));
    // Only a truthiness result of exactly 1 turns reset on.
    bool reset = PyObject_IsTrue(a[3].ptr()) == 1;

    Backend b(dim, dsn, table, new_lock(), pg::Store(dsn, pg::Statements(table, dim_text)));
    with_conn(b, [&](pg::Connection& c) {
        // The schema statements run in order on one connection, each without parameters; with
        // reset true the list starts by dropping the table.
        for (const std::string& sql : b.store.sql().schema(reset)) c.exec(sql.c_str());
        return 0;
    });
    new (self) Backend(std::move(b));
}

// GC support: visits the heap type and the two Python objects the backend holds; before
// construction finishes there are no fields to visit.
int backend_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Backend* b = nb::inst_ptr<Backend>(self);
    Py_VISIT(b->dim.ptr());
    Py_VISIT(b->lock.ptr());
    return 0;
}

// Drops the two Python references so the collector can break cycles through them; the C++ strings
// and the store are left to the destructor.
int backend_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    Backend* b = nb::inst_ptr<Backend>(self);
    b->dim.reset();
    b->lock.reset();
    return 0;
}

// Passed to nanobind as extra type slots, adding the traverse and clear hooks above.
PyType_Slot backend_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(backend_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(backend_clear)},
    {0, nullptr},
};

// ---------------------------------------------------------------- record operations
void add(Backend& b, nb::args args, nb::kwargs kwargs) {
    // Seven parameters in the column order the add statement expects: id, tenant, user, session,
    // summary, the whole record as JSON, embedding.
    static const std::vector<Param> params = {req("record", Kind::Dict)};
    auto a = parse_args("add", args, kwargs, params);
    nb::handle rec = a[0];
    PyObject* id = PyDict_GetItemString(rec.ptr(), "id");
    // A missing id raises KeyError('id') as indexing the dict would; a present None passes on as
    // NULL.
    if (!id) {
        PyErr_SetObject(PyExc_KeyError, nb::str("id").ptr());
        throw nb::python_error();
    }
    std::vector<pg::Param> values;
    values.reserve(7);
    values.push_back(column_text(id, "Record key 'id'"));
    values.push_back(column_text(dict_get(rec, "tenant_id"), "Record key 'tenant_id'"));
    values.push_back(column_text(dict_get(rec, "user_id"), "Record key 'user_id'"));
    values.push_back(column_text(session_id_of(rec), "Record key 'source.session_id'"));
    values.push_back(column_text(dict_get(rec, "summary"), "Record key 'summary'"));
    // The record is stored whole, embedding included, as json.dumps writes it.
    values.push_back(dumps(rec));
    values.push_back(column_vector(embedding_or_none(rec)));
    run_prepared(b, b.store.sql().add(), values);
}

// Goes through the instance's Python-level add, so each record is parsed, checked and written as a
// call to add() would be, one statement and one lock scope per record.
nb::object add_batch(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("records", Kind::List)};
    auto a = parse_args("add_batch", args, kwargs, params);
    nb::handle records = a[0];
    // nb::find gives the Python object wrapping this backend.
    nb::object add_method = nb::find(&b).attr("add");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(records.ptr(), i));
        add_method(item);
    }
    // Reached only when every add succeeded, so it equals the number written.
    return nb::int_(PyList_GET_SIZE(records.ptr()));
}

nb::object get(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str)};
    auto a = parse_args("get", args, kwargs, params);
    std::vector<pg::Param> values = {text_arg(a[0], "memory_id")};
    pg::Result r = run_prepared(b, b.store.sql().get(), values);
    // No row with that id gives None.
    if (r.rows() == 0) return nb::none();
    // The first column is the stored record as JSON text, and it must decode to a dict.
    return check_result(loads(r.value(0, 0)), Kind::Dict);
}

bool update(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str), req("fields", Kind::Dict)};
    auto a = parse_args("update", args, kwargs, params);
    nb::handle fields = a[1];
    // Slot 0 waits for the patch JSON and slot 1 holds the id; refreshed columns follow in the
    // fixed order tenant, user, session, summary, embedding, each only when its key is in fields.
    // Example: {"summary": "x"} gives [patch, id, "x"] with only summary on.
    std::vector<pg::Param> values = {std::nullopt, text_arg(a[0], "memory_id")};
    // The derived columns follow the merged record. A top-level merge takes
    // each key of `fields` whole, so the columns of keys that `fields` lacks
    // already hold what the merged record gives them.
    pg::RefreshMask m;
    auto refresh = [&](const char* key, bool& on, auto&& value) {
        // Presence, not value, decides: a key holding None is present and refreshes its column to
        // NULL.
        if (!PyDict_GetItemString(fields.ptr(), key)) return;
        on = true;
        values.push_back(value());
    };
    refresh("tenant_id", m.tenant, [&] { return column_text(dict_get(fields, "tenant_id"), "Record key 'tenant_id'"); });
    refresh("user_id", m.user, [&] { return column_text(dict_get(fields, "user_id"), "Record key 'user_id'"); });
    // A new source replaces the old one whole, so the session column is recomputed from the new
    // source alone, and becomes NULL when it is false.
    refresh("source", m.session,
            [&] { return column_text(session_id_of(fields), "Record key 'source.session_id'"); });
    refresh("summary", m.summary, [&] { return column_text(dict_get(fields, "summary"), "Record key 'summary'"); });
    refresh("embedding", m.embedding, [&] { return column_vector(embedding_or_none(fields)); });
    // The patch is the whole fields dict, serialised after every column value has been checked.
    values[0] = dumps(fields);
    pg::Result r = run_prepared(b, b.store.sql().update(m), values);
    // No row with that id means nothing was affected, hence False.
    return r.affected() > 0;
}

bool delete_record(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("memory_id", Kind::Str)};
    // "delete" is the Python-level name reported in argument errors.
    auto a = parse_args("delete", args, kwargs, params);
    std::vector<pg::Param> values = {text_arg(a[0], "memory_id")};
    return run_prepared(b, b.store.sql().remove(), values).affected() > 0;
}

// ---------------------------------------------------------------- search and scoped reads
nb::list vector_search(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {
        req("query_embedding", Kind::List), kw_req("top_k", Kind::Int),      kw_req("threshold", Kind::Float),
        kw_opt("tenant_id", Kind::Str),     kw_opt("user_id", Kind::Str),    kw_opt("session_id", Kind::Str),
        kw_opt("allowed_ids", Kind::Set),
    };
    auto a = parse_args("vector_search", args, kwargs, params);
    // The scope filters are parsed and checked even when allowed_ids later makes them unused.
    Scope scope = scope_of(a[3], a[4], a[5]);
    nb::list hits;
    // An empty query vector returns no hits without contacting the server.
    if (PyList_GET_SIZE(a[0].ptr()) == 0) return hits;
    nb::handle allowed = a[6];
    // The query vector is always the first parameter.
    std::vector<pg::Param> values = {column_vector(a[0])};
    std::string sql;
    if (!allowed.is_none()) {
        // An empty allowed set can match nothing, so nothing is sent.
        if (PySet_GET_SIZE(allowed.ptr()) == 0) return hits;
        std::vector<std::string> ids;
        ids.reserve(static_cast<size_t>(PySet_GET_SIZE(allowed.ptr())));
        for (nb::handle id : allowed) {
            // None is refused first because column_text maps it to NULL, which has no text to
            // place in the array.
            if (id.is_none()) raise(PyExc_TypeError, "allowed_ids must hold record ids, got None.");
            // Each id is converted as a text column value would be, so a number id is matched by
            // its str() text.
            ids.push_back(*column_text(id, "An id of allowed_ids").value);
        }
        // The ids travel as one text-array literal parameter rather than one parameter each.
        values.push_back(pg::text_array_literal(ids));
        sql = b.store.sql().vector_search(true, {});
    } else {
        for (auto& v : scope.values) values.push_back(std::move(v));
        sql = b.store.sql().vector_search(false, scope.mask);
    }
    // top_k is always the last parameter, as decimal text. Example: [vector, "t", "5"] for a
    // tenant-only scope, or [vector, ids literal, "5"] with allowed_ids.
    values.push_back(str_utf8(nb::str(a[1])));
    // Relies on parse_args having produced a float object, as the unchecked macro requires.
    const double threshold = PyFloat_AS_DOUBLE(a[2].ptr());

    pg::Result r = run(b, sql, values);
    nb::str score_key("score"), method_key("method"), method("embedding");
    // Each row holds the record JSON in column 0 and the similarity score as text in column 1.
    for (int i = 0; i < r.rows(); ++i) {
        std::string score_text(r.value(i, 1));
        double score = std::strtod(score_text.c_str(), nullptr);
        // The threshold is applied here after the server's top_k limit, so fewer than top_k hits
        // can come back; the negated test also drops a NaN score. Example: threshold 0.5 skips
        // 0.42.
        if (!(score >= threshold)) continue;
        nb::object rec = check_result(loads(r.value(i, 0)), Kind::Dict);
        // The score and method are set on the freshly decoded dict, so the stored record is
        // unchanged.
        PyDict_SetItem(rec.ptr(), score_key.ptr(), nb::float_(score).ptr());
        PyDict_SetItem(rec.ptr(), method_key.ptr(), method.ptr());
        hits.append(rec);
    }
    return hits;
}

// The keyword-only scope filters shared by all_records and stats; clear takes them by position
// too.
const std::vector<Param>& scope_params_kw() {
    static const std::vector<Param> p = {kw_opt("tenant_id", Kind::Str), kw_opt("user_id", Kind::Str),
                                         kw_opt("session_id", Kind::Str)};
    return p;
}

nb::list all_records(Backend& b, nb::args args, nb::kwargs kwargs) {
    auto a = parse_args("all_records", args, kwargs, scope_params_kw());
    Scope s = scope_of(a[0], a[1], a[2]);
    pg::Result r = run(b, b.store.sql().all_records(s.mask), s.values);
    nb::list out;
    // Each row's JSON is decoded as it is, without the dict check get applies.
    for (int i = 0; i < r.rows(); ++i) out.append(loads(r.value(i, 0)));
    return out;
}

nb::dict stats(Backend& b, nb::args args, nb::kwargs kwargs) {
    auto a = parse_args("stats", args, kwargs, scope_params_kw());
    Scope s = scope_of(a[0], a[1], a[2]);
    pg::Result r = run(b, b.store.sql().count(s.mask), s.values);
    std::string n(r.value(0, 0));
    nb::dict out;
    // The count arrives as decimal text and becomes a host int in base 10, with no C integer width
    // in between.
    out["count"] = nb::steal(PyLong_FromString(n.c_str(), nullptr, 10));
    return out;
}

void clear(Backend& b, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("tenant_id", Kind::Str), opt("user_id", Kind::Str),
                                              opt("session_id", Kind::Str)};
    auto a = parse_args("clear", args, kwargs, params);
    Scope s = scope_of(a[0], a[1], a[2]);
    // With every filter off the mask is empty and the statement deletes every record.
    run(b, b.store.sql().clear(s.mask), s.values);
}

void convert_storage_format(Backend&, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("new_format", Kind::Str), opt("new_file", Kind::Str)};
    // Arguments are still checked, so wrongly typed ones raise TypeError before the
    // NotImplementedError below.
    parse_args("convert_storage_format", args, kwargs, params);
    raise(PyExc_NotImplementedError,
          "convert_storage_format is a flat-file operation; the Postgres backend has no on-disk format to convert.");
}

// ---------------------------------------------------------------- the connection scope, for callers
// What `_conn()` hands to its block. It keeps the libpq connection alive; once
// the store replaces it, the handle reports itself closed.
struct ConnectionHandle {
    // Shares ownership with the store, so the connection object stays valid while a handle exists
    // even after the store drops it.
    std::shared_ptr<pg::Connection> conn;
};

struct ConnectionScope {
    // A strong reference that keeps the backend alive for as long as the scope exists.
    nb::object owner;  // the store
    // True only between a successful enter and its exit, so the lock is released at most once per
    // entry.
    bool held = false;
};

// Precondition: owner wraps a constructed PostgresVectorBackend.
Backend& backend_of(nb::handle owner) { return *nb::inst_ptr<Backend>(owner); }

nb::object scope_enter(ConnectionScope& s) {
    Backend& b = backend_of(s.owner);
    // A second enter is refused because the lock is not re-entrant and acquiring it again would
    // block this thread for good.
    if (s.held) raise(PyExc_RuntimeError, "This connection scope is already entered.");
    // Called with the GIL held; threading.Lock.acquire gives up the GIL while it waits.
    b.lock.attr("acquire")();
    s.held = true;
    try {
        nb::gil_scoped_release nogil;
        b.store.ensure();
    } catch (...) {
        s.held = false;
        b.lock.attr("release")();
        throw;
    }
    // The handle shares the connection current after ensure().
    return nb::cast(ConnectionHandle{b.store.connection()});
}

bool scope_exit(ConnectionScope& s, nb::args) {
    if (s.held) {
        s.held = false;
        backend_of(s.owner).lock.attr("release")();
    }
    // False lets any exception from the block propagate.
    return false;
}

pg::Connection& live(ConnectionHandle& h) {
    // A handle with no connection, or whose connection reports closed, refuses to run anything.
    if (!h.conn || h.conn->closed()) raise(PyExc_RuntimeError, "The connection is closed.");
    return *h.conn;
}

nb::list handle_execute(ConnectionHandle& h, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("sql", Kind::Str), opt("params", Kind::List)};
    auto a = parse_args("execute", args, kwargs, params);
    std::string sql = text_arg(a[0], "sql");
    std::vector<pg::Param> values;
    if (!a[1].is_none()) {
        // Each parameter goes through column_text, so text, numbers and None are accepted and a
        // number binds as its str() text.
        for (nb::handle v : a[1]) values.push_back(column_text(v, "A statement parameter"));
    }
    // The closed check happens with the GIL held; only the exec below runs without it, since
    // building the rows needs it.
    pg::Connection& c = live(h);
    pg::Result r;
    {
        nb::gil_scoped_release nogil;
        r = c.exec(sql, values);
    }
    nb::list rows;
    // Every value comes back as the server's text form or None, whatever the column type.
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

NB_MODULE(pg_store, m) {
    // Runtime setup from the shared helpers, done before any class is bound.
    configure_leak_warnings();
    register_error_translator();
    nb::object json = import("json");
    // Released references, so both functions stay alive for the process and are never decref'd.
    json_dumps = nb::object(json.attr("dumps")).release().ptr();
    json_loads = nb::object(json.attr("loads")).release().ptr();

    // Each base must exist before its subclasses, so Error comes first, then DatabaseError, then
    // the classes derived from it.
    errors.error = new_error_class(m, "Error", PyExc_Exception, "Base class of the errors of this module.");
    errors.database = new_error_class(m, "DatabaseError", errors.error,
                                      "An error reported by PostgreSQL or by its client library; `sqlstate` holds "
                                      "the server's code when the server sent one.");
    errors.operational = new_error_class(m, "OperationalError", errors.database,
                                         "The connection could not be opened or was lost, or the server refused "
                                         "the work for reasons outside the statement.");
    errors.data = new_error_class(m, "DataError", errors.database,
                                  "The server refused a value: a vector of another width, JSON it cannot hold.");
    errors.integrity = new_error_class(m, "IntegrityError", errors.database, "A constraint of the table failed.");
    errors.programming = new_error_class(m, "ProgrammingError", errors.database,
                                         "The statement does not fit the schema: a missing table or column.");
    errors.not_supported = new_error_class(m, "NotSupportedError", errors.database,
                                           "The server lacks a feature that the statement needs.");
    errors.internal = new_error_class(m, "InternalError", errors.database, "The server reported an internal error.");
    // Only pg::DatabaseError is handled; any other exception leaves the lambda and nanobind passes
    // it on to translators registered earlier.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const pg::DatabaseError& e) {
            set_database_error(e);
        }
    });

    // A handle to the store's connection, without the store's lock of its own.
    nb::class_<ConnectionHandle>(m, "_Connection",
                                 "The store's libpq connection, as handed to the block of `_conn()`.")
        .def_prop_ro("closed", [](ConnectionHandle& h) { return !h.conn || h.conn->closed(); },
                     "True once the connection is closed or broken.")
        .def_prop_ro("backend_pid", [](ConnectionHandle& h) { return h.conn ? h.conn->backend_pid() : 0; },
                     "Process id of the server session behind the connection.")
        .def("execute", &handle_execute,
             "Runs one parameterised statement ($1, $2, ... placeholders).\n\n"
             "Args: sql: the statement; params: list of values (text, numbers or None) or None.\n"
             "Returns: the result rows as tuples of text or None.\n"
             "Raises: DatabaseError and its subclasses; ValueError for a NUL character.");

    // Entering takes the store's lock and checks the connection; exiting releases the lock.
    nb::class_<ConnectionScope>(m, "_ConnectionScope", "The scope returned by `PostgresVectorBackend._conn()`.")
        .def("__enter__", &scope_enter, "Takes the store's lock and makes sure a usable connection is at hand.")
        .def("__exit__", &scope_exit, "Releases the store's lock.");

    // The extra slots give the type the GC traverse and clear hooks defined above.
    nb::class_<Backend>(m, "PostgresVectorBackend", nb::type_slots(backend_slots),
                        "Storage backend over one PostgreSQL table: scope columns, the whole record as jsonb "
                        "and its summary vector in a pgvector column with an HNSW cosine index.")
        .def("__init__", &backend_init,
             "Connects and makes sure the table and its indexes exist.\n\n"
             "Args: dsn: libpq connection string (positional); embedding_dim: width of the vector column "
             "(keyword); table: table name, letters, digits and underscores, not starting with a digit, at "
             "most 57 bytes (keyword, default \"qor_memories\"); reset: drop and recreate the table first "
             "(keyword, default False).\n"
             "Raises: TypeError for wrongly typed arguments; ValueError \"Invalid table name ...\" for a name "
             "outside the rule, before connecting; DatabaseError and its subclasses for connection and schema "
             "failures.")
        .def("add", &add,
             "Writes a record, replacing the row with the same id whole.\n\n"
             "Args: record: dict with an 'id'.\n"
             "Raises: KeyError 'id' when it has none; ValueError for a NUL character in a text column; "
             "TypeError for a value JSON cannot hold; DatabaseError when the server refuses it.")
        .def("add_batch", &add_batch,
             "Calls add() for each record in list order, each committed on its own.\n\n"
             "Args: records: list of dicts.\n"
             "Returns: the number of records given.\n"
             "Raises: the first error of add(); the records before it stay written.")
        .def("get", &get,
             "Reads one record.\n\n"
             "Args: memory_id: text.\n"
             "Returns: a fresh dict, or None when no row has that id.\n"
             "Raises: ValueError for a NUL character; TypeError when the stored value is no JSON object.")
        .def("update", &update,
             "Merges fields into the stored record at its top level, and refreshes the scope, summary and "
             "embedding columns from the merged record, all in one statement.\n\n"
             "Args: memory_id: text; fields: dict.\n"
             "Returns: True when a row with that id was patched, else False.\n"
             "Raises: ValueError for a NUL character; DatabaseError when the server refuses the patch.")
        .def("delete", &delete_record,
             "Removes one record.\n\n"
             "Args: memory_id: text.\n"
             "Returns: True when a row was removed, else False.")
        .def("vector_search", &vector_search,
             "Finds the stored records nearest to a query vector by cosine distance.\n\n"
             "Args: query_embedding: list of numbers (positional); by keyword: top_k (required), threshold "
             "(required), tenant_id, user_id, session_id (scope filters, None for none), allowed_ids (a set of "
             "ids; when given the scope is ignored).\n"
             "Returns: at most top_k hits, best first: copies of the records with 'score' (cosine "
             "similarity, at least threshold) and 'method' \"embedding\".\n"
             "Raises: ValueError for a NUL character; DatabaseError for a vector of another width or a "
             "negative top_k.")
        .def("all_records", &all_records,
             "Lists the records of a scope (every record when unscoped) as fresh dicts, in no set order.\n\n"
             "Args: tenant_id, user_id, session_id by keyword, each text or None.")
        .def("stats", &stats,
             "Counts the records of a scope.\n\n"
             "Args: tenant_id, user_id, session_id by keyword, each text or None.\n"
             "Returns: {'count': int}.")
        .def("clear", &clear,
             "Deletes the records of a scope, every record when unscoped, in one statement.\n\n"
             "Args: tenant_id, user_id, session_id, in this order, by position or keyword.")
        .def("convert_storage_format", &convert_storage_format,
             "Refused: this store has no on-disk format.\n\n"
             "Args: new_format: text; new_file: text or None.\n"
             "Raises: NotImplementedError always (after the argument checks).")
        .def(
            "_conn",
            [](nb::handle self) {
                // Each call returns a new scope holding no lock until it is entered.
                return ConnectionScope{nb::borrow(self), false};
            },
            "The connection scope: `with store._conn() as conn:` holds the store's lock and a usable "
            "connection for the block.")
        .def_static(
            "_session_id",
            [](nb::args args, nb::kwargs kwargs) {
                // Exposes session_id_of with the same argument checking as the methods.
                static const std::vector<Param> params = {req("record", Kind::Dict)};
                auto a = parse_args("_session_id", args, kwargs, params);
                return session_id_of(a[0]);
            },
            "The record's source.session_id, or None.\n\n"
            "Raises: TypeError \"Expected str, got ...\" for a session id that is not text.")
        .def_static(
            "_embedding_or_none",
            [](nb::args args, nb::kwargs kwargs) {
                // Exposes embedding_or_none, so an empty list gives None here too.
                static const std::vector<Param> params = {req("record", Kind::Dict)};
                auto a = parse_args("_embedding_or_none", args, kwargs, params);
                return embedding_or_none(a[0]);
            },
            "The record's embedding when present and non-empty, else None.")
        .def_prop_ro("_dsn", [](Backend& b) { return nb::str(b.dsn.c_str(), b.dsn.size()); },
                     "The connection string, as given.")
        .def_prop_ro("_dim", [](Backend& b) { return b.dim; }, "The width of the vector column.")
        .def_prop_ro("_table", [](Backend& b) { return nb::str(b.table.c_str(), b.table.size()); },
                     "The table name, as given.")
        .def_prop_ro("_ext_ensured", [](Backend& b) { return b.store.ext_ensured(); },
                     "True once the extension statement has run on a connection of this store.")
        .def_prop_ro(
            "_connection",
            [](Backend& b) -> nb::object {
                // None until the store has opened a connection.
                if (!b.store.connection()) return nb::none();
                return nb::cast(ConnectionHandle{b.store.connection()});
            },
            "The connection the store keeps, or None before the first.")
        .def_prop_ro(
            "_conn_pid",
            [](Backend& b) -> nb::object {
                // The pid is optional in the store; when absent the property gives None.
                if (!b.store.conn_pid()) return nb::none();
                return nb::int_(static_cast<long>(*b.store.conn_pid()));
            },
            "The process that opened the connection, or None.")
        .def_prop_ro("_conn_lock", [](Backend& b) { return b.lock; }, "The store's lock (threading.Lock).");
}
