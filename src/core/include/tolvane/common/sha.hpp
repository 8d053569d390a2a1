// SHA-1 and SHA-256 digests (OpenSSL's libcrypto).
#pragma once
#include <string>

namespace tolvane {

std::string sha1_digest(const std::string& data);    // 20 raw bytes
std::string sha256_digest(const std::string& data);  // 32 raw bytes
std::string sha1_hex(const std::string& data);
std::string sha256_hex(const std::string& data);
// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace tolvane
