#include "tolvane/hooks/text.hpp"

#include <algorithm>
#include <array>

#include "tolvane/origin/origin.hpp"

namespace tolvane::hooks {
namespace {

using origin::is_space;

bool is_lower_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f'); }
bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_token_char(char32_t c) { return is_ascii_alnum(c) || c == U'_' || c == U'-'; }
bool is_jwt_char(char32_t c) { return is_token_char(c) || c == U'.'; }

bool has_prefix(TextView text, size_t pos, TextView prefix) {
    return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

size_t run_length(TextView text, size_t pos, bool (*in_class)(char32_t)) {
    size_t end = pos;
    while (end < text.size() && in_class(text[end])) ++end;
    return end - pos;
}

// One letter of a label under the host's case-insensitive matching: besides the
// two ASCII cases, "i" also matches U+0130 and U+0131, "k" the Kelvin sign and
// "s" the long s.
bool letter_matches(char32_t c, char32_t lower) {
    if (c == lower || c == lower - 32) return true;
    switch (lower) {
        case U'i': return c == 0x130 || c == 0x131;
        case U'k': return c == 0x212a;
        case U's': return c == 0x17f;
        default: return false;
    }
}

// Length of `label` (lower-case ASCII) at `pos` ignoring case, or 0.
size_t label_at(TextView text, size_t pos, std::u32string_view label) {
    if (text.size() - pos < label.size()) return 0;
    for (size_t i = 0; i < label.size(); ++i) {
        if (!letter_matches(text[pos + i], label[i])) return 0;
    }
    return label.size();
}

// Alternative 5's label: api[_-]?key | token | secret | password.
size_t credential_label_at(TextView text, size_t pos) {
    if (size_t n = label_at(text, pos, U"api")) {
        size_t at = pos + n;
        if (at < text.size() && (text[at] == U'_' || text[at] == U'-')) {
            if (size_t k = label_at(text, at + 1, U"key")) return at + 1 + k - pos;
        }
        if (size_t k = label_at(text, at, U"key")) return at + k - pos;
        return 0;
    }
    for (std::u32string_view label : {U"token", U"secret", U"password"}) {
        if (size_t n = label_at(text, pos, label)) return n;
    }
    return 0;
}

// End of the secret that starts at `pos`, or `pos` when none does.
size_t secret_end(TextView text, size_t pos, IsWordFn is_word) {
    const size_t n = text.size();
    const char32_t c = text[pos];
    // 1. a whole word of lower-case hex: inside a run of word characters no
    // boundary exists, so only the whole run can match.
    if (is_lower_hex(c) && (pos == 0 || !is_word(text[pos - 1]))) {
        size_t len = run_length(text, pos, is_lower_hex);
        if (len >= 32 && (pos + len == n || !is_word(text[pos + len]))) return pos + len;
    }
    // 2. a JSON Web Token.
    if (has_prefix(text, pos, U"eyJ")) {
        size_t len = run_length(text, pos + 3, is_jwt_char);
        if (len >= 30) return pos + 3 + len;
    }
    // 3. the payment service's secret keys.
    for (TextView prefix : {PAYMENT_LIVE_PREFIX, PAYMENT_TEST_PREFIX}) {
        if (has_prefix(text, pos, prefix)) {
            size_t at = pos + prefix.size();
            size_t end = at;
            while (end < n && !is_space(text[end])) ++end;
            if (end > at) return end;
        }
    }
    // 4. the hosted database's secret keys.
    if (has_prefix(text, pos, DATABASE_SECRET_PREFIX)) {
        size_t len = run_length(text, pos + DATABASE_SECRET_PREFIX.size(), is_token_char);
        if (len >= 20) return pos + DATABASE_SECRET_PREFIX.size() + len;
    }
    // 5. a labelled credential: label, blanks, ":" or "=", blanks, a value.
    if (size_t label = credential_label_at(text, pos)) {
        size_t at = pos + label;
        while (at < n && is_space(text[at])) ++at;
        if (at < n && (text[at] == U':' || text[at] == U'=')) {
            ++at;
            while (at < n && is_space(text[at])) ++at;
            size_t end = at;
            while (end < n && !is_space(text[end])) ++end;
            if (end > at) return end;
        }
    }
    return pos;
}

// text[:k] with the host's slicing rules (a negative k counts from the end).
Text prefix(TextView text, int64_t k) {
    const int64_t n = static_cast<int64_t>(text.size());
    if (k < 0) k = std::max<int64_t>(0, n + k);
    return Text(text.substr(0, static_cast<size_t>(std::min(k, n))));
}

int64_t rfind(TextView text, TextView needle) {
    size_t at = text.rfind(needle);
    return at == TextView::npos ? -1 : static_cast<int64_t>(at);
}

constexpr std::array<std::u32string_view, 7> SENTENCE_ENDINGS = {U". ", U".\n", U"! ", U"!\n",
                                                                 U"? ", U"?\n", U"\n"};
constexpr std::array<std::u32string_view, 4> SKIP_PROMPT_PREFIXES = {U"<user_info>", U"<system-reminder>", U"<rules>",
                                                                     U"<EXTREMELY_IMPORTANT>"};

}  // namespace

Text strip(TextView text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return Text(text.substr(begin, end - begin));
}

Text redact_secrets(TextView text, IsWordFn is_word, size_t max_out) {
    Text out;
    out.reserve(std::min(text.size(), max_out));
    size_t pos = 0;
    // Whether a secret starts at a position depends only on the character before
    // it and the text after it, so stopping early leaves the made part exact.
    while (pos < text.size() && out.size() < max_out) {
        size_t end = secret_end(text, pos, is_word);
        if (end > pos) {
            out.append(REDACTED);
            pos = end;
        } else {
            out.push_back(text[pos++]);
        }
    }
    return out;
}

Text sanitize(TextView text, IsWordFn is_word) {
    Text out;
    out.reserve(text.size());
    bool in_run = false;
    for (char32_t c : text) {
        bool kept = is_word(c) || is_space(c) || (c >= 0xc0 && c <= 0xff) || c == U'-';
        if (kept) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back(U' ');
            in_run = true;
        }
    }
    return out;
}

Text truncate_at_boundary(TextView text, int64_t limit) {
    Text whole = strip(text);
    if (static_cast<int64_t>(whole.size()) <= limit) return whole;
    Text window = prefix(whole, limit);
    // int(limit * 0.6): the host multiplies the limit as a double and truncates.
    const int64_t floor = static_cast<int64_t>(static_cast<double>(limit) * 0.6);
    int64_t best = -1;
    for (TextView ending : SENTENCE_ENDINGS) best = std::max(best, rfind(window, ending));
    if (best >= floor) return strip(prefix(window, best + 1));
    int64_t blank = rfind(window, U" ");
    Text cut = blank >= floor ? strip(prefix(window, blank)) : strip(window);
    cut.push_back(U'\u2026');
    return cut;
}

Text extract_user_query(TextView text) {
    static constexpr TextView open = U"<user_query>";
    static constexpr TextView close = U"</user_query>";
    size_t start = text.find(open);
    if (start != TextView::npos) {
        // Only the first opening tag can start a match: any closing tag after a
        // later one also follows the first.
        size_t body = start + open.size();
        size_t end = text.find(close, body);
        if (end != TextView::npos) return strip(text.substr(body, end - body));
    }
    Text trimmed = strip(text);
    for (TextView skip : SKIP_PROMPT_PREFIXES) {
        if (has_prefix(trimmed, 0, skip)) return Text();
    }
    return trimmed;
}

std::optional<Text> find_command_name(TextView text) {
    static constexpr TextView open = U"<command-name>";
    static constexpr TextView close = U"</command-name>";
    for (size_t start = text.find(open); start != TextView::npos; start = text.find(open, start + 1)) {
        size_t body = start + open.size();
        size_t lt = text.find(U'<', body);
        if (lt == TextView::npos) return std::nullopt;
        if (lt == body || !has_prefix(text, lt, close)) continue;
        TextView inner = text.substr(body, lt - body);
        Text name = strip(inner);
        // All white space: the name group still takes one character, the last.
        if (name.empty()) return Text(1, inner.back());
        return name;
    }
    return std::nullopt;
}

std::string project_slug(std::string_view lowered) {
    std::string slug;
    bool hyphen = false;
    for (char ch : lowered) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            if (hyphen && !slug.empty()) slug.push_back('-');
            hyphen = false;
            slug.push_back(ch);
        } else {
            hyphen = true;
        }
    }
    return slug;
}

Text from_utf8(std::string_view s) {
    Text out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
        for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

std::string to_utf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

}  // namespace tolvane::hooks
