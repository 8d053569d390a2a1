/*
 * Parses, shifts and orders zone-less local date-times: fixed-width text with optional six-digit
 * microseconds, day shifts kept within years 1 to 9999, and field-by-field comparison.
 */
#include "tolvane/key_registry/moments.hpp"

#include <string>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane::key_registry {

namespace {

// Reads exactly n decimal digits at pos; any other character fails and leaves out untouched.
// Callers check the length first, so every index stays inside s.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<LocalDateTime> parse_moment(std::string_view s) {
    // Only 19 characters (whole seconds) or 26 (a dot and six fraction digits) pass; shorter
    // fractions and zone suffixes fail.
    if (s.size() != 19 && s.size() != 26) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    LocalDateTime t;
    if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
        !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second)) {
        return std::nullopt;
    }
    if (s.size() == 26) {
        if (s[19] != '.' || !digits(s, 20, 6, t.microsecond)) return std::nullopt;
    }
    if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return t;
}

LocalDateTime add_days(const LocalDateTime& t, int64_t days) {
    constexpr int64_t kMaxDays = 999999999;
    // The shift is bounded before it is added, so a huge days value throws OverflowError instead
    // of overflowing n.
    if (days > kMaxDays || days < -kMaxDays) {
        throw OverflowError("days=" + std::to_string(days) + "; must have magnitude <= 999999999");
    }
    int64_t n = days_from_civil(t.year, t.month, t.day) + days;
    if (n < 1 || n > days_from_civil(9999, 12, 31)) throw OverflowError("date value out of range");
    LocalDateTime r = t;
    civil_from_days(n, &r.year, &r.month, &r.day);
    return r;
}

int compare_moments(const LocalDateTime& a, const LocalDateTime& b) {
    const int av[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.microsecond};
    const int bv[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.microsecond};
    // Fields compare most significant first, giving -1, 0 or 1.
    for (int i = 0; i < 7; ++i) {
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace tolvane::key_registry
