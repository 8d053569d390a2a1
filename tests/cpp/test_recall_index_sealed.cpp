/*
 * Checks the Fernet token code of the recall index against tokens built here with OpenSSL in the
 * same form: a 32-byte key whose first 16 bytes sign with HMAC-SHA256 and whose last 16 encrypt
 * with AES-128-CBC. fernet_token builds such a token, and opens wraps fernet_open so that a test
 * gets back the text and the 32-byte tag. The tests cover opening tokens of many lengths, refusing
 * altered ones, deriving the index key, and sealing text handed over in pieces.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tolvane/common/random.hpp"
#include "tolvane/recall_index/sealed.hpp"

using namespace tolvane;
namespace ri = tolvane::recall_index;

namespace {

// A Fernet token as the encryption package makes one: version, time, IV,
// AES-128-CBC of the PKCS7-padded text, HMAC-SHA256 of all that, in URL-safe
// base64 with its padding.
std::string fernet_token(const std::string& key, const std::string& text, std::string* mac_out = nullptr) {
    std::string raw(1, '\x80');
    // The eight bytes of the time field, written big-endian after the version byte.
    raw += std::string("\0\0\0\0\x65\x00\x00\x01", 8);
    const std::string iv = secure_random_bytes(16);
    raw += iv;
    // CBC with PKCS7 padding adds 1 to 16 bytes, so 32 spare bytes are enough. A 15-byte text
    // becomes 16 bytes, and a 16-byte text becomes 32 because it gets a full block of padding.
    std::string ct(text.size() + 32, '\0');
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The encryption key is the second half of the raw key, bytes 16 to 31.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data() + 16),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    // Keeps only the bytes the cipher wrote, len + tail, and drops the rest of the buffer.
    raw += ct.substr(0, static_cast<size_t>(len + tail));
    unsigned char mac[32];
    unsigned int mac_len = 0;
    // The MAC is made with the first half of the key and covers the version, the time, the IV and
    // the ciphertext.
    HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac, &mac_len);
    raw.append(reinterpret_cast<const char*>(mac), 32);
    if (mac_out) mac_out->assign(reinterpret_cast<const char*>(mac), 32);
    std::string out = base64url_nopad(raw);
    while (out.size() % 4) out += '=';
    return out;
}

// Outputs are filled only when fernet_open succeeds. A refused token leaves text and tag
// untouched.
bool opens(const ri::StoreKey& key, std::string token, std::string* text = nullptr, std::string* tag = nullptr) {
    std::string_view plain;
    ri::TokenTag found;
    if (!ri::fernet_open(key, token.data(), token.size(), plain, found)) return false;
    if (text) text->assign(plain);
    if (tag) tag->assign(reinterpret_cast<const char*>(found.data()), found.size());
    return true;
}

}  // namespace

TEST(SealedRecallIndex, OpensTokensOfEveryPaddingAndLengthAndReadsTheirTagFromTheTail) {
    const std::string raw_key = secure_random_bytes(32);
    const auto key = ri::store_key(raw_key);
    ASSERT_TRUE(key);
    std::mt19937 rng(7);
    // Lengths sit on either side of the 16-byte cipher blocks and the 3-byte base64 groups, from
    // empty up to a few KiB.
    for (size_t n : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 100, 1000, 4099}) {
        std::string text(n, '\0');
        for (auto& c : text) c = static_cast<char>('a' + rng() % 26);
        std::string mac;
        const std::string token = fernet_token(raw_key, text, &mac);
        std::string got, tag;
        ASSERT_TRUE(opens(*key, token, &got, &tag)) << n;
        EXPECT_EQ(got, text) << n;
        EXPECT_EQ(tag, mac) << n;
        ri::TokenTag tail;
        // fernet_tag has to find the same MAC by reading only the end of the token.
        ASSERT_TRUE(ri::fernet_tag(token, tail)) << n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), 32), mac) << n;
    }
}

TEST(SealedRecallIndex, RefusesAWrongKeyAnyChangedCharacterAndAnotherForm) {
    const std::string raw_key = secure_random_bytes(32);
    const auto key = ri::store_key(raw_key);
    const auto other = ri::store_key(secure_random_bytes(32));
    ASSERT_TRUE(key && other);
    const std::string token = fernet_token(raw_key, "[\n  {\n    \"id\": \"a\"\n  }\n]");
    EXPECT_TRUE(opens(*key, token));
    EXPECT_FALSE(opens(*other, token));
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t at = 0; at < token.size(); ++at) {
        if (token[at] == '=') continue;
        // The character's highest bit: one that every character's value carries.
        std::string changed = token;
        // Every character except padding is changed once, so the version, the time, the IV, the
        // ciphertext and the MAC each get altered.
        changed[at] = alphabet[alphabet.find(token[at]) ^ 32];
        EXPECT_FALSE(opens(*key, changed)) << at;
    }
    EXPECT_FALSE(opens(*key, token + "\n"));
    EXPECT_FALSE(opens(*key, " " + token));
    // Cutting the last 4 characters removes one whole base64 group, so the token still decodes but
    // the MAC is incomplete.
    EXPECT_FALSE(opens(*key, token.substr(0, token.size() - 4)));
    EXPECT_FALSE(opens(*key, "[]"));
    // A raw key must be exactly 32 bytes; 31 gives no key.
    EXPECT_FALSE(ri::store_key(raw_key.substr(0, 31)));
}

TEST(SealedRecallIndex, TheIndexKeyIsDerivedAndDiffersFromTheStoresHalves) {
    const std::string raw_key = secure_random_bytes(32);
    const auto a = ri::store_key(raw_key), b = ri::store_key(raw_key);
    ASSERT_TRUE(a && b);
    // The derivation has no randomness, so the same raw key always yields the same seal key.
    EXPECT_EQ(a->seal, b->seal);
    EXPECT_NE(std::memcmp(a->seal.data(), raw_key.data(), 16), 0);
    EXPECT_NE(std::memcmp(a->seal.data() + 16, raw_key.data() + 16, 16), 0);
    EXPECT_NE(ri::store_key(secure_random_bytes(32))->seal, a->seal);
}

TEST(SealedRecallIndex, SealsTextGivenInPiecesIntoOneTokenOfTheEncryptorsForm) {
    const std::string raw_key = secure_random_bytes(32);
    const auto key = ri::store_key(raw_key);
    ASSERT_TRUE(key);
    std::mt19937 rng(11);
    // Lengths around the padding's and the base64 groups' edges, and texts
    // longer than one step of the cipher, cut into pieces at odd places.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{47}, size_t{1000},
                     (size_t{1} << 20) + 5, (size_t{3} << 20) + 1}) {
        std::string text(n, '\0');
        for (auto& c : text) c = static_cast<char>(rng());
        std::vector<std::string_view> parts;
        for (size_t at = 0; at < n;) {
            // Two times in three a piece is 0 to 6 bytes long, which includes empty pieces.
            // Otherwise it may be up to 2 MiB long, so it crosses the sealer's internal steps.
            const size_t take = std::min<size_t>(n - at, rng() % 3 ? rng() % 7 : rng() % (size_t{2} << 20));
            parts.emplace_back(text.data() + at, take);
            at += take;
        }
        std::string token;
        size_t chunks = 0;
        ri::TokenTag tag;
        const int64_t before = std::time(nullptr);
        // The sealer hands its output to the callback as it goes, and the pieces are joined here
        // to rebuild the whole token.
        ri::fernet_seal(*key, parts, [&](const std::vector<std::string_view>& out) {
            for (auto piece : out) token += piece;
            ++chunks;
        }, tag);
        const int64_t after = std::time(nullptr);
        EXPECT_EQ(token.size() % 4, 0u) << n;
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
                  std::string::npos) << n;
        std::string got, mac;
        ASSERT_TRUE(opens(*key, token, &got, &mac)) << n;
        EXPECT_EQ(got, text) << n;
        EXPECT_EQ(mac, std::string(reinterpret_cast<const char*>(tag.data()), 32)) << n;
        // Version 0x80, then the time in seconds, big-endian ("gAAAAA" begins every token of this era).
        EXPECT_EQ(token.substr(0, 6), "gAAAAA") << n;
        // The first 12 characters are 72 bits: the version's 8, then the time's 64.
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        uint64_t bits = 0;
        // Twelve characters of 6 bits shifted into 64 bits push the version's 8 bits out of the
        // top. What remains is the time. The first character 'g' is the value 32, the top six bits
        // of 0x80.
        for (char c : token.substr(0, 12)) bits = (bits << 6) | alphabet.find(c);
        const auto stamp = static_cast<int64_t>(bits);
        // The stamp must fall between the clock readings taken before and after sealing.
        EXPECT_GE(stamp, before) << n;
        EXPECT_LE(stamp, after) << n;
    }
}
