// The pieces of a Fernet token that the sealed index (sealed.cpp) and the
// build's streamed read of a token (streamed_token.cpp) share.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::recall_index {

// A Fernet token: version byte, 8-byte time, 16-byte IV, ciphertext, 32-byte HMAC.
inline constexpr size_t kIvAt = 9, kCipherAt = 25, kMac = 32;

// AES-128-CBC without padding over whole blocks (`out` may be `in`).
bool cbc_decrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t n,
                 unsigned char* out);

// Strict base64url of whole groups into `out` (which may be `in` itself:
// each group is read before its bytes are written, never past it); '=' only
// as the last one or two characters of the last group when `last` says the
// text ends there. The number of bytes, or -1.
int64_t b64_decode_to(std::string_view in, bool last, char* out);

// A token's raw length from its text's length and padding; 0 for a text
// that cannot be a token.
uint64_t raw_length(uint64_t chars, std::string_view last_group);

struct MacCtx {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    MacCtx() = default;
    MacCtx(const MacCtx&) = delete;
    MacCtx& operator=(const MacCtx&) = delete;
    ~MacCtx() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

}  // namespace tolvane::recall_index
