/*
 * Appends JSON fragments to a caller's string: a quoted and escaped string, or a newline with
 * indentation for pretty-printed output.
 */
#include "tolvane/common/json_text.hpp"

namespace tolvane {

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    size_t run = 0;  // start of the current stretch that needs no escape
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// e.g. level 2 with indent 2 appends a newline and 4 spaces.
void append_json_newline(std::string& out, int level, int indent) {
    out += '\n';
    out.append(static_cast<size_t>(level) * static_cast<size_t>(indent), ' ');
}

}  // namespace tolvane
