/*
 * Turns texts into embedding vectors through a provider host and keeps results in an LRU
 * VectorCache keyed by digests; cache_digest hashes the model id and text. generate and
 * generate_batch skip blank texts and serve cache hits. They then make sure a client exists, call
 * host.embed, reject empty or non-finite vectors, and cache the good ones. On failure they either
 * throw StrictProviderError or log the error and return empty vectors, depending on strict.
 * Helpers convert digests to and from lowercase hex, convert a Gemini time-out and word the Gemini
 * width-mismatch message.
 */
#include "tolvane/embeddings/generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tolvane/common/sha.hpp"

namespace tolvane::embeddings {

namespace {

// The code points the host's str.isspace() accepts.
bool is_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    // Everything from 0x21 to 0x84 is rejected here without the table below.
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// How many of the first `n` vectors arrived before the first missing or empty
// one. An empty vector would read as "no vector" everywhere, and cached it
// would hide the text from the provider for good.
size_t usable(const std::vector<Vector>& got, size_t n) {
    // Returns the length of the leading run of non-empty vectors. Vector sizes [3,3,0,3] with n =
    // 4 give 2, and fewer than n vectors caps the count at got.size().
    const size_t m = std::min(got.size(), n);
    for (size_t j = 0; j < m; ++j) {
        if (got[j].empty()) return j;
    }
    return m;
}

std::string missing_vector(size_t j, size_t n) {
    char buf[96];
    // Positions are shown 1-based.
    std::snprintf(buf, sizeof buf, "the provider returned no vector for text %zu of %zu", j + 1, n);
    return buf;
}

// The first of the first `n` vectors holding NaN or an infinity, or n. Such a
// vector would be written as bare NaN/Infinity, which strict JSON readers
// refuse, and would turn every cosine it meets into NaN.
size_t first_non_finite(const std::vector<Vector>& got, size_t n) {
    const size_t m = std::min(got.size(), n);
    for (size_t j = 0; j < m; ++j) {
        for (double x : got[j]) {
            if (!std::isfinite(x)) return j;
        }
    }
    // Returns n, not m, when no bad value is found, even if fewer than n vectors arrived. Missing
    // ones are left to usable.
    return n;
}

std::string non_finite_vector(size_t j, size_t n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "the provider returned a vector holding NaN or infinity for text %zu of %zu",
                  j + 1, n);
    return buf;
}

}  // namespace

// An empty string counts as blank.
bool is_blank(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b >> 5) == 0x6) {
            c = b & 0x1f;
            len = 2;
        } else if ((b >> 4) == 0xe) {
            c = b & 0x0f;
            len = 3;
        } else {
            return false;  // four-byte sequences hold no white space
        }
        // A sequence cut short by the end of the string makes the text non-blank.
        if (i + len > n) return false;
        // For "\xC2\xA0", c = 0x02 << 6 | 0x20 = 0xA0, a no-break space, which counts as blank.
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        if (!is_space(c)) return false;
        i += len;
    }
    return true;
}

Digest cache_digest(std::string_view model_id, std::string_view text) {
    std::string data;
    data.reserve(model_id.size() + 1 + text.size());
    // The hashed input is model_id, then ':', then the text, so the same text under another model
    // gets another key.
    data.append(model_id).append(1, ':').append(text);
    std::string raw = sha256_digest(data);
    Digest d;
    // The digest's bytes are copied as they are into the fixed-size Digest.
    std::copy(raw.begin(), raw.end(), d.begin());
    return d;
}

std::string digest_hex(const Digest& d) {
    static const char* hex = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < d.size(); ++i) {
        // Two lowercase digits per byte, high nibble first.
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 0xf];
    }
    return out;
}

std::optional<Digest> digest_from_hex(std::string_view hex) {
    // Only exactly 64 characters are accepted, and any uppercase or other character yields
    // nullopt.
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;  // keys are written in lower case only
    };
    Digest d;
    for (size_t i = 0; i < d.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return d;
}

// ---------------------------------------------------------------- cache
const Vector* VectorCache::get(const Digest& key) {
    // A capacity of zero or less turns the cache off for reads and writes.
    if (capacity_ <= 0) return nullptr;
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice moves the entry to the most-recent end without invalidating the iterator held in
    // index_. The returned pointer stays valid until that entry is overwritten or evicted.
    order_.splice(order_.end(), order_, it->second);
    return &it->second->second;
}

void VectorCache::put(const Digest& key, Vector v) {
    if (capacity_ <= 0) return;
    auto it = index_.find(key);
    if (it != index_.end()) {
        // Overwriting an existing key also counts as a use.
        it->second->second = std::move(v);
        order_.splice(order_.end(), order_, it->second);
    } else {
        order_.emplace_back(key, std::move(v));
        index_.emplace(key, std::prev(order_.end()));
    }
    // Evicts from the front, the least recently used end. With capacity 2, the sequence put A, put
    // B, get A, put C evicts B.
    while (order_.size() > static_cast<uint64_t>(capacity_)) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
}

// ---------------------------------------------------------------- generation
StrictProviderError Generator::failure(ErrorKind kind, std::string_view said, std::string_view what,
                                       std::shared_ptr<void> cause, GeneratorHost& host) const {
    // Builds the message, logs it, and returns the exception rather than throwing it, so each
    // caller throws it only when strict.
    std::string msg = failure_message(what, cfg_.provider_label(), kind, said);
    // Logged on the lenient path too, so an operator sees why a vector is empty.
    host.log(kLogError, msg);
    return StrictProviderError(msg, kind, std::move(cause));
}

bool Generator::ensure_client(bool strict, GeneratorHost& host) {
    // A direct embedder or an already built client needs no setup.
    if (cfg_.has_direct() || host.has_client()) return true;
    FirstUse f = plan_first_use(cfg_.use_azure, host.environment());
    if (!f.failure.empty()) {
        // Strict callers get an InvalidCredential error, while lenient ones get a warning and
        // false, so the caller returns empty vectors.
        if (strict) throw StrictProviderError(f.failure, ErrorKind::InvalidCredential, {});
        host.log(kLogWarning, f.failure);
        return false;
    }
    host.build_client(f.plan);
    return true;
}

size_t Generator::max_batch() const {
    // The direct embedders split for their own service (the on-device runner
    // needs no split at all).
    return cfg_.has_direct() ? std::numeric_limits<size_t>::max() : kOpenAIMaxBatch;
}

Vector Generator::generate(std::string_view text, bool strict, GeneratorHost& host) {
    // Blank text returns an empty vector without touching the cache or the provider.
    if (is_blank(text)) return {};
    const Digest k = key(text);
    // A hit returns a copy, so later evictions cannot affect the caller.
    if (const Vector* hit = cache_.get(k)) return *hit;
    if (!ensure_client(strict, host)) return {};
    static constexpr std::string_view what = "embedding generation";
    const size_t only[1] = {0};
    std::vector<Vector> got;
    try {
        got = host.embed(only, true);
    } catch (ProviderFailure& f) {
        auto err = failure(f.kind, f.said, what, std::move(f.cause), host);
        if (strict) throw err;
        return {};
    }
    // Missing and non-finite vectors are both rejected, and the message names whichever check
    // failed.
    if (usable(got, 1) == 0 || first_non_finite(got, 1) == 0) {
        const std::string said = usable(got, 1) == 0 ? missing_vector(0, 1) : non_finite_vector(0, 1);
        auto err = failure(ErrorKind::Unknown, said, what, {}, host);
        if (strict) throw err;
        return {};
    }
    // The cache keeps a copy and the original is moved out to the caller.
    cache_.put(k, got[0]);
    return std::move(got[0]);
}

std::vector<Vector> Generator::generate_batch(std::span<const std::optional<std::string_view>> texts, bool strict,
                                              GeneratorHost& host) {
    // Entries that are absent, blank or left unfilled after a failure stay empty vectors.
    std::vector<Vector> out(texts.size());
    std::vector<size_t> pending;
    std::vector<Digest> keys;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i] || is_blank(*texts[i])) continue;
        Digest k = key(*texts[i]);
        // Copied at once: the provider call below may run other callers'
        // generations (the host drops its interpreter lock while it waits),
        // and their stores can evict this entry.
        if (const Vector* hit = cache_.get(k)) {
            out[i] = *hit;
        } else {
            pending.push_back(i);
            keys.push_back(k);
        }
    }
    if (pending.empty()) return out;
    if (!ensure_client(strict, host)) return out;
    static constexpr std::string_view what = "batch embedding generation";
    const size_t step = max_batch();
    // Pending texts go in chunks of max_batch. On a lenient failure, vectors filled by earlier
    // chunks are still returned.
    for (size_t start = 0; start < pending.size(); start += step) {
        const size_t n = std::min(step, pending.size() - start);
        std::vector<Vector> got;
        try {
            got = host.embed(std::span<const size_t>(pending).subspan(start, n), false);
        } catch (ProviderFailure& f) {
            auto err = failure(f.kind, f.said, what, std::move(f.cause), host);
            if (strict) throw err;
            return out;
        }
        // A non-finite value refuses the whole answer: a service that sends
        // one has broken its answer, not only that vector.
        if (const size_t bad = first_non_finite(got, n); bad < n) {
            auto err = failure(ErrorKind::Unknown, non_finite_vector(start + bad, pending.size()), what, {}, host);
            if (strict) throw err;
            return out;
        }
        // The usable prefix is stored even when a later vector is missing. For n = 5 with the
        // third vector empty, two are cached, then the error names that text's position among all
        // pending texts.
        const size_t m = usable(got, n);
        for (size_t j = 0; j < m; ++j) {
            out[pending[start + j]] = got[j];
            cache_.put(keys[start + j], std::move(got[j]));
        }
        if (m < n) {
            auto err = failure(ErrorKind::Unknown, missing_vector(start + m, pending.size()), what, {}, host);
            if (strict) throw err;
            return out;
        }
    }
    return out;
}

// ---------------------------------------------------------------- Gemini
std::optional<int64_t> gemini_timeout_ms(std::optional<double> seconds) {
    // Absent or zero means no time-out.
    if (!seconds || *seconds == 0.0) return std::nullopt;
    const double ms = *seconds * 1000.0;
    if (std::isnan(ms)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(ms)) throw OverflowError("cannot convert float infinity to integer");
    // Truncation is toward zero, so 1.5 s gives 1500 and 0.0004 s gives 0, not nullopt. Negative
    // values pass through, for example -2 s gives -2000.
    const double t = std::trunc(ms);
    // Both bounds are checked before the cast, since converting a double outside the int64_t range
    // is undefined behaviour.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        throw OverflowError("The embedding time-out is too large.");
    }
    return static_cast<int64_t>(t);
}

std::string gemini_width_message(std::string_view model, size_t got, int64_t dim) {
    std::string m = "Google model '";
    // got is the width the model returned and dim the configured width.
    m.append(model).append("' returned ").append(std::to_string(got));
    m.append("-dim vectors, but TOLVANE_EMBEDDING_DIM/embedding_dim is ").append(std::to_string(dim));
    m.append(". Point the dimension at a width the model supports, or re-embed the store with "
             "'tolvane-mcp backfill-embeddings' after aligning it.");
    return m;
}

}  // namespace tolvane::embeddings
