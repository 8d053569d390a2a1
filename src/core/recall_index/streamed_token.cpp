// An encrypted memory file's text read by a build a window at a time. The
// token is mapped, not read: its pages are shared with the page cache and let
// go as each pass goes by. The first pass decodes it and checks its HMAC; any
// byte of the plaintext can then be had from the ciphertext block before it
// and its own (CBC), so each window is decrypted when the walk reaches it.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fernet.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/sealed.hpp"

namespace tolvane::recall_index {

struct StreamedToken::State {
    StoreKey key;
    size_t window;
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    int fd = -1;
    SharedPages token;
    const char* chars = nullptr;
    uint64_t size = 0, raw = 0;
    FileIdentity identity;
    // The plaintext's reservation: only [lo, hi) holds decrypted bytes.
    char* plain = nullptr;
    size_t reserved = 0, n = 0, lo = 0, hi = 0;
    bool damaged = false;
    // Decoded ciphertext, decrypted in place: wiped after each window.
    std::vector<char> scratch;

    ~State() {
        drop();
        if (plain) ::munmap(plain, reserved);
        if (!scratch.empty()) OPENSSL_cleanse(scratch.data(), scratch.size());
        if (fd >= 0) ::close(fd);
    }

    // The token's characters [c0, c1) decoded into the scratch; the number
    // of bytes, or -1.
    int64_t decode(uint64_t c0, uint64_t c1) {
        if (scratch.size() < (c1 - c0) / 4 * 3) scratch.resize((c1 - c0) / 4 * 3);
        return b64_decode_to(std::string_view(chars + c0, c1 - c0), c1 == size, scratch.data());
    }

    // The plaintext blocks [k0, k1] decrypted into `out` (their bytes up to
    // the text's end, `len` of them, from the start of block k0).
    bool decrypt_blocks(uint64_t k0, uint64_t k1, char* out, size_t len) {
        const uint64_t from = k0 == 0 ? kIvAt : kCipherAt + 16 * (k0 - 1);  // the block before: IV or ciphertext
        const uint64_t to = kCipherAt + 16 * (k1 + 1);
        const uint64_t c0 = from / 3 * 4, c1 = std::min<uint64_t>((to + 2) / 3 * 4, size);
        const int64_t got = decode(c0, c1);
        const uint64_t skip = from - c0 / 4 * 3;
        if (got < 0 || static_cast<uint64_t>(got) < skip + (to - from)) return false;
        auto* p = reinterpret_cast<unsigned char*>(scratch.data()) + skip;
        const size_t blocks = 16 * (k1 - k0 + 1);
        const bool ok = cbc_decrypt(key.enc.data(), p, p + 16, blocks, p + 16);
        if (ok) std::memcpy(out, p + 16, len);
        OPENSSL_cleanse(p + 16, blocks);
        // What lies behind in the token goes as the text's does.
        if (c0 >= kPassedEvery && c0 / kPassedEvery != c1 / kPassedEvery) token.release(c0);
        return ok;
    }

    // Decrypts the text's bytes [a, b) (`a` at a block's start), a window at a time.
    void decrypt(size_t a, size_t b) {
        for (size_t at = a; at < b && !damaged;) {
            const size_t upto = std::min(b, at + window);
            if (!decrypt_blocks(at / 16, (upto - 1) / 16, plain + at, upto - at)) {
                // Read as zeros (the reservation's own), and not believed.
                damaged = true;
                return;
            }
            at = upto;
        }
    }

    // Wipes and lets go the decrypted bytes [lo, upto) (whole pages).
    void release(size_t upto) {
        const size_t cut = std::min(upto, hi) / page * page;
        if (cut <= lo) return;
        OPENSSL_cleanse(plain + lo, cut - lo);
        const size_t first = lo / page * page;
        (void)::madvise(plain + first, cut - first, MADV_DONTNEED);
        lo = cut;
    }

    void drop() {
        if (hi > lo) {
            OPENSSL_cleanse(plain + lo, hi - lo);
            const size_t first = lo / page * page, end = std::min(reserved, (hi + page - 1) / page * page);
            (void)::madvise(plain + first, end - first, MADV_DONTNEED);
        }
        lo = hi = 0;
    }

    // One pass over the whole token: its form and its HMAC, with its tag.
    bool check(TokenTag& tag) {
        MacCtx m;
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        if (!m.ctx || EVP_MAC_init(m.ctx, key.sign.data(), key.sign.size(), params) != 1) return false;
        const uint64_t body = raw - kMac;
        const uint64_t step = std::max<uint64_t>(4, (window + 2) / 3 * 4);
        for (uint64_t c0 = 0; c0 < size; c0 += step) {
            const uint64_t c1 = std::min(size, c0 + step);
            const int64_t got = decode(c0, c1);
            if (got < 0) return false;
            const auto* d = reinterpret_cast<const unsigned char*>(scratch.data());
            const uint64_t d0 = c0 / 4 * 3, d1 = d0 + static_cast<uint64_t>(got);
            if (c0 == 0 && d[0] != 0x80) return false;
            if (d0 < body && EVP_MAC_update(m.ctx, d, std::min(d1, body) - d0) != 1) return false;
            for (uint64_t k = std::max(d0, body); k < d1; ++k) tag[k - body] = d[k - d0];
            if (c1 / kPassedEvery != c0 / kPassedEvery) token.release(c1);
        }
        unsigned char mac[EVP_MAX_MD_SIZE];
        size_t mac_len = 0;
        return EVP_MAC_final(m.ctx, mac, &mac_len, sizeof mac) == 1 && mac_len == kMac &&
               CRYPTO_memcmp(mac, tag.data(), kMac) == 0 && !token.faulted();
    }
};

StreamedToken::StreamedToken(const StoreKey& key, size_t window) : s_(std::make_unique<State>()) {
    s_->key = key;
    // Whole blocks, one at least.
    s_->window = std::max<size_t>(16, window / 16 * 16);
}

StreamedToken::~StreamedToken() = default;

bool StreamedToken::open(const std::string& memory_file, FileStamp& stamp, TokenTag& tag) {
    State& s = *s_;
    s.fd = ::open(memory_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (s.fd < 0) return false;
    const std::optional<FileIdentity> id = identity_of(s.fd);
    if (!id || id->size < 4 || static_cast<uint64_t>(id->size) > (uint64_t{1} << 40)) return false;
    s.identity = *id;
    s.size = static_cast<uint64_t>(id->size);
    if (!s.token.map(s.fd, static_cast<size_t>(s.size))) return false;
    s.chars = static_cast<const char*>(s.token.data());
    s.raw = raw_length(s.size, std::string_view(s.chars + s.size - 4, 4));
    // The whole token is checked before any of it is decrypted.
    if (!s.raw || !s.check(tag)) return false;
    // PKCS7 padding, checked whole, in the last block.
    const uint64_t blocks = (s.raw - kCipherAt - kMac) / 16;
    unsigned char last[16];
    if (!s.decrypt_blocks(blocks - 1, blocks - 1, reinterpret_cast<char*>(last), 16)) return false;
    const unsigned pad = last[15];
    bool padded = pad >= 1 && pad <= 16;
    for (unsigned i = 16 - std::min(pad, 16u); i < 16; ++i) padded = padded && last[i] == pad;
    OPENSSL_cleanse(last, sizeof last);
    if (!padded) return false;
    s.n = static_cast<size_t>(16 * blocks - pad);
    if (s.n) {
        s.reserved = (s.n + s.page - 1) / s.page * s.page;
        void* at = ::mmap(nullptr, s.reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
        if (at == MAP_FAILED) return false;
        s.plain = static_cast<char*>(at);
    }
    stamp = s.identity.stamp();
    return true;
}

std::string_view StreamedToken::text() const { return {s_->plain, s_->n}; }

size_t StreamedToken::reach(size_t from, size_t upto) {
    State& s = *s_;
    if (from >= s.n) return s.n;
    upto = std::clamp(upto, from + 1, s.n);
    // A walk begun again, or one that skipped ahead: what is held goes.
    if (from < s.lo || from > s.hi) {
        s.drop();
        s.lo = s.hi = from / 16 * 16;
    }
    if (upto > s.hi) {
        const size_t to = std::min(s.n, (std::max(upto, s.hi + s.window) + 15) / 16 * 16);
        s.decrypt(s.hi, to);
        s.hi = to;
    }
    return s.hi;
}

void StreamedToken::passed(size_t upto) { s_->release(upto); }

bool StreamedToken::intact() const {
    const State& s = *s_;
    if (s.damaged || s.token.faulted() || s.fd < 0) return false;
    const std::optional<FileIdentity> now = identity_of(s.fd);
    return now && *now == s.identity;
}

}  // namespace tolvane::recall_index
