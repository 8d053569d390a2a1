/*
 * Fills buffers with random bytes from the kernel's getrandom and builds encodings on them:
 * lowercase hex, unpadded URL-safe base64 and a version 4 UUID string. The byte-filling function
 * keeps looping until the whole buffer is filled. Because of that, the string overload and uuid4
 * always receive exactly the number of bytes they ask for.
 */
#include "tolvane/common/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include "tolvane/common/errors.hpp"

namespace tolvane {

void secure_random_bytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    // getrandom may return fewer bytes than requested, so the pointer and the count advance by
    // what was actually read. An interrupted call is retried, and any other failure throws OSError
    // carrying errno.
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, "The system's secure random source failed.");
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

std::string secure_random_bytes(size_t n) {
    std::string s(n, '\0');
    // A zero length skips the system call and returns an empty string.
    if (n) secure_random_bytes(s.data(), n);
    return s;
}

std::string hex_encode(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string base64url_nopad(const std::string& bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0, n = bytes.size();
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Each full group of 3 bytes forms 24 bits and becomes 4 symbols of 6 bits each, taken from
    // the high bits down.
    for (; i + 3 <= n; i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One leftover byte yields 2 symbols and two leftover bytes yield 3, with no '=' padding. So 4
    // input bytes encode to 6 characters.
    if (n - i == 1) {
        unsigned v = b(i) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
    } else if (n - i == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
    }
    return out;
}

std::string uuid4() {
    unsigned char u[16];
    secure_random_bytes(u, sizeof u);
    // Forces the version nibble to 4 and the top two variant bits to binary 10, leaving the other
    // 122 bits random.
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 layout, 36 characters in
        // total.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[u[i] >> 4];
        s += hex[u[i] & 15];
    }
    return s;
}

}  // namespace tolvane
