/*
 * Feeds a typed, length-prefixed encoding of values into an OpenSSL SHA-1 context and reports the
 * running digest as lowercase hex. Each value writes a one-character tag, then an 8-byte
 * little-endian length, count or bit pattern, then any raw bytes, so adjacent values cannot run
 * together. list_begin and tuple_begin write only the element count, and the caller feeds the
 * elements afterwards. hex_digest finalizes a copy of the context, so more values can be fed and
 * the digest asked for again.
 */
#include "tolvane/repository/fingerprint.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "tolvane/common/errors.hpp"

namespace tolvane::repository {

FingerprintHasher::FingerprintHasher() : ctx_(EVP_MD_CTX_new()) {
    // The context is released here before throwing because a destructor does not run for an object
    // whose constructor throws.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw RuntimeError("SHA-1 is not available.");
    }
}

FingerprintHasher::~FingerprintHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void FingerprintHasher::bytes(const void* p, size_t n) {
    // Zero-length input is skipped, so an empty string contributes only its tag and its length.
    if (n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n);
}

void FingerprintHasher::tag(char t) { bytes(&t, 1); }

// Writes n least significant byte first: 258 becomes 02 01 00 00 00 00 00 00.
void FingerprintHasher::length(uint64_t n) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
    bytes(b, 8);
}

void FingerprintHasher::record_begin() { tag('R'); }
void FingerprintHasher::none() { tag('N'); }
void FingerprintHasher::boolean(bool v) { tag(v ? 'T' : 'F'); }

void FingerprintHasher::text(std::string_view utf8) {
    tag('s');
    length(utf8.size());
    bytes(utf8.data(), utf8.size());
}

void FingerprintHasher::integer(int64_t v) {
    tag('i');
    // The signed value goes through its two's-complement bit pattern, so -1 is written as eight
    // 0xff bytes.
    length(static_cast<uint64_t>(v));
}

void FingerprintHasher::big_integer(std::string_view decimal) {
    tag('I');
    length(decimal.size());
    bytes(decimal.data(), decimal.size());
}

void FingerprintHasher::real(double v) {
    uint64_t bits;
    // The raw IEEE bits are hashed, so 0.0 and -0.0 give different digests, as do NaNs with
    // different payloads.
    std::memcpy(&bits, &v, sizeof bits);
    tag('f');
    length(bits);
}

void FingerprintHasher::list_begin(size_t n) {
    tag('L');
    length(n);
}

void FingerprintHasher::tuple_begin(size_t n) {
    tag('U');
    length(n);
}

void FingerprintHasher::other(std::string_view type_name, std::string_view repr) {
    tag('o');
    length(type_name.size());
    bytes(type_name.data(), type_name.size());
    length(repr.size());
    bytes(repr.data(), repr.size());
}

std::string FingerprintHasher::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    // Finalizing a copy leaves ctx_ open, so later calls keep extending the same stream.
    if (!copy || EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) != 1 ||
        EVP_DigestFinal_ex(copy, md, &n) != 1) {
        EVP_MD_CTX_free(copy);
        throw RuntimeError("SHA-1 digest failed.");
    }
    EVP_MD_CTX_free(copy);
    static const char* hex = "0123456789abcdef";
    // For SHA-1, n is 20, giving 40 hex characters.
    std::string out(2 * n, '0');
    for (unsigned int i = 0; i < n; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    return out;
}

}  // namespace tolvane::repository
