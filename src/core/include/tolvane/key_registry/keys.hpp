// API keys, their digests and token ids. Every random byte comes from the
// operating system's secure source.
#pragma once
#include <string>
#include <string_view>

namespace tolvane::key_registry {

inline constexpr std::string_view kTokenPrefix = "qor_";
inline constexpr std::string_view kTokenIdPrefix = "tok_";

// "qor_" followed by 32 random bytes as unpadded URL-safe base64: 47 characters.
std::string generate_api_key();
// "tok_" followed by 8 random bytes as 16 lowercase hex digits.
std::string generate_token_id();
// SHA-256 of the key's bytes as 64 lowercase hex digits.
std::string hash_api_key(std::string_view key);
// A key worth hashing: not empty and starting with the prefix.
bool has_key_prefix(std::string_view key);

}  // namespace tolvane::key_registry
