// Key digest -> slot of the first record that holds it, so a presented key is
// found without a scan. Digests are compared in constant time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::key_registry {

class DigestIndex {
public:
    void clear() { map_.clear(); }
    void reserve(size_t n) { map_.reserve(n); }
    size_t size() const { return map_.size(); }
    // Keeps the earlier slot when the digest is already there: the first
    // record in the registry's order wins.
    bool insert_if_absent(std::string_view digest, uint32_t slot);
    std::optional<uint32_t> find(std::string_view digest) const;
    // The same digests at the same slots (not in constant time: for checking
    // a kept index against one made afresh, never for a presented key).
    bool operator==(const DigestIndex& other) const { return map_ == other.map_; }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept;
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    std::unordered_map<std::string, uint32_t, Hash, Equal> map_;
};

}  // namespace tolvane::key_registry
