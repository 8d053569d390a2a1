#include "tolvane/common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

// Dragonbox from {fmt} gives the shortest round-trip digits several times
// faster than std::to_chars here; only its digit search is used, the layout
// below is the host's repr().
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace tolvane::json {

namespace {

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void write8(char* p, uint32_t v) {
    uint32_t hi = v / 10000, lo = v % 10000;
    std::memcpy(p, kDigits2 + 2 * (hi / 100), 2);
    std::memcpy(p + 2, kDigits2 + 2 * (hi % 100), 2);
    std::memcpy(p + 4, kDigits2 + 2 * (lo / 100), 2);
    std::memcpy(p + 6, kDigits2 + 2 * (lo % 100), 2);
}

// The decimal digits of `sig` (at most 17 of them, no leading zeros) at the
// end of buf[0..24); returns how many.
inline int digits_of(char* buf, uint64_t sig) {
    uint64_t top = sig / 100000000ULL;
    uint32_t low = static_cast<uint32_t>(sig - top * 100000000ULL);
    uint32_t high = static_cast<uint32_t>(top / 100000000ULL);
    uint32_t mid = static_cast<uint32_t>(top - uint64_t(high) * 100000000ULL);
    write8(buf, high);
    write8(buf + 8, mid);
    write8(buf + 16, low);
    int lead = 0;
    while (lead < 23 && buf[lead] == '0') ++lead;
    return 24 - lead;
}

}  // namespace

char* write_double(char* p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "NaN", 3);
        return p + 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(p, "-Infinity", 9);
            return p + 9;
        }
        std::memcpy(p, "Infinity", 8);
        return p + 8;
    }
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (v == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    auto dec = fmt::detail::dragonbox::to_decimal(v);
    uint64_t sig = dec.significand;
    int exp10 = dec.exponent;
    while (sig % 10 == 0) {
        sig /= 10;
        ++exp10;
    }
    char buf[24];
    int nd = digits_of(buf, sig);
    const char* d = buf + 24 - nd;
    // The value is 0.d1d2... * 10**decpt; repr() switches to the exponent
    // form outside -4 < decpt <= 16.
    int decpt = exp10 + nd;
    if (decpt <= -4 || decpt > 16) {
        *p++ = d[0];
        if (nd > 1) {
            *p++ = '.';
            std::memcpy(p, d + 1, static_cast<size_t>(nd - 1));
            p += nd - 1;
        }
        int e = decpt - 1;
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        if (e >= 100) {
            *p++ = static_cast<char>('0' + e / 100);
            e %= 100;
        }
        std::memcpy(p, kDigits2 + 2 * e, 2);
        return p + 2;
    }
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<size_t>(-decpt));
        p += -decpt;
        std::memcpy(p, d, static_cast<size_t>(nd));
        return p + nd;
    }
    if (decpt >= nd) {
        std::memcpy(p, d, static_cast<size_t>(nd));
        p += nd;
        std::memset(p, '0', static_cast<size_t>(decpt - nd));
        p += decpt - nd;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    std::memcpy(p, d, static_cast<size_t>(decpt));
    p += decpt;
    *p++ = '.';
    std::memcpy(p, d + decpt, static_cast<size_t>(nd - decpt));
    return p + (nd - decpt);
}

void append_double(std::string& out, double v) {
    char buf[kMaxDoubleChars];
    char* end = write_double(buf, v);
    out.append(buf, static_cast<size_t>(end - buf));
}

void append_int(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// ---------------------------------------------------------------- Document

namespace {

// Below this many numbers an array is written at once: deferring it costs
// more than it saves.
constexpr size_t kDeferMin = 16;
// Numbers per thread below which another thread does not pay for itself.
constexpr size_t kPerThread = 1 << 15;

}  // namespace

void Document::double_array(const double* values, size_t n, int level) {
    text_ += '[';
    if (n < kDeferMin) {
        for (size_t i = 0; i < n; ++i) {
            append_json_newline(text_, level + 1);
            append_double(text_, values[i]);
            if (i + 1 < n) text_ += ',';
        }
    } else {
        runs_.push_back(Run{text_.size(), values_.size(), n, level});
        values_.insert(values_.end(), values, values + n);
    }
    append_json_newline(text_, level);
    text_ += ']';
}

void Document::clear() {
    text_.clear();
    values_.clear();
    runs_.clear();
    chunks_.clear();
}

std::vector<std::string_view> Document::render(unsigned max_threads) {
    chunks_.clear();
    unsigned threads = max_threads ? max_threads : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, values_.size() / kPerThread)));
    threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, runs_.size())));

    // Contiguous groups of runs with about the same number of values each.
    std::vector<size_t> bounds{0};
    size_t per = (values_.size() + threads - 1) / std::max(1u, threads);
    size_t acc = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
        acc += runs_[r].count;
        if (acc >= per && bounds.size() < threads) {
            bounds.push_back(r + 1);
            acc = 0;
        }
    }
    if (bounds.back() != runs_.size()) bounds.push_back(runs_.size());
    size_t groups = bounds.size() - 1;
    chunks_.resize(groups);

    // Buffers are sized here, so a worker never allocates (nor throws).
    for (size_t g = 0; g < groups; ++g) {
        size_t need = 0;
        for (size_t r = bounds[g]; r < bounds[g + 1]; ++r) {
            need += runs_[r].count * (kMaxDoubleChars + 3 + 2 * static_cast<size_t>(runs_[r].level + 1));
        }
        chunks_[g].resize(need);
    }
    std::vector<size_t> used(groups, 0);
    auto work = [this, &bounds, &used](size_t g) {
        std::string& out = chunks_[g];
        char* p = out.data();
        for (size_t r = bounds[g]; r < bounds[g + 1]; ++r) {
            Run& run = runs_[r];
            char* start = p;
            size_t indent = 2 * static_cast<size_t>(run.level + 1);
            const double* v = values_.data() + run.first;
            for (size_t i = 0; i < run.count; ++i) {
                *p++ = '\n';
                std::memset(p, ' ', indent);
                p += indent;
                p = write_double(p, v[i]);
                *p++ = ',';
            }
            --p;  // no comma after the last element
            run.chunk = g;
            run.offset = static_cast<size_t>(start - out.data());
            run.length = static_cast<size_t>(p - start);
        }
        used[g] = static_cast<size_t>(p - out.data());
    };

    std::vector<std::thread> pool;
    pool.reserve(groups);
    for (size_t g = 1; g < groups; ++g) {
        try {
            pool.emplace_back(work, g);
        } catch (const std::system_error&) {
            work(g);  // no thread to be had: do its share here
        }
    }
    if (groups > 0) work(0);
    for (auto& t : pool) t.join();
    for (size_t g = 0; g < groups; ++g) chunks_[g].resize(used[g]);

    std::vector<std::string_view> parts;
    parts.reserve(2 * runs_.size() + 1);
    size_t at = 0;
    for (const Run& run : runs_) {
        if (run.at > at) parts.emplace_back(text_.data() + at, run.at - at);
        parts.emplace_back(chunks_[run.chunk].data() + run.offset, run.length);
        at = run.at;
    }
    if (text_.size() > at) parts.emplace_back(text_.data() + at, text_.size() - at);
    return parts;
}

std::string Document::render_string(unsigned max_threads) {
    auto parts = render(max_threads);
    size_t total = 0;
    for (auto& p : parts) total += p.size();
    std::string out;
    out.reserve(total);
    for (auto& p : parts) out.append(p);
    return out;
}

}  // namespace tolvane::json
