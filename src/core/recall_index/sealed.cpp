// The sealed recall index of an encrypted memory file: its key, the Fernet
// token it reads, its files and its checked read.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/parallel.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/sealed.hpp"
#include "beside.hpp"
#include "fernet.hpp"

namespace tolvane::recall_index {

namespace {

constexpr char kIndexMagic[8] = {'T', 'L', 'V', 'S', 'I', 'X', '0', '1'};
constexpr char kVectorsMagic[8] = {'T', 'L', 'V', 'S', 'V', 'X', '0', '3'};
// The screen: every vector component as one signed byte (screen_of), in a
// file of the same form (each double's byte at an eighth of its offset).
// Older screens (half-precision floats) carry another magic and are never
// opened: the index is built anew.
constexpr char kScreenMagic[8] = {'T', 'L', 'V', 'S', 'S', 'C', '0', '2'};
constexpr uint64_t kScreenRatio = sizeof(double);
constexpr size_t kNonce = 12, kTag = 16;
// What the sealed index holds before the plain index's bytes: the token's
// tag, the vectors file's id and the vectors' byte count.
constexpr size_t kPreamble = 32 + 16 + 8;
// The vectors file: its header (magic, id, the vectors' byte count, the
// segment size), then segments of this many plain bytes (the last one
// shorter), each sealed on its own so that a few threads open them. A
// segment's seal names the file and its place, not the count: a save that
// adds vectors seals the last segment again and adds new ones after it.
constexpr size_t kVectorsHeader = 48;
// A graph prompt decrypts the screen whole but only the few hundred exact
// vectors the screen cannot rule out, scattered over the file: the exact
// vectors' segments are about one vector wide, so such a prompt opens
// kilobytes of them, not a megabyte for each. The screen keeps large ones.
constexpr uint64_t kVectorsSegment = uint64_t{1} << 14;
constexpr uint64_t kScreenSegment = uint64_t{1} << 20;

uint64_t segment_size(const char* magic) {
    return std::memcmp(magic, kVectorsMagic, sizeof kVectorsMagic) == 0 ? kVectorsSegment : kScreenSegment;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM over `n` bytes; for opening, false when the tag does not hold.
bool gcm(bool seal, const unsigned char* key, const unsigned char* nonce, std::string_view aad,
         const unsigned char* in, size_t n, unsigned char* out, unsigned char* tag) {
    CipherCtx c;
    if (!c.ctx) return false;
    int len = 0;
    if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
        EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key, nonce, -1) != 1 ||
        EVP_CipherUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) != 1) {
        return false;
    }
    for (size_t at = 0; at < n;) {
        const int take = static_cast<int>(std::min<size_t>(n - at, size_t{1} << 30));
        if (EVP_CipherUpdate(c.ctx, out + at, &len, in + at, take) != 1) return false;
        at += static_cast<size_t>(take);
    }
    if (!seal && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) != 1) return false;
    if (EVP_CipherFinal_ex(c.ctx, out + n, &len) != 1) return false;
    return !seal || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), tag) == 1;
}

}  // namespace

bool cbc_decrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t n,
                 unsigned char* out) {
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
        return false;
    }
    for (size_t at = 0; at < n;) {
        const int take = static_cast<int>(std::min<size_t>(n - at, size_t{1} << 30));
        if (EVP_DecryptUpdate(c.ctx, out + at, &len, in + at, take) != 1) return false;
        at += static_cast<size_t>(take);
    }
    return EVP_DecryptFinal_ex(c.ctx, out + n, &len) == 1;
}

namespace {

// Each character's six bits; 0x80 for a character outside the alphabet.
constexpr std::array<unsigned char, 256> kB64Values = [] {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = 0x80;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}();

int b64_value(unsigned char ch) { return kB64Values[ch] & 0x80 ? -1 : kB64Values[ch]; }

}  // namespace

int64_t b64_decode_to(std::string_view in, bool last, char* out) {
    if (in.size() % 4) return -1;
    // Groups before the last one that may hold '=' padding: a table look-up
    // per character and one test per group (a whole token is decoded at
    // every Stop and every build).
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t plain_groups = in.size() / 4 - (last && !in.empty() ? 1 : 0);
    for (size_t g = 0; g < plain_groups; ++g, p += 4) {
        const uint32_t a = kB64Values[p[0]], b = kB64Values[p[1]], c = kB64Values[p[2]], d = kB64Values[p[3]];
        if ((a | b | c | d) & 0x80) return -1;
        const uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
        out[3 * g] = static_cast<char>(word >> 16);
        out[3 * g + 1] = static_cast<char>(word >> 8);
        out[3 * g + 2] = static_cast<char>(word);
    }
    size_t o = 3 * plain_groups;
    for (size_t i = 4 * plain_groups; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char ch = static_cast<unsigned char>(in[i + k]);
            if (ch == '=' && last && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return -1;  // nothing after a '='
            v[k] = b64_value(ch);
            if (v[k] < 0) return -1;
        }
        const uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out[o++] = static_cast<char>(word >> 16);
        if (pad < 2) out[o++] = static_cast<char>(word >> 8);
        if (pad < 1) out[o++] = static_cast<char>(word);
    }
    return static_cast<int64_t>(o);
}

namespace {

bool b64_decode(std::string_view in, bool last, std::string& out) {
    out.resize(in.size() / 4 * 3);
    const int64_t n = b64_decode_to(in, last, out.data());
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace

uint64_t raw_length(uint64_t chars, std::string_view last_group) {
    if (chars < 4 || chars % 4 || last_group.size() != 4) return 0;
    const uint64_t pad = (last_group[3] == '=') + (last_group[2] == '=');
    const uint64_t raw = chars / 4 * 3 - pad;
    if (raw < kCipherAt + 16 + kMac || (raw - kCipherAt - kMac) % 16) return 0;
    return raw;
}

namespace {

void put64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }

// What a segment's seal names: the file's magic and id, the segment size
// and the segment's place.
std::string segment_aad(const char* magic, std::string_view vectors_id, uint64_t segment) {
    std::string aad(magic, 8);
    aad += vectors_id;
    put64(aad, segment_size(magic));
    put64(aad, segment);
    return aad;
}

std::string vectors_header(const char* magic, std::string_view vectors_id, uint64_t total) {
    std::string header(magic, 8);
    header += vectors_id;
    put64(header, total);
    put64(header, segment_size(magic));
    put64(header, 0);
    return header;
}

uint64_t segment_at(const char* magic, uint64_t i) {
    return kVectorsHeader + i * (kNonce + segment_size(magic) + kTag);
}

uint64_t vectors_file_size(const char* magic, uint64_t total) {
    const uint64_t seg = segment_size(magic);
    return kVectorsHeader + total + (total + seg - 1) / seg * (kNonce + kTag);
}

AtomicWriteOptions private_file(bool sync) {
    AtomicWriteOptions o;
    o.create_mode = 0600;
    o.sync_folder = sync;
    return o;
}

// The plaintext bytes [at, at + n) of the token in `fd` (`chars` long, `raw`
// bytes decoded): only the CBC blocks that hold them, and the one before.
bool read_plain(int fd, uint64_t chars, uint64_t raw, const StoreKey& key, uint64_t at, uint64_t n, char* out) {
    if (n == 0) return true;
    const uint64_t cipher = raw - kCipherAt - kMac;
    if (at > cipher || n > cipher - at) return false;
    const uint64_t k0 = at / 16, k1 = (at + n - 1) / 16;
    const uint64_t from = k0 == 0 ? kIvAt : kCipherAt + 16 * (k0 - 1);  // the block before: IV or ciphertext
    const uint64_t to = kCipherAt + 16 * (k1 + 1);
    const uint64_t c0 = from / 3 * 4, c1 = std::min<uint64_t>((to + 2) / 3 * 4, chars);
    std::string text(c1 - c0, '\0'), bytes;
    if (!read_at(fd, text.data(), text.size(), c0) || !b64_decode(text, c1 == chars, bytes)) return false;
    const uint64_t skip = from - c0 / 4 * 3;
    if (bytes.size() < skip + (to - from)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + skip;
    std::string plain(16 * (k1 - k0 + 1) + 16, '\0');
    auto* q = reinterpret_cast<unsigned char*>(plain.data());
    if (!cbc_decrypt(key.enc.data(), p, p + 16, 16 * (k1 - k0 + 1), q)) return false;
    std::memcpy(out, q + (at - 16 * k0), n);
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

}  // namespace

StoreKey::~StoreKey() {
    OPENSSL_cleanse(sign.data(), sign.size());
    OPENSSL_cleanse(enc.data(), enc.size());
    OPENSSL_cleanse(seal.data(), seal.size());
}

std::optional<StoreKey> store_key(std::string_view raw) {
    if (raw.size() != 32) return std::nullopt;
    StoreKey k;
    std::memcpy(k.sign.data(), raw.data(), 16);
    std::memcpy(k.enc.data(), raw.data() + 16, 16);
    static constexpr char kSalt[] = "tolvane recall index";
    static constexpr char kInfo[] = "sealed index key 1";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t out = k.seal.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(kSalt),
                                                static_cast<int>(sizeof kSalt - 1)) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(raw.data()), 32) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kInfo),
                                                static_cast<int>(sizeof kInfo - 1)) == 1 &&
                    EVP_PKEY_derive(ctx, k.seal.data(), &out) == 1 && out == k.seal.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return k;
}

std::string sealed_index_path(const std::string& memory_file) { return memory_file + ".recall-sealed"; }
std::string sealed_vectors_path(const std::string& memory_file) { return memory_file + ".recall-sealed-vectors"; }
std::string sealed_screen_path(const std::string& memory_file) { return memory_file + ".recall-sealed-screen"; }

void remove_sealed_index(const std::string& memory_file) {
    (void)::unlink(sealed_index_path(memory_file).c_str());
    (void)::unlink(sealed_vectors_path(memory_file).c_str());
    (void)::unlink(sealed_screen_path(memory_file).c_str());
}

bool sealed_index_present(const std::string& memory_file) {
    struct stat st{};
    return ::lstat(sealed_index_path(memory_file).c_str(), &st) == 0;
}

namespace {

// The tag from the last characters of a token `chars` long (at most 48 of
// them hold it).
bool tail_tag(std::string_view tail, uint64_t chars, TokenTag& tag) {
    if (tail.size() < 4 || tail.size() > chars) return false;
    const uint64_t raw = raw_length(chars, tail.substr(tail.size() - 4));
    if (!raw) return false;
    const uint64_t c0 = (raw - kMac) / 3 * 4;
    if (chars - c0 > tail.size()) return false;
    std::string bytes;
    if (!b64_decode(tail.substr(tail.size() - (chars - c0)), true, bytes)) return false;
    const uint64_t skip = (raw - kMac) - c0 / 4 * 3;
    if (bytes.size() != skip + kMac) return false;
    std::memcpy(tag.data(), bytes.data() + skip, kMac);
    return true;
}

}  // namespace

bool fernet_tag(std::string_view token, TokenTag& tag) {
    return tail_tag(token.substr(token.size() - std::min<size_t>(token.size(), 48)), token.size(), tag);
}

bool fernet_open(const StoreKey& key, char* token, size_t size, std::string_view& plain, TokenTag& tag) {
    const std::string_view text(token, size);
    if (size < 4 || !raw_length(size, text.substr(size - 4))) return false;
    const int64_t decoded = b64_decode_to(text, true, token);
    if (decoded < 0 || static_cast<unsigned char>(token[0]) != 0x80) return false;
    auto* r = reinterpret_cast<unsigned char*>(token);
    const size_t body = static_cast<size_t>(decoded) - kMac;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.sign.data(), static_cast<int>(key.sign.size()), r, body, mac, &mac_len) ||
        mac_len != kMac || CRYPTO_memcmp(mac, r + body, kMac) != 0) {
        return false;
    }
    std::memcpy(tag.data(), r + body, kMac);
    // Decrypted in place, the IV kept aside first (the plaintext overwrites it).
    unsigned char iv[16];
    std::memcpy(iv, r + kIvAt, 16);
    const size_t n = body - kCipherAt;
    unsigned char* out = r + kCipherAt;
    if (!cbc_decrypt(key.enc.data(), iv, out, n, out)) return false;
    // PKCS7 padding, checked whole.
    const unsigned pad = out[n - 1];
    if (pad < 1 || pad > 16) return false;
    for (size_t i = n - pad; i < n; ++i) {
        if (out[i] != pad) return false;
    }
    plain = std::string_view(reinterpret_cast<const char*>(out), n - pad);
    return true;
}

SealedText::~SealedText() {
    if (words) OPENSSL_cleanse(words.get(), size);
}

bool open_described(const std::string& memory_file, const View& v, const StoreKey& key, SealedText& out) {
    WholeFile whole;
    if (!read_whole_file(memory_file, false, whole)) return false;
    out.words = std::move(whole.words);
    out.size = whole.size;
    const Header& h = v.header();
    TokenTag tag;
    // The load takes the decrypted text as it is: a byte-order mark there fails its parse.
    return whole.identity == h.file() &&
           fernet_open(key, reinterpret_cast<char*>(out.words.get()), out.size, out.text, tag) &&
           CRYPTO_memcmp(tag.data(), v.sealed_tag().data(), tag.size()) == 0 &&
           !out.text.starts_with(kByteOrderMark);
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url of a stream of bytes, with '=' padding at its end, handed on a
// chunk at a time.
class B64Out {
public:
    explicit B64Out(const PieceSink& sink) : sink_(sink), out_(kChunk / 3 * 4, '\0') {}
    void put(const unsigned char* p, size_t n) {
        // A group begun by the bytes before is completed first.
        while (held_ && n) {
            hold_[held_++] = *p++, --n;
            if (held_ == 3) {
                group(hold_);
                held_ = 0;
            }
        }
        while (n >= 3) {
            if (used_ == out_.size()) flush();
            const size_t whole = std::min(n / 3 * 3, (out_.size() - used_) / 4 * 3);
            for (size_t k = 0; k < whole; k += 3) group(p + k);
            p += whole, n -= whole;
        }
        while (n) hold_[held_++] = *p++, --n;
    }
    void finish() {
        if (held_) {
            unsigned char last[3] = {hold_[0], held_ > 1 ? hold_[1] : static_cast<unsigned char>(0), 0};
            group(last);
            out_[used_ - 1] = '=';
            if (held_ == 1) out_[used_ - 2] = '=';
            held_ = 0;
        }
        flush();
    }

private:
    static constexpr size_t kChunk = size_t{3} << 18;
    void group(const unsigned char* g) {
        if (used_ == out_.size()) flush();
        const uint32_t w = (uint32_t(g[0]) << 16) | (uint32_t(g[1]) << 8) | g[2];
        char* o = out_.data() + used_;
        o[0] = kB64[w >> 18], o[1] = kB64[(w >> 12) & 63], o[2] = kB64[(w >> 6) & 63], o[3] = kB64[w & 63];
        used_ += 4;
    }
    void flush() {
        if (!used_) return;
        sink_({std::string_view(out_.data(), used_)});
        used_ = 0;
    }
    const PieceSink& sink_;
    std::string out_;
    size_t used_ = 0;
    unsigned char hold_[3];
    size_t held_ = 0;
};

}  // namespace

void fernet_seal(const StoreKey& key, const std::vector<std::string_view>& plain, const PieceSink& sink,
                 TokenTag& tag) {
    unsigned char head[kCipherAt];
    head[0] = 0x80;
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int k = 0; k < 8; ++k) head[1 + k] = static_cast<unsigned char>(now >> (56 - 8 * k));
    secure_random_bytes(head + kIvAt, 16);
    CipherCtx c;
    MacCtx m;
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    auto fail = [] { throw OSError(EIO, "cannot encrypt the memory file", ""); };
    if (!c.ctx || !m.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key.enc.data(), head + kIvAt) != 1 ||
        EVP_MAC_init(m.ctx, key.sign.data(), key.sign.size(), params) != 1 || EVP_MAC_update(m.ctx, head, sizeof head) != 1) {
        fail();
    }
    B64Out out(sink);
    out.put(head, sizeof head);
    constexpr size_t kStep = size_t{1} << 20;
    std::string cipher(kStep + 32, '\0');
    auto* q = reinterpret_cast<unsigned char*>(cipher.data());
    auto emit = [&](int len) {
        if (len <= 0) return;
        if (EVP_MAC_update(m.ctx, q, static_cast<size_t>(len)) != 1) fail();
        out.put(q, static_cast<size_t>(len));
    };
    for (std::string_view part : plain) {
        while (!part.empty()) {
            const size_t take = std::min(part.size(), kStep);
            int len = 0;
            if (EVP_EncryptUpdate(c.ctx, q, &len, reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(take)) != 1) {
                fail();
            }
            emit(len);
            part.remove_prefix(take);
        }
    }
    int len = 0;
    // The cipher's own padding is PKCS7.
    if (EVP_EncryptFinal_ex(c.ctx, q, &len) != 1) fail();
    emit(len);
    size_t mac_len = 0;
    if (EVP_MAC_final(m.ctx, tag.data(), &mac_len, tag.size()) != 1 || mac_len != kMac) fail();
    out.put(tag.data(), tag.size());
    out.finish();
}

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all_at(int fd, const void* data, size_t n, uint64_t at, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (n) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw OSError(w < 0 ? errno : EIO, std::strerror(w < 0 ? errno : EIO), path);
        p += w, n -= static_cast<size_t>(w), at += static_cast<uint64_t>(w);
    }
}

// Seals one segment's plain bytes: nonce, ciphertext, tag.
std::string seal_segment(const StoreKey& key, const char* magic, std::string_view vectors_id, uint64_t i,
                         std::string_view plain, const std::string& path) {
    std::string sealed(kNonce + plain.size() + kTag, '\0');
    auto* s = reinterpret_cast<unsigned char*>(sealed.data());
    secure_random_bytes(s, kNonce);
    if (!gcm(true, key.seal.data(), s, segment_aad(magic, vectors_id, i),
             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), s + kNonce, s + kNonce + plain.size())) {
        throw OSError(EIO, "cannot seal the recall index's vectors", path);
    }
    return sealed;
}

// Opens segment `i` (`len` plain bytes) of a sealed file in place at `to`.
bool open_segment(int fd, const StoreKey& key, const char* magic, std::string_view vectors_id, uint64_t i,
                  uint64_t len, unsigned char* to) {
    unsigned char nonce[kNonce], tag[kTag];
    const uint64_t at = segment_at(magic, i);
    // The ciphertext is read straight into its place and opened there, with
    // its nonce and tag in one call (a prompt opens hundreds of segments).
    struct iovec parts[3] = {{nonce, kNonce}, {to, static_cast<size_t>(len)}, {tag, kTag}};
    const ssize_t got = ::preadv(fd, parts, 3, static_cast<off_t>(at));
    const bool read = got == static_cast<ssize_t>(kNonce + len + kTag) ||
                      (read_at(fd, nonce, kNonce, at) && read_at(fd, to, len, at + kNonce) &&
                       read_at(fd, tag, kTag, at + kNonce + len));
    return read && gcm(false, key.seal.data(), nonce, segment_aad(magic, vectors_id, i), to, len, to, tag);
}

// A vector's screen as the plain index's writer makes it: its bytes match
// the scale, error and sum the record's entry holds.
void screen_bytes(std::string_view doubles, std::string& out) {
    const size_t n = doubles.size() / sizeof(double);
    std::vector<double> x(n);
    if (n) std::memcpy(x.data(), doubles.data(), n * sizeof(double));
    out.resize(n);
    (void)screen_of(x.data(), n, reinterpret_cast<int8_t*>(out.data()));
    OPENSSL_cleanse(x.data(), n * sizeof(double));
}

// One sealed file of the index's vectors (the doubles, or their screen) as
// a save adds to it: its header checked, the segments it changes opened on
// first use and sealed again, each with a new nonce.
class Segments {
public:
    Segments(std::string path, const StoreKey& key, const char* magic, std::string_view id, uint64_t total)
        : path_(std::move(path)), key_(key), magic_(magic), id_(id), total_(total) {
        struct stat st{};
        fd_.fd = open_beside(path_, O_RDWR, st);
        if (fd_.fd < 0) throw OSError(errno, std::strerror(errno), path_);
        char header[kVectorsHeader];
        if (static_cast<uint64_t>(st.st_size) != vectors_file_size(magic, total) ||
            !read_at(fd_.fd, header, sizeof header, 0) ||
            std::string_view(header, sizeof header) != vectors_header(magic, id, total)) {
            throw OSError(ESTALE, std::strerror(ESTALE), path_);
        }
    }
    // Writes `n` bytes (zeros when `from` is null) at byte `at`.
    void put(uint64_t at, const char* from, uint64_t n) {
        while (n) {
            const uint64_t seg = segment_size(magic_);
            const uint64_t i = at / seg, off = at % seg, take = std::min(n, seg - off);
            std::string& plain = segment(i);
            if (plain.size() < off + take) plain.resize(static_cast<size_t>(off + take), '\0');
            if (from) {
                std::memcpy(plain.data() + off, from, static_cast<size_t>(take));
                from += take;
            } else {
                std::memset(plain.data() + off, 0, static_cast<size_t>(take));
            }
            at += take, n -= take;
        }
    }
    // Seals the changed segments and records the new byte count.
    void commit(uint64_t total) {
        for (auto& [i, plain] : dirty_) {
            const std::string sealed = seal_segment(key_, magic_, id_, i, plain, path_);
            OPENSSL_cleanse(plain.data(), plain.size());
            write_all_at(fd_.fd, sealed.data(), sealed.size(), segment_at(magic_, i), path_);
        }
        const std::string head = vectors_header(magic_, id_, total);
        write_all_at(fd_.fd, head.data(), head.size(), 0, path_);
    }

private:
    std::string& segment(uint64_t i) {
        auto it = dirty_.find(i);
        if (it != dirty_.end()) return it->second;
        std::string& plain = dirty_[i];
        const uint64_t seg = segment_size(magic_);
        if (i * seg >= total_) return plain;
        plain.assign(static_cast<size_t>(std::min(seg, total_ - i * seg)), '\0');
        if (!open_segment(fd_.fd, key_, magic_, id_, i, plain.size(), reinterpret_cast<unsigned char*>(plain.data()))) {
            throw OSError(EBADMSG, std::strerror(EBADMSG), path_);
        }
        return plain;
    }

    std::string path_;
    const StoreKey& key_;
    const char* magic_;
    std::string_view id_;
    uint64_t total_;
    Fd fd_{-1};
    std::map<uint64_t, std::string> dirty_;
};

// Adds the vectors `fresh` after the `old` index's in its vectors file (and
// their screen in the screen's), and wipes the vectors of the records the
// write leaves out (a delete leaves nothing of a record there): only the
// segments that hold either are opened and sealed again. A reader of the old
// index meanwhile finds a segment or a size that fails its checks, and falls
// back. The vectors' new byte count.
uint64_t append_sealed_vectors(const std::string& memory_file, const StoreKey& key, const View& old,
                               const std::vector<RecordFeatures>& records,
                               const std::vector<std::string_view>& fresh) {
    const uint64_t total = old.sealed_vector_bytes();
    const std::string_view id = old.sealed_vectors_id();
    Segments vectors(sealed_vectors_path(memory_file), key, kVectorsMagic, id, total);
    Segments screen(sealed_screen_path(memory_file), key, kScreenMagic, id, total / kScreenRatio);
    std::vector<uint8_t> kept(old.size(), 0);
    for (const auto& r : records) {
        if (r.kept >= 0) kept[static_cast<size_t>(r.kept)] = 1;
    }
    for (size_t j = 0; j < old.size(); ++j) {
        const Entry& was = old.entry(j);
        if (kept[j] || !was.dim) continue;
        vectors.put(was.vector_at * sizeof(double), nullptr, uint64_t{was.dim} * sizeof(double));
        screen.put(was.vector_at, nullptr, was.dim);
    }
    uint64_t end = total;
    std::string bytes;
    for (std::string_view v : fresh) {
        vectors.put(end, v.data(), v.size());
        screen_bytes(v, bytes);
        screen.put(end / kScreenRatio, bytes.data(), bytes.size());
        end += v.size();
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    vectors.commit(end);
    screen.commit(end / kScreenRatio);
    // No fsync: segments a crash loses fail their seals, and the next recall
    // builds the index anew.
    return end;
}

// Writes a sealed file of `total` plain bytes, made by `feed` in order, a
// segment at a time.
void write_segmented(const std::string& path, const StoreKey& key, const char* magic, std::string_view vectors_id,
                     uint64_t total, const std::function<void(const std::function<void(std::string_view)>&)>& feed) {
    remove_stale_temporaries(path);
    atomic_write_file(
        path,
        [&](const PieceSink& sink) {
            sink({vectors_header(magic, vectors_id, total)});
            const uint64_t seg = segment_size(magic);
            std::string plain;
            plain.reserve(seg);
            uint64_t segment = 0;
            auto flush = [&] {
                sink({seal_segment(key, magic, vectors_id, segment, plain, path)});
                OPENSSL_cleanse(plain.data(), plain.size());
                plain.clear();
                ++segment;
            };
            feed([&](std::string_view v) {
                while (!v.empty()) {
                    const size_t take = std::min<size_t>(v.size(), seg - plain.size());
                    plain.append(v.data(), take);
                    v.remove_prefix(take);
                    if (plain.size() == seg) flush();
                }
            });
            if (!plain.empty()) flush();
        },
        private_file(false));
}

// Writes new vectors and screen files of `vectors`, in order.
void rewrite_sealed_vectors(const std::string& memory_file, const StoreKey& key, std::string_view vectors_id,
                            const std::vector<std::string_view>& vectors, uint64_t total) {
    write_segmented(sealed_vectors_path(memory_file), key, kVectorsMagic, vectors_id, total, [&](const auto& put) {
        for (std::string_view v : vectors) put(v);
    });
    write_segmented(sealed_screen_path(memory_file), key, kScreenMagic, vectors_id, total / kScreenRatio,
                    [&](const auto& put) {
                        std::string bytes;
                        for (std::string_view v : vectors) {
                            screen_bytes(v, bytes);
                            put(bytes);
                        }
                        OPENSSL_cleanse(bytes.data(), bytes.size());
                    });
}

}  // namespace

bool write_sealed(const std::string& memory_file, const StoreKey& key, const Writer& w, const TokenTag& tag,
                  const FileStamp& written, View* old) {
    auto same = [&](const std::optional<FileIdentity>& id) { return id && id->is(written); };
    const std::optional<FileIdentity> identity = identity_of(memory_file);
    if (!same(identity)) {
        remove_sealed_index(memory_file);
        return false;
    }
    const bool append = old && w.appends(old);
    // Kept vectors copied into a new file are read from the old one, opened whole.
    if (old && !append && !old->has_vectors() && old->sealed_vector_bytes() &&
        !old->open_sealed_vectors(memory_file, key)) {
        throw OSError(EBADMSG, std::strerror(EBADMSG), sealed_vectors_path(memory_file));
    }
    std::vector<std::string_view> vectors;
    std::string image = w.image(*identity, vectors, old, append);
    uint64_t total = 0;
    std::string vectors_id;
    if (append) {
        vectors_id = old->sealed_vectors_id();
        total = append_sealed_vectors(memory_file, key, *old, w.records(), vectors);
    } else {
        for (auto v : vectors) total += v.size();
        vectors_id = secure_random_bytes(16);
        rewrite_sealed_vectors(memory_file, key, vectors_id, vectors, total);
    }

    // The index: the tag, the vectors' id and size, the plain index's bytes.
    std::string plain(reinterpret_cast<const char*>(tag.data()), tag.size());
    plain += vectors_id;
    put64(plain, total);
    plain += image;
    OPENSSL_cleanse(image.data(), image.size());
    std::string sealed(8 + kNonce + plain.size() + kTag, '\0');
    std::memcpy(sealed.data(), kIndexMagic, 8);
    auto* s = reinterpret_cast<unsigned char*>(sealed.data()) + 8;
    secure_random_bytes(s, kNonce);
    const bool ok = gcm(true, key.seal.data(), s, std::string_view(kIndexMagic, 8),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), s + kNonce,
                        s + kNonce + plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) throw OSError(EIO, "cannot seal the recall index", sealed_index_path(memory_file));
    const std::string ipath = sealed_index_path(memory_file);
    remove_stale_temporaries(ipath);
    atomic_write_file(ipath, sealed, private_file(true));
    // A file replaced meanwhile is not the one this index describes.
    if (!same(identity_of(memory_file))) {
        remove_sealed_index(memory_file);
        return false;
    }
    return true;
}

namespace {

// Anonymous memory for the decrypted vectors, returned to the system whole
// when the view goes. Its first touch costs more than the decryption; huge
// pages halved that on a quiet machine but stalled for hundreds of
// milliseconds where memory was short (the kernel compacts it first).
std::shared_ptr<void> vector_memory(size_t bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::shared_ptr<void>(at, [bytes](void* p) { ::munmap(p, bytes); });
}


// A sealed file of the index's vectors opened whole, segment by segment, into
// memory of its own by a few threads (read, not mapped: a mapping would count
// the file twice in the process's memory); none when any segment fails its
// tag.
std::shared_ptr<void> open_whole(const std::string& path, const StoreKey& key, const char* magic,
                                 std::string_view vectors_id, uint64_t total) {
    struct stat st{};
    Fd f{open_beside(path, O_RDONLY, st)};
    if (f.fd < 0) return nullptr;
    const uint64_t seg = segment_size(magic);
    const uint64_t segments = (total + seg - 1) / seg;
    char header[kVectorsHeader];
    if (static_cast<uint64_t>(st.st_size) != vectors_file_size(magic, total) ||
        !read_at(f.fd, header, sizeof header, 0) ||
        std::string_view(header, sizeof header) != vectors_header(magic, vectors_id, total)) {
        return nullptr;
    }
    std::shared_ptr<void> memory = vector_memory(static_cast<size_t>(total));
    if (!memory) return nullptr;
    auto* to = static_cast<unsigned char*>(memory.get());
    std::atomic<bool> bad{false};
    const size_t threads = useful_threads(static_cast<size_t>(segments), 4);
    run_parallel(threads, [&](size_t t) {
        for (uint64_t i = segments * t / threads; i < segments * (t + 1) / threads && !bad; ++i) {
            if (!open_segment(f.fd, key, magic, vectors_id, i, std::min(seg, total - i * seg), to + i * seg)) {
                bad = true;
            }
        }
    });
    if (bad) return nullptr;
    return memory;
}

// The exact vectors of a screened view: memory for all of them, each segment
// decrypted the first time a vector in it is checked (from any thread).
struct LazyVectors {
    Fd file{-1};
    StoreKey key;
    std::string id;
    uint64_t total = 0;
    unsigned char* to = nullptr;
    std::unique_ptr<std::once_flag[]> once;
    std::unique_ptr<std::atomic<uint8_t>[]> opened;  // 1 opened, 2 failed

    bool open(uint64_t at, uint64_t n) {
        if (n == 0) return true;
        if (at > total || n > total - at) return false;
        for (uint64_t i = at / kVectorsSegment; i <= (at + n - 1) / kVectorsSegment; ++i) {
            std::call_once(once[i], [&] {
                const bool ok = open_segment(file.fd, key, kVectorsMagic, id, i,
                                             std::min(kVectorsSegment, total - i * kVectorsSegment),
                                             to + i * kVectorsSegment);
                opened[i].store(ok ? 1 : 2, std::memory_order_release);
            });
            if (opened[i].load(std::memory_order_acquire) != 1) return false;
        }
        return true;
    }
};

}  // namespace

bool View::open_sealed_vectors(const std::string& memory_file, const StoreKey& key) {
    std::shared_ptr<void> memory =
        open_whole(sealed_vectors_path(memory_file), key, kVectorsMagic, sealed_vectors_id_, vectors_size_);
    if (!memory) return false;
    owned_vectors_ = std::move(memory);
    vectors_ = static_cast<const double*>(owned_vectors_.get());
    open_vectors_ = nullptr;
    if (!checked_) checked_.reset(new std::atomic<uint8_t>[size()]());
    return true;
}

bool View::sealed_screen_opens(const std::string& memory_file, const StoreKey& key) const {
    return vectors_size_ == 0 ||
           open_whole(sealed_screen_path(memory_file), key, kScreenMagic, sealed_vectors_id_,
                      vectors_size_ / kScreenRatio);
}

// The screen opened whole, and the exact vectors left to be decrypted as
// they are checked.
bool View::open_screened(const std::string& memory_file, const StoreKey& key) {
    const uint64_t total = vectors_size_;
    std::shared_ptr<void> screen =
        open_whole(sealed_screen_path(memory_file), key, kScreenMagic, sealed_vectors_id_, total / kScreenRatio);
    if (!screen) return false;
    auto lazy = std::make_shared<LazyVectors>();
    struct stat st{};
    lazy->file.fd = open_beside(sealed_vectors_path(memory_file), O_RDONLY, st);
    char header[kVectorsHeader];
    if (lazy->file.fd < 0 || static_cast<uint64_t>(st.st_size) != vectors_file_size(kVectorsMagic, total) ||
        !read_at(lazy->file.fd, header, sizeof header, 0) ||
        std::string_view(header, sizeof header) != vectors_header(kVectorsMagic, sealed_vectors_id_, total)) {
        return false;
    }
    std::shared_ptr<void> memory = vector_memory(static_cast<size_t>(total));
    if (!memory) return false;
    const uint64_t segments = (total + kVectorsSegment - 1) / kVectorsSegment;
    lazy->key = key;
    lazy->id = sealed_vectors_id_;
    lazy->total = total;
    lazy->to = static_cast<unsigned char*>(memory.get());
    lazy->once.reset(new std::once_flag[segments]);
    lazy->opened.reset(new std::atomic<uint8_t>[segments]());
    owned_screen_ = std::move(screen);
    byte_screen_ = static_cast<const int8_t*>(owned_screen_.get());
    screen_checked_.reset(new std::atomic<uint8_t>[size()]());
    lazy_vectors_ = true;
    owned_vectors_ = std::move(memory);
    vectors_ = static_cast<const double*>(owned_vectors_.get());
    open_vectors_ = [lazy](uint64_t at, uint64_t n) { return lazy->open(at, n); };
    return true;
}

Verdict View::open_sealed(const std::string& memory_file, View& v, const StoreKey& key, bool with_vectors,
                          bool screened) {
    WholeFile file;
    bool missing = false;
    if (!read_whole_file(sealed_index_path(memory_file), true, file, &missing)) {
        return missing ? Verdict::Missing : Verdict::Stale;
    }
    const std::string_view b = file.bytes();
    if (b.size() < 8 + kNonce + kPreamble + sizeof(Header) + kTag || std::memcmp(b.data(), kIndexMagic, 8) != 0) {
        return Verdict::Stale;
    }
    // Opened in place (no second buffer to fault in), the plain index's bytes
    // then move to the buffer's start, aligned for the tables.
    const size_t n = b.size() - 8 - kNonce - kTag;
    auto* base = reinterpret_cast<unsigned char*>(file.words.get());
    const unsigned char* nonce = base + 8;
    unsigned char tag[kTag];
    std::memcpy(tag, nonce + kNonce + n, kTag);
    unsigned char* out = base + 8 + kNonce;
    if (!gcm(false, key.seal.data(), nonce, std::string_view(kIndexMagic, 8), out, n, out, tag)) {
        return Verdict::Stale;
    }
    TokenTag token_tag;
    std::memcpy(token_tag.data(), out, 32);
    v.sealed_tag_ = token_tag;
    v.sealed_vectors_id_.assign(reinterpret_cast<const char*>(out) + 32, 16);
    uint64_t vector_bytes;
    std::memcpy(&vector_bytes, out + 48, 8);
    std::memmove(base, out + kPreamble, n - kPreamble);
    v.index_ = std::move(file.words);
    v.index_size_ = n - kPreamble;
    if (!v.adopt_index()) return Verdict::Stale;

    // The memory file: the one the index names, ending in the tag it names.
    FileIdentity now;
    if (!v.open_memory_file(memory_file, now)) return Verdict::Stale;
    const uint64_t chars = static_cast<uint64_t>(now.size);
    char last[48];
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(chars, sizeof last));
    if (!read_at(v.file_fd_, last, tail, chars - tail)) return Verdict::Stale;
    TokenTag found;
    if (tail < 4 || !tail_tag(std::string_view(last, tail), chars, found)) return Verdict::Stale;
    const uint64_t raw = raw_length(chars, std::string_view(last + tail - 4, 4));
    if (CRYPTO_memcmp(found.data(), token_tag.data(), found.size()) != 0) return Verdict::Stale;
    if (v.h_->usable != 1) return Verdict::Refused;
    if (static_cast<uint64_t>(v.h_->v_size) != vector_bytes) return Verdict::Stale;
    v.file_size_ = raw - kCipherAt - kMac;
    v.vectors_size_ = vector_bytes;
    if (!v.tables_consistent(true)) return Verdict::Stale;

    if (with_vectors && vector_bytes &&
        !(screened ? v.open_screened(memory_file, key) : v.open_sealed_vectors(memory_file, key))) {
        return Verdict::Stale;
    }
    if (with_vectors && !v.checked_) v.checked_.reset(new std::atomic<uint8_t>[v.size()]());
    auto k = std::make_shared<StoreKey>(key);
    const int fd = v.file_fd_;
    v.read_range_ = [k, fd, chars, raw](uint64_t at, uint64_t len, char* dst) {
        return read_plain(fd, chars, raw, *k, at, len, dst);
    };
    return Verdict::Trusted;
}

}  // namespace tolvane::recall_index
