// The recall index of an encrypted memory file. The memory file is one Fernet
// token (base64 of version, time, IV, AES-128-CBC ciphertext and an
// HMAC-SHA256 tag) of the store's JSON text; its index is the plain index's
// bytes and vectors, sealed with AES-256-GCM under a key derived from the
// store's key (HKDF-SHA256), so nothing of a record lies in the clear beside
// the file. The sealed index names the memory file's identity and the token's
// tag (a new token, even of the same text, has another), and each record's
// range in the token's plaintext: a recall decrypts only the CBC blocks of the
// records it prints, and checks each against the hash the sealed index holds.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/common/files.hpp"

namespace tolvane::recall_index {

class Writer;
class View;

// What a store's 32-byte Fernet key gives: its signing and encryption halves,
// and the key that seals the index (derived, so the index key reveals
// nothing of the store's key, nor the other way round).
struct StoreKey {
    std::array<unsigned char, 16> sign{}, enc{};
    std::array<unsigned char, 32> seal{};
    ~StoreKey();
};
// Nullopt unless `raw` is 32 bytes.
std::optional<StoreKey> store_key(std::string_view raw);

using TokenTag = std::array<unsigned char, 32>;

std::string sealed_index_path(const std::string& memory_file);
std::string sealed_vectors_path(const std::string& memory_file);
std::string sealed_screen_path(const std::string& memory_file);
void remove_sealed_index(const std::string& memory_file);
bool sealed_index_present(const std::string& memory_file);

// A whole token as the file holds it (strict base64url, '=' padding only at
// its end, nothing around it), checked against the key's HMAC and decrypted
// in place: `plain` then lies within `token`'s bytes. False for anything
// else: a wrong key, damage, another form.
bool fernet_open(const StoreKey& key, char* token, size_t size, std::string_view& plain, TokenTag& tag);
// The tag at the end of a token's text; false when the text is no token.
bool fernet_tag(std::string_view token, TokenTag& tag);
// An encrypted memory file's text, read whole and decrypted in place; wiped
// when it goes.
struct SealedText {
    std::unique_ptr<uint64_t[]> words;
    size_t size = 0;
    std::string_view text;
    SealedText() = default;
    SealedText(const SealedText&) = delete;
    SealedText& operator=(const SealedText&) = delete;
    ~SealedText();
};
// Reads and decrypts `memory_file` when it is the very token the trusted
// sealed view `v` describes (its identity and its tag); false otherwise.
bool open_described(const std::string& memory_file, const View& v, const StoreKey& key, SealedText& out);
// An encrypted memory file's text for a build that walks it front to back,
// never whole in memory. open() checks the whole token (its form, its HMAC,
// its padding) in passes over the mapped file before the build reads a byte
// of the text; the text's bytes are then decrypted a window at a time as the
// walk reaches them, into a reservation as large as the text, and wiped and
// let go as it passes them. Nothing decrypted is written anywhere.
class StreamedToken {
public:
    // `window`: the plaintext bytes decrypted at a time (one block at least).
    StreamedToken(const StoreKey& key, size_t window);
    StreamedToken(const StreamedToken&) = delete;
    StreamedToken& operator=(const StreamedToken&) = delete;
    ~StreamedToken();
    // False when `memory_file` is not one token that this key opens.
    bool open(const std::string& memory_file, FileStamp& stamp, TokenTag& tag);
    // The whole text; only what reach() made readable holds its bytes.
    std::string_view text() const;
    // Makes the text's bytes [from, upto) readable, and perhaps more after
    // them; the end of what is readable from `from` on.
    size_t reach(size_t from, size_t upto);
    // Wipes and lets go the decrypted bytes before `upto` (whole pages).
    void passed(size_t upto);
    // Whether every byte reached is the plaintext of the token open() checked
    // (the file was not changed or cut short since).
    bool intact() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};
// The plaintext bytes a build decrypts at a time.
inline constexpr size_t kTokenWindow = size_t{1} << 20;

// One token of the plaintext `plain` (its pieces in order) as the package's
// encryptor makes one: version 0x80, the time now, a random IV, AES-128-CBC
// with PKCS7 padding, the HMAC-SHA256 tag, all in base64url with '='
// padding; handed to `sink` a chunk at a time, its tag in `tag`.
void fernet_seal(const StoreKey& key, const std::vector<std::string_view>& plain, const PieceSink& sink,
                 TokenTag& tag);

// Writes the sealed index of `memory_file` as it stands, when it is still
// the file `written` names and its token ends in `tag`: the vectors, then
// the index (atomically; the folder flushed once after both). The records'
// ranges and hashes are of the token's plaintext. With `old` (the trusted
// sealed index of the file this write replaced, opened with or without its
// vectors), records kept from it keep their entries: their vectors stay
// where they are, the new ones are sealed after them and those of records
// left out are wiped, or, when most of the vectors file is no longer used,
// the kept ones are copied into a new one (the old vectors are then opened).
// False when the file changed since (no sealed index is then left).
bool write_sealed(const std::string& memory_file, const StoreKey& key, const Writer& w, const TokenTag& tag,
                  const FileStamp& written, View* old = nullptr);

}  // namespace tolvane::recall_index
