// A table's generation: a number the table keeps that every write moves, in
// the same transaction, whoever writes (this store, another machine, plain
// SQL). A statement trigger bumps it, a row trigger stamps every row written
// with it, and deleted keys are kept with the generation that deleted them,
// so a reader that knows the table as of one generation learns what changed
// since from the table alone. A TRUNCATE moves the generation from which
// nothing older can be brought up to date.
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

    // One statement that gives the table its generation when it has none:
    // the shared tables, the trigger functions, the row column and its index,
    // the triggers, and the table's first generation with a new epoch. It
    // takes an advisory lock first, so processes that open the table at once
    // add them once, and it loses no row: rows written before carry no
    // generation (NULL) and count as older than any.
    const std::string& migration() const { return migration_; }

    // The read of a changed table as one script: a repeatable-read snapshot,
    // the table's id, epoch, generation and TRUNCATE generation (no row when
    // the table keeps none), the keys deleted after `since` and a cursor
    // `tolvane_rows` over the rows written after it (every row when none),
    // each as: key, generation, place, tenant column, the record without its
    // vector, the record's vector. The snapshot stays open for fetch().
    std::string open_read(std::optional<int64_t> since) const;
    // The cursor alone, in a snapshot already open (after "CLOSE tolvane_rows").
    std::string declare_rows(std::optional<int64_t> since) const;
    static std::string fetch(int rows);
    static const char* close_read() { return "COMMIT"; }

    // $1 the keys (text[]): key, generation and record text of those rows.
    const std::string& rows_by_key() const { return rows_by_key_; }

private:
    std::string table_, regclass_literal_;
    std::string migration_, rows_by_key_;
};

}  // namespace tolvane::pg_store
