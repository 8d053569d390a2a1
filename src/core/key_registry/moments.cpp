#include "tolvane/key_registry/moments.hpp"

#include <string>

#include "tolvane/common/errors.hpp"

namespace tolvane::key_registry {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : dim[m - 1];
}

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

// Day number counted from 0001-01-01 = 1, as date.toordinal() does.
int64_t to_ordinal(int y, int m, int d) {
    int64_t yy = y - 1;
    int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    for (int i = 1; i < m; ++i) days += days_in_month(y, i);
    return days + d;
}

void from_ordinal(int64_t n, int& y, int& m, int& d) {
    // Civil-from-days over the proleptic Gregorian calendar, shifted so that
    // ordinal 1 is 0001-01-01.
    int64_t z = n + 305;  // days since 0000-03-01
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

std::optional<LocalDateTime> parse_moment(std::string_view s) {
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
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
        t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return t;
}

LocalDateTime add_days(const LocalDateTime& t, int64_t days) {
    constexpr int64_t kMaxDays = 999999999;
    if (days > kMaxDays || days < -kMaxDays) {
        throw OverflowError("days=" + std::to_string(days) + "; must have magnitude <= 999999999");
    }
    int64_t n = to_ordinal(t.year, t.month, t.day) + days;
    if (n < 1 || n > to_ordinal(9999, 12, 31)) throw OverflowError("date value out of range");
    LocalDateTime r = t;
    from_ordinal(n, r.year, r.month, r.day);
    return r;
}

int compare_moments(const LocalDateTime& a, const LocalDateTime& b) {
    const int av[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.microsecond};
    const int bv[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.microsecond};
    for (int i = 0; i < 7; ++i) {
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace tolvane::key_registry
