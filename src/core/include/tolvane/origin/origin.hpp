// The origin of a memory record: the client that wrote it, a trimmed lower-case
// token. The explicit value wins, then the one on the record, then the process
// default; a blank value counts as none.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::origin {

// The documented client tokens. Nothing checks an origin against them.
inline constexpr std::array<std::string_view, 5> KNOWN_ORIGINS = {"claude-code", "codex", "grok", "api",
                                                                   "custom"};

// The environment variable that holds the process's default origin.
inline constexpr const char* ORIGIN_ENV = "TOLVANE_ORIGIN";

// Whether the host counts a code point as white space (str.isspace, and the \s of
// its regular expressions): the set listed below.
bool is_space(char32_t c);

// UTF-8 text without the leading and trailing code points that the host counts as
// white space (str.isspace: ASCII controls 9-13 and 28-31, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_space(std::string_view utf8);

// Lower-cases ASCII letters in place. Returns false, leaving the text as it was,
// when it holds a non-ASCII byte: Unicode case mapping (with its special cases,
// final sigma and expansions) is then the host's job.
bool ascii_lower(std::string& text);

// Lower-cases text that ascii_lower() gave back.
using LowerFn = std::function<std::string(std::string_view)>;

// The origin that a raw value gives: trimmed, lower-cased, none when empty.
std::optional<std::string> normalize_origin(std::string_view raw, const LowerFn& unicode_lower);

// Which value decides an origin.
enum class Candidate { Explicit, Record, Environment };

// The explicit value when it is given (even blank), else the record's own when it
// has one, else the environment.
Candidate pick_candidate(bool has_explicit, bool has_record_origin);

}  // namespace tolvane::origin
