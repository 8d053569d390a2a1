// Randomness from the operating system's secure source only.
#pragma once
#include <cstddef>
#include <string>

namespace tolvane {

// Fills `n` bytes from getrandom(2); throws OSError when the source fails.
void secure_random_bytes(void* out, size_t n);
std::string secure_random_bytes(size_t n);
std::string hex_encode(const std::string& bytes);
// URL-safe base64 alphabet, no padding (secrets.token_urlsafe's form).
std::string base64url_nopad(const std::string& bytes);
// Random UUID version 4 in its canonical 36-character text form.
std::string uuid4();

}  // namespace tolvane
