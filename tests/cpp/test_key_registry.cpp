/*
 * Exercises the key-registry helpers in isolation: API key and token id generation and hashing,
 * the parsing, ordering and day arithmetic of local moments, the sliding request window, the
 * first-wins digest index and JSON string escaping. Each case builds its own objects, so no state
 * passes between cases, and each parameterised instance pairs one input with its expected result.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/key_registry/digest_index.hpp"
#include "tolvane/key_registry/keys.hpp"
#include "tolvane/key_registry/moments.hpp"
#include "tolvane/key_registry/request_window.hpp"

using namespace tolvane;
using namespace tolvane::key_registry;

TEST(ApiKeys, FormsAndDigest) {
    // Keys are the prefix plus 43 characters of the URL-safe base64 alphabet; token ids are the
    // prefix plus 16 lowercase hex digits.
    std::regex key_form("^qor_[A-Za-z0-9_-]{43}$"), id_form("^tok_[0-9a-f]{16}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string key = generate_api_key();
        ASSERT_TRUE(std::regex_match(key, key_form)) << key;
        ASSERT_TRUE(std::regex_match(generate_token_id(), id_form));
        seen.insert(key);
    }
    // All 200 keys must differ, since a repeat would leave the set smaller.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(hash_api_key("qor_abc"), sha256_hex("qor_abc"));
    EXPECT_EQ(hash_api_key("").size(), 64u);
    EXPECT_TRUE(has_key_prefix("qor_"));
    // The prefix check is case-sensitive and needs the underscore.
    EXPECT_FALSE(has_key_prefix("qor"));
    EXPECT_FALSE(has_key_prefix("QOR_x"));
}

struct MomentCase {
    const char* text;
    bool ok;
};
class Moments : public ::testing::TestWithParam<MomentCase> {};
TEST_P(Moments, ReadsOnlyTheRegistryForm) { EXPECT_EQ(parse_moment(GetParam().text).has_value(), GetParam().ok); }
// Only a T-separated date and time with no fraction or exactly six fractional digits is read; a
// missing leap day, month 13, hour 24, a short fraction, any zone suffix, year 0 and empty text
// yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Moments,
    ::testing::Values(MomentCase{"2024-02-29T23:59:59", true}, MomentCase{"2024-02-29T23:59:59.000001", true},
                      MomentCase{"2023-02-29T10:00:00", false}, MomentCase{"2024-13-01T10:00:00", false},
                      MomentCase{"2024-01-01T24:00:00", false}, MomentCase{"2024-01-01 10:00:00", false},
                      MomentCase{"2024-01-01T10:00:00.123", false}, MomentCase{"2024-01-01T10:00:00Z", false},
                      MomentCase{"2024-01-01T10:00:00+01:00", false}, MomentCase{"0000-01-01T00:00:00", false},
                      MomentCase{"junk", false}, MomentCase{"", false}));

TEST(Moments, FieldsAndOrder) {
    auto a = parse_moment("2024-05-06T07:08:09.000010");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->year, 2024);
    EXPECT_EQ(a->microsecond, 10);
    auto b = parse_moment("2024-05-06T07:08:09");
    // Equal to the second, the fraction (10 microseconds against none) breaks the tie.
    EXPECT_GT(compare_moments(*a, *b), 0);
    EXPECT_EQ(compare_moments(*b, *b), 0);
    EXPECT_LT(compare_moments(*b, *a), 0);
}

TEST(Moments, AddDaysKeepsTheWallClock) {
    LocalDateTime t{2024, 2, 28, 13, 14, 15, 16};
    auto r = add_days(t, 1);
    EXPECT_EQ(format_iso(r), "2024-02-29T13:14:15.000016");
    // 366 days from 2024-02-28 lands on 2025-02-28 because the span crosses 2024-02-29, and the
    // time of day carries over unchanged.
    EXPECT_EQ(format_iso(add_days(t, 366)), "2025-02-28T13:14:15.000016");
    // -789 days: 730 back reaches 2022-02-28, then 28 more reach 2022-01-31 and 31 more reach
    // 2021-12-31.
    EXPECT_EQ(format_iso(add_days(t, -365 * 2 - 59)), "2021-12-31T13:14:15.000016");
    EXPECT_EQ(format_iso(add_days(LocalDateTime{9999, 12, 30}, 1)), "9999-12-31T00:00:00");
    EXPECT_EQ(format_iso(add_days(LocalDateTime{1, 1, 2}, -1)), "0001-01-01T00:00:00");
    // Every day of four centuries round-trips through the ordinal arithmetic.
    LocalDateTime d{2000, 1, 1};
    // 146097 days is exactly 400 Gregorian years, so the walk from 2000-01-01 ends on 2400-01-01,
    // and each step must be undone by the step back.
    for (int i = 0; i < 146097; ++i) {
        LocalDateTime n = add_days(d, 1);
        ASSERT_EQ(add_days(n, -1).day, d.day);
        d = n;
    }
    EXPECT_EQ(format_iso(d), "2400-01-01T00:00:00");
}

TEST(Moments, AddDaysOverflowsInsteadOfWrapping) {
    LocalDateTime t{2024, 1, 1};
    EXPECT_THROW(add_days(t, 1000000000), OverflowError);
    EXPECT_THROW(add_days(t, -1000000000), OverflowError);
    // 999999999 passes the magnitude limit but leaves the year range, so it throws as well.
    EXPECT_THROW(add_days(t, 999999999), OverflowError);
    EXPECT_THROW(add_days(LocalDateTime{9999, 12, 31}, 1), OverflowError);
    EXPECT_THROW(add_days(LocalDateTime{1, 1, 1}, -1), OverflowError);
    try {
        add_days(t, 1000000000);
    } catch (const OverflowError& e) {
        EXPECT_STREQ(e.what(), "days=1000000000; must have magnitude <= 999999999");
    }
}

TEST(RequestWindow, SixtySecondWindow) {
    RequestWindow w;
    w.record(100.0);
    w.record(130.0);
    // At 159.9 both records are under 60 s old, and two reach a limit of 2.
    EXPECT_TRUE(w.limited(159.9, 2));
    EXPECT_FALSE(w.limited(160.0, 2));  // the first is exactly 60 s old: dropped
    EXPECT_EQ(w.times().size(), 1u);
    // A limit of zero or below never limits.
    EXPECT_FALSE(w.limited(160.0, 0));
    EXPECT_FALSE(w.limited(160.0, -5));
}

TEST(RequestWindow, StaysBoundedWithoutALimit) {
    RequestWindow w;
    for (int i = 0; i < 100000; ++i) w.record(i * 0.5);
    // Pruning happens on record alone: one record each half second leaves about 120 in any 60 s,
    // within the bound of 121, with limited() never called.
    EXPECT_LE(w.times().size(), 121u);
    EXPECT_GE(w.times().front(), 100000 * 0.5 - 60.0);
}

TEST(DigestIndex, FirstRecordWins) {
    DigestIndex idx;
    EXPECT_TRUE(idx.insert_if_absent(std::string(64, 'a'), 0));
    // A duplicate digest is refused and keeps its first position, 0.
    EXPECT_FALSE(idx.insert_if_absent(std::string(64, 'a'), 1));
    EXPECT_TRUE(idx.insert_if_absent(std::string(64, 'b'), 2));
    EXPECT_EQ(idx.find(std::string(64, 'a')), 0u);
    EXPECT_EQ(idx.find(std::string(64, 'b')), 2u);
    EXPECT_FALSE(idx.find(std::string(63, 'a')));
    EXPECT_FALSE(idx.find(""));
}

struct EscapeCase {
    std::string in;
    const char* out;
};
class JsonString : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(JsonString, MatchesHostDumps) {
    std::string s;
    append_json_string(s, GetParam().in);
    EXPECT_EQ(s, GetParam().out);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    ::testing::Values(EscapeCase{"", "\"\""}, EscapeCase{"plain", "\"plain\""},
                      EscapeCase{"a\"b\\c", "\"a\\\"b\\\\c\""}, EscapeCase{"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                      EscapeCase{std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
                      EscapeCase{"\x7f/", "\"\x7f/\""}, EscapeCase{"é☃\xf0\x9f\x98\x80", "\"é☃\xf0\x9f\x98\x80\""}));
