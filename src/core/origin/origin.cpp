/*
 * Trims Unicode white space from UTF-8 text, lower-cases it to normalize an origin, and picks the
 * winning origin: explicit, then the record's, then the environment.
 */
#include "tolvane/origin/origin.hpp"

#include <cstdint>

namespace tolvane::origin {
bool is_space(char32_t c) {
    // The ASCII set adds 0x1c to 0x1f, the separator controls, to tab through carriage return and
    // space.
    if (c <= 0x7f) return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Length of the white-space code point that starts at `pos`, or 0.
size_t space_at(std::string_view s, size_t pos) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) return is_space(c) ? 1 : 0;
    // A multi-byte lead decodes only when its continuation bytes lie inside s; they are masked,
    // not validated.
    if ((c & 0xe0) == 0xc0 && pos + 1 < s.size()) {
        char32_t cp = (char32_t(c & 0x1f) << 6) | (b(pos + 1) & 0x3f);
        return is_space(cp) ? 2 : 0;
    }
    if ((c & 0xf0) == 0xe0 && pos + 2 < s.size()) {
        char32_t cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(pos + 1) & 0x3f) << 6) | (b(pos + 2) & 0x3f);
        return is_space(cp) ? 3 : 0;
    }
    return 0;  // every white-space code point fits in three bytes
}

// Start of the code point that ends just before `end`.
size_t lead_byte_before(std::string_view s, size_t end) {
    // Steps back over at most three continuation bytes, so even ill-formed bytes give a start
    // within four bytes of end.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = lead_byte_before(s, end);
        // Stops when the last code point starts before begin, overlapping trimmed text, or is not
        // one whole white-space code point ending exactly at end.
        if (start < begin || space_at(s, start) != end - start) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool ascii_lower(std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

std::optional<std::string> normalize_origin(std::string_view raw, const LowerFn& unicode_lower) {
    std::string text(trim_space(raw));
    if (text.empty()) return std::nullopt;
    // Non-ASCII text goes to the caller's unicode_lower, whose result may be empty, hence the
    // second check.
    if (!ascii_lower(text)) text = unicode_lower(text);
    if (text.empty()) return std::nullopt;
    return text;
}

Candidate pick_candidate(bool has_explicit, bool has_record_origin) {
    if (has_explicit) return Candidate::Explicit;
    if (has_record_origin) return Candidate::Record;
    return Candidate::Environment;
}

}  // namespace tolvane::origin
