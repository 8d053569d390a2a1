/*
 * Tests the time helpers in tolvane/common/time.hpp. A table of ISO strings drives parse_iso, and
 * each row's parsed fields and offset are compared with the host's answer. Other tests check four
 * fixed days_from_civil ordinals and that format_iso output reads back through parse_iso. They
 * also check that utc_us makes differently offset times agree while wall_clock_us does not, and
 * that utc_now_us tracks std::time. The age_in_days checks take their inputs from shift_local and
 * shift_utc, which build timestamps from the live clock at a given distance in seconds from now.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tolvane/common/time.hpp"

using namespace tolvane;

namespace {

// One parse expectation; rows with ok false list only text and ok, so the defaulted fields below
// are never compared for them.
struct IsoCase {
    const char* text;
    // True when parse_iso must return a value; false when it must return an empty optional.
    bool ok;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
    // Must be true exactly when the text carries Z or a numeric offset; naive times leave it
    // false.
    bool has_offset = false;
    // Offset east of UTC in microseconds, e.g. +02:00 is 7200 s = 7200000000, and -02:30:15 is
    // -(7200+1800+15) s = -9015000000.
    long long offset_us = 0;
};

// Expected values are what the host's datetime.fromisoformat() gives (None/ValueError as ok=false).
const IsoCase kIsoCases[] = {
    {"2026-03-01", true, 2026, 3, 1, 0, 0, 0, 0, false, 0LL},
    {"20260301", true, 2026, 3, 1, 0, 0, 0, 0, false, 0LL},
    {"2026-03-01T14", true, 2026, 3, 1, 14, 0, 0, 0, false, 0LL},
    {"2026-03-01T14:05", true, 2026, 3, 1, 14, 5, 0, 0, false, 0LL},
    {"2026-03-01T1405", true, 2026, 3, 1, 14, 5, 0, 0, false, 0LL},
    {"2026-03-01T14:05:09", true, 2026, 3, 1, 14, 5, 9, 0, false, 0LL},
    {"2026-03-01T140509", true, 2026, 3, 1, 14, 5, 9, 0, false, 0LL},
    {"2026-03-01T14:05:09.2", true, 2026, 3, 1, 14, 5, 9, 200000, false, 0LL},
    {"2026-03-01T14:05:09.250000", true, 2026, 3, 1, 14, 5, 9, 250000, false, 0LL},
    {"2026-03-01T14:05:09.2500001", true, 2026, 3, 1, 14, 5, 9, 250000, false, 0LL},
    {"2026-03-01T14:05:09,25", true, 2026, 3, 1, 14, 5, 9, 250000, false, 0LL},
    {"2026-03-01T14:05:09.1234567891", true, 2026, 3, 1, 14, 5, 9, 123456, false, 0LL},
    {"2026-03-01 14:05:09", true, 2026, 3, 1, 14, 5, 9, 0, false, 0LL},
    {"2026-03-01x14:05:09", true, 2026, 3, 1, 14, 5, 9, 0, false, 0LL},
    {"2026-03-01T14:05:09Z", true, 2026, 3, 1, 14, 5, 9, 0, true, 0LL},
    {"2026-03-01T14:05:09z", false},
    {"2026-03-01T14:05:09+02:00", true, 2026, 3, 1, 14, 5, 9, 0, true, 7200000000LL},
    {"2026-03-01T14:05:09+0200", true, 2026, 3, 1, 14, 5, 9, 0, true, 7200000000LL},
    {"2026-03-01T14:05:09+02", true, 2026, 3, 1, 14, 5, 9, 0, true, 7200000000LL},
    {"2026-03-01T14:05:09-02:30:15", true, 2026, 3, 1, 14, 5, 9, 0, true, -9015000000LL},
    {"2026-03-01T14:05:09+02:30:15.5", true, 2026, 3, 1, 14, 5, 9, 0, true, 9015500000LL},
    {"2026-03-01T14:05:09.5+02:00", true, 2026, 3, 1, 14, 5, 9, 500000, true, 7200000000LL},
    {"2026-W09", true, 2026, 2, 23, 0, 0, 0, 0, false, 0LL},
    {"2026-W09-7", true, 2026, 3, 1, 0, 0, 0, 0, false, 0LL},
    {"2026W097", true, 2026, 3, 1, 0, 0, 0, 0, false, 0LL},
    {"2026W09", true, 2026, 2, 23, 0, 0, 0, 0, false, 0LL},
    {"2026-03-01T24:00:00", false},
    {"2026-02-29", false},
    {"2024-02-29", true, 2024, 2, 29, 0, 0, 0, 0, false, 0LL},
    {"2026-03-01T14:05:60", false},
    {"2026-03-01T", false},
    {"2026-03-01T14:5", false},
    {"2026-3-1", false},
    {" 2026-03-01", false},
    {"2026-03-01 ", false},
    {"2026-03-01T14:05:09+24:00", false},
    {"2026-03-01T14:05:09+23:59", true, 2026, 3, 1, 14, 5, 9, 0, true, 86340000000LL},
    {"2026-03-01T14:05:09.", false},
    {"0000-01-01", false},
    {"0001-01-01", true, 1, 1, 1, 0, 0, 0, 0, false, 0LL},
    {"9999-12-31T23:59:59.999999", true, 9999, 12, 31, 23, 59, 59, 999999, false, 0LL},
    {"2026-03-01T14:05:09Z+00:00", false},
    {"2026-03-01T14:05:09+00:00Z", false},
    {"2026-03-01T14:05:09 +02:00", true, 2026, 3, 1, 14, 5, 9, 0, true, 7200000000LL},
    {"2026-03-01T14:05:09.25Z", true, 2026, 3, 1, 14, 5, 9, 250000, true, 0LL},
    {"2026-03-01T14:05:09.000000", true, 2026, 3, 1, 14, 5, 9, 0, false, 0LL},
    {"2026-03-01\xc3""\xa9""14:05", true, 2026, 3, 1, 14, 5, 0, 0, false, 0LL},
    {"2026-03-01T14:05:09-00:00", true, 2026, 3, 1, 14, 5, 9, 0, true, 0LL},
    {"2026-03-01T14Z", true, 2026, 3, 1, 14, 0, 0, 0, true, 0LL},
    {"2026-03-01T14:05Z", true, 2026, 3, 1, 14, 5, 0, 0, true, 0LL},
    {"2026-0301", false},
    {"202603-01", false},
    {"2026-03-01T14:05:09.123+0530", true, 2026, 3, 1, 14, 5, 9, 123000, true, 19800000000LL},
    {"2026-03-01T14:05:09.123456789Z", true, 2026, 3, 1, 14, 5, 9, 123456, true, 0LL},
    {"2026-03-01T12:00:00+1", false},
    {"2026-03-01T14:05:09x", false},
    {"2026-03-01T14:05:09 ", false},
    {"2026-03-01T14:05x", false},
    {"2026-03-01T14x", false},
    {"2026-03-01T14:05:09.5x", false},
    {"2026-03-01T14:05:09.5 +01:00", false},
    {"2026-03-01T14:05 +01:00", true, 2026, 3, 1, 14, 5, 0, 0, true, 3600000000LL},
    {"2026-03-01T14:05:09+01:00x", false},
    {"2026-03-01T14:05:09+01:", false},
    {"2026-03-01T14:05:09+0", false},
    {"2026-03-01T14:05:09+01:0", false},
    {"2026-03-01T14:05:09+01:00:0", false},
    {"2026-03-01T14:05:09+01:00:00.1234567", true, 2026, 3, 1, 14, 5, 9, 0, true, 3600123456LL},
    {"2026-03-01T14:05:09.12345a", false},
    {"2026-03-01T140509.5", true, 2026, 3, 1, 14, 5, 9, 500000, false, 0LL},
    {"2026-03-01T14:0509", false},
    {"2026-03-01T1405:09", false},
    {"2026-03-01T14:05:09-", false},
    {"2026-03-01T14:05:09Zx", false},
    {"2026-03-01Z", false},
    {"2026-03-01T14.5", true, 2026, 3, 1, 14, 0, 0, 500000, false, 0LL},
    {"2026-03-01T14:05.5", true, 2026, 3, 1, 14, 5, 0, 500000, false, 0LL},
    {"2026-03-01T+01:00", false},
    {"2026-W53-1", true, 2026, 12, 28, 0, 0, 0, 0, false, 0LL},
    {"2020-W53-1", true, 2020, 12, 28, 0, 0, 0, 0, false, 0LL},
    {"2025-W53-1", false},
    {"2026-W00", false},
    {"2026-W09-8", false},
    {"2026-03-01TT14", false},
    {"2026-03-01\xf0""\x9f""\x98""\x80""14:05", true, 2026, 3, 1, 14, 5, 0, 0, false, 0LL},
    {"2026-03-01T14:05:09 Z", true, 2026, 3, 1, 14, 5, 9, 0, true, 0LL},
    {"2026-03-01T14:05:09.Z", true, 2026, 3, 1, 14, 5, 9, 0, true, 0LL},
    {"2026-03-01T14:05:09+01:00.5", true, 2026, 3, 1, 14, 5, 9, 0, true, 3600500000LL},
    {"+2026-03-01", false},
    {"2026-03-01T14:05:09+01:60", true, 2026, 3, 1, 14, 5, 9, 0, true, 7200000000LL},
    {"2026-03-01T14:05:09:5", true, 2026, 3, 1, 14, 5, 9, 500000, false, 0LL},
    {"2026-03-01T14:05:09-23:59:59.999999", true, 2026, 3, 1, 14, 5, 9, 0, true, -86399999999LL},
    {"2026", false},
    {"2026-03", false},
    {"1999-12-31T23:59:59.999999-12:00", true, 1999, 12, 31, 23, 59, 59, 999999, true, -43200000000LL},
    {"2026-06-31", false},
    {"2026-13-01", false},
    {"2026-00-10", false},
    {"2026-03-00", false},
    {"2026-03-01T12:00:00.1+", false},
    {"2026-03-01T23:59:59,999999Z", true, 2026, 3, 1, 23, 59, 59, 999999, true, 0LL},
    {"2026-W01-1T10:00", true, 2025, 12, 29, 10, 0, 0, 0, false, 0LL},
    {"2026W011T10:00", true, 2025, 12, 29, 10, 0, 0, 0, false, 0LL},
    {"2026-W011", false},
};

// Empty fixture whose only role is to carry one IsoCase per generated test.
class IsoParity : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoParity, ReadsWhatTheHostReads) {
    const IsoCase& c = GetParam();
    auto t = parse_iso(c.text);
    // ASSERT stops the case here on a mismatch, so the dereferences below never touch an empty
    // optional; the input text is streamed to name the failing row.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // Rejected rows have nothing more to compare.
    if (!c.ok) return;
    EXPECT_EQ(t->year, c.year);
    EXPECT_EQ(t->month, c.month);
    EXPECT_EQ(t->day, c.day);
    EXPECT_EQ(t->hour, c.hour);
    EXPECT_EQ(t->minute, c.minute);
    EXPECT_EQ(t->second, c.second);
    EXPECT_EQ(t->microsecond, c.microsecond);
    EXPECT_EQ(t->has_offset, c.has_offset);
    EXPECT_EQ(t->offset_us, c.offset_us);
}

// Generates one test per kIsoCases entry under the Time prefix, so adding a row adds a test.
INSTANTIATE_TEST_SUITE_P(Time, IsoParity, ::testing::ValuesIn(kIsoCases));

TEST(Time, OrdinalsAreTheHosts) {
    // Ordinal 1 is 0001-01-01, so the count starts at one, not zero.
    EXPECT_EQ(days_from_civil(1, 1, 1), 1);
    EXPECT_EQ(days_from_civil(1970, 1, 1), 719163);
    // A leap day in a year divisible by 400 must exist and count.
    EXPECT_EQ(days_from_civil(2000, 2, 29), 730179);
    // Upper end of the range the table also accepts in its 9999-12-31 row.
    EXPECT_EQ(days_from_civil(9999, 12, 31), 3652059);
}

TEST(Time, WhatWeWriteWeRead) {
    LocalDateTime now = local_now();
    // Covers no fraction, a fraction with trailing zeros, and the smallest nonzero fraction with
    // leading zeros.
    for (int us : {0, 250000, 1}) {
        now.microsecond = us;
        auto t = parse_iso(format_iso(now));
        ASSERT_TRUE(t.has_value());
        // format_iso writes a naive local time, so the parsed result must carry no offset.
        EXPECT_FALSE(t->has_offset);
        // Compares through wall_clock_us, so any field difference in the round trip shows up as a
        // differing count.
        EXPECT_EQ(wall_clock_us(*t), wall_clock_us(now));
    }
}

TEST(Time, OffsetsMeetOnUtc) {
    auto a = parse_iso("2026-03-01T14:00:00+02:00");
    auto b = parse_iso("2026-03-01T12:00:00Z");
    auto c = parse_iso("2026-03-01T07:30:00-04:30");
    ASSERT_TRUE(a && b && c);
    // 14:00+02:00 and 07:30-04:30 both subtract their offsets to reach 12:00 UTC.
    EXPECT_EQ(utc_us(*a), utc_us(*b));
    EXPECT_EQ(utc_us(*c), utc_us(*b));
    // Wall clocks read 14:00 and 12:00, showing wall_clock_us ignores the offset that utc_us
    // applies.
    EXPECT_NE(wall_clock_us(*a), wall_clock_us(*b));
}

TEST(Time, UtcNowAgreesWithTheSystemClock) {
    // Truncated to whole seconds to match std::time's resolution.
    int64_t ours = utc_now_us() / 1000000;
    // Seconds from day 1 to 1970-01-01: (719163 - 1) * 86400 = 62135596800, so the check holds
    // only if utc_now_us counts from 0001-01-01 00:00 UTC.
    int64_t epoch = (days_from_civil(1970, 1, 1) - 1) * 86400;
    // Two seconds of slack absorb truncation and the gap between the two clock reads.
    EXPECT_NEAR(static_cast<double>(ours - epoch), static_cast<double>(std::time(nullptr)), 2.0);
}

std::string shift_local(int64_t seconds) {
    // The local wall clock `seconds` from now, written as the system writes timestamps.
    time_t when = std::time(nullptr) + seconds;
    // Zero-initialised so fields localtime_r does not set are not left indeterminate.
    tm lt{};
    localtime_r(&when, &lt);
    LocalDateTime t;
    // tm counts years from 1900 and months from 0, so both are shifted to the civil values
    // LocalDateTime holds.
    t.year = lt.tm_year + 1900, t.month = lt.tm_mon + 1, t.day = lt.tm_mday;
    t.hour = lt.tm_hour, t.minute = lt.tm_min, t.second = lt.tm_sec;
    // Only whole-second fields are set, so the string reflects local time to the second.
    return format_iso(t);
}

// The UTC time `seconds` from now, written with a trailing Z so parse_iso sees a zero offset.
std::string shift_utc(int64_t seconds) {
    time_t when = std::time(nullptr) + seconds;
    tm ut{};
    gmtime_r(&when, &ut);
    char buf[32];
    // For four-digit years the output is 20 characters plus the terminator, well within 32 bytes.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &ut);
    return buf;
}

TEST(Time, AgeInWholeDaysRoundsDown) {
    // 328 days plus two extra hours ago; the two-hour margin keeps a one-hour daylight-saving
    // shift from dropping the count to 327.
    EXPECT_EQ(age_in_days(*parse_iso(shift_local(-3600 * 24 * 328 - 7200))), 328);  // a DST hour cannot move it
    // Two hours in the future gives -1, so a partial day is rounded toward negative infinity
    // rather than toward zero.
    EXPECT_EQ(age_in_days(*parse_iso(shift_local(7200))), -1);  // hours ahead
    // A minute ago is still day zero.
    EXPECT_EQ(age_in_days(*parse_iso(shift_local(-60))), 0);
    // Two days and a minute ago in UTC rounds down to 2 once the offset is taken into account.
    EXPECT_EQ(age_in_days(*parse_iso(shift_utc(-86400 * 2 - 60))), 2);
    // An hour ahead in UTC still counts as a partial future day, giving -1.
    EXPECT_EQ(age_in_days(*parse_iso(shift_utc(3600))), -1);
}

}  // namespace
