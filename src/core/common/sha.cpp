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
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw RuntimeError("The digest could not be computed.");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string sha1_digest(const std::string& data) { return digest(EVP_sha1(), data); }
std::string sha256_digest(const std::string& data) { return digest(EVP_sha256(), data); }
std::string sha1_hex(const std::string& data) { return hex_encode(sha1_digest(data)); }
std::string sha256_hex(const std::string& data) { return hex_encode(sha256_digest(data)); }

bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvane
