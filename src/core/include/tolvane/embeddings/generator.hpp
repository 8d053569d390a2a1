// Embedding generation: the LRU vector cache, the blank-text rule, and the
// flow of one text or a batch through the cache and the provider, with its
// failure handling. The provider itself is reached through GeneratorHost.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane/common/errors.hpp"
#include "tolvane/embeddings/config.hpp"
#include "tolvane/embeddings/provider_errors.hpp"

namespace tolvane::embeddings {

using Vector = std::vector<double>;
using Digest = std::array<unsigned char, 32>;

// True when the UTF-8 text is empty or only white space, as the host's
// str.strip() sees it.
bool is_blank(std::string_view utf8);

// SHA-256 of "<model id>:<text>": the cache key.
Digest cache_digest(std::string_view model_id, std::string_view text);
std::string digest_hex(const Digest& d);
std::optional<Digest> digest_from_hex(std::string_view hex);

// Least recently used first; a capacity of 0 or below stores nothing.
class VectorCache {
public:
    explicit VectorCache(int64_t capacity) : capacity_(capacity) {}
    // Marks the entry most recently used; null when absent. The pointer lives
    // until the next put.
    const Vector* get(const Digest& key);
    void put(const Digest& key, Vector v);
    size_t size() const { return order_.size(); }
    int64_t capacity() const { return capacity_; }
    template <class F> void for_each(F&& f) const {
        for (const auto& e : order_) f(e.first, e.second);
    }

private:
    struct DigestHash {
        size_t operator()(const Digest& d) const noexcept {
            size_t h;
            static_assert(sizeof(h) <= sizeof(Digest));
            std::memcpy(&h, d.data(), sizeof(h));
            return h;
        }
    };
    using Entry = std::pair<Digest, Vector>;
    int64_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> index_;
};

// A failure of the provider that the generator classifies (the host decides
// which of its errors these are). `cause` is the host's own record of it,
// handed back on a strict failure.
struct ProviderFailure : std::exception {
    ErrorKind kind;
    std::string said;
    std::shared_ptr<void> cause;
    ProviderFailure(ErrorKind k, std::string s, std::shared_ptr<void> c = {})
        : kind(k), said(std::move(s)), cause(std::move(c)) {}
    const char* what() const noexcept override { return said.c_str(); }
};

// A strict call's failure: the message that the lenient path logs, the kind,
// and the provider's failure as the cause (null when there is none).
struct StrictProviderError : EmbeddingProviderError {
    std::shared_ptr<void> cause;
    StrictProviderError(const std::string& message, ErrorKind kind, std::shared_ptr<void> c)
        : EmbeddingProviderError(message, std::string(kind_value(kind))), cause(std::move(c)) {}
};

// What generation needs of its host.
class GeneratorHost {
public:
    virtual ~GeneratorHost() = default;
    virtual Environment& environment() = 0;
    // A client is in place (always true with a direct embedder).
    virtual bool has_client() = 0;
    // Builds the API client and keeps it; its errors pass through.
    virtual void build_client(const ClientPlan& plan) = 0;
    // One provider call for the current call's texts at `positions`, in order;
    // `single` is the one text of generate(), sent as a text and not a list.
    // Returns the vectors the provider gave. Throws ProviderFailure for a
    // failure to classify; anything else passes through.
    virtual std::vector<Vector> embed(std::span<const size_t> positions, bool single) = 0;
    // Logs the finished message at `level` (the host's numbering: 30 warning, 40 error).
    virtual void log(int level, const std::string& message) = 0;
};

inline constexpr int kLogWarning = 30;
inline constexpr int kLogError = 40;

class Generator {
public:
    explicit Generator(GeneratorConfig cfg) : cfg_(std::move(cfg)), cache_(cfg_.max_cache_size) {}
    const GeneratorConfig& config() const { return cfg_; }
    VectorCache& cache() { return cache_; }
    Digest key(std::string_view text) const { return cache_digest(cfg_.model_id(), text); }

    // One text: empty for a blank text and for a failure not asked strictly.
    Vector generate(std::string_view text, bool strict, GeneratorHost& host);
    // One vector per entry, in order; a null entry counts as blank.
    std::vector<Vector> generate_batch(std::span<const std::optional<std::string_view>> texts, bool strict,
                                       GeneratorHost& host);

    // The failure record: the message for `what` ("embedding generation" or
    // "batch embedding generation"), logged at error level, returned unthrown.
    StrictProviderError failure(ErrorKind kind, std::string_view said, std::string_view what,
                                std::shared_ptr<void> cause, GeneratorHost& host) const;

private:
    // False when no client could be built; a strict call then throws.
    bool ensure_client(bool strict, GeneratorHost& host);
    size_t max_batch() const;

    GeneratorConfig cfg_;
    VectorCache cache_;
};

// Gemini client options: the time-out in whole milliseconds (truncated), or
// none for an unset or zero time-out.
std::optional<int64_t> gemini_timeout_ms(std::optional<double> seconds);
// The failure of a Gemini vector `got` wide where `dim` was asked for.
std::string gemini_width_message(std::string_view model, size_t got, int64_t dim);

}  // namespace tolvane::embeddings
