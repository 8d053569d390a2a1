/*
 * Wraps libpq for one PostgreSQL session. Connection checks that libpq can parse a connection
 * string before connecting, then runs plain, parameterized, prepared or multi-statement SQL. Every
 * failed result becomes a DatabaseError that carries the SQLSTATE and whether the session itself
 * is lost. Result owns one PGresult and clears it once, when destroyed or overwritten by a move.
 * Connection remembers the process that opened it, and when destroyed in another process it drops
 * its handle without finishing the session. Free functions build the vector, text-array and
 * identifier text that the store's statements send.
 */
#include "tolvane/pg_store/pg.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tolvane::pg_store {

namespace {

// A null pointer gives an empty string, and only trailing newlines and spaces are dropped, since
// libpq messages usually end in a newline.
std::string trimmed(const char* s) {
    std::string m = s ? s : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// libpq's words for a string it cannot parse quote the string back (a password
// written without its URI scheme included) and say nothing of the two forms it
// takes: the reason is kept up to its first quoted piece of the string, and the
// forms are named.
std::string unreadable_dsn(const char* libpq_reason) {
    std::string reason = trimmed(libpq_reason);
    // Each marker cuts the reason at its first occurrence, the second acting on what the first
    // left. A reason such as `missing "=" after "abc" in connection info string` becomes `missing
    // "="`, so no part of the string is repeated.
    for (const char* quoted : {" after \"", ": \""}) {
        size_t at = reason.find(quoted);
        if (at != std::string::npos) reason.erase(at);
    }
    return "The PostgreSQL connection string cannot be read (" + reason +
           "): write it as a URI with its scheme, postgresql://user@host:5432/dbname, or as key=value pairs, "
           "host=localhost dbname=tolvane.";
}

}  // namespace

// ---------------------------------------------------------------- Result
Result& Result::operator=(Result&& o) noexcept {
    // Without this check, moving into itself would clear the result and keep the pointer to freed
    // memory.
    if (this != &o) {
        if (res_) PQclear(res_);
        res_ = o.res_;
        o.res_ = nullptr;
    }
    return *this;
}

Result::~Result() {
    if (res_) PQclear(res_);
}

// A moved-from or empty Result reports zero rows and columns instead of calling libpq with a null
// result.
int Result::rows() const { return res_ ? PQntuples(res_) : 0; }

int Result::columns() const { return res_ ? PQnfields(res_) : 0; }

// Unlike rows(), there is no null check here, so row and col must be in range on a held result.
bool Result::is_null(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

std::string_view Result::value(int row, int col) const {
    // The length comes from PQgetlength, so binary values that contain NUL bytes stay whole. The
    // view borrows memory that this Result owns and is invalid once it is cleared.
    return {PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col))};
}

long long Result::affected() const {
    // PQcmdTuples gives an empty string for commands that report no count. That case and a missing
    // result both give 0, while "3" after a three-row UPDATE gives 3.
    const char* n = res_ ? PQcmdTuples(res_) : "";
    return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

// ---------------------------------------------------------------- Connection
Connection::Connection(pg_conn* c) : conn_(c), owner_(getpid()) {}

Connection::~Connection() {
    // In the opening process the session is finished. In a forked child the handle is only
    // dropped, which leaves the server session to the opener.
    if (owner_ == getpid()) {
        close();
    } else {
        abandon();
    }
}

std::shared_ptr<Connection> Connection::open(const std::string& dsn) {
    // A NUL would end the C string that libpq reads and silently cut off the rest.
    if (dsn.find('\0') != std::string::npos) {
        throw ValueError("The connection string contains a NUL character.");
    }
    char* parse_error = nullptr;
    // Parsing first separates an unreadable string from an unreachable server, and the parsed
    // options are only freed.
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &parse_error);
    if (!options) {
        // Null options with no error message mean libpq ran out of memory.
        std::string msg = parse_error ? unreadable_dsn(parse_error) : "Out of memory while reading the connection string.";
        PQfreemem(parse_error);
        throw DatabaseError(msg, "", true);
    }
    PQconninfoFree(options);
    PGconn* c = PQconnectdb(dsn.c_str());
    if (!c) throw DatabaseError("Out of memory while connecting to PostgreSQL.", "", true);
    // A failed connect still returns a handle, which must be finished after its message is copied
    // out.
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = trimmed(PQerrorMessage(c));
        PQfinish(c);
        throw DatabaseError(msg, "", true);
    }
    // The server's notices ("relation already exists, skipping") are not ours
    // to print; libpq would write them to standard error.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return std::shared_ptr<Connection>(new Connection(c));
}

// Also true when libpq reports the link as broken, not only after close().
bool Connection::closed() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

void Connection::close() noexcept {
    if (conn_) PQfinish(conn_);
    // Nulling the handle makes a second close, including the destructor's, do nothing.
    conn_ = nullptr;
}

// Drops the handle without PQfinish, for use in a process that did not open the connection.
void Connection::abandon() noexcept { conn_ = nullptr; }

int Connection::backend_pid() const { return conn_ ? PQbackendPID(conn_) : 0; }

// r is wrapped at once so that it is cleared even when an error is thrown. A null r means libpq
// could not send the command or ran out of memory, so the connection's message is used.
Result Connection::check(pg_result* r) {
    if (!r) {
        throw DatabaseError(trimmed(PQerrorMessage(conn_)), "", PQstatus(conn_) != CONNECTION_OK);
    }
    Result held(r);
    ExecStatusType st = PQresultStatus(r);
    // Every other status is an error. For PGRES_EMPTY_QUERY with no messages, this gives
    // "Unexpected result status PGRES_EMPTY_QUERY.".
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return held;
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string msg;
    // The message is the primary text plus any DETAIL line. Otherwise it falls back to the whole
    // result message, then the connection message, then the status name, so msg is never empty.
    if (primary) {
        msg = primary;
        if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) {
            msg += "\nDETAIL:  ";
            msg += detail;
        }
    } else {
        msg = trimmed(PQresultErrorMessage(r));
        if (msg.empty()) msg = trimmed(PQerrorMessage(conn_));
        if (msg.empty()) msg = std::string("Unexpected result status ") + PQresStatus(st) + ".";
    }
    throw DatabaseError(msg, state ? state : "", PQstatus(conn_) != CONNECTION_OK);
}

Result Connection::exec(const char* sql) {
    if (!conn_) throw DatabaseError("The connection is closed.", "", true);
    return check(PQexec(conn_, sql));
}

std::vector<Result> Connection::exec_script(const std::string& sql) {
    if (!conn_) throw DatabaseError("The connection is closed.", "", true);
    // check(nullptr) always throws, here with the connection's message about the failed send.
    if (!PQsendQuery(conn_, sql.c_str())) check(nullptr);
    std::vector<Result> out;
    std::optional<DatabaseError> failed;
    // Results must be read until null before the connection takes another command, so errors are
    // collected instead of thrown inside the loop. Only the first error is rethrown, and the
    // results gathered before it are discarded.
    while (pg_result* r = PQgetResult(conn_)) {
        try {
            out.push_back(check(r));
        } catch (const DatabaseError& e) {
            if (!failed) failed = e;
        }
    }
    if (failed) throw *failed;
    return out;
}

// Parameter arrays in libpq's shape, borrowed from the Params.
struct Connection::Bound {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    // Pointers borrow each Param's string, so params must outlive the call. A Param without a
    // value stays a null pointer, which libpq sends as SQL NULL. Binary parameters use format 1
    // and may hold NULs, while text ones use format 0.
    explicit Bound(const std::vector<Param>& params) {
        const size_t n = params.size();
        values.assign(n, nullptr);
        lengths.assign(n, 0);
        formats.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const Param& p = params[i];
            if (!p.value) continue;
            if (p.binary) {
                formats[i] = 1;
            } else if (p.value->find('\0') != std::string::npos) {
                // Text parameters travel as C strings: a NUL would silently cut the value.
                throw ValueError("A statement parameter contains a NUL character.");
            }
            values[i] = p.value->data();
            lengths[i] = static_cast<int>(p.value->size());
        }
    }
};

Result Connection::exec(const std::string& sql, const std::vector<Param>& params) {
    if (!conn_) throw DatabaseError("The connection is closed.", "", true);
    Bound b(params);
    // Null type OIDs let the server infer each parameter's type, and the final 0 asks for text
    // results.
    return check(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, b.values.data(),
                              b.lengths.data(), b.formats.data(), 0));
}

Result Connection::exec_prepared(const std::string& sql, const std::vector<Param>& params) {
    if (!conn_) throw DatabaseError("The connection is closed.", "", true);
    Bound b(params);
    // Each distinct SQL text is prepared once per connection and named in order, so the third
    // statement is tolvane_3. The map entry is added only after PQprepare succeeds, so a failed
    // prepare is tried again on the next call.
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        std::string name = "tolvane_" + std::to_string(prepared_.size() + 1);
        check(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    return check(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), b.values.data(),
                                b.lengths.data(), b.formats.data(), 0));
}

// ---------------------------------------------------------------- text forms
void vector_literal(const double* v, size_t n, std::string& out) {
    out.clear();
    // Values are narrowed to float. to_chars writes the shortest text that reads back to the same
    // float, so {0.5, 1.0/3} gives [0.5,0.33333334].
    out.reserve(n * 12 + 2);
    out.push_back('[');
    char buf[48];
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v[i]));
        out.append(buf, r.ptr);
    }
    out.push_back(']');
}

void vector_binary(const double* v, size_t n, std::string& out) {
    // The layout is big-endian: a 16-bit element count, 16 zero bits, then each float's bits. Two
    // elements take 12 bytes, and n is cut to 16 bits.
    out.resize(4 + 4 * n);
    auto put16 = [&](size_t at, uint16_t x) {
        out[at] = static_cast<char>(x >> 8);
        out[at + 1] = static_cast<char>(x & 0xff);
    };
    put16(0, static_cast<uint16_t>(n));
    put16(2, 0);
    for (size_t i = 0; i < n; ++i) {
        float f = static_cast<float>(v[i]);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        char* p = out.data() + 4 + 4 * i;
        p[0] = static_cast<char>(bits >> 24);
        p[1] = static_cast<char>((bits >> 16) & 0xff);
        p[2] = static_cast<char>((bits >> 8) & 0xff);
        p[3] = static_cast<char>(bits & 0xff);
    }
}

// Every item is double-quoted with quotes and backslashes escaped, so commas, braces and empty
// strings survive. a"b and x,y give {"a\"b","x,y"}, and no items give {}.
std::string text_array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

// Inner double quotes are doubled: my"t becomes "my""t".
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Only ASCII letters are lowered and other bytes are left as they are, so Notes becomes notes.
std::string fold_ascii_lower(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tolvane::pg_store
