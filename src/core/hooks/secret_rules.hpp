// The redaction's rules beyond its fixed shapes, each written once as data that
// both this scanner and the host's regular expression are built from: a catalogue
// of vendor key forms, password hashes and private keys in configuration files;
// the password options of command-line clients; a line of a password file; the
// value after a name of a secret; a long random run after a short prefix. Private
// to the hooks' text rules.
#pragma once
#include <cstddef>
#include <memory>

#include "tolvane/hooks/text.hpp"

namespace tolvane::hooks::detail {

// One letter of a label under the host's case-insensitive matching: besides the
// two ASCII cases, "i" also matches U+0130 and U+0131, "k" the Kelvin sign and
// "s" the long s.
inline bool letter_matches(char32_t c, char32_t lower) {
    if (c == lower || c == lower - 32) return true;
    switch (lower) {
        case U'i': return c == 0x130 || c == 0x131;
        case U'k': return c == 0x212a;
        case U's': return c == 0x17f;
        default: return false;
    }
}

// Length of `label` (lower-case ASCII) at `pos` under the host's case-insensitive
// matching, or 0.
inline size_t label_at(TextView text, size_t pos, std::u32string_view label) {
    if (text.size() - pos < label.size() || !letter_matches(text[pos], label[0])) return 0;
    for (size_t i = 1; i < label.size(); ++i) {
        if (!letter_matches(text[pos + i], label[i])) return 0;
    }
    return label.size();
}

// What the rules remember between positions of one text, so that runs crossed
// from many starting points are measured once and the scan stays linear.
class SecretRules {
public:
    explicit SecretRules(TextView text, IsWordFn is_word);
    SecretRules(const SecretRules&) = delete;
    SecretRules& operator=(const SecretRules&) = delete;
    ~SecretRules();

    // End of a secret that one of these rules finds at `pos`, or `pos`.
    size_t end(size_t pos, bool word_start);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvane::hooks::detail
