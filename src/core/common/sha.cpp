#include "tolvane/common/sha.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/random.hpp"

namespace tolvane {

namespace {
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One context per thread, reset for each digest: a fresh context per call
    // is two allocations on a path that hashes one short key.
    struct Ctx {
        EVP_MD_CTX* p = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(p); }
    };
    thread_local Ctx ctx;
    if (!ctx.p || EVP_DigestInit_ex2(ctx.p, md, nullptr) != 1 || EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.p, out, &len) != 1) {
        throw RuntimeError("The digest could not be computed.");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

// Fetched once: an implicit fetch by EVP_sha1()/EVP_sha256() looks the
// algorithm up on every digest, which costs more than hashing a key.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

std::string sha1_digest(const std::string& data) {
    static const EVP_MD* md = fetched("SHA1", EVP_sha1());
    return digest(md, data);
}
std::string sha256_digest(const std::string& data) {
    static const EVP_MD* md = fetched("SHA256", EVP_sha256());
    return digest(md, data);
}
std::string sha1_hex(const std::string& data) { return hex_encode(sha1_digest(data)); }
std::string sha256_hex(const std::string& data) { return hex_encode(sha256_digest(data)); }

bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvane
