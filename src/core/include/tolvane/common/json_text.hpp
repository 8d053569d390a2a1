// JSON text in the host's json.dumps form with ensure_ascii=False.
#pragma once
#include <string>
#include <string_view>

namespace tolvane {

// Appends `utf8` as a quoted JSON string: the quote, the backslash and the
// control characters below U+0020 are escaped (\n, \r, \t, \b, \f, else \u00xx
// in lowercase hex); every other character, DEL and non-ASCII included, is
// written as itself.
void append_json_string(std::string& out, std::string_view utf8);

// A line break followed by `level` * `indent` spaces.
void append_json_newline(std::string& out, int level, int indent = 2);

}  // namespace tolvane
