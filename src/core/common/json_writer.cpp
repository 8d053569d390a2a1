#include "tolvane/common/json_writer.hpp"

#include "tolvane/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>

// Dragonbox from {fmt} gives the shortest round-trip digits several times
// faster than std::to_chars here; only its digit search is used, the layout
// below is the host's repr().
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace tolvane {

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    size_t run = 0;  // start of the current stretch that needs no escape
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void escape_lone_surrogates(std::string& text, size_t from) {
    static const char* hex = "0123456789abcdef";
    // A surrogate encoded on its own is ED A0..BF xx; valid UTF-8 never has
    // a second byte above 9F after ED, so no real character is taken for one.
    auto lone = [&](size_t at) {
        return static_cast<unsigned char>(text[at]) == 0xED && at + 2 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0xA0;
    };
    size_t i = text.find('\xED', from);
    while (i != std::string::npos && !lone(i)) i = text.find('\xED', i + 1);
    if (i == std::string::npos) return;
    std::string out(text, 0, i);
    out.reserve(text.size() + 8);
    for (; i < text.size(); ++i) {
        if (lone(i)) {
            unsigned cp = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15u];
            i += 2;
        } else {
            out += text[i];
        }
    }
    text.swap(out);
}

void append_json_newline(std::string& out, int level, int indent) {
    out += '\n';
    out.append(static_cast<size_t>(level) * static_cast<size_t>(indent), ' ');
}

}  // namespace tolvane

namespace tolvane::json {

namespace {

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Eight decimal digits of v (< 10**8) as ASCII in one word, the first digit
// in the lowest byte, computed side by side in the word's lanes.
inline uint64_t ascii8(uint32_t v) {
    uint64_t x = (v / 10000) | (uint64_t(v % 10000) << 32);          // 4-digit lanes
    uint64_t hi = ((x * 10486) >> 20) & 0x0000007F0000007FULL;       // lane / 100
    uint64_t y = hi | ((x - hi * 100) << 16);                        // 2-digit lanes
    uint64_t t = ((y * 103) >> 10) & 0x000F000F000F000FULL;          // lane / 10
    return (t | ((y - t * 10) << 8)) + 0x3030303030303030ULL;
}

inline int digit_count(uint64_t v) {
    static constexpr uint64_t kPow10[] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};
    int bits = 64 - __builtin_clzll(v | 1);
    int guess = (bits * 1233) >> 12;  // about log10(2) * bits
    return guess + (v >= kPow10[guess]);
}

}  // namespace

namespace {

// The 24 decimal places of a significand (< 10**17, leading zeros included)
// as three words of ASCII, and a zero tail for the shifts below.
struct Digits {
    uint64_t w[6];
    explicit Digits(uint64_t sig) {
        uint64_t top = sig / 100000000ULL;
        uint32_t high = static_cast<uint32_t>(top / 100000000ULL);
        w[0] = ascii8(high);
        w[1] = ascii8(static_cast<uint32_t>(top - uint64_t(high) * 100000000ULL));
        w[2] = ascii8(static_cast<uint32_t>(sig - top * 100000000ULL));
        w[3] = w[4] = w[5] = 0;
    }
    // Stores 24 bytes at `out`: the places from `start` on, then filler. The
    // digits never pass through memory on the way, which keeps the loads
    // that would follow byte stores (and stall on them) out of the hot path.
    void put(char* out, int start) const {
        int k = start >> 3, r = (start & 7) * 8;
        for (int i = 0; i < 3; ++i) {
            uint64_t o = (w[k + i] >> r) | ((w[k + i + 1] << (63 - r)) << 1);
            std::memcpy(out + 8 * i, &o, 8);
        }
    }
};

}  // namespace

// Every store below may run up to 24 bytes past the text it writes; the
// slack is part of kMaxDoubleChars, and the filler is overwritten by what
// follows or lies past the end.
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
    const Digits d(sig);
    const int nd = digit_count(sig);
    const int z = 24 - nd;  // first significant place
    // The value is 0.d1d2... * 10**decpt; repr() switches to the exponent
    // form outside -4 < decpt <= 16.
    const int decpt = exp10 + nd;
    if (decpt > 0 && decpt <= 16) {
        d.put(p, z);
        if (decpt < nd) {  // 123.456
            p += decpt;
            *p++ = '.';
            d.put(p, z + decpt);
            return p + (nd - decpt);
        }
        p += nd;  // 123000.0
        std::memset(p, '0', static_cast<size_t>(decpt - nd));
        p += decpt - nd;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    if (decpt <= 0 && decpt > -4) {  // 0.00123
        std::memcpy(p, "0.000", 5);
        p += 2 - decpt;
        d.put(p, z);
        return p + nd;
    }
    d.put(p, z);  // 1.5e-07
    ++p;
    if (nd > 1) {
        *p++ = '.';
        d.put(p, z + 1);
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

// ---------------------------------------------------------------- Buffer

namespace {
constexpr size_t kMapMin = size_t{4} << 20;
}

Buffer::Buffer(size_t bytes) : size_(bytes) {
    if (bytes >= kMapMin) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; refused, it changes nothing
            data_ = static_cast<char*>(p);
            mapped_ = true;
            return;
        }
    }
    data_ = new char[bytes ? bytes : 1];
}

Buffer::~Buffer() {
    if (!data_) return;
    if (mapped_) {
        ::munmap(data_, size_);
    } else {
        delete[] data_;
    }
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        this->~Buffer();
        data_ = o.data_;
        size_ = o.size_;
        mapped_ = o.mapped_;
        o.data_ = nullptr;
    }
    return *this;
}

// ---------------------------------------------------------------- Document

namespace {

// Below this many numbers an array is written at once: deferring it costs
// more than it saves.
constexpr size_t kDeferMin = 16;
// Numbers per thread below which another thread does not pay for itself.
constexpr size_t kPerThread = 1 << 15;

}  // namespace

// Doubles per block of deferred numbers (8 MB).
constexpr size_t kBlock = size_t{1} << 20;

double* Document::double_space(size_t n) {
    if (n < kDeferMin) {
        small_.resize(n);
        return small_.data();
    }
    if (block_used_ + n > block_size_) {
        block_size_ = std::max(kBlock, n);
        blocks_.emplace_back(block_size_ * sizeof(double));
        block_used_ = 0;
    }
    return reinterpret_cast<double*>(blocks_.back().data()) + block_used_;
}

void Document::commit_doubles(size_t n, int level) {
    text_ += '[';
    if (n < kDeferMin) {
        for (size_t i = 0; i < n; ++i) {
            append_json_newline(text_, level + 1);
            append_double(text_, small_[i]);
            if (i + 1 < n) text_ += ',';
        }
    } else {
        runs_.push_back(Run{text_.size(), reinterpret_cast<double*>(blocks_.back().data()) + block_used_, n, level});
        block_used_ += n;
        deferred_ += n;
    }
    append_json_newline(text_, level);
    text_ += ']';
}

void Document::double_array(const double* values, size_t n, int level) {
    std::copy(values, values + n, double_space(n));
    commit_doubles(n, level);
}

void Document::clear() {
    text_.clear();
    blocks_.clear();
    block_used_ = block_size_ = deferred_ = 0;
    runs_.clear();
    chunks_.clear();
}

size_t Document::room(size_t first, size_t last) const {
    size_t bytes = 0;
    for (size_t r = first; r < last; ++r) {
        bytes += runs_[r].count * (kMaxDoubleChars + 3 + 2 * static_cast<size_t>(runs_[r].level + 1));
    }
    return bytes;
}

char* Document::format_runs(size_t first, size_t last, char* base, size_t chunk) {
    char* p = base;
    for (size_t r = first; r < last; ++r) {
        Run& run = runs_[r];
        char* start = p;
        const size_t indent = 2 * static_cast<size_t>(run.level + 1);
        for (size_t i = 0; i < run.count; ++i) {
            *p++ = '\n';
            std::memset(p, ' ', indent);
            p += indent;
            p = write_double(p, run.values[i]);
            *p++ = ',';
        }
        --p;  // no comma after the last element
        run.chunk = chunk;
        run.offset = static_cast<size_t>(start - base);
        run.length = static_cast<size_t>(p - start);
    }
    return p;
}

std::vector<std::string_view> Document::render(unsigned max_threads) {
    chunks_.clear();
    size_t threads = max_threads ? std::min<size_t>(max_threads, std::max<size_t>(1, deferred_ / kPerThread))
                                 : useful_threads(deferred_, kPerThread);
    threads = std::min<size_t>(threads, std::max<size_t>(1, runs_.size()));

    // Contiguous groups of runs with about the same number of values each.
    std::vector<size_t> bounds{0};
    size_t per = (deferred_ + threads - 1) / threads;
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
    chunks_.clear();
    chunks_.resize(groups);

    // Buffers are allocated here, so a worker never allocates (nor throws);
    // they are left unwritten, so their pages are first touched by the
    // worker that fills them, side by side.
    for (size_t g = 0; g < groups; ++g) {
        chunks_[g] = Buffer(room(bounds[g], bounds[g + 1]));
    }
    auto work = [this, &bounds](size_t g) { format_runs(bounds[g], bounds[g + 1], chunks_[g].data(), g); };

    run_parallel(groups, work);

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

namespace {

// Numbers per piece of streamed text (about a megabyte of it): small enough
// that the first piece is written early, large enough that handing pieces
// over costs nothing.
constexpr size_t kStreamGroup = size_t{1} << 15;

}  // namespace

void Document::render_to(const std::function<void(const std::vector<std::string_view>&)>& sink,
                         unsigned max_threads,
                         const std::function<void(const std::vector<std::string_view>&)>& group) {
    // Groups of whole runs with about kStreamGroup numbers each.
    std::vector<size_t> bounds{0};
    size_t acc = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
        acc += runs_[r].count;
        if (acc >= kStreamGroup || r + 1 == runs_.size()) {
            bounds.push_back(r + 1);
            acc = 0;
        }
    }
    const size_t groups = bounds.size() - 1;
    size_t workers = max_threads ? std::min<size_t>(max_threads, std::max<size_t>(1, deferred_ / kPerThread))
                                 : useful_threads(deferred_, kPerThread);
    workers = std::max<size_t>(1, std::min(workers, groups));
    // Each worker may be one group ahead of the writer while another waits.
    const size_t slots = std::max<size_t>(1, std::min(groups, 2 * workers + 1));

    size_t need = 0;
    for (size_t g = 0; g < groups; ++g) need = std::max(need, room(bounds[g], bounds[g + 1]));
    std::vector<Buffer> ring;
    ring.reserve(slots);
    for (size_t i = 0; i < slots; ++i) ring.emplace_back(need);
    // ready[slot]: 1 + the group whose text the slot holds; written: groups
    // the sink has taken, so slot g % slots is free again for group g.
    std::unique_ptr<std::atomic<size_t>[]> ready(new std::atomic<size_t>[slots]);
    for (size_t i = 0; i < slots; ++i) ready[i].store(0);
    std::atomic<size_t> written{0}, next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;

    // Each formatting thread's list of a group's pieces, made here: a worker
    // never allocates.
    size_t most = 0;
    for (size_t g = 0; g < groups; ++g) most = std::max(most, bounds[g + 1] - bounds[g]);
    std::vector<std::vector<std::string_view>> group_parts(group ? workers + 1 : 0);
    for (auto& parts : group_parts) parts.reserve(2 * most);

    auto worker = [&](size_t t) {
        for (;;) {
            size_t g = next.fetch_add(1);
            if (g >= groups) return;
            for (size_t w = written.load(); g >= w + slots && !stop.load(); w = written.load()) written.wait(w);
            if (stop.load()) return;
            const size_t slot = g % slots;
            format_runs(bounds[g], bounds[g + 1], ring[slot].data(), slot);
            if (group) {
                // The pieces the writer hands the sink for this group.
                std::vector<std::string_view>& parts = group_parts[t];
                parts.clear();
                size_t at = bounds[g] == 0 ? 0 : runs_[bounds[g] - 1].at;
                for (size_t r = bounds[g]; r < bounds[g + 1]; ++r) {
                    if (runs_[r].at > at) parts.emplace_back(text_.data() + at, runs_[r].at - at);
                    parts.emplace_back(ring[slot].data() + runs_[r].offset, runs_[r].length);
                    at = runs_[r].at;
                }
                group(parts);
            }
            ready[slot].store(g + 1);
            ready[slot].notify_all();
        }
    };
    auto writer = [&] {
        std::vector<std::string_view> parts;
        size_t at = 0;
        try {
            for (size_t g = 0; g < groups; ++g) {
                auto& flag = ready[g % slots];
                for (size_t v = flag.load(); v != g + 1; v = flag.load()) flag.wait(v);
                parts.clear();
                for (size_t r = bounds[g]; r < bounds[g + 1]; ++r) {
                    if (runs_[r].at > at) parts.emplace_back(text_.data() + at, runs_[r].at - at);
                    parts.emplace_back(ring[g % slots].data() + runs_[r].offset, runs_[r].length);
                    at = runs_[r].at;
                }
                sink(parts);
                written.store(g + 1);
                written.notify_all();
            }
            parts.clear();
            if (text_.size() > at) parts.emplace_back(text_.data() + at, text_.size() - at);
            sink(parts);
        } catch (...) {
            failure = std::current_exception();
            stop.store(true);
            written.store(groups + slots);  // wakes every waiting worker
            written.notify_all();
        }
    };
    run_parallel(workers + 1, [&](size_t t) {
        if (t == 0) {
            writer();
        } else {
            worker(t);
        }
    });
    if (failure) std::rethrow_exception(failure);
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
