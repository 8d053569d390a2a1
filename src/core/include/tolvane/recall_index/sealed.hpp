// The recall index of an encrypted memory file. The memory file is one Fernet
// token (base64 of version, time, IV, AES-128-CBC ciphertext and an
// HMAC-SHA256 tag) of the store's JSON text; its index is the plain index's
// bytes and vectors, sealed with AES-256-GCM under a key derived from the
// store's key (HKDF-SHA256), so nothing of a record lies in the clear beside
// the file. The sealed index names the memory file's identity and the token's
// tag (a new token, even of the same text, has another), and each record's
// range in the token's plaintext: a recall decrypts only the CBC blocks of the
// records it prints, and checks each against the hash the sealed index holds.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/common/files.hpp"

namespace tolvane::recall_index {

class Writer;

// What a store's 32-byte Fernet key gives: its signing and encryption halves,
// and the key that seals the index (derived, so the index key reveals
// nothing of the store's key, nor the other way round).
struct StoreKey {
    std::array<unsigned char, 16> sign{}, enc{};
    std::array<unsigned char, 32> seal{};
    ~StoreKey();
};
// Nullopt unless `raw` is 32 bytes.
std::optional<StoreKey> store_key(std::string_view raw);

using TokenTag = std::array<unsigned char, 32>;

std::string sealed_index_path(const std::string& memory_file);
std::string sealed_vectors_path(const std::string& memory_file);
void remove_sealed_index(const std::string& memory_file);
bool sealed_index_present(const std::string& memory_file);

// A whole token as the file holds it (strict base64url, '=' padding only at
// its end, nothing around it), checked against the key's HMAC and decrypted
// in place: `plain` then lies within `token`'s bytes. False for anything
// else: a wrong key, damage, another form.
bool fernet_open(const StoreKey& key, char* token, size_t size, std::string_view& plain, TokenTag& tag);
// The tag at the end of a token's text; false when the text is no token.
bool fernet_tag(std::string_view token, TokenTag& tag);

// Writes the sealed index of `memory_file` as it stands, when it is still
// the file `written` names and its token ends in `tag`: the vectors file,
// then the index (each atomically; the folder flushed once after both). The
// records' ranges and hashes are of the token's plaintext. False when the
// file changed since (no sealed index is then left).
bool write_sealed(const std::string& memory_file, const StoreKey& key, const Writer& w, const TokenTag& tag,
                  const FileStamp& written);

}  // namespace tolvane::recall_index
