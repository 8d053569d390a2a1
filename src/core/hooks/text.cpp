#include "tolvane/hooks/text.hpp"

#include <algorithm>
#include <array>

#include "secret_rules.hpp"
#include "tolvane/origin/origin.hpp"

namespace tolvane::hooks {
namespace {

using detail::label_at;
using origin::is_space;

bool is_lower_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f'); }
bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_token_char(char32_t c) { return is_ascii_alnum(c) || c == U'_' || c == U'-'; }
bool is_jwt_char(char32_t c) { return is_token_char(c) || c == U'.'; }

bool has_prefix(TextView text, size_t pos, TextView prefix) {
    // The first character turns nearly every place away before the comparison.
    return text.size() - pos >= prefix.size() && (prefix.empty() || text[pos] == prefix[0]) &&
           text.compare(pos, prefix.size(), prefix) == 0;
}

size_t run_length(TextView text, size_t pos, bool (*in_class)(char32_t)) {
    size_t end = pos;
    while (end < text.size() && in_class(text[end])) ++end;
    return end - pos;
}

size_t non_space_end(TextView text, size_t at) {
    while (at < text.size() && !is_space(text[at])) ++at;
    return at;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_word_ascii(char32_t c) { return is_ascii_alnum(c) || c == U'_'; }
// The host's \w, without a call for ASCII, where it is [A-Za-z0-9_].
bool word_char(IsWordFn is_word, char32_t c) { return c < 0x80 ? is_word_ascii(c) : is_word(c); }
bool is_upper_or_digit(char32_t c) { return (c >= U'A' && c <= U'Z') || is_digit(c); }
bool is_equals(char32_t c) { return c == U'='; }
// RFC 6750's token characters, the padding aside.
bool is_bearer_char(char32_t c) {
    return is_ascii_alnum(c) || c == U'.' || c == U'_' || c == U'~' || c == U'+' || c == U'/' || c == U'-';
}

constexpr TextView OPENAI_PREFIX = U"sk-";
constexpr TextView PEM_BEGIN = U"-----BEGIN";
constexpr TextView PEM_END = U"-----END";

// End of "-----BEGIN ... PRIVATE KEY ...-----" (or END) at `pos`, or 0: the words
// between are upper-case letters, digits and blanks that hold PRIVATE KEY (an
// OpenPGP block adds BLOCK after it).
size_t pem_marker_end(TextView text, size_t pos, TextView marker) {
    static constexpr TextView key = U"PRIVATE KEY";
    static constexpr TextView dashes = U"-----";
    if (!has_prefix(text, pos, marker)) return 0;
    const size_t from = pos + marker.size();
    size_t at = from;
    while (at < text.size() && (is_upper_or_digit(text[at]) || text[at] == U' ')) ++at;
    if (text.substr(from, at - from).find(key) == TextView::npos) return 0;
    return has_prefix(text, at, dashes) ? at + dashes.size() : 0;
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

// The labels of the further labelled forms: private[_-]?key, secret[_-]?access[_-]?key,
// secret[_-]?key, account[_-]?key, passwd (any letter case).
size_t further_label_at(TextView text, size_t pos) {
    // word, then an optional "_" or "-" and the next word, ...
    auto words = [&](std::initializer_list<std::u32string_view> parts) -> size_t {
        size_t at = pos;
        bool first = true;
        for (std::u32string_view w : parts) {
            if (!first && at < text.size() && (text[at] == U'_' || text[at] == U'-') && label_at(text, at + 1, w)) {
                ++at;
            }
            size_t n = label_at(text, at, w);
            if (!n) return 0;
            at += n;
            first = false;
        }
        return at - pos;
    };
    if (size_t n = words({U"private", U"key"})) return n;
    if (size_t n = words({U"secret", U"access", U"key"})) return n;
    if (size_t n = words({U"secret", U"key"})) return n;
    if (size_t n = words({U"account", U"key"})) return n;
    return label_at(text, pos, U"passwd");
}

bool not_double_close(char32_t c) { return c != U'"' && c != U'\n'; }
bool not_single_close(char32_t c) { return c != U'\'' && c != U'\n'; }
bool is_token_letter(char32_t c) { return is_token_char(c) && !is_digit(c); }
bool is_base64_char(char32_t c) { return is_ascii_alnum(c) || c == U'+' || c == U'/'; }
bool is_path_char(char32_t c) { return is_ascii_alnum(c) || c == U'/'; }

// The ends of the runs the alternatives measure, one per use. Runs are measured
// from rising positions, and a run measured from inside one measured before ends
// where that one did; so "sk-sk-sk-..." or a line of unclosed quoted labels is
// crossed once, not once per position, and the redaction stays linear.
class Runs {
public:
    enum Use {
        Jwt, Database, Openai, OpenaiDigit, DoubleQuoted, SingleQuoted, Count
    };
    size_t end(Use use, TextView text, size_t at, bool (*in_class)(char32_t)) {
        Stretch& s = stretches_[use];
        if (s.from != TextView::npos && at >= s.from && at <= s.end) return s.end;
        size_t end = at;
        while (end < text.size() && in_class(text[end])) ++end;
        s = {at, end};
        return end;
    }
    size_t length(Use use, TextView text, size_t at, bool (*in_class)(char32_t)) {
        return end(use, text, at, in_class) - at;
    }

private:
    struct Stretch {
        size_t from = TextView::npos, end = 0;
    };
    Stretch stretches_[Count];
};

// End of a labelled value (blanks, ":", "=", ":=" or "=>", blanks, then a quoted
// text when it is one, else a run of non-blanks), `at` being just past the label
// and its closing quote; 0 when there is no separator or no value.
size_t labelled_value_end(TextView text, size_t at, Runs& runs) {
    const size_t n = text.size();
    auto value_end = [&](size_t from) -> size_t {
        while (from < n && is_space(text[from])) ++from;
        if (from < n && (text[from] == U'"' || text[from] == U'\'')) {
            size_t close = text[from] == U'"' ? runs.end(Runs::DoubleQuoted, text, from + 1, not_double_close)
                                              : runs.end(Runs::SingleQuoted, text, from + 1, not_single_close);
            if (close < n && text[close] == text[from]) return close + 1;
        }
        size_t end = non_space_end(text, from);
        return end > from ? end : 0;
    };
    while (at < n && is_space(text[at])) ++at;
    if (at >= n || (text[at] != U':' && text[at] != U'=')) return 0;
    // Go's ":=" and Ruby's "=>" first; only blanks after them leave the one
    // character as the separator and the next as the value.
    if (at + 1 < n && ((text[at] == U':' && text[at + 1] == U'=') || (text[at] == U'=' && text[at + 1] == U'>'))) {
        if (size_t end = value_end(at + 2)) return end;
    }
    return value_end(at + 1);
}

// The further credential shapes, after those of secret_end: a few more labelled
// forms. Vendor keys by their prefixes are the catalogue's (secret_rules).
size_t further_secret_end(TextView text, size_t pos, Runs& runs) {
    const size_t n = text.size();
    const char32_t c = text[pos];
    // Every label here starts with a, p or s in some case (or the long s).
    const char32_t folded = c < 0x80 ? (c | 0x20) : c;
    const bool may_be_label = folded == U'a' || folded == U'p' || folded == U's' || c == 0x17f;
    // 14. private keys, cloud secret access keys, framework secret keys, storage
    // account keys and passwd, the label quoted or not.
    if (size_t label = may_be_label ? further_label_at(text, pos) : 0) {
        size_t at = pos + label;
        if (at < n && (text[at] == U'"' || text[at] == U'\'')) {
            if (size_t end = labelled_value_end(text, at + 1, runs)) return end;
        }
        if (size_t end = labelled_value_end(text, at, runs)) return end;
    }
    // 15. HTTP basic credentials.
    if (size_t label = folded == U'a' ? label_at(text, pos, U"authorization") : 0) {
        size_t at = pos + label;
        if (at < n && (text[at] == U'"' || text[at] == U'\'')) ++at;
        while (at < n && is_space(text[at])) ++at;
        if (at < n && (text[at] == U':' || text[at] == U'=')) {
            ++at;
            while (at < n && is_space(text[at])) ++at;
            if (at < n && (text[at] == U'"' || text[at] == U'\'')) ++at;
            if (size_t basic = label_at(text, at, U"basic")) {
                size_t from = at + basic;
                at = from;
                while (at < n && is_space(text[at])) ++at;
                size_t len = run_length(text, at, is_base64_char);
                if (at > from && len >= 8) return at + len + run_length(text, at + len, is_equals);
            }
        }
    }
    // 16. a container registry's credentials in its JSON config: "auth": "<base64>".
    if (c == U'"' && has_prefix(text, pos, U"\"auth\"")) {
        size_t at = pos + 6;
        while (at < n && is_space(text[at])) ++at;
        if (at < n && text[at] == U':') {
            ++at;
            while (at < n && is_space(text[at])) ++at;
            if (at < n && text[at] == U'"') {
                size_t len = run_length(text, at + 1, is_base64_char);
                size_t end = at + 1 + len;
                end += run_length(text, end, is_equals);
                if (len >= 8 && end < n && text[end] == U'"') return end + 1;
            }
        }
    }
    // 17. the path of a chat service's incoming webhook.
    static constexpr TextView webhook = U"hooks.slack.com/services/";
    if (pos >= webhook.size() && text[pos - 1] == U'/' &&
        text.compare(pos - webhook.size(), webhook.size(), webhook) == 0) {
        size_t len = run_length(text, pos, is_path_char);
        if (len >= 20) return pos + len;
    }
    return pos;
}

// End of the secret that starts at `pos`, or `pos` when none does.
size_t secret_end(TextView text, size_t pos, IsWordFn is_word, Runs& runs, detail::SecretRules& rules) {
    const size_t n = text.size();
    const char32_t c = text[pos];
    // 1. a whole word of lower-case hex: inside a run of word characters no
    // boundary exists, so only the whole run can match.
    if (is_lower_hex(c) && (pos == 0 || !word_char(is_word, text[pos - 1]))) {
        size_t len = run_length(text, pos, is_lower_hex);
        if (len >= 32 && (pos + len == n || !word_char(is_word, text[pos + len]))) return pos + len;
    }
    // 2. a JSON Web Token.
    if (has_prefix(text, pos, U"eyJ")) {
        size_t len = runs.length(Runs::Jwt, text, pos + 3, is_jwt_char);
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
        size_t len = runs.length(Runs::Database, text, pos + DATABASE_SECRET_PREFIX.size(), is_token_char);
        if (len >= 20) return pos + DATABASE_SECRET_PREFIX.size() + len;
    }
    // 5. a labelled credential: label, blanks, ":" or "=", blanks, a value.
    const size_t label = credential_label_at(text, pos);
    if (label) {
        size_t at = pos + label;
        while (at < n && is_space(text[at])) ++at;
        if (at < n && (text[at] == U':' || text[at] == U'=')) {
            ++at;
            while (at < n && is_space(text[at])) ++at;
            size_t end = non_space_end(text, at);
            if (end > at) return end;
        }
    }
    // What follows are the common credential shapes beyond those five.
    // 6. a quoted label, as JSON and YAML write it ("client_secret": "..."): the
    // value a quoted text when it is one, else a run of non-blanks.
    if (label && pos + label < n && (text[pos + label] == U'"' || text[pos + label] == U'\'')) {
        if (size_t end = labelled_value_end(text, pos + label + 1, runs)) return end;
    }
    const bool word_start = pos == 0 || !word_char(is_word, text[pos - 1]);
    // 7. an HTTP bearer credential.
    if (word_start && label_at(text, pos, U"bearer")) {
        size_t at = pos + 6;
        while (at < n && is_space(text[at])) ++at;
        if (at > pos + 6) {
            size_t len = run_length(text, at, is_bearer_char);
            if (len >= 16) return at + len + run_length(text, at + len, is_equals);
        }
    }
    // 8. an AI provider's secret key ("sk-", "sk-proj-"): a run with a digit, so
    // that hyphenated names such as sk-learn-compatible stay.
    if (word_start && has_prefix(text, pos, OPENAI_PREFIX)) {
        size_t at = pos + OPENAI_PREFIX.size();
        size_t len = runs.length(Runs::Openai, text, at, is_token_char);
        if (len >= 20 && runs.length(Runs::OpenaiDigit, text, at, is_token_letter) < len) return at + len;
    }
    // 10. a cloud access key id: exactly sixteen upper-case letters or digits.
    if (word_start && (has_prefix(text, pos, U"AKIA") || has_prefix(text, pos, U"ASIA"))) {
        size_t len = run_length(text, pos + 4, is_upper_or_digit);
        size_t end = pos + 4 + 16;
        if (len >= 16 && (end == n || !word_char(is_word, text[end]))) return end;
    }
    // 12. a PEM private key block, to its end line, or to the text's end when cut.
    if (size_t header = pem_marker_end(text, pos, PEM_BEGIN)) {
        for (size_t at = text.find(PEM_END, header); at != TextView::npos; at = text.find(PEM_END, at + 1)) {
            if (size_t end = pem_marker_end(text, at, PEM_END)) return end;
        }
        return n;
    }
    // 13. the user and password of a URL (postgresql://user:pass@host).
    if (pos >= 3 && text[pos - 1] == U'/' && text.compare(pos - 3, 3, U"://") == 0) {
        size_t at = pos;
        while (at < n && !is_space(text[at]) && text[at] != U':' && text[at] != U'/' && text[at] != U'@') ++at;
        if (at < n && text[at] == U':') {
            size_t end = at + 1;
            while (end < n && !is_space(text[end]) && text[end] != U'/' && text[end] != U'@') ++end;
            if (end > at + 1 && end < n && text[end] == U'@') return end;
        }
    }
    if (size_t end = further_secret_end(text, pos, runs); end > pos) return end;
    return rules.end(pos, word_start);
}

// Whether something that may start inside a word can start at the ASCII letter
// at `pos`, by its first two letters in either case: the labels (api, token,
// secret, password, pass, passwd, pwd, pat, private, account, access, auth,
// authorization, credential, signature, sig, key), a JSON Web Token, and the
// payment service's and the hosted database's secret keys. A second letter
// outside ASCII may be a case variant (the long s, the dotless i), so it is let in.
bool may_start_inside_word(TextView text, size_t pos) {
    if (pos + 1 >= text.size()) return false;
    const char32_t second = text[pos + 1];
    if (second >= 0x80) return true;
    const char32_t b = second | 0x20;
    switch (text[pos] | 0x20) {
        case U'a': return b == U'p' || b == U'c' || b == U'u';
        case U'c': return b == U'r';
        case U'e': return second == U'y';
        case U'k': return b == U'e';
        case U'p': return b == U'a' || b == U'r' || b == U'w';
        case U's': return b == U'e' || b == U'i' || b == U'k' || b == U'b';
        case U't': return b == U'o';
        default: return false;
    }
}

// Whether any alternative can start at `pos`: inside a word only a label, a few
// prefixes matched anywhere, or what follows a "/", an "=" or "=>" can, so most
// positions are passed over without trying them.
bool may_start(TextView text, size_t pos, IsWordFn is_word) {
    const char32_t c = text[pos];
    if (c < 0x80) {
        switch (c) {
            case U'-': case U'"': case U'$': case U'{': case U'*':
                return true;
            default: break;
        }
        const bool word_start = pos == 0 || !word_char(is_word, text[pos - 1]);
        if (is_ascii_alnum(c) || c == U'_') {
            if (word_start) return true;
            if (!is_digit(c) && c != U'_') return may_start_inside_word(text, pos);
        }
    } else if (c == 0x212a || c == 0x17f) {
        return true;
    }
    return pos > 0 && (text[pos - 1] == U'/' || text[pos - 1] == U'=' || text[pos - 1] == U'>');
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
    Runs runs;
    detail::SecretRules rules(text, is_word);
    while (pos < text.size() && out.size() < max_out) {
        if (!may_start(text, pos, is_word)) {
            out.push_back(text[pos++]);
            continue;
        }
        size_t end = secret_end(text, pos, is_word, runs, rules);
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
