// The registry's moments: local wall-clock time without a zone, written as
// YYYY-MM-DDTHH:MM:SS[.ffffff].
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvane/common/time.hpp"

namespace tolvane::key_registry {

// Reads exactly the form the registry writes (the fraction, when present, has
// six digits) with every field in range; anything else gives nullopt so the
// caller can hand the text to a fuller reader.
std::optional<LocalDateTime> parse_moment(std::string_view text);

// The same wall-clock fields `days` days later (earlier when negative), as
// naive date arithmetic does. OverflowError when |days| exceeds 999999999 or
// the date leaves the years 1 to 9999.
LocalDateTime add_days(const LocalDateTime& t, int64_t days);

// <0, 0 or >0 as a is before, equal to or after b.
int compare_moments(const LocalDateTime& a, const LocalDateTime& b);

}  // namespace tolvane::key_registry
