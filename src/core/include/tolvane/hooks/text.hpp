// Text rules of the assistant hooks: the secret redaction, punctuation removal,
// cutting to a budget at a sentence or word break, the wrapped user query and
// the slash-command markup, and the project slug.
//
// Text is a sequence of code points (a host str read as UCS-4), so lengths and
// cut points count characters as the host does, and lone surrogates pass through.
// What the host's regular expressions call white space is origin::is_space; what
// they call a word character (\w) needs the host's Unicode tables and is given by
// the caller.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hooks {

using Text = std::u32string;
using TextView = std::u32string_view;

// \w of the host's regular expressions: alphanumeric in its Unicode sense, or "_".
using IsWordFn = bool (*)(char32_t);

inline constexpr std::u32string_view REDACTED = U"<REDACTED>";
// Fixed prefixes of the two vendor key forms the redaction knows: the payment
// service's live and test secret keys, and the hosted database's secret keys.
inline constexpr std::u32string_view PAYMENT_LIVE_PREFIX = U"sk_live_";
inline constexpr std::u32string_view PAYMENT_TEST_PREFIX = U"sk_test_";
inline constexpr std::u32string_view DATABASE_SECRET_PREFIX = U"sb_secret_";

// The host's str.strip().
Text strip(TextView text);

// Every match of the secret pattern replaced by "<REDACTED>": leftmost first,
// without overlap, the alternatives tried in order at each position: first
//   \b[0-9a-f]{32,}\b | eyJ[A-Za-z0-9_.-]{30,} | (sk_live_|sk_test_)\S+
//   | sb_secret_[A-Za-z0-9_-]{20,} | (?i:api[_-]?key|token|secret|password)\s*[:=]\s*\S+
// and then the common shapes beyond those (the module's _SECRET_PATTERNS spells
// them out): a quoted label's value, Bearer credentials, sk- and sk-proj- keys,
// cloud access key ids, armoured private-key blocks, the user and password of a
// URL, the values of further labels (private key, secret key, secret access key,
// account key, passwd), HTTP basic credentials, a registry's "auth" and Slack
// webhook paths; then the rules of secret_rules_pattern().
// Runs in time linear in the text. With `max_out`, the work stops once that many
// characters are made: the result then begins with the first `max_out`
// characters of the whole text's redaction.
Text redact_secrets(TextView text, IsWordFn is_word, size_t max_out = Text::npos);

// The host's regular expression for the redaction's last rules, each alternative
// led by "|", built from the same data as the native scanner: a catalogue of key
// forms by their fixed prefix, length and alphabet, of password hashes and of
// private keys in configuration files; the password options of command-line
// clients; --password and its kin; a line of PostgreSQL's password file; the value
// after a name of a secret (any value but a word, a placeholder, a path or a name
// in code after one that says so: password, pass, pwd, secret, token; a
// random-looking value after one that only suggests it: key, auth, access, sig);
// a long random run after a short prefix of one case, known public ids aside; and
// the value after "token :=" or "token =>".
const std::string& secret_rules_pattern();

// Each run of characters outside \w, white space, U+00C0..U+00FF and "-" becomes
// one blank; nothing else changes.
Text sanitize(TextView text, IsWordFn is_word);

// The text trimmed and, when longer than `limit`, cut: at the last sentence break
// at or after 60% of the limit (no ellipsis), else at the last blank there
// (ellipsis), else at the limit (ellipsis). A limit that is not positive takes
// the host's slicing rules.
Text truncate_at_boundary(TextView text, int64_t limit);

// The content of the first <user_query> block, trimmed; without a block the text
// trimmed, or empty when it starts with wrapper markup (<user_info>,
// <system-reminder>, <rules>, <EXTREMELY_IMPORTANT>).
Text extract_user_query(TextView text);

// The name inside the first <command-name>...</command-name> markup, without the
// white space next to the tags; nullopt when the text holds none.
std::optional<Text> find_command_name(TextView text);

// "claude-project-" slug of a lower-cased directory name: runs of characters
// outside a-z and 0-9 become "-", hyphens at both ends removed. Empty when nothing
// is left.
std::string project_slug(std::string_view lowered_utf8);

// UTF-8 conversions, for text the core itself reads or makes.
Text from_utf8(std::string_view utf8);
std::string to_utf8(TextView text);

}  // namespace tolvane::hooks
