// The PostgreSQL vector store's statements and its one reusable connection.
// The binding holds the store's lock around every call of `Store::ensure` and
// every statement; nothing here touches Python.
#pragma once
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/pg_store/pg.hpp"

namespace tolvane::pg_store {

// Which optional scope filters a statement carries; always in the order
// tenant, user, session, each one parameter.
struct ScopeMask {
    bool tenant = false, user = false, session = false;
};

// Which derived columns an update refreshes besides the record; each one
// parameter, in this order, after the patch ($1) and the id ($2).
struct RefreshMask {
    bool tenant = false, user = false, session = false, summary = false, embedding = false;
};

// Statement texts for one table. The table name has passed the binding's
// identifier check and is quoted besides; every value is a parameter.
class Statements {
public:
    // `table` as given by the user (folded to lower case here, as the server
    // would fold it unquoted); `dim` is the vector width in decimal digits.
    Statements(std::string_view table, std::string dim);

    // The statements that make the table and its indexes where missing.
    std::vector<std::string> schema(bool reset) const;
    // A boolean SQL expression read from the catalog alone: true when
    // schema(false) has nothing to add.
    std::string present() const;
    // $1 id, $2 tenant_id, $3 user_id, $4 session_id, $5 summary, $6 record, $7 embedding
    const std::string& add() const { return add_; }
    // add() for `rows` records in one statement: seven parameters per row,
    // in add()'s order. No key may repeat within one statement.
    std::string add_rows(size_t rows) const;
    // $1 id
    const std::string& get() const { return get_; }
    // $1 id
    const std::string& remove() const { return delete_; }
    // $1 patch, $2 id, then the refreshed columns in RefreshMask order
    std::string update(RefreshMask m) const;
    // $1 query vector, then the allowed ids ($2, text[]) or the scope values,
    // then the limit
    std::string vector_search(bool allowed_ids, ScopeMask scope) const;
    std::string all_records(ScopeMask scope) const;
    std::string count(ScopeMask scope) const;
    std::string clear(ScopeMask scope) const;

    const std::string& table() const { return table_; }  // quoted

private:
    std::string where(ScopeMask scope, int first, bool leading_clause) const;
    std::string table_, scope_index_, emb_index_, dim_;
    std::string add_, get_, delete_;
};

// The statement run on every new connection: the client encoding is forced to
// UTF-8 (a connection string may ask for another, which would garble our text),
// and, where pgvector has iterative index scans, HNSW scans are told to go on
// past `hnsw.ef_search` candidates so that filtered searches still find the
// `top_k` rows that exist.
// Also says (third column) whether the database has the `vector` extension.
extern const char* const kSessionSetup;

// How long a schema change waits for a lock before it gives up.
extern const char* const kLockTimeout;

class Generations;

// Makes sure the table has what the store and its readers need, reading the
// catalog first: when nothing is missing (and no reset is asked) it changes
// nothing and takes no lock, so a role that may only read and write the
// table opens it. Otherwise one transaction, under an advisory lock and
// kLockTimeout, makes what is missing; a lock held elsewhere makes it give
// up with an error saying so, leaving nothing waiting on the server.
void open_table(Connection& c, const Statements& sql, const Generations& gen, bool reset);

class Store {
public:
    Store(std::string dsn, Statements sql) : dsn_(std::move(dsn)), sql_(std::move(sql)) {}

    // Makes sure a usable connection is at hand and returns it (creating the
    // `vector` extension first where it is missing). A connection
    // that is closed, was opened by another process, or fails a "SELECT 1"
    // probe is dropped and a new one opened; an inherited one is abandoned, not
    // closed. Blocking; call it with the store's lock held.
    Connection& ensure();

    const Statements& sql() const { return sql_; }
    const std::string& dsn() const { return dsn_; }
    bool ext_ensured() const { return ext_ensured_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }
    std::optional<pid_t> conn_pid() const { return conn_pid_; }

private:
    std::string dsn_;
    Statements sql_;
    bool ext_ensured_ = false;
    std::shared_ptr<Connection> connection_;
    std::optional<pid_t> conn_pid_;
};

}  // namespace tolvane::pg_store
