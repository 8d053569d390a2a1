// Local wall-clock timestamps in the record's ISO-8601 form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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

// Microseconds since the monotonic clock's epoch.
int64_t monotonic_us();
double monotonic_seconds();

}  // namespace tolvane
