/*
 * Reads the system clocks, converts calendar dates to and from day ordinals, and parses ISO-8601
 * text. parse_iso first finds where the date ends, then parses the date in calendar or week form.
 * It then skips one UTF-8 separator character and parses the clock and an optional zone. Day
 * ordinals count 0001-01-01 as 1. wall_clock_us, utc_us and age_in_days build on those ordinals to
 * compare a parsed timestamp with the current time. The comparison is in UTC when the timestamp
 * carries an offset and in local wall-clock time when it does not.
 */
#include "tolvane/common/time.hpp"

#include <cstdio>
#include <ctime>

namespace tolvane {

LocalDateTime local_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm lt{};
    // Converts in the process's time zone. tm_year counts from 1900 and tm_mon from 0, hence the
    // adjustments below.
    localtime_r(&secs, &lt);
    LocalDateTime t;
    t.year = lt.tm_year + 1900;
    t.month = lt.tm_mon + 1;
    t.day = lt.tm_mday;
    t.hour = lt.tm_hour;
    t.minute = lt.tm_min;
    t.second = lt.tm_sec;
    // Nanoseconds are truncated, not rounded, to microseconds.
    t.microsecond = static_cast<int>(ts.tv_nsec / 1000);
    return t;
}

std::string format_iso(const LocalDateTime& t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
    // The fraction is printed only when it is nonzero, and always with six digits, so 500
    // microseconds appends ".000500".
    if (t.microsecond != 0) {
        std::snprintf(buf + n, sizeof buf - n, ".%06d", t.microsecond);
    }
    return buf;
}

std::string local_iso_now() { return format_iso(local_now()); }

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds since an arbitrary fixed point, so the value is only meaningful as a difference
    // between two readings.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tolvane

// ---------------------------------------------------------------- ISO-8601 reading
// The grammar and its corner cases follow the host's fromisoformat() (the C
// implementation of Python 3.13), so a timestamp reads the same on both sides.
namespace tolvane {
namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerDay = 86400 * kUsPerSecond;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `p` (bounded by `end`); nullptr when one is missing.
const char* read_digits(const char* p, const char* end, int* out, size_t n) {
    // Accumulates the digits most significant first. The output is written only on success, so a
    // failed read leaves *out untouched.
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p >= end || !is_digit(*p)) return nullptr;
        v = v * 10 + (*p++ - '0');
    }
    *out = v;
    return p;
}

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}


// Where the date ends: the rules of the host's _find_isoformat_datetime_separator.
std::optional<size_t> date_length(std::string_view s) {
    // The caller guarantees at least 7 characters, and a length of exactly 7 returns early, so the
    // index reads below stay in range. Extended calendar text gives 10 and basic calendar text
    // gives 8. Basic week text counts the digits from index 7: fewer than 9 characters decides the
    // length directly, and otherwise the parity of the digit run picks 7 or 8.
    size_t n = s.size();
    if (n == 7) return 7;
    if (s[4] == '-') {
        if (s[5] != 'W') return 10;
        if (n > 8 && s[8] == '-') {
            if (n == 9) return std::nullopt;
            if (n > 10 && is_digit(s[10])) return 8;
            return 10;
        }
        return 8;
    }
    if (s[4] == 'W') {
        size_t idx = 7;
        while (idx < n && is_digit(s[idx])) ++idx;
        if (idx < 9) return idx;
        return idx % 2 == 0 ? 7 : 8;
    }
    return 8;
}

bool iso_week_to_date(int year, int week, int weekday, int* y, int* m, int* d) {
    // Week 0 is always rejected. Week 53 exists only in a long year, one whose January 1 is a
    // Thursday or, in a leap year, a Wednesday. The modulo-7 test reads 0 as Sunday because
    // ordinal 1 falls on a Monday.
    if (week <= 0 || week >= 53) {
        bool long_year = false;
        if (week == 53) {
            int first_weekday = static_cast<int>(days_from_civil(year, 1, 1) % 7);  // 0 = Sunday
            long_year = first_weekday == 4 || (first_weekday == 3 && is_leap(year));
        }
        if (!long_year) return false;
    }
    if (weekday <= 0 || weekday >= 8) return false;
    int64_t jan1 = days_from_civil(year, 1, 1);
    int64_t jan1_weekday = (jan1 + 6) % 7;  // 0 = Monday
    // Week 1 is the week that holds the year's first Thursday. If January 1 is Friday through
    // Sunday (index 4 to 6), week 1 starts the following Monday. Otherwise it starts on the Monday
    // on or before January 1, so a Wednesday (index 2) gives jan1 - 2.
    int64_t week1_monday = jan1 - jan1_weekday + (jan1_weekday > 3 ? 7 : 0);
    int64_t ordinal = week1_monday + (week - 1) * 7 + (weekday - 1);
    civil_from_days(ordinal, y, m, d);
    return true;
}

bool parse_date(std::string_view s, IsoDateTime* t) {
    const char* p = s.data();
    const char* end = p + s.size();
    p = read_digits(p, end, &t->year, 4);
    if (!p) return false;
    // A dash after the year selects the extended form. Every later separator must then match that
    // choice, as the checks at 335 and 345 enforce.
    bool dashes = p < end && *p == '-';
    p += dashes;
    if (p < end && *p == 'W') {
        ++p;
        // A week date without a weekday means Monday.
        int week = 0, weekday = 1;
        p = read_digits(p, end, &week, 2);
        if (!p) return false;
        if (p < end) {
            if ((*p == '-') != dashes) return false;
            p += dashes;
            p = read_digits(p, end, &weekday, 1);
            if (!p) return false;
        }
        if (p != end) return false;
        return iso_week_to_date(t->year, week, weekday, &t->year, &t->month, &t->day);
    }
    p = read_digits(p, end, &t->month, 2);
    if (!p) return false;
    if ((p < end && *p == '-') != dashes) return false;
    p += dashes;
    p = read_digits(p, end, &t->day, 2);
    if (!p || p != end) return false;
    // Only years 1 to 9999 are accepted, and the day is checked against the month's length,
    // including February 29 in leap years.
    return valid_date(t->year, t->month, t->day);
}

// [HH[:?MM[:?SS]]][.,ffffff...] up to `end`. 0: read to the end; 1: one character
// was left before `end` (the host tolerates it before a zone); -1: malformed.
int parse_clock(const char* p, const char* end, int* h, int* m, int* s, int* us) {
    *h = *m = *s = *us = 0;
    // Each field is exactly two digits, and the character after the hour decides between colon
    // form and basic form. In basic form, a character that is not a separator is stepped back over
    // so the next field starts on it. A '.' or ',' jumps straight to the fraction.
    int* fields[3] = {h, m, s};
    bool colons = true;
    for (int i = 0; i < 3; ++i) {
        p = read_digits(p, end, fields[i], 2);
        if (!p) return -1;
        char c = p < end ? *p : '\0';
        ++p;
        if (i == 0) colons = c == ':';
        // Reached when the input ends right after a field. "12:30" ends exactly and returns 0,
        // while "12:30x" has one stray character and returns 1.
        if (p >= end) return c != '\0' && p == end ? 1 : 0;
        if (colons && c == ':') continue;
        if (c == '.' || c == ',') break;
        if (!colons) {
            --p;
            continue;
        }
        return -1;
    }
    size_t left = static_cast<size_t>(end - p);
    // At most six fraction digits are read, then scaled up to microseconds, so ".5" gives 5 *
    // 100000 = 500000. Any further digits are skipped and so truncated, and a separator with no
    // digits after it is malformed.
    size_t take = left >= 6 ? 6 : left;
    if (take == 0) return -1;
    p = read_digits(p, end, us, take);
    if (!p) return -1;
    static const int scale[] = {100000, 10000, 1000, 100, 10, 1};
    *us *= scale[take - 1];
    while (p < end && is_digit(*p)) ++p;
    return p != end ? 1 : 0;
}

bool parse_time(std::string_view s, IsoDateTime* t) {
    const char* begin = s.data();
    const char* end = begin + s.size();
    const char* zone = begin;
    while (zone < end && *zone != 'Z' && *zone != '+' && *zone != '-') ++zone;
    int rv = parse_clock(begin, zone, &t->hour, &t->minute, &t->second, &t->microsecond);
    // A single stray character before the end of the clock is tolerated only when a zone follows
    // it.
    if (rv < 0 || (zone == end && rv == 1)) return false;
    if (t->hour > 23 || t->minute > 59 || t->second > 59) return false;
    if (zone == end) return true;
    t->has_offset = true;
    if (*zone == 'Z') {
        t->offset_us = 0;
        return zone + 1 == end;
    }
    int sign = *zone == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0, ous = 0;
    // The offset must parse with nothing left over. "+05:30" gives 19800 seconds, which is
    // 19,800,000,000 microseconds before the sign is applied, and anything of a full day or more
    // is rejected.
    if (parse_clock(zone + 1, end, &oh, &om, &os, &ous) != 0) return false;
    int64_t offset = ((int64_t(oh) * 3600 + om * 60 + os) * kUsPerSecond + ous);
    if (offset >= kUsPerDay) return false;
    t->offset_us = sign * offset;
    return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
size_t utf8_length(unsigned char lead) {
    // Returns 0 for a continuation byte or an invalid lead byte, which parse_iso then treats as
    // malformed input.
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 0;
}

}  // namespace

bool valid_date(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

int64_t days_from_civil(int year, int month, int day) {
    // Counts years from March, so January and February belong to the previous year and a leap day
    // falls at the end of its year.
    int64_t y = year - (month <= 2 ? 1 : 0);
    // Floors the division for negative years so that each era spans exactly 400 years, or 146097
    // days.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year counted from March 1, with month index 0 meaning March. (153 * index + 2) /
    // 5 yields the cumulative month lengths, for example 31 for April.
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The era count is zero at 0000-03-01, and 0001-01-01 is 306 days later, so subtracting 305
    // makes it ordinal 1.
    return era * 146097 + doe - 305;  // 0001-01-01 -> 1
}

void civil_from_days(int64_t ordinal, int* year, int* month, int* day) {
    // Inverse of days_from_civil, on the era-based algorithm (days since 0000-03-01).
    int64_t z = ordinal + 305;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Year of the era, with the leap days of 4-, 100- and 400-year cycles removed before dividing
    // by 365.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month indices 0 to 9 map to March through December, and 10 and 11 map to January and
    // February. Those last two belong to the following civil year, hence the +1 applied to the
    // year below.
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    *month = m;
    *day = d;
}

std::optional<IsoDateTime> parse_iso(std::string_view text) {
    // Seven characters is the shortest form the grammar accepts, and this check is what keeps
    // date_length's index reads in range.
    if (text.size() < 7) return std::nullopt;
    auto date_len = date_length(text);
    if (!date_len || *date_len > text.size()) return std::nullopt;
    IsoDateTime t;
    if (!parse_date(text.substr(0, *date_len), &t)) return std::nullopt;
    if (*date_len == text.size()) return t;
    // The date/time separator may be any single character, including a multibyte UTF-8 one, whose
    // full byte length is skipped. At least one byte must remain after it for the time.
    size_t sep = utf8_length(static_cast<unsigned char>(text[*date_len]));
    if (sep == 0 || *date_len + sep >= text.size()) return std::nullopt;
    if (!parse_time(text.substr(*date_len + sep), &t)) return std::nullopt;
    return t;
}

int64_t wall_clock_us(const IsoDateTime& t) {
    // Subtracts 1 from the ordinal so that 0001-01-01 00:00:00 maps to 0 microseconds.
    int64_t secs = (days_from_civil(t.year, t.month, t.day) - 1) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return secs * kUsPerSecond + t.microsecond;
}

int64_t wall_clock_us(const LocalDateTime& t) {
    IsoDateTime w;
    w.year = t.year, w.month = t.month, w.day = t.day;
    w.hour = t.hour, w.minute = t.minute, w.second = t.second, w.microsecond = t.microsecond;
    return wall_clock_us(w);
}

// Subtracts the offset, so 13:00 at +01:00 becomes 12:00 UTC. A timestamp without an offset is
// returned as its wall-clock value.
int64_t utc_us(const IsoDateTime& t) { return wall_clock_us(t) - (t.has_offset ? t.offset_us : 0); }

int64_t utc_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr int64_t kEpochDays = 719163;  // 1970-01-01 counted from 0001-01-01
    // Shifts Unix time onto the same scale as wall_clock_us, so the two can be subtracted
    // directly.
    return (kEpochDays - 1) * kUsPerDay + static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000;
}

int64_t age_in_days(const IsoDateTime& t) {
    // A timestamp with an offset is compared with now in UTC. One without an offset is compared
    // with the local wall clock.
    int64_t delta = t.has_offset ? utc_now_us() - utc_us(t) : wall_clock_us(local_now()) - wall_clock_us(t);
    int64_t days = delta / kUsPerDay;
    // Rounds toward negative infinity rather than toward zero, so a delta of -1 microsecond counts
    // as -1 day, not 0.
    if (delta % kUsPerDay != 0 && delta < 0) --days;
    return days;
}

}  // namespace tolvane
