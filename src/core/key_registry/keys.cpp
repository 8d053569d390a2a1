/*
 * Makes new API keys and token ids from fresh random bytes behind fixed prefixes, and hashes keys
 * to SHA-256 hex.
 */
#include "tolvane/key_registry/keys.hpp"

#include "tolvane/common/random.hpp"
#include "tolvane/common/sha.hpp"

namespace tolvane::key_registry {

std::string generate_api_key() {
    std::string key(kTokenPrefix);
    // 32 random bytes give 43 base64url characters without padding.
    key += base64url_nopad(secure_random_bytes(32));
    return key;
}

std::string generate_token_id() {
    std::string id(kTokenIdPrefix);
    id += hex_encode(secure_random_bytes(8));
    return id;
}

std::string hash_api_key(std::string_view key) { return sha256_hex(std::string(key)); }

bool has_key_prefix(std::string_view key) { return key.size() >= kTokenPrefix.size() && key.starts_with(kTokenPrefix); }

}  // namespace tolvane::key_registry
