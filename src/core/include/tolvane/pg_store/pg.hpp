// A thin layer over libpq for the PostgreSQL vector store: owned connections
// and results, parameterised statements in text format, and the text forms
// that PostgreSQL reads for vectors and text arrays. Knows nothing of Python.
#pragma once
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane/common/errors.hpp"

struct pg_conn;
struct pg_result;

namespace tolvane::pg_store {

// An error reported by libpq or by the server. `sqlstate` is the server's
// five-character code, empty when the failure never reached the server;
// `connection` marks a connection that could not be opened or was lost.
struct DatabaseError : Error {
    std::string sqlstate;
    bool connection = false;
    DatabaseError(const std::string& message, std::string state, bool conn)
        : Error(message), sqlstate(std::move(state)), connection(conn) {}
};

// One statement parameter: text, or binary in the type's receive format;
// no value is SQL NULL.
struct Param {
    std::optional<std::string> value;
    bool binary = false;
    Param() = default;
    Param(std::nullopt_t) {}
    Param(std::string v, bool bin = false) : value(std::move(v)), binary(bin) {}
    Param(std::optional<std::string> v) : value(std::move(v)) {}
};

class Result {
public:
    Result() = default;
    explicit Result(pg_result* r) : res_(r) {}
    Result(Result&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
    Result& operator=(Result&& o) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    int rows() const;
    int columns() const;
    bool is_null(int row, int col) const;
    std::string_view value(int row, int col) const;
    // Rows the command touched (UPDATE, DELETE, INSERT), 0 for other commands.
    long long affected() const;

private:
    pg_result* res_ = nullptr;
};

// One libpq connection, owned by the process that opened it.
class Connection {
public:
    // Opens a connection with `dsn` exactly as given; libpq's default is
    // autocommit, and nothing here ever starts a transaction.
    static std::shared_ptr<Connection> open(const std::string& dsn);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True when the connection was closed here or libpq reports it broken.
    bool closed() const;
    // Ends the session with the protocol's goodbye. Only for the owner process.
    void close() noexcept;
    // Forgets the connection without a word on its socket. In a forked child
    // the socket is the parent's too: a goodbye (or a TLS close) sent from here
    // would end or corrupt the parent's session, so the child leaks the handle.
    void abandon() noexcept;
    // The process that opened the connection.
    pid_t owner() const { return owner_; }
    int backend_pid() const;

    Result exec(const char* sql);
    // Several statements sent at once (one round trip); the result of each,
    // in order. The first that fails throws, once the server has answered all.
    std::vector<Result> exec_script(const std::string& sql);
    // One parameterised statement, parsed and planned for these values.
    Result exec(const std::string& sql, const std::vector<Param>& params);
    // The same, through a statement prepared once per connection: for the
    // fixed single-row statements whose plan never depends on the values.
    Result exec_prepared(const std::string& sql, const std::vector<Param>& params);

private:
    explicit Connection(pg_conn* c);
    Result check(pg_result* r);
    struct Bound;
    pg_conn* conn_ = nullptr;
    pid_t owner_ = 0;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
};

// pgvector's text form "[x,y,...]" of `n` numbers, each first rounded to the
// 32-bit float that the column stores and written in its shortest round-trip
// form, so the server reads back exactly that float.
void vector_literal(const double* v, size_t n, std::string& out);

// pgvector's binary receive form of the same vector: element count and a
// zero as 16-bit big-endian integers, then each element as a big-endian
// 32-bit float. Saves the server parsing text. Only for 1 to 32767 elements.
void vector_binary(const double* v, size_t n, std::string& out);

// A text[] literal whose elements are always double-quoted with '\\' and '"'
// escaped, so no element can split into several, become NULL or close the
// array early.
std::string text_array_literal(const std::vector<std::string>& items);

// "name" with any '"' doubled: the server takes it as one identifier, whatever
// it holds.
std::string quote_ident(std::string_view name);

// The server folds unquoted identifiers to lower case (ASCII letters only in a
// UTF-8 database); quoting a folded name keeps the table that users see the same
// as an unquoted one would be.
std::string fold_ascii_lower(std::string_view name);

}  // namespace tolvane::pg_store
