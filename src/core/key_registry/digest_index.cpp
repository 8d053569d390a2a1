/*
 * Maps digest strings to slot numbers, found by string_view; keys compare with CRYPTO_memcmp,
 * whose running time does not depend on where equal-length keys differ.
 */
#include "tolvane/key_registry/digest_index.hpp"

#include <functional>

#include <openssl/crypto.h>

namespace tolvane::key_registry {

size_t DigestIndex::Hash::operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
}

bool DigestIndex::Equal::operator()(std::string_view a, std::string_view b) const noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A repeated digest keeps its first slot and the call returns false.
bool DigestIndex::insert_if_absent(std::string_view digest, uint32_t slot) {
    return map_.try_emplace(std::string(digest), slot).second;
}

std::optional<uint32_t> DigestIndex::find(std::string_view digest) const {
    auto it = map_.find(digest);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tolvane::key_registry
