// The rows file of a database table's recall index: the file the index is
// checked against, in place of a memory file, for a store whose records live
// in a table. It names the table (its id, and a mark of what the reader must
// have seen unchanged to believe it) and the stamp from which on the table's
// changes are still to be read, then one line per record, in the table's own
// order: the row's stamp, its place in the table and its key. A reader finds
// a hit's row by the key and believes the row only at that stamp, so the
// index never hands out a record that changed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::recall_index {

struct TableRow {
    std::string key;   // the table's primary key
    int64_t gen = 0;   // the stamp of the row's last write (0: before the table kept any)
    uint32_t page = 0, item = 0;  // where the row lies: the table's scan order
};

struct TableState {
    uint32_t table_oid = 0;
    std::string epoch;
    int64_t gen = 0;
};

// "<gen> <page> <item> <key bytes>:<key>\n"
std::string table_row_line(const TableRow& r);
// One line as table_row_line wrote it (its trailing newline included).
std::optional<TableRow> parse_table_row(std::string_view line);

// The whole file: its header line, then the lines; `hash` is the FileHash of
// the bytes cut at every line, and `ranges` each line's [start, length).
struct TableRowsFile {
    std::string bytes;
    uint64_t hash = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> line_hashes;
};
TableRowsFile table_rows_file(const TableState& state, const std::vector<TableRow>& rows);
// The header and rows of a file's bytes; none for bytes table_rows_file
// would not have written.
std::optional<TableState> parse_table_rows(std::string_view bytes, std::vector<TableRow>& rows);

// A JSON array of numbers as the database prints it, each number read as the
// host's float() reads it (correctly rounded); none for anything else (other
// values, numbers out of a double's range).
std::optional<std::vector<double>> number_array(std::string_view json);

}  // namespace tolvane::recall_index
