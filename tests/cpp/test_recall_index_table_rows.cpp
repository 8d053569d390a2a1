/*
 * Round-trips the table-rows file format and pins how it is hashed. table_rows_file turns a
 * TableState and rows into bytes, plus each row line's byte range, a hash per line and a
 * whole-file hash. parse_table_rows reads the bytes back into state and rows, and parse_table_row
 * reads one line. The file hash is checked against a FileHash fed the same gaps and lines, altered
 * bytes must be refused, and number_array is held to plain JSON number arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/table_rows.hpp"

namespace ri = tolvane::recall_index;

TEST(TableRows, FileRoundTripsAndHashesAsTheViewCutsIt) {
    ri::TableState state{4242, "f00d", 17};
    // The second key holds a newline and a digit-colon run and the third is empty, so a reader
    // that split on newlines or colons would misread them; 65535 checks a large item value.
    std::vector<ri::TableRow> rows = {{"a", 3, 0, 1}, {"key with\nnewline and 12:colon", 0, 7, 65535}, {"", 17, 1, 2}};
    const ri::TableRowsFile f = ri::table_rows_file(state, rows);
    std::vector<ri::TableRow> back;
    auto parsed = ri::parse_table_rows(f.bytes, back);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->table_oid, 4242u);
    EXPECT_EQ(parsed->epoch, "f00d");
    EXPECT_EQ(parsed->gen, 17);
    ASSERT_EQ(back.size(), rows.size());
    ri::FileHash h;
    uint64_t at = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(back[i].key, rows[i].key);
        EXPECT_EQ(back[i].gen, rows[i].gen);
        EXPECT_EQ(back[i].page, rows[i].page);
        EXPECT_EQ(back[i].item, rows[i].item);
        // ranges[i] is the start and length of row i's line inside bytes; that slice alone must
        // hash to line_hashes[i] and parse as a single row.
        const auto [start, length] = f.ranges[i];
        const std::string line = f.bytes.substr(start, length);
        EXPECT_EQ(ri::hash_bytes(line.data(), line.size()), f.line_hashes[i]);
        auto one = ri::parse_table_row(line);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->key, rows[i].key);
        // The pieces View::file_hash() cuts: the gap before the line, the line.
        h.update(f.bytes.data() + at, start - at);
        // at is the end of the previous line, so the first gap is everything before row 0 and each
        // later gap is the bytes between two lines.
        h.cut();
        h.update(line.data(), line.size());
        h.cut();
        at = start + length;
    }
    // Bytes after the last line close the hash without a final cut.
    h.update(f.bytes.data() + at, f.bytes.size() - at);
    EXPECT_EQ(h.digest(), f.hash);
    // No rows: one piece, the header.
    const ri::TableRowsFile empty = ri::table_rows_file(state, {});
    ri::FileHash whole;
    whole.update(empty.bytes.data(), empty.bytes.size());
    EXPECT_EQ(whole.digest(), empty.hash);
}

TEST(TableRows, BytesItDidNotWriteAreRefused) {
    const ri::TableRowsFile f = ri::table_rows_file({1, "e", 2}, {{"a", 1, 0, 1}});
    std::vector<ri::TableRow> rows;
    // Each variant must be refused: one byte short, one byte extra, foreign bytes in front, only
    // the first line, and the text "1:a" rewritten as "2:a".
    for (const std::string& bad : {f.bytes.substr(0, f.bytes.size() - 1), f.bytes + "x", "other" + f.bytes,
                                   f.bytes.substr(0, f.bytes.find('\n')), std::string(f.bytes).replace(
                                       f.bytes.find("1:a"), 3, "2:a")}) {
        EXPECT_FALSE(ri::parse_table_rows(bad, rows)) << bad;
    }
    // A line whose last field reads 4:abc, and one whose first field is not a number, are each
    // refused on their own.
    EXPECT_FALSE(ri::parse_table_row("1 2 3 4:abc\n"));
    EXPECT_FALSE(ri::parse_table_row("x 2 3 1:a\n"));
}

TEST(TableRows, NumberArraysReadAsTheHostReadsThem) {
    struct Case {
        const char* json;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"[]", {}},
        {" [ 1 , -2.5e-3,0.1 ] ", {1.0, -2.5e-3, 0.1}},
        {"[0.30000000000000004, 1E+2, 123456789012345678901234567890]",
         {0.30000000000000004, 100.0, 123456789012345678901234567890.0}},
        {"[-0, -0.0]", {0.0, -0.0}},
    };
    for (const Case& c : cases) {
        auto got = ri::number_array(c.json);
        ASSERT_TRUE(got) << c.json;
        ASSERT_EQ(got->size(), c.want.size()) << c.json;
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Values must match exactly and also by sign bit, since == counts -0.0 equal to 0.0:
            // "-0" must come back as positive zero and "-0.0" as negative zero.
            EXPECT_EQ((*got)[i], c.want[i]) << c.json;
            EXPECT_EQ(std::signbit((*got)[i]), std::signbit(c.want[i])) << c.json;
        }
    }
    // Whatever is no plain array of numbers is left to the host's reader.
    for (const char* json : {"null", "[1,]", "[1 2]", "[\"1\"]", "[NaN]", "[Infinity]", "[+1]", "[.5]", "[1.]",
                             "[01]", "[1e400]", "[[1]]", "[1] x", "[true]"}) {
        // Trailing or missing commas, strings, NaN and Infinity, a leading plus, bare or trailing
        // dots, leading zeros, an exponent beyond double range, nesting, trailing text and
        // booleans must all give an empty result.
        EXPECT_FALSE(ri::number_array(json)) << json;
    }
}
