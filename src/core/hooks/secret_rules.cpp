#include "secret_rules.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <string_view>

#include "tolvane/origin/origin.hpp"

namespace tolvane::hooks {
namespace {

using origin::is_space;

// Key forms by their fixed prefix, and password hashes, each written once in a
// small subset of the host's regular expressions that both the scanner below and
// the host's engine read: "\b" first for a word boundary, "[...]" with an optional
// {m}, {m,} or {m,n}, any other character literal, and a final "!" meaning the
// last run must end there. A run of more than one length is always followed by a
// character outside its class, so that the first match the host's engine finds,
// backtracking, is the one taken greedily here.
constexpr std::string_view KNOWN_FORMS[] = {
    // cloud providers
    R"(\bABIA[A-Z0-9]{16}!)", R"(\bACCA[A-Z0-9]{16}!)", R"(\bGOCSPX-[A-Za-z0-9_-]{28}!)",
    R"(\bya29.[A-Za-z0-9_-]{20,})", R"(\b1//[A-Za-z0-9_-]{40,})",
    R"(\b[A-Za-z0-9_][A-Za-z0-9_~.]{2}[0-9]Q~[A-Za-z0-9_~.-]{31,34}!)",
    R"(\b[A-Za-z0-9]{14}.atlasv1.[A-Za-z0-9_=-]{60,70}!)", R"(\bhvs.[A-Za-z0-9_-]{24,})",
    R"(\bhvb.[A-Za-z0-9_-]{24,})", R"(\bhvr.[A-Za-z0-9_-]{24,})", R"(\bdp.pt.[A-Za-z0-9]{40,})",
    R"(\bdp.st.[A-Za-z0-9._-]{40,})", R"(\bdapi[a-f0-9]{32}!)", R"(\btskey-[A-Za-z0-9_-]{20,})",
    R"(\bpul-[a-f0-9]{40}!)", R"(\bHRKU-[A-Za-z0-9_-]{20,})", R"(\bnfp_[A-Za-z0-9]{36}!)",
    R"(\bfo1_[A-Za-z0-9_-]{43}!)", R"(\bfm2_[A-Za-z0-9+/=_-]{40,})", R"(\bdoo_v1_[a-f0-9]{64}!)",
    R"(\bdor_v1_[a-f0-9]{64}!)",
    // continuous integration and code hosts
    R"(\bCCIPAT_[A-Za-z0-9]{22}_[a-f0-9]{40}!)", R"(\bbkua_[a-f0-9]{40}!)", R"(\bgldt-[A-Za-z0-9_-]{20,})",
    R"(\bglrt-[A-Za-z0-9_-]{20,})", R"(\bglptt-[A-Za-z0-9_-]{20,})", R"(\bglft-[A-Za-z0-9_-]{20,})",
    R"(\bglimt-[A-Za-z0-9_-]{20,})", R"(\bglcbt-[A-Za-z0-9_-]{20,})", R"(\bgloas-[A-Za-z0-9_-]{20,})",
    R"(\bglsoat-[A-Za-z0-9_-]{20,})", R"(\bglagent-[A-Za-z0-9_-]{20,})", R"(\bglffct-[A-Za-z0-9_-]{20,})",
    R"(\bGR1348941[A-Za-z0-9_-]{20,})",
    // package registries
    R"(\bpypi-AgE[A-Za-z0-9_-]{50,})", R"(\bnpm_[A-Za-z0-9]{36}!)", R"(\brubygems_[a-f0-9]{48}!)",
    R"(\boy2[a-z0-9]{43}!)", R"(\bdckr_pat_[A-Za-z0-9_-]{27,})", R"(\bdckr_oat_[A-Za-z0-9_-]{27,})",
    R"(\bcio[A-Za-z0-9]{32}!)", R"(\bAKCp[A-Za-z0-9]{69}!)", R"(\bCLOJARS_[a-z0-9]{60}!)",
    R"(\bapi_org_[A-Za-z]{34}!)",
    // chat services
    R"(\bxoxe.[A-Za-z0-9_-]{20,})", R"(\bxoxe-[A-Za-z0-9_-]{20,})", R"(\bxapp-[A-Za-z0-9_-]{20,})",
    R"(\b[MNO][A-Za-z0-9_-]{23,25}.[A-Za-z0-9_-]{6}.[A-Za-z0-9_-]{27,})",
    R"(\bdiscord.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_-]{60,})",
    R"(\bdiscordapp.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_-]{60,})",
    // hosted services
    R"(\bshpat_[a-fA-F0-9]{32}!)", R"(\bshpca_[a-fA-F0-9]{32}!)", R"(\bshppa_[a-fA-F0-9]{32}!)",
    R"(\bshpss_[a-fA-F0-9]{32}!)", R"(\bATATT3[A-Za-z0-9_=-]{50,})",
    R"(\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}!)", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}!)",
    R"(\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}!)", R"(\bglc_[A-Za-z0-9+/=]{32,})", R"(\bsbp_[a-f0-9]{40}!)",
    R"(\bntn_[A-Za-z0-9]{46}!)", R"(\blin_api_[A-Za-z0-9]{40}!)", R"(\blin_oauth_[a-f0-9]{64}!)",
    R"(\bSK[0-9a-f]{32}!)", R"(\bkey-[0-9a-f]{32}!)", R"(\bgsk_[A-Za-z0-9]{52}!)", R"(\br8_[A-Za-z0-9]{37}!)",
    R"(\bpplx-[A-Za-z0-9]{48}!)", R"(\bxai-[A-Za-z0-9]{80}!)", R"(\blsv2_pt_[a-f0-9]{32}_[a-f0-9]{10}!)",
    R"(\blsv2_sk_[a-f0-9]{32}_[a-f0-9]{10}!)", R"(\bpcsk_[A-Za-z0-9_-]{40,})", R"(\bfigd_[A-Za-z0-9_-]{40,})",
    R"(\bCFPAT-[A-Za-z0-9_-]{43}!)", R"(\bsntrys_[A-Za-z0-9+/=_]{50,})", R"(\bsntryu_[a-f0-9]{64}!)",
    R"(\bNRAK-[A-Z0-9]{27}!)", R"(\bsq0atp-[A-Za-z0-9_-]{22}!)", R"(\bsq0csp-[A-Za-z0-9_-]{43}!)",
    R"(\bEAAA[A-Za-z0-9_-]{60,})", R"(\bshippo_live_[a-f0-9]{40}!)", R"(\bshippo_test_[a-f0-9]{40}!)",
    R"(\bpat[A-Za-z0-9]{14}.[a-f0-9]{64}!)",
    // password hashes: bcrypt, argon2, the crypt family, htpasswd's SHA, the web framework's PBKDF2
    R"($2[abxy]{0,1}$[0-9]{2}$[./A-Za-z0-9]{53})",
    R"($argon2id$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2id$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2i$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2i$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2d$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2d$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($1$[./A-Za-z0-9]{1,8}$[./A-Za-z0-9]{22})", R"($apr1$[./A-Za-z0-9]{1,8}$[./A-Za-z0-9]{22})",
    R"($5$rounds=[0-9]{1,}$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{43})", R"($5$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{43})",
    R"($6$rounds=[0-9]{1,}$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{86})", R"($6$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{86})",
    R"($y$[./A-Za-z0-9]{1,}$[./A-Za-z0-9]{1,}$[./A-Za-z0-9]{43})", R"({SHA}[A-Za-z0-9+/]{27}=)",
    R"(\bpbkdf2_sha256$[0-9]{1,}$[A-Za-z0-9]{1,}$[A-Za-z0-9+/]{20,}[=]{0,2})",
    R"(\bpbkdf2_sha1$[0-9]{1,}$[A-Za-z0-9]{1,}$[A-Za-z0-9+/]{20,}[=]{0,2})",
};

// Words that name a secret when a name ends in them (DB_PASS, X_API_KEY, "sig"),
// in the order they are tried.
constexpr std::array<std::u32string_view, 19> SECRET_LABELS = {
    U"credentials", U"credential", U"signature", U"sig",     U"secrets", U"secret", U"tokens",
    U"token",       U"keys",       U"key",       U"passwords", U"password", U"passwd", U"passphrase",
    U"pass",        U"pwd",        U"private",   U"auth",    U"access"};

// A labelled value: a run of these characters, starting with a letter, a digit or
// one of base64's own marks, written plainly or percent-encoded.
constexpr std::string_view VALUE_CLASS = "A-Za-z0-9+/=_.~%-";
// The marks that also join the words of identifiers, paths and host names.
bool is_joiner(char32_t c) { return c == U'/' || c == U'.' || c == U'_' || c == U'-'; }
constexpr size_t LABELLED_MIN = 16;
constexpr size_t PREFIXED_MIN = 20;
constexpr size_t PREFIXED_ONE_CASE_MIN = 32;

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

bool has_prefix(TextView text, size_t pos, std::u32string_view prefix) {
    return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// An ASCII character class, read from the text between a regular expression's brackets.
struct CharClass {
    std::bitset<128> bits;
    std::string_view source;
    bool has(char32_t c) const { return c < 128 && bits[c]; }
};

CharClass parse_class(std::string_view body) {
    CharClass cls;
    cls.source = body;
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char lo = body[i];
        if (i + 2 < body.size() && body[i + 1] == '-') {
            for (unsigned c = lo; c <= static_cast<unsigned char>(body[i + 2]); ++c) cls.bits.set(c);
            i += 2;
        } else {
            cls.bits.set(lo);
        }
    }
    return cls;
}

constexpr size_t UNBOUNDED = static_cast<size_t>(-1);

struct Step {
    std::u32string literal;  // a literal, or empty for a run
    int cls = -1;            // index into the compiled classes
    size_t min = 1, max = 1;
};

struct Form {
    bool word_start = false;
    bool ends_run = false;
    std::vector<Step> steps;
    // The first literal and its distance from the start, when only runs of one
    // length come before it: checked first, it turns most starts away at once.
    std::u32string anchor;
    size_t anchor_at = 0;
};

// The forms above, read once, and for each ASCII character the forms that can
// start with it, in their order.
struct Catalogue {
    std::vector<CharClass> classes;
    std::vector<Form> forms;
    std::array<std::vector<uint16_t>, 128> starting_with;
    int value_class = -1, alnum_class = -1;

    int class_index(std::string_view body) {
        for (size_t i = 0; i < classes.size(); ++i) {
            if (classes[i].source == body) return static_cast<int>(i);
        }
        classes.push_back(parse_class(body));
        return static_cast<int>(classes.size() - 1);
    }

    Catalogue() {
        value_class = class_index(VALUE_CLASS);
        alnum_class = class_index("A-Za-z0-9");
        for (std::string_view src : KNOWN_FORMS) {
            Form form;
            if (src.substr(0, 2) == "\\b") {
                form.word_start = true;
                src.remove_prefix(2);
            }
            if (!src.empty() && src.back() == '!') {
                form.ends_run = true;
                src.remove_suffix(1);
            }
            for (size_t i = 0; i < src.size();) {
                if (src[i] != '[') {
                    if (form.steps.empty() || form.steps.back().cls >= 0) form.steps.push_back(Step{});
                    form.steps.back().literal.push_back(static_cast<char32_t>(src[i++]));
                    continue;
                }
                size_t close = src.find(']', i);
                Step step;
                step.cls = class_index(src.substr(i + 1, close - i - 1));
                i = close + 1;
                if (i < src.size() && src[i] == '{') {
                    size_t end = src.find('}', i);
                    std::string_view q = src.substr(i + 1, end - i - 1);
                    size_t comma = q.find(',');
                    auto number = [](std::string_view d) {
                        size_t v = 0;
                        for (char ch : d) v = v * 10 + static_cast<size_t>(ch - '0');
                        return v;
                    };
                    step.min = number(q.substr(0, comma));
                    step.max = comma == std::string_view::npos ? step.min
                               : comma + 1 == q.size()         ? UNBOUNDED
                                                               : number(q.substr(comma + 1));
                    i = end + 1;
                }
                form.steps.push_back(step);
            }
            for (const Step& step : form.steps) {
                if (step.cls < 0) {
                    form.anchor = step.literal;
                    break;
                }
                if (step.min != step.max) break;
                form.anchor_at += step.min;
            }
            const Step& first = form.steps.front();
            for (unsigned c = 0; c < 128; ++c) {
                bool starts = first.cls < 0 ? first.literal[0] == c : classes[first.cls].has(c);
                if (starts) starting_with[c].push_back(static_cast<uint16_t>(forms.size()));
            }
            forms.push_back(std::move(form));
        }
    }
};

const Catalogue& catalogue() {
    static const Catalogue instance;
    return instance;
}

std::string regex_literal(std::u32string_view literal) {
    static constexpr std::string_view special = ".^$*+?{}[]\\|()";
    std::string out;
    for (char32_t c : literal) {
        if (special.find(static_cast<char>(c)) != std::string_view::npos) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string regex_form(const Catalogue& cat, const Form& form) {
    std::string out = form.word_start ? "\\b" : "";
    for (const Step& step : form.steps) {
        if (step.cls < 0) {
            out += regex_literal(step.literal);
            continue;
        }
        out += "[" + std::string(cat.classes[step.cls].source) + "]";
        if (step.max == UNBOUNDED) {
            out += "{" + std::to_string(step.min) + ",}";
        } else if (step.min == step.max) {
            if (step.min != 1) out += "{" + std::to_string(step.min) + "}";
        } else {
            out += "{" + std::to_string(step.min) + "," + std::to_string(step.max) + "}";
        }
    }
    if (form.ends_run) out += "(?![" + std::string(cat.classes[form.steps.back().cls].source) + "])";
    return out;
}

}  // namespace

namespace detail {

namespace {

constexpr size_t NONE = static_cast<size_t>(-1);

}  // namespace

struct SecretRules::State {
    TextView text;
    IsWordFn is_word;
    // A maximal run of one class, measured once from `from`: any later start
    // inside it ends where it did, and holds a digit (say) when the last digit
    // of the run lies at or after that start.
    struct Stretch {
        size_t from = NONE, end = 0;
        size_t last_digit = NONE, last_upper = NONE, last_lower = NONE, last_joiner = NONE;
    };
    std::vector<Stretch> stretches;
    // The first place on a line where a command's password option starts, at or
    // after `from`; `hit` is NONE when the line, up to `stop`, holds none.
    struct Search {
        size_t from = NONE, hit = NONE, stop = 0;
    };
    enum Command { MysqlPassword, SshpassPassword, CurlUser, CommandCount };
    std::array<Search, CommandCount> searches;
    // The end of the last quoted run measured for each quote, as for a stretch.
    std::array<size_t, 2> quoted_from = {NONE, NONE}, quoted_end = {0, 0};

    const Stretch& stretch(int cls, size_t at) {
        Stretch& s = stretches[static_cast<size_t>(cls)];
        if (s.from != NONE && at >= s.from && at <= s.end) return s;
        const CharClass& chars = catalogue().classes[static_cast<size_t>(cls)];
        s = Stretch{at, at};
        while (s.end < text.size() && chars.has(text[s.end])) {
            char32_t c = text[s.end];
            if (is_digit(c)) s.last_digit = s.end;
            else if (is_upper(c)) s.last_upper = s.end;
            else if (is_lower(c)) s.last_lower = s.end;
            else if (is_joiner(c)) s.last_joiner = s.end;
            ++s.end;
        }
        return s;
    }
    static bool holds(size_t last, size_t at) { return last != NONE && last >= at; }

    bool word_char(char32_t c) const {
        return c < 0x80 ? is_ascii_alnum(c) || c == U'_' : is_word(c);
    }
    bool word_end_at(size_t pos) const { return pos == text.size() || !word_char(text[pos]); }
    size_t non_space_end(size_t at) const {
        while (at < text.size() && !is_space(text[at])) ++at;
        return at;
    }

    size_t known_form_end(size_t pos, bool word_start) {
        const char32_t c = text[pos];
        if (c >= 128) return pos;
            const Catalogue& cat = catalogue();
        for (uint16_t index : cat.starting_with[c]) {
            const Form& form = cat.forms[index];
            if (form.word_start && !word_start) continue;
            if (!form.anchor.empty() && !has_prefix(text, std::min(pos + form.anchor_at, text.size()), form.anchor)) {
                continue;
            }
            size_t at = pos;
            size_t last_run = 0;
            bool ok = true;
            for (const Step& step : form.steps) {
                if (step.cls < 0) {
                    ok = has_prefix(text, at, step.literal);
                    at += step.literal.size();
                } else {
                    last_run = stretch(step.cls, at).end - at;
                    ok = last_run >= step.min;
                    at += std::min(last_run, step.max);
                }
                if (!ok) break;
            }
            if (ok && form.ends_run && last_run > form.steps.back().max) ok = false;
            if (ok) return at;
        }
        return pos;
    }

    // A password option on the rest of the line, for the command named at `pos`.
    size_t command_end(size_t pos, bool word_start) {
        if (!word_start) return pos;
        const char32_t c = text[pos];
        if (c == U'm') {
            static constexpr std::array<std::u32string_view, 6> suffixes = {U"dump", U"admin", U"import",
                                                                            U"show", U"check", U"sh"};
            if (has_prefix(text, pos, U"mysql")) {
                for (std::u32string_view suffix : suffixes) {
                    size_t at = pos + 5;
                    if (has_prefix(text, at, suffix) && word_end_at(at + suffix.size())) {
                        return option_end(MysqlPassword, at + suffix.size(), pos);
                    }
                }
                if (word_end_at(pos + 5)) return option_end(MysqlPassword, pos + 5, pos);
            } else if (has_prefix(text, pos, U"mariadb") && word_end_at(pos + 7)) {
                return option_end(MysqlPassword, pos + 7, pos);
            }
        } else if (c == U's' && has_prefix(text, pos, U"sshpass") && word_end_at(pos + 7)) {
            return option_end(SshpassPassword, pos + 7, pos);
        } else if (c == U'c' && has_prefix(text, pos, U"curl") && word_end_at(pos + 4)) {
            return option_end(CurlUser, pos + 4, pos);
        }
        return pos;
    }

    size_t option_end(Command command, size_t from, size_t pos) {
        Search& s = searches[command];
        if (!(s.from != NONE && from >= s.from && from <= (s.hit == NONE ? s.stop : s.hit))) {
            s.from = from;
            s.hit = NONE;
            size_t at = from;
            for (; at < text.size() && text[at] != U'\n'; ++at) {
                if (option_match_end(command, at)) {
                    s.hit = at;
                    break;
                }
            }
            s.stop = at;
        }
        return s.hit == NONE ? pos : option_match_end(command, s.hit);
    }

    // End of the option and its password starting with the blank at `at`, or 0.
    size_t option_match_end(Command command, size_t at) const {
        const size_t n = text.size();
        if (!is_blank(text[at]) || at + 2 >= n || text[at + 1] != U'-') return 0;
        if (command == MysqlPassword) {
            if (text[at + 2] != U'p' || at + 3 >= n || is_space(text[at + 3])) return 0;
            return non_space_end(at + 3);
        }
        if (command == SshpassPassword) {
            if (text[at + 2] != U'p') return 0;
            size_t p = at + 3;
            while (p < n && is_blank(text[p])) ++p;
            return p < n && !is_space(text[p]) ? non_space_end(p) : 0;
        }
        size_t p = has_prefix(text, at + 1, U"--user") ? at + 7 : text[at + 2] == U'u' ? at + 3 : 0;
        if (!p) return 0;
        while (p < n && (is_blank(text[p]) || text[p] == U'=')) ++p;
        if (p < n && is_quote(text[p])) ++p;
        size_t user = p;
        while (p < n && !is_space(text[p]) && text[p] != U':' && text[p] != U'=' && !is_quote(text[p])) ++p;
        if (p == user || p >= n || text[p] != U':') return 0;
        size_t password = ++p;
        while (p < n && !is_space(text[p]) && !is_quote(text[p])) ++p;
        return p > password ? p : 0;
    }

    // --password <value>, --password=<value> (also --passwd): after a blank the
    // value must hold a digit or a capital, so that prose about the flag stays.
    size_t password_flag_end(size_t pos) const {
        const size_t n = text.size();
        size_t label = has_prefix(text, pos, U"--password") ? 10 : has_prefix(text, pos, U"--passwd") ? 8 : 0;
        if (!label) return pos;
        size_t at = pos + label;
        size_t p = at;
        while (p < n && is_blank(text[p])) ++p;
        if (p < n && text[p] == U'=') {
            ++p;
            while (p < n && is_blank(text[p])) ++p;
            if (p < n && !is_space(text[p]) && text[p] != U'-') return non_space_end(p);
        }
        if (at >= n || !is_blank(text[at])) return pos;
        p = at;
        while (p < n && is_blank(text[p])) ++p;
        if (p >= n || is_space(text[p]) || text[p] == U'-') return pos;
        size_t end = non_space_end(p);
        for (size_t i = p; i < end; ++i) {
            if (is_digit(text[i]) || is_upper(text[i])) return end;
        }
        return pos;
    }

    // End of a strong labelled value at `at`, or 0: at least LABELLED_MIN
    // characters with a letter and a digit, and both cases unless it holds none
    // of the marks that join the words of names and paths.
    size_t value_end(size_t at) {
        if (at >= text.size() || !(is_ascii_alnum(text[at]) || text[at] == U'+' || text[at] == U'/' || text[at] == U'%')) return 0;
        const Stretch& s = stretch(catalogue().value_class, at);
        if (s.end - at < LABELLED_MIN || !holds(s.last_digit, at)) return 0;
        bool upper = holds(s.last_upper, at), lower = holds(s.last_lower, at);
        if (!upper && !lower) return 0;
        return (upper && lower) || !holds(s.last_joiner, at) ? s.end : 0;
    }

    size_t labelled_end(size_t pos, char32_t folded) {
        const size_t n = text.size();
        for (std::u32string_view label : SECRET_LABELS) {
            if (label[0] != folded) continue;
            size_t len = label_at(text, pos, label);
            if (!len) continue;
            size_t at = pos + len;
            if (at < n && is_quote(text[at])) ++at;
            size_t p = at;
            while (p < n && is_space(text[p])) ++p;
            size_t sep = has_prefix(text, p, U"=>") || has_prefix(text, p, U":=") ? 2
                         : p < n && (text[p] == U':' || text[p] == U'=') ? 1
                                                                          : 0;
            if (sep) {
                p += sep;
                while (p < n && is_space(text[p])) ++p;
                if (p < n && is_quote(text[p])) ++p;
                if (size_t end = value_end(p)) return end;
            } else if (at < n && is_blank(text[at])) {
                p = at;
                while (p < n && is_blank(text[p])) ++p;
                if (p < n && is_quote(text[p])) ++p;
                if (size_t end = value_end(p)) return end;
            }
        }
        return pos;
    }

    // The value after "token :=" (or secret, password, api key; no blank or one
    // before ":="): the fixed first rule takes the label, ":" and "=" as its whole
    // match and would leave the value in the text.
    size_t short_assignment_end(size_t pos) {
        const size_t n = text.size();
        if (pos < 2 || text[pos - 1] != U'=' || text[pos - 2] != U':') return pos;
        bool labelled = false;
        for (size_t blank : {0, 1}) {
            if (blank && !(pos >= 3 && is_blank(text[pos - 3]))) break;
            const size_t q = pos - 2 - blank;
            auto ends_in = [&](std::u32string_view label) { return q >= label.size() && label_at(text, q - label.size(), label); };
            if (ends_in(U"token") || ends_in(U"secret") || ends_in(U"password") || ends_in(U"apikey") ||
                (q >= 7 && (text[q - 4] == U'_' || text[q - 4] == U'-') && label_at(text, q - 7, U"api") &&
                 label_at(text, q - 3, U"key"))) {
                labelled = true;
                break;
            }
        }
        if (!labelled) return pos;
        size_t at = pos;
        while (at < n && is_space(text[at])) ++at;
        if (at < n && is_quote(text[at])) {
            const size_t kind = text[at] == U'"' ? 0 : 1;
            if (!(quoted_from[kind] != NONE && at + 1 >= quoted_from[kind] && at + 1 <= quoted_end[kind])) {
                quoted_from[kind] = at + 1;
                size_t end = at + 1;
                while (end < n && text[end] != text[at] && text[end] != U'\n') ++end;
                quoted_end[kind] = end;
            }
            if (quoted_end[kind] < n && text[quoted_end[kind]] == text[at]) return quoted_end[kind] + 1;
        }
        size_t end = non_space_end(at);
        return end > at ? end : pos;
    }

    // One to three short words of one case, each followed by "_", "-" or ".",
    // then a run of letters and digits: long, with a digit, and either of both
    // cases or very long; then any "_"/"-" joined parts after it.
    size_t prefixed_end(size_t pos) {
        const size_t n = text.size();
        size_t at = pos;
        int parts = 0;
        for (; parts < 3 && at < n; ++parts) {
            bool (*in_case)(char32_t) = is_lower(text[at]) ? is_lower : is_upper(text[at]) ? is_upper : nullptr;
            if (!in_case) break;
            size_t end = at;
            while (end < n && in_case(text[end])) ++end;
            size_t len = end - at;
            if (len < 2 || len > 10 || end >= n || (text[end] != U'_' && text[end] != U'-' && text[end] != U'.')) {
                break;
            }
            at = end + 1;
        }
        if (parts == 0 || at >= n || !is_ascii_alnum(text[at])) return pos;
        const Stretch& s = stretch(catalogue().alnum_class, at);
        size_t len = s.end - at;
        if (len < PREFIXED_MIN || !holds(s.last_digit, at)) return pos;
        bool upper = holds(s.last_upper, at), lower = holds(s.last_lower, at);
        if (!(upper && lower) && !((upper || lower) && len >= PREFIXED_ONE_CASE_MIN)) return pos;
        size_t end = s.end;
        while (end + 1 < n && (text[end] == U'_' || text[end] == U'-') && is_ascii_alnum(text[end + 1])) {
            end += 2;
            while (end < n && is_ascii_alnum(text[end])) ++end;
        }
        return end;
    }
};

SecretRules::SecretRules(TextView text, IsWordFn is_word) : state_(new State{text, is_word, {}, {}}) {
    state_->stretches.resize(catalogue().classes.size());
}

SecretRules::~SecretRules() = default;

size_t SecretRules::end(size_t pos, bool word_start) {
    State& s = *state_;
    const char32_t c = s.text[pos];
    // Only the hashes' forms start with a character outside words.
    if (word_start || c == U'$' || c == U'{') {
        if (size_t end = s.known_form_end(pos, word_start); end > pos) return end;
    }
    if (size_t end = s.command_end(pos, word_start); end > pos) return end;
    if (c == U'-') {
        if (size_t end = s.password_flag_end(pos); end > pos) return end;
    }
    // Every label starts with one of these letters, in some case (or the Kelvin
    // sign, or the long s).
    const char32_t folded = c < 0x80 ? (c | 0x20) : c == 0x212a ? U'k' : c == 0x17f ? U's' : c;
    if (folded == U'c' || folded == U's' || folded == U't' || folded == U'k' || folded == U'p' || folded == U'a') {
        if (size_t end = s.labelled_end(pos, folded); end > pos) return end;
    }
    if (word_start && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) {
        if (size_t end = s.prefixed_end(pos); end > pos) return end;
    }
    return s.short_assignment_end(pos);
}

}  // namespace detail

const std::string& secret_rules_pattern() {
    static const std::string pattern = [] {
        const Catalogue& cat = catalogue();
        std::string out;
        for (const Form& form : cat.forms) out += "|" + regex_form(cat, form);
        out += R"(|\b(?:mysql(?:dump|admin|import|show|check|sh)?|mariadb)\b[^\n]*?[ \t]-p\S+)";
        out += R"(|\bsshpass\b[^\n]*?[ \t]-p[ \t]*\S+)";
        out += R"(|\bcurl\b[^\n]*?[ \t](?:--user|-u)[ \t=]*["']?[^\s:="']+:[^\s"']+)";
        out += R"(|--(?:password|passwd)(?:[ \t]*=[ \t]*(?![\s-])\S+|[ \t]+(?![\s-])(?=\S*[0-9A-Z])\S+))";
        std::string labels;
        for (std::u32string_view label : SECRET_LABELS) {
            labels += (labels.empty() ? "" : "|") + std::string(label.begin(), label.end());
        }
        const std::string v = "[" + std::string(VALUE_CLASS) + "]";
        out += "|(?i:" + labels + R"()["']?(?:\s*(?:=>|:=|[:=])\s*|[ \t]+)["']?)";
        out += "(?=[A-Za-z0-9+/%])(?=" + v + "*[0-9])(?=" + v + "*[A-Za-z])(?:(?=" + v + "*[A-Z])(?=" + v +
               "*[a-z])|(?=[A-Za-z0-9+=~%]*(?!" + v + ")))" + v + "{" + std::to_string(LABELLED_MIN) + ",}";
        out += R"(|\b(?:(?:[a-z]{2,10}|[A-Z]{2,10})[_.-]){1,3})"
               R"((?=[A-Za-z0-9]*[0-9])(?:(?=[A-Za-z0-9]*[A-Z])(?=[A-Za-z0-9]*[a-z])|(?=[A-Za-z0-9]*[A-Za-z])(?=[A-Za-z0-9]{)" +
               std::to_string(PREFIXED_ONE_CASE_MIN) + "}))[A-Za-z0-9]{" + std::to_string(PREFIXED_MIN) +
               ",}(?:[_-][A-Za-z0-9]+)*";
        std::string behind;
        for (std::string_view label : {"token", "secret", "password", "apikey", "api[_-]key"}) {
            for (std::string_view blank : {"", R"([ \t])"}) {
                behind += std::string(behind.empty() ? "" : "|") + "(?<=(?i:" + std::string(label) + ")" +
                          std::string(blank) + ":=)";
            }
        }
        out += "|(?:" + behind + R"()\s*(?:"[^"\n]*"|'[^'\n]*'|\S+))";
        return out;
    }();
    return pattern;
}

}  // namespace tolvane::hooks
