// A streaming SHA-1 over a type-tagged, length-prefixed encoding of values.
// Each value's encoding is self-delimiting, so a sequence of values (and of
// records made of values) has one encoding only: None, an empty list and an
// empty text differ, list order counts, and no text can imitate a separator.
// The digest keys an in-memory cache; it is never stored or compared across
// processes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::repository {

class FingerprintHasher {
public:
    FingerprintHasher();
    ~FingerprintHasher();
    FingerprintHasher(const FingerprintHasher&) = delete;
    FingerprintHasher& operator=(const FingerprintHasher&) = delete;

    void record_begin();                  // starts one record's members
    void none();
    void boolean(bool v);
    void text(std::string_view utf8);     // a text value, as UTF-8
    void integer(int64_t v);
    void big_integer(std::string_view decimal);  // an integer too large for int64
    void real(double v);
    void list_begin(size_t n);            // followed by n values
    void tuple_begin(size_t n);           // followed by n values
    void other(std::string_view type_name, std::string_view repr);  // any other value

    // Lower-case hexadecimal digest of everything fed so far (40 characters).
    std::string hex_digest();

private:
    void tag(char t);
    void length(uint64_t n);
    void bytes(const void* p, size_t n);
    void* ctx_;
};

}  // namespace tolvane::repository
