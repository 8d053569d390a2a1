// Local wall-clock timestamps in the record's ISO-8601 form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

struct LocalDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};

// The local time now, with microseconds.
LocalDateTime local_now();
// YYYY-MM-DDTHH:MM:SS[.ffffff]; the fraction is left out when the microseconds are 0,
// as datetime.isoformat() does.
std::string format_iso(const LocalDateTime& t);
std::string local_iso_now();

// ---------------------------------------------------------------- ISO-8601 reading
// A date-time read from ISO-8601 text: wall-clock fields and, when the text gave
// one ("Z" or an offset), the UTC offset.
struct IsoDateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    bool has_offset = false;
    int64_t offset_us = 0;  // east of UTC, in microseconds
};

// Reads what the host's datetime.fromisoformat() reads: calendar dates
// (YYYY-MM-DD, YYYYMMDD) and ISO week dates (YYYY-Www[-D], YYYYWww[D]) alone, or
// followed by any one separator character and a time HH[:MM[:SS[.f...]]] (or
// HHMMSS; "," as decimal mark; digits past the sixth truncated), then "Z" or
// +/-HH[:MM[:SS[.ffffff]]]. Fields are range-checked (a valid day of the month,
// hours 0-23, offsets under 24 hours). nullopt for anything else.
std::optional<IsoDateTime> parse_iso(std::string_view text);

// Proleptic Gregorian day number, 0001-01-01 being day 1 (date.toordinal()).
int64_t days_from_civil(int year, int month, int day);
// Its inverse: the calendar date of a day number.
void civil_from_days(int64_t ordinal, int* year, int* month, int* day);
bool valid_date(int year, int month, int day);

// Microseconds from 0001-01-01T00:00 to the wall-clock fields, offset ignored.
int64_t wall_clock_us(const IsoDateTime& t);
int64_t wall_clock_us(const LocalDateTime& t);
// The same moment in UTC (equals wall_clock_us() for a time without offset).
int64_t utc_us(const IsoDateTime& t);
// The current UTC time on the same scale as utc_us().
int64_t utc_now_us();

// Whole days from `t` to now, rounded down as timedelta.days is: against the
// current UTC time when `t` has an offset, against the local wall clock when it
// has none (so a time one hour ahead gives -1).
int64_t age_in_days(const IsoDateTime& t);

// Microseconds since the monotonic clock's epoch.
int64_t monotonic_us();
double monotonic_seconds();

}  // namespace tolvane
