// What a reader that keeps a copy of a table needs to learn what changed
// since, from the table alone, whoever writes (this store, another machine,
// plain SQL, a replication apply). Every row written carries the id of the
// transaction that wrote it (`gen`, stamped by a row trigger), every deleted
// key (and every key an update renamed) is noted in `tolvane_deletions` with
// the id of the transaction that removed it, and a TRUNCATE notes itself
// there as a key of NULL.
//
// No writer takes a lock another writer waits on: transaction ids are handed
// out without one. What makes them safe to read in place of a counter is the
// snapshot's horizon: every transaction a snapshot does not see has an id at
// or above the snapshot's xmin, so a reader that remembers the xmin of the
// snapshot it read finds everything it missed among the rows and deletions
// stamped at or above it, however late the writers commit.
//
// The triggers fire always (also for sessions in replica mode: replication
// apply, restores, bulk loaders). A reader believes only the triggers it saw
// before: their catalog rows (and their functions') are part of what it
// compares, so a disable and enable in between sends it to read the table
// whole, as does a server restarted since (a restored copy reaches the same
// transaction ids through other transactions).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::pg_store {

// The statements of one table. The table name is quoted (and folded) as the
// store's own statements quote it.
class Generations {
public:
    explicit Generations(std::string_view table);

    // A boolean SQL expression, read from the catalog only (no lock, no
    // privilege on the tables): true when the table has everything the
    // migration gives it, triggers enabled always included.
    const std::string& present() const { return present_; }

    // One statement that gives the table what present() looks for: the
    // shared table of deletions, the trigger functions, the row column and
    // its index, the triggers. It takes an advisory lock first, so processes
    // that open the table at once add them once, and it loses no row: rows
    // written before carry no stamp (NULL) and count as older than any.
    const std::string& migration() const { return migration_; }

    // What names a table wherever it is reached from, one row: the cluster's
    // system identifier, the database's oid and the table's (NULL when there
    // is no such table).
    const std::string& identity() const { return identity_; }

    // The read of table `oid` as one script: a repeatable-read snapshot;
    // one row (none when the table is another now or its triggers are not
    // all enabled always): the mark of this server's run and the table's
    // triggers, and the snapshot's horizon; the keys deleted from `since`
    // on (a NULL key: a TRUNCATE); and a cursor `tolvane_rows` over the rows
    // stamped from `since` on (every row when none), each as: key, stamp,
    // place, tenant column, the record without its vector, the record's
    // vector. The snapshot stays open for fetch().
    std::string open_read(uint32_t oid, std::optional<int64_t> since) const;
    // The cursor alone, in a snapshot already open (after "CLOSE tolvane_rows").
    std::string declare_rows(std::optional<int64_t> since) const;
    static std::string fetch(int rows);
    static const char* close_read() { return "COMMIT"; }

    // $1 the keys (text[]): key, stamp, tenant column and record text of those rows.
    const std::string& rows_by_key() const { return rows_by_key_; }

private:
    std::string table_, regclass_literal_;
    std::string present_, migration_, identity_, rows_by_key_;
};

}  // namespace tolvane::pg_store
