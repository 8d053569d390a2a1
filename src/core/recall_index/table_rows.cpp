// The rows file of a table's recall index.
#include "tolvane/recall_index/table_rows.hpp"

#include <charconv>
#include <cstring>

#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

namespace {

constexpr std::string_view kMagic = "tolvane-table-rows 1 ";

// A decimal integer of `s` from `at` up to the separator `sep`; `at` moves
// past the separator.
template <typename T>
bool read_int(std::string_view s, size_t& at, char sep, T& out) {
    const size_t end = s.find(sep, at);
    if (end == std::string_view::npos || end == at) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + end, out);
    if (ec != std::errc() || p != s.data() + end) return false;
    at = end + 1;
    return true;
}

}  // namespace

std::string table_row_line(const TableRow& r) {
    std::string out = std::to_string(r.gen) + ' ' + std::to_string(r.page) + ' ' + std::to_string(r.item) + ' ' +
                      std::to_string(r.key.size()) + ':';
    out += r.key;
    out += '\n';
    return out;
}

std::optional<TableRow> parse_table_row(std::string_view line) {
    TableRow r;
    size_t at = 0, len = 0;
    if (!read_int(line, at, ' ', r.gen) || !read_int(line, at, ' ', r.page) || !read_int(line, at, ' ', r.item) ||
        !read_int(line, at, ':', len)) {
        return std::nullopt;
    }
    if (len > line.size() - at || line.size() - at - len != 1 || line.back() != '\n') return std::nullopt;
    r.key.assign(line.substr(at, len));
    return r;
}

TableRowsFile table_rows_file(const TableState& state, const std::vector<TableRow>& rows) {
    TableRowsFile f;
    f.bytes.append(kMagic);
    f.bytes += std::to_string(state.table_oid) + ' ' + std::to_string(state.gen) + ' ' +
               std::to_string(state.epoch.size()) + ':' + state.epoch + '\n';
    // The pieces as View::file_hash() cuts them: the gap before each line
    // (the header before the first, nothing before the others), the line,
    // and the gap after the last (nothing).
    FileHash hash;
    hash.update(f.bytes.data(), f.bytes.size());
    f.ranges.reserve(rows.size());
    f.line_hashes.reserve(rows.size());
    for (const TableRow& r : rows) {
        const std::string line = table_row_line(r);
        hash.cut();
        f.ranges.emplace_back(f.bytes.size(), line.size());
        f.bytes += line;
        hash.update(line.data(), line.size());
        f.line_hashes.push_back(hash.cut());
    }
    f.hash = hash.digest();
    return f;
}

std::optional<TableState> parse_table_rows(std::string_view bytes, std::vector<TableRow>& rows) {
    rows.clear();
    if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    size_t at = kMagic.size(), len = 0;
    TableState s;
    if (!read_int(bytes, at, ' ', s.table_oid) || !read_int(bytes, at, ' ', s.gen) || !read_int(bytes, at, ':', len) ||
        len > bytes.size() - at || bytes.size() - at == len || bytes[at + len] != '\n') {
        return std::nullopt;
    }
    s.epoch.assign(bytes.substr(at, len));
    at += len + 1;
    while (at < bytes.size()) {
        // The key may hold newlines: the line ends where its length says.
        size_t p = at;
        int64_t gen = 0;
        uint32_t page = 0, item = 0;
        size_t key_len = 0;
        if (!read_int(bytes, p, ' ', gen) || !read_int(bytes, p, ' ', page) || !read_int(bytes, p, ' ', item) ||
            !read_int(bytes, p, ':', key_len) || key_len >= bytes.size() - p) {
            return std::nullopt;
        }
        auto r = parse_table_row(bytes.substr(at, p + key_len + 1 - at));
        if (!r) return std::nullopt;
        rows.push_back(std::move(*r));
        at = p + key_len + 1;
    }
    return s;
}

std::optional<std::vector<double>> number_array(std::string_view s) {
    std::vector<double> out;
    size_t at = 0;
    auto blanks = [&] {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
    };
    blanks();
    if (at >= s.size() || s[at] != '[') return std::nullopt;
    ++at;
    blanks();
    if (at < s.size() && s[at] == ']') {
        ++at;
        blanks();
        return at == s.size() ? std::optional(out) : std::nullopt;
    }
    for (;;) {
        // JSON's number grammar exactly; from_chars alone would take "inf",
        // "nan", a leading '+' or a bare '.'.
        const size_t from = at;
        if (at < s.size() && s[at] == '-') ++at;
        if (at >= s.size() || !(s[at] >= '0' && s[at] <= '9')) return std::nullopt;
        if (s[at] == '0') {
            ++at;
        } else {
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        }
        bool integer = true;
        if (at < s.size() && s[at] == '.') {
            integer = false;
            ++at;
            if (at >= s.size() || !(s[at] >= '0' && s[at] <= '9')) return std::nullopt;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            integer = false;
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            if (at >= s.size() || !(s[at] >= '0' && s[at] <= '9')) return std::nullopt;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        }
        double d = 0;
        auto [p, ec] = std::from_chars(s.data() + from, s.data() + at, d);
        // Out of range (the host reads inf or 0.0 there, or refuses a long
        // integer): the caller reads the array as the host does.
        if (ec != std::errc() || p != s.data() + at) return std::nullopt;
        // An integer is the host's int, whose float is never -0.0.
        if (integer && d == 0.0) d = 0.0;
        out.push_back(d);
        blanks();
        if (at >= s.size()) return std::nullopt;
        if (s[at] == ']') break;
        if (s[at] != ',') return std::nullopt;
        ++at;
        blanks();
    }
    ++at;
    blanks();
    if (at != s.size()) return std::nullopt;
    return out;
}

}  // namespace tolvane::recall_index
