/*
 * Builds the SQL that a PostgreSQL-backed store runs against one table, and keeps that store's
 * session ready. Statements folds and quotes the table and index names once, then composes
 * inserts, updates, scoped filters and vector searches whose $n placeholders must match the order
 * in which callers bind parameters. Store::ensure reuses the cached connection only in the process
 * that opened it and only after a probe query succeeds. Otherwise it opens a new connection, runs
 * the session setup and creates pgvector if it is missing. open_table checks that the table, its
 * indexes and the generations' objects exist, and creates any that are missing in one transaction
 * with a lock timeout, under an advisory lock.
 */
#include "tolvane/pg_store/store.hpp"

#include <unistd.h>

#include "tolvane/pg_store/generations.hpp"

namespace tolvane::pg_store {

// Returns one row of three columns, and column 2 is 't' when pgvector is installed.
// hnsw.iterative_scan is set only for extension versions 0.8 and later, comparing the numeric
// parts before any '-': 0.8.0 gives {0,8,0} >= {0,8}, while 0.7.4 sets nothing. false makes each
// setting last for the session.
const char* const kSessionSetup =
    "SELECT set_config('client_encoding', 'UTF8', false), "
    "(SELECT set_config('hnsw.iterative_scan', 'strict_order', false) FROM pg_extension "
    "WHERE extname = 'vector' AND string_to_array(split_part(extversion, '-', 1), '.')::int[] >= '{0,8}'), "
    "EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'vector')";

// Used both as the SET LOCAL value and in open_table's message when the timeout expires.
const char* const kLockTimeout = "2s";

namespace {

// Runs `ddl` in one transaction that waits at most kLockTimeout for any
// lock: a session holding the table (even a reader's open transaction)
// makes it give up rather than queue, and every statement behind it with it.
// On a failure the transaction is rolled back and the error rethrown.
void run_ddl(Connection& c, const std::string& ddl) {
    try {
        c.exec_script(std::string("BEGIN;\nSET LOCAL lock_timeout = '") + kLockTimeout + "';\n" + ddl + ";\nCOMMIT");
    } catch (const DatabaseError& e) {
        // After a connection failure, ROLLBACK is not tried. Otherwise an error mid-script leaves
        // the transaction aborted, and rolling it back keeps the session usable. A failed ROLLBACK
        // is swallowed so that the original error is the one rethrown.
        if (!e.connection) {
            try {
                c.exec("ROLLBACK");
            } catch (const DatabaseError&) {
            }
        }
        throw;
    }
}

}  // namespace

// Folding before quoting gives an unquoted name's meaning and keeps other characters literal.
// Index names derive from the folded name, so Notes gives "notes", "notes_scope" and "notes_emb".
Statements::Statements(std::string_view table, std::string dim) : dim_(std::move(dim)) {
    const std::string folded = fold_ascii_lower(table);
    table_ = quote_ident(folded);
    scope_index_ = quote_ident(folded + "_scope");
    emb_index_ = quote_ident(folded + "_emb");
    add_ = add_rows(1);
    get_ = "SELECT record FROM " + table_ + " WHERE id = $1";
    delete_ = "DELETE FROM " + table_ + " WHERE id = $1";
}

std::string Statements::add_rows(size_t rows) const {
    std::string out = "INSERT INTO " + table_ + "(id, tenant_id, user_id, session_id, summary, record, embedding) VALUES ";
    for (size_t r = 0; r < rows; ++r) {
        // Row r takes placeholders 7r+1 through 7r+7 in column order, so row 1 uses $8 to $14.
        // PostgreSQL rejects a batch in which two rows share an id, because ON CONFLICT cannot
        // update one row twice.
        auto p = [&](int k) { return "$" + std::to_string(7 * r + static_cast<size_t>(k)); };
        out += r ? ", (" : "(";
        out += p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + "::jsonb, " + p(7) +
               "::vector)";
    }
    return out +
           " ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, user_id = EXCLUDED.user_id, "
           "session_id = EXCLUDED.session_id, summary = EXCLUDED.summary, record = EXCLUDED.record, "
           "embedding = EXCLUDED.embedding";
}

std::vector<std::string> Statements::schema(bool reset) const {
    std::vector<std::string> out;
    // Reset drops the table first. Every other statement is idempotent, and the ALTER adds
    // tenant_id to an existing table that lacks it.
    if (reset) out.push_back("DROP TABLE IF EXISTS " + table_);
    out.push_back("CREATE TABLE IF NOT EXISTS " + table_ +
                  " (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, summary text, "
                  "record jsonb NOT NULL, embedding vector(" +
                  dim_ + "))");
    out.push_back("ALTER TABLE " + table_ + " ADD COLUMN IF NOT EXISTS tenant_id text");
    out.push_back("CREATE INDEX IF NOT EXISTS " + scope_index_ + " ON " + table_ + "(tenant_id, user_id, session_id)");
    out.push_back("CREATE INDEX IF NOT EXISTS " + emb_index_ + " ON " + table_ +
                  " USING hnsw (embedding vector_cosine_ops)");
    return out;
}

std::string Statements::present() const {
    const std::string rel = "to_regclass('" + table_ + "')";
    auto index = [](const std::string& quoted) { return "to_regclass('" + quoted + "') IS NOT NULL"; };
    // True only when the table, its live tenant_id column and both indexes all resolve.
    // to_regclass yields NULL for a missing name.
    return "(" + rel + " IS NOT NULL AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = " + rel +
           " AND attname = 'tenant_id' AND NOT attisdropped) AND " + index(scope_index_) + " AND " +
           index(emb_index_) + ")";
}

// Adds one equality per enabled column, in tenant, user, session order, numbered from first.
// leading_clause says a WHERE already exists. With user and session set, first=1 and
// leading_clause false, the result is ` WHERE user_id = $1 AND session_id = $2`, and an empty mask
// gives "".
std::string Statements::where(ScopeMask scope, int first, bool leading_clause) const {
    std::string out;
    int n = first;
    auto clause = [&](bool on, const char* column) {
        if (!on) return;
        out += leading_clause ? " AND " : " WHERE ";
        leading_clause = true;
        out += column;
        out += " = $" + std::to_string(n++);
    };
    clause(scope.tenant, "tenant_id");
    clause(scope.user, "user_id");
    clause(scope.session, "session_id");
    return out;
}

std::string Statements::update(RefreshMask m) const {
    // $1 is merged into record, with its keys replacing existing ones, and $2 is the id. Enabled
    // columns take numbers from $3 in order, so only summary and embedding give summary = $3,
    // embedding = $4::vector.
    std::string out = "UPDATE " + table_ + " SET record = record || $1::jsonb";
    int n = 3;
    auto set = [&](bool on, const char* column, const char* cast) {
        if (!on) return;
        out += ", ";
        out += column;
        out += " = $" + std::to_string(n++) + cast;
    };
    set(m.tenant, "tenant_id", "");
    set(m.user, "user_id", "");
    set(m.session, "session_id", "");
    set(m.summary, "summary", "");
    set(m.embedding, "embedding", "::vector");
    out += " WHERE id = $2";
    return out;
}

std::string Statements::vector_search(bool allowed_ids, ScopeMask scope) const {
    // $1 is the query vector, and score is 1 minus the cosine distance.
    std::string out = "SELECT record, 1 - (embedding <=> $1::vector) AS score FROM " + table_ +
                      " WHERE embedding IS NOT NULL";
    int next = 2;
    if (allowed_ids) {
        out += " AND id = ANY($2::text[])";
        next = 3;
    } else {
        out += where(scope, 2, true);
        // Each enabled scope flag counts as 1. With tenant and user set, the limit becomes $4,
        // while with allowed_ids the scope is ignored and the limit is $3.
        next += scope.tenant + scope.user + scope.session;
    }
    out += " ORDER BY embedding <=> $1::vector LIMIT $" + std::to_string(next);
    return out;
}

// Scope filters here start at $1 because there are no other parameters.
std::string Statements::all_records(ScopeMask scope) const { return "SELECT record FROM " + table_ + where(scope, 1, false); }

std::string Statements::count(ScopeMask scope) const { return "SELECT count(*) FROM " + table_ + where(scope, 1, false); }

std::string Statements::clear(ScopeMask scope) const { return "DELETE FROM " + table_ + where(scope, 1, false); }

Connection& Store::ensure() {
    std::shared_ptr<Connection> candidate = connection_;
    if (candidate) {
        // A connection inherited across a fork is abandoned rather than finished, which leaves the
        // opener's session alone. One that libpq already reports as broken is finished.
        if (!conn_pid_ || *conn_pid_ != getpid()) {
            candidate->abandon();
            candidate.reset();
        } else if (candidate->closed()) {
            candidate->close();
            candidate.reset();
        }
    }
    if (candidate) {
        try {
            // The probe catches a link the server dropped since the last use. Any error discards
            // the connection.
            candidate->exec("SELECT 1");
        } catch (const DatabaseError&) {
            candidate->close();
            candidate.reset();
        }
    }
    if (!candidate) {
        // A new connection is kept only once it is fully set up; on a failure
        // here it is closed on the way out and the next entry tries again.
        std::shared_ptr<Connection> fresh = Connection::open(dsn_);
        // If setup throws, fresh is never stored, and its destructor closes it.
        Result setup = fresh->exec(kSessionSetup);
        // When the extension was missing, setup runs again after creating it, so iterative_scan
        // can now be set.
        if (setup.value(0, 2) != "t") {
            // Only when missing: creating it takes a lock and a right that
            // most roles lack.
            try {
                run_ddl(*fresh, "CREATE EXTENSION IF NOT EXISTS vector");
            } catch (const DatabaseError& e) {
                if (e.connection) throw;
                // 42501 is insufficient_privilege. The rewritten error keeps the SQLSTATE and is
                // not marked as a connection error.
                const std::string what = e.sqlstate == "42501"
                                             ? "this role may not create it"
                                             : "creating it failed";
                throw DatabaseError("The extension \"vector\" (pgvector) is not installed in this database and " +
                                        what + " (" + e.what() +
                                        "). An administrator runs, once, in this database: CREATE EXTENSION vector;",
                                    e.sqlstate, false);
            }
            fresh->exec(kSessionSetup);
        }
        ext_ensured_ = true;
        connection_ = std::move(fresh);
        // Recording the pid lets a later call tell a forked child from the opener.
        conn_pid_ = getpid();
    }
    return *connection_;
}

void open_table(Connection& c, const Statements& sql, const Generations& gen, bool reset) {
    const std::string present = "SELECT " + sql.present() + " AND " + gen.present();
    // Without reset, one query that finds everything present skips all DDL and locks.
    if (!reset && c.exec(present.c_str()).value(0, 0) == "t") return;
    // The same advisory lock as the migration's: whoever comes second finds
    // the work done and changes nothing.
    std::string ddl = "SELECT pg_advisory_xact_lock(1953459809, 1)";
    // With reset, the DROP runs outside the guarded block, so the block then finds the table
    // absent and recreates everything.
    std::vector<std::string> schema = sql.schema(reset);
    if (reset) {
        ddl += ";\n" + schema.front();
        schema.erase(schema.begin());
    }
    // The guarded block lets a session that waited on the advisory lock skip work that is already
    // done. The generations' migration follows in the same transaction.
    ddl += ";\nDO $schema$ BEGIN IF NOT " + sql.present() + " THEN\n";
    for (const std::string& s : schema) ddl += s + ";\n";
    ddl += "END IF; END $schema$;\n" + gen.migration();
    try {
        run_ddl(c, ddl);
    } catch (const DatabaseError& e) {
        if (e.connection) throw;
        // Another opener may have finished the work while this one waited.
        if (!reset && e.sqlstate == "55P03" && c.exec(present.c_str()).value(0, 0) == "t") return;
        const std::string table = sql.table();
        if (e.sqlstate == "55P03") {
            throw DatabaseError("Table " + table +
                                    " needs its columns, indexes or triggers added, and another session holds a "
                                    "lock on it (or is adding them): gave up after " +
                                    kLockTimeout + " rather than queue behind it. Nothing was changed; try again.",
                                e.sqlstate, false);
        }
        if (e.sqlstate == "42501") {
            throw DatabaseError("Table " + table +
                                    " needs its columns, indexes or triggers added, and this role may not add "
                                    "them (" +
                                    e.what() + "). Its owner opens the store once to add them.",
                                e.sqlstate, false);
        }
        // Any other error keeps its own message.
        throw;
    }
}

}  // namespace tolvane::pg_store
