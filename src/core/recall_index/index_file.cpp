// The recall index file: its layout, its atomic write and its checked read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <thread>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/parallel.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "beside.hpp"

namespace tolvane::recall_index {

namespace {

constexpr char kMagic[8] = {'T', 'L', 'V', 'R', 'I', 'X', '0', '2'};
// Bumped whenever the layout or what the writer derives from a record changes.
constexpr uint64_t kVersion = 4;

size_t align(size_t n, size_t a) { return (n + a - 1) / a * a; }
bool in_blob_text(const Text& t, uint64_t blob_size) { return t.off <= blob_size && t.len <= blob_size - t.off; }
int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// ---------------------------------------------------------------- XXH64
constexpr uint64_t P1 = 11400714785074694791ULL, P2 = 14029467366897019727ULL, P3 = 1609587929392839161ULL,
                   P4 = 9650029242287828579ULL, P5 = 2870177450012600261ULL;
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t round1(uint64_t acc, uint64_t input) { return rotl(acc + input * P2, 31) * P1; }
inline uint64_t merge(uint64_t acc, uint64_t val) { return (acc ^ round1(0, val)) * P1 + P4; }
inline uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t read32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::string index_path(const std::string& memory_file) { return memory_file + ".recall"; }
std::string vectors_path(const std::string& memory_file) { return memory_file + ".recall-vectors"; }
std::string screen_path(const std::string& memory_file) { return memory_file + ".recall-screen"; }

Hash64::Hash64() : v_{P1 + P2, P2, 0, 0 - P1} {}

void Hash64::update(const void* data, size_t n) {
    if (n == 0) return;  // an empty run may come with no storage at all
    const unsigned char* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (buffered_ + n < 32) {
        std::memcpy(buf_ + buffered_, p, n);
        buffered_ += n;
        return;
    }
    if (buffered_) {
        const size_t take = 32 - buffered_;
        std::memcpy(buf_ + buffered_, p, take);
        for (int k = 0; k < 4; ++k) v_[k] = round1(v_[k], read64(buf_ + 8 * k));
        p += take;
        n -= take;
        buffered_ = 0;
    }
    uint64_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
    while (n >= 32) {
        a = round1(a, read64(p));
        b = round1(b, read64(p + 8));
        c = round1(c, read64(p + 16));
        d = round1(d, read64(p + 24));
        p += 32;
        n -= 32;
    }
    v_[0] = a, v_[1] = b, v_[2] = c, v_[3] = d;
    std::memcpy(buf_, p, n);
    buffered_ = n;
}

uint64_t Hash64::digest() const {
    uint64_t h;
    if (total_ >= 32) {
        h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
        for (int k = 0; k < 4; ++k) h = merge(h, v_[k]);
    } else {
        h = v_[2] + P5;
    }
    h += total_;
    const unsigned char* p = buf_;
    size_t n = buffered_;
    while (n >= 8) {
        h ^= round1(0, read64(p));
        h = rotl(h, 27) * P1 + P4;
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        h ^= static_cast<uint64_t>(read32(p)) * P1;
        h = rotl(h, 23) * P2 + P3;
        p += 4;
        n -= 4;
    }
    while (n--) {
        h ^= (*p++) * P5;
        h = rotl(h, 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

uint64_t hash_bytes(const void* data, size_t n) {
    Hash64 h;
    h.update(data, n);
    return h.digest();
}

uint64_t FileHash::cut() {
    const uint64_t d = piece_.digest();
    top_.update(&d, sizeof d);
    piece_ = Hash64();
    return d;
}

uint64_t FileHash::digest() {
    cut();
    return top_.digest();
}

namespace {
FileIdentity identity_from(const struct stat& st) {
    FileIdentity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_ns = ns_of(st.st_mtim);
    id.ctime_ns = ns_of(st.st_ctim);
    return id;
}
}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_from(st);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_from(st);
}

// ---------------------------------------------------------------- files beside the memory file

void remove_index(const std::string& memory_file, bool sealed_too) {
    // An index that cannot be removed still names the old file's identity, so
    // no reader trusts it: a failure here changes nothing.
    (void)::unlink(index_path(memory_file).c_str());
    (void)::unlink(vectors_path(memory_file).c_str());
    (void)::unlink(screen_path(memory_file).c_str());
    if (sealed_too) remove_sealed_index(memory_file);
}

bool index_present(const std::string& memory_file) {
    struct stat st{};
    return ::lstat(index_path(memory_file).c_str(), &st) == 0;
}

bool record_ranges(std::string_view t, std::vector<std::pair<uint64_t, uint64_t>>& out, TextHolder* holder) {
    TextHolder whole;
    TextHolder& h = holder ? *holder : whole;
    const size_t n = t.size();
    // The load reads text with its line ends made "\n": such a file's bytes
    // are not the text it parses.
    for (size_t at = 0; at < n; at += kPassedEvery) {
        const size_t upto = std::min(n, at + kPassedEvery);
        h.reach(at, upto);
        if (t.substr(at, upto - at).find('\r') != std::string_view::npos) return false;
        h.passed(upto);
    }
    // Whether byte k is in the text, made readable if it is. The scan reads
    // front to back: what the holder made readable holds until `ready`.
    size_t ready = 0;
    auto has = [&](size_t k) {
        if (k < ready) return true;
        if (k >= n) return false;
        ready = std::min(n, h.reach(k, k + 1));
        return true;
    };
    // A byte-order mark before the list is no part of the text the load parses.
    size_t i = has(kByteOrderMark.size() - 1) && t.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    auto blank = [&] {
        while (has(i) && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) ++i;
    };
    blank();
    if (!has(i) || t[i] != '[') return false;
    ++i;
    blank();
    if (has(i) && t[i] == ']') {
        ++i;
        blank();
        return i == n;
    }
    for (;;) {
        if (!has(i) || t[i] != '{') return false;
        const size_t first = i;
        int depth = 0;
        for (; has(i); ++i) {
            const char c = t[i];
            if (c == '"') {
                for (++i; has(i) && t[i] != '"'; ++i) {
                    if (t[i] == '\\') ++i;
                }
                if (i >= n) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                break;
            }
        }
        if (i >= n) return false;
        out.emplace_back(first, i);
        if (i / kPassedEvery != first / kPassedEvery) h.passed(first);
        ++i;
        blank();
        if (has(i) && t[i] == ',') {
            ++i;
            blank();
            continue;
        }
        if (has(i) && t[i] == ']') {
            ++i;
            blank();
            return i == n;
        }
        return false;
    }
}

int open_beside(const std::string& path, int flags, struct stat& st) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool read_at(int fd, void* out, size_t n, uint64_t at) {
    char* p = static_cast<char*>(out);
    while (n) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += static_cast<uint64_t>(r);
    }
    return true;
}

uint32_t word_sums(const void* data, size_t bytes, uint64_t width) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t lanes[9] = {};  // four first sums, four second sums, the width
    uint64_t* a = lanes;
    uint64_t* b = lanes + 4;
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        for (int l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * l, sizeof w);
            a[l] += w;
            b[l] += a[l];
        }
    }
    for (; i < bytes; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, std::min<size_t>(8, bytes - i));
        a[0] += w;
        b[0] += a[0];
    }
    lanes[8] = width;
    return static_cast<uint32_t>(hash_bytes(lanes, sizeof lanes));
}

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void write_all(int fd, std::string_view part, const std::string& path) {
    while (!part.empty()) {
        ssize_t w = ::write(fd, part.data(), part.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, std::strerror(errno), path);
        }
        part.remove_prefix(static_cast<size_t>(w));
    }
}

void write_at(int fd, std::string_view part, uint64_t at, const std::string& path) {
    while (!part.empty()) {
        ssize_t w = ::pwrite(fd, part.data(), part.size(), static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, std::strerror(errno), path);
        }
        part.remove_prefix(static_cast<size_t>(w));
        at += static_cast<uint64_t>(w);
    }
}

// A record vector's check, made as a search first reads the vector, so it
// must cost little beside the search's own arithmetic. It finds damage; it
// is no defence against a forger, who could rewrite the index.
uint32_t vector_sum(const double* v, size_t dim) { return word_sums(v, dim * sizeof(double), dim); }

// The file system's clock as it stamps a change made now: the times of `fd`
// after setting them to now. Its granularity is the file system's own.
std::optional<int64_t> clock_of(int fd) {
    struct stat st{};
    if (::futimens(fd, nullptr) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
}

int64_t last_change(const FileIdentity& id) { return std::max(id.mtime_ns, id.ctime_ns); }

// A new file that replaces `path` when committed: created beside it under
// the name remove_stale_temporaries knows, removed if never committed.
class Replacement {
public:
    explicit Replacement(const std::string& path) : path_(path) {
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            tmp_ = path + ".tmp-" + hex_encode(secure_random_bytes(6));
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0 && errno != EEXIST) throw OSError(errno, std::strerror(errno), tmp_);
        }
        if (fd_ < 0) throw OSError(EEXIST, std::strerror(EEXIST), tmp_);
    }
    ~Replacement() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(tmp_.c_str());
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    int fd() const { return fd_; }
    void write(std::string_view part) { write_all(fd_, part, tmp_); }
    // `sync` false leaves the folder's flush to a later commit in it.
    void commit(bool sync = true) {
        if (::fsync(fd_) != 0) throw OSError(errno, std::strerror(errno), tmp_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw OSError(errno, std::strerror(errno), tmp_);
        if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw OSError(errno, std::strerror(errno), path_);
        committed_ = true;
        if (sync) sync_folder(path_);
    }

private:
    std::string path_, tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

// How long a writer waits for the file system's clock to pass the files'
// last change: a few clock ticks. Coarser clocks leave the moment racy.
constexpr int kClockTries = 25;

}  // namespace

Hash64::State Hash64::state() const {
    State s{};
    std::memcpy(s.v, v_, sizeof v_);
    s.total = total_;
    s.buffered = buffered_;
    std::memcpy(s.buf, buf_, sizeof buf_);
    return s;
}

Hash64::Hash64(const State& s) {
    std::memcpy(v_, s.v, sizeof v_);
    total_ = s.total;
    buffered_ = static_cast<size_t>(std::min<uint64_t>(s.buffered, 31));
    std::memcpy(buf_, s.buf, sizeof buf_);
}

// ---------------------------------------------------------------- writing

// Vectors: appended to the old vectors file while most of it is still in
// use, else all written to a new one.
bool Writer::appends(const View* old, uint64_t* live_out) const {
    uint64_t live = 0, fresh_doubles = 0;
    for (const auto& r : records_) {
        if (r.kept >= 0) {
            live += old->entry(static_cast<size_t>(r.kept)).dim;
        } else {
            live += r.vector.size();
            fresh_doubles += r.vector.size();
        }
    }
    if (live_out) *live_out = live;
    if (!old) return false;
    const uint64_t had = static_cast<uint64_t>(old->header().v_size) / sizeof(double);
    return had + fresh_doubles <= 2 * live + 4096;
}

namespace {

// The dictionary of a write: the concept texts the records use, each once,
// sorted, so a reader finds a query term by binary search and ids compare as
// the graph's interned ids do. Words no record uses any more are left out.
struct Words {
    std::vector<std::string_view> sorted;
    std::vector<uint32_t> renumber;  // an old concept id's new one
    uint32_t id(std::string_view w) const {
        return static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), w) - sorted.begin());
    }
};

Words words_of(const std::vector<RecordFeatures>& records, const View* old) {
    const size_t n_old = old ? static_cast<size_t>(old->header().n_concepts) : 0;
    std::vector<uint8_t> used(n_old, 0);
    std::vector<std::string_view> added;
    for (const auto& r : records) {
        if (r.kept >= 0) {
            const size_t j = static_cast<size_t>(r.kept);
            const Entry& was = old->entry(j);
            const uint32_t* from = old->concepts(j);
            size_t total = 0;
            for (int c = 0; c < graph::kCategories; ++c) total += was.counts[c];
            for (size_t k = 0; k < total; ++k) used[from[k]] = 1;
            continue;
        }
        for (const auto& cat : r.concepts) {
            for (const auto& c : cat) added.push_back(c);
        }
    }
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    Words out;
    out.renumber.assign(n_old, 0);
    out.sorted.reserve(n_old + added.size());
    size_t a = 0;
    for (size_t k = 0; k < n_old; ++k) {
        if (!used[k]) continue;
        const std::string_view w = old->concept_text(static_cast<uint32_t>(k));
        while (a < added.size() && added[a] < w) out.sorted.push_back(added[a++]);
        if (a < added.size() && added[a] == w) ++a;
        out.renumber[k] = static_cast<uint32_t>(out.sorted.size());
        out.sorted.push_back(w);
    }
    while (a < added.size()) out.sorted.push_back(added[a++]);
    return out;
}

// Where a vector of the written vectors file comes from: a new record's
// values, or a kept record's place in the old vectors file.
struct VectorSource {
    const double* fresh = nullptr;
    uint64_t old_at = 0;  // in doubles
    uint32_t dim = 0, sum = 0;
};

// The index's tables, the records in file order.
struct Tables {
    std::vector<Entry> entries;
    std::vector<uint32_t> ids;
    std::vector<Text> dictionary;
    std::string blob;
    std::vector<VectorSource> vectors;  // in the order they are written
    bool usable = true;

    Text put(std::string_view s) {
        Text t{static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(s.size())};
        blob.append(s);
        return t;
    }
};

// An entry taken over from the old index: its texts copied, its concepts
// renumbered, its vector left in place (appending) or copied after `vnext`.
void take_over(Tables& t, const View& old, size_t j, const Words& words, bool append, uint64_t& vnext, Entry& e) {
    const Entry& was = old.entry(j);
    e = was;
    Text x = t.put(old.id(j));
    e.id_off = x.off, e.id_len = x.len;
    if (was.tenant_len != kAbsent) e.tenant_off = t.put(old.text(was.tenant_off, was.tenant_len)).off;
    if (was.created_len != kAbsent) e.created_off = t.put(old.text(was.created_off, was.created_len)).off;
    e.concepts_at = static_cast<uint32_t>(t.ids.size());
    const uint32_t* from = old.concepts(j);
    size_t at = 0;
    for (int c = 0; c < graph::kCategories; ++c) {
        // Renumbering keeps the order: the ids stay sorted.
        for (uint32_t k = 0; k < was.counts[c]; ++k) t.ids.push_back(words.renumber[from[at + k]]);
        at += was.counts[c];
    }
    if (was.dim && !append) {
        e.vector_at = vnext;
        vnext += was.dim;
        t.vectors.push_back({nullptr, was.vector_at, was.dim, was.vector_sum});
    }
}

// A new record's entry, derived from its features.
void describe(Tables& t, const RecordFeatures& r, const Words& words, uint64_t& vnext, Entry& e,
              std::vector<int8_t>& screen) {
    Text x = t.put(r.id);
    e.id_off = x.off, e.id_len = x.len;
    e.tenant_off = e.tenant_len = kAbsent;
    if (r.tenant) x = t.put(*r.tenant), e.tenant_off = x.off, e.tenant_len = x.len;
    e.created_off = e.created_len = kAbsent;
    if (r.created) x = t.put(*r.created), e.created_off = x.off, e.created_len = x.len;
    e.flags = r.window ? kWindow : 0;
    e.concepts_at = static_cast<uint32_t>(t.ids.size());
    for (int c = 0; c < graph::kCategories; ++c) {
        const size_t from = t.ids.size();
        for (const auto& s : r.concepts[c]) t.ids.push_back(words.id(s));
        std::sort(t.ids.begin() + static_cast<long>(from), t.ids.end());
        t.ids.erase(std::unique(t.ids.begin() + static_cast<long>(from), t.ids.end()), t.ids.end());
        if (t.ids.size() - from > UINT16_MAX) t.usable = false;
        e.counts[c] = static_cast<uint16_t>(t.ids.size() - from);
    }
    if (!r.vector.empty()) {
        e.dim = static_cast<uint32_t>(r.vector.size());
        e.vector_at = vnext;
        vnext += r.vector.size();
        e.vector_sum = vector_sum(r.vector.data(), r.vector.size());
        t.vectors.push_back({r.vector.data(), 0, e.dim, e.vector_sum});
        screen.resize(r.vector.size());
        const ScreenRow row = screen_of(r.vector.data(), r.vector.size(), screen.data());
        e.screen_scale = row.scale, e.screen_error = row.error, e.screen_sum = row.sum;
        // The norm as the graph computes it: the compensated sum of squares.
        NeumaierSum sq;
        for (double x2 : r.vector) sq.add(x2 * x2);
        e.norm = std::sqrt(sq.result());
    }
}

Tables tables_of(const std::vector<RecordFeatures>& records, const View* old, bool append) {
    const Words words = words_of(records, old);
    Tables t;
    t.dictionary.reserve(words.sorted.size());
    for (std::string_view w : words.sorted) t.dictionary.push_back(t.put(w));
    t.entries.resize(records.size());
    uint64_t vnext = append ? static_cast<uint64_t>(old->header().v_size) / sizeof(double) : 0;
    std::vector<int8_t> screen;
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordFeatures& r = records[i];
        Entry& e = t.entries[i];
        std::memset(&e, 0, sizeof e);
        if (r.kept >= 0) {
            take_over(t, *old, static_cast<size_t>(r.kept), words, append, vnext, e);
        } else {
            describe(t, r, words, vnext, e, screen);
        }
        e.start = r.start;
        e.length = r.length;
        e.text_hash = r.text_hash;
        e.flags = static_cast<uint16_t>((e.flags & ~kOwnText) | (r.own_text ? kOwnText : 0));
    }
    if (t.blob.size() >= kAbsent || t.ids.size() >= UINT32_MAX) t.usable = false;
    return t;
}

// Adds the new vectors to the end of the old vectors file, and their screens
// to the end of its screen, after wiping in place the vectors and screens of
// the records the write leaves out (no reader believes them, since every
// vector and screen is checked against its entry's sum).
void append_vectors(const std::string& vpath, const std::string& spath, const View& old,
                    const std::vector<RecordFeatures>& records, const std::vector<VectorSource>& fresh) {
    struct stat st{}, sst{};
    int fd = open_beside(vpath, O_WRONLY, st);
    if (fd < 0) throw OSError(errno, std::strerror(errno), vpath);
    Fd hold(fd);
    const Header& oh = old.header();
    if (static_cast<uint64_t>(st.st_dev) != oh.v_dev || static_cast<uint64_t>(st.st_ino) != oh.v_ino ||
        st.st_size != oh.v_size) {
        throw OSError(ESTALE, std::strerror(ESTALE), vpath);
    }
    Fd screen(open_beside(spath, O_WRONLY, sst));
    if (screen.fd < 0) throw OSError(errno, std::strerror(errno), spath);
    if (!(identity_from(sst) == oh.screen_file())) throw OSError(ESTALE, std::strerror(ESTALE), spath);
    std::vector<uint8_t> kept(old.size(), 0);
    for (const auto& r : records) {
        if (r.kept >= 0) kept[static_cast<size_t>(r.kept)] = 1;
    }
    std::string zeros;
    for (size_t j = 0; j < old.size(); ++j) {
        const Entry& was = old.entry(j);
        if (kept[j] || !was.dim) continue;
        zeros.assign(was.dim * sizeof(double), '\0');
        write_at(fd, zeros, was.vector_at * sizeof(double), vpath);
        write_at(screen.fd, std::string_view(zeros).substr(0, was.dim), was.vector_at, spath);
    }
    uint64_t end = static_cast<uint64_t>(oh.v_size);
    std::vector<int8_t> bytes;
    for (const VectorSource& v : fresh) {
        const std::string_view part(reinterpret_cast<const char*>(v.fresh), v.dim * sizeof(double));
        write_at(fd, part, end, vpath);
        bytes.resize(v.dim);
        (void)screen_of(v.fresh, v.dim, bytes.data());
        write_at(screen.fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), v.dim),
                 end / sizeof(double), spath);
        end += part.size();
    }
    // No fsync: vectors a crash loses or leaves unwritten fail their sums,
    // and the next recall builds the index anew (the screen is written after
    // the vectors, so any change to it follows one to them).
}

// Writes a new vectors file from `sources`. Kept vectors are read from the
// old file a run at a time, never all at once (a file mostly of removed
// records may be far larger than what is kept), and each is checked against
// its sum before it is copied.
void rewrite_vectors(const std::string& vpath, const std::string& spath, const View* old,
                     const std::vector<VectorSource>& sources) {
    Fd in(-1);
    if (old && std::any_of(sources.begin(), sources.end(), [](const VectorSource& v) { return !v.fresh; })) {
        struct stat st{};
        in.fd = open_beside(vpath, O_RDONLY, st);
        if (in.fd < 0) throw OSError(errno, std::strerror(errno), vpath);
        const Header& oh = old->header();
        if (!(identity_from(st) == oh.vectors_file())) {
            throw OSError(ESTALE, std::strerror(ESTALE), vpath);
        }
    }
    remove_stale_temporaries(vpath);
    remove_stale_temporaries(spath);
    Replacement out(vpath), screen(spath);
    // The screens of a run of vectors, written after them.
    std::string screens;
    auto screen_of_run = [&](const double* v, size_t dim) {
        const size_t at = screens.size();
        screens.resize(at + dim);
        (void)screen_of(v, dim, reinterpret_cast<int8_t*>(screens.data() + at));
    };
    constexpr uint64_t kRun = uint64_t{1} << 19;  // doubles: 4 MiB
    std::vector<double> buf;
    for (size_t i = 0; i < sources.size();) {
        const VectorSource& first = sources[i];
        if (first.fresh) {
            out.write(std::string_view(reinterpret_cast<const char*>(first.fresh), first.dim * sizeof(double)));
            screens.clear();
            screen_of_run(first.fresh, first.dim);
            screen.write(screens);
            ++i;
            continue;
        }
        // Kept vectors that lie one after another in the old file: one read.
        uint64_t end = first.old_at + first.dim;
        size_t last = i + 1;
        while (last < sources.size() && !sources[last].fresh && sources[last].old_at == end &&
               end + sources[last].dim - first.old_at <= kRun) {
            end += sources[last++].dim;
        }
        buf.resize(static_cast<size_t>(end - first.old_at));
        const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size() * sizeof(double));
        if (!read_at(in.fd, buf.data(), bytes.size(), first.old_at * sizeof(double))) {
            throw OSError(ESTALE, std::strerror(ESTALE), vpath);
        }
        size_t at = 0;
        screens.clear();
        for (; i < last; ++i) {
            if (vector_sum(buf.data() + at, sources[i].dim) != sources[i].sum) {
                throw OSError(EBADMSG, std::strerror(EBADMSG), vpath);
            }
            screen_of_run(buf.data() + at, sources[i].dim);
            at += sources[i].dim;
        }
        out.write(bytes);
        screen.write(screens);
    }
    // The index's rename follows in the same folder; its flush covers all.
    out.commit(false);
    screen.commit(false);
}

// Lays out the index's tables after the header; `h` gets the layout and the
// counts. The blob follows the returned bytes.
std::string layout(Header& h, const Tables& t) {
    const size_t n = t.entries.size();
    std::memcpy(h.magic, kMagic, 8);
    h.version = kVersion;
    h.usable = t.usable ? 1 : 0;
    h.n_records = n;
    h.n_concepts = t.dictionary.size();
    h.n_ids = t.ids.size();
    size_t at = align(sizeof(Header), 64);
    h.records_at = at;
    at = align(at + n * sizeof(Entry), 64);
    h.dictionary_at = at;
    at = align(at + t.dictionary.size() * sizeof(Text), 64);
    h.ids_at = at;
    at = align(at + t.ids.size() * sizeof(uint32_t), 64);
    h.blob_at = at;
    h.blob_size = t.blob.size();
    h.total_size = at + t.blob.size();

    std::string head(h.blob_at, '\0');
    // An empty table has no storage to copy from (memcpy of a null source is undefined).
    if (n) std::memcpy(head.data() + h.records_at, t.entries.data(), n * sizeof(Entry));
    if (!t.dictionary.empty()) {
        std::memcpy(head.data() + h.dictionary_at, t.dictionary.data(), t.dictionary.size() * sizeof(Text));
    }
    if (!t.ids.empty()) std::memcpy(head.data() + h.ids_at, t.ids.data(), t.ids.size() * sizeof(uint32_t));
    return head;
}

// The header's and the body's checksums, and the header in its place.
void finish(Header& h, std::string& head, const std::string& blob) {
    Hash64 body;
    body.update(head.data() + sizeof(Header), head.size() - sizeof(Header));
    body.update(blob.data(), blob.size());
    h.body_hash = body.digest();
    h.header_hash = hash_bytes(&h, offsetof(Header, header_hash));
    std::memcpy(head.data(), &h, sizeof h);
}

// Writes the index file for the memory file as it now stands, unless it
// changed since `written`; none at all (and none left) when either file is
// gone or changed. Whether it was written.
bool commit_index(const std::string& memory_file, Header h, const Tables& t, const FileStamp* written) {
    const std::string path = index_path(memory_file);
    const std::string vpath = vectors_path(memory_file);
    const std::string spath = screen_path(memory_file);
    std::string head = layout(h, t);

    remove_stale_temporaries(path);
    Replacement file(path);
    // The moment: the file system's clock once it has moved past the last
    // change of both files, so that whatever changes them from here on
    // carries a time not before it. Their identities are taken after it.
    // A screen that is gone is named by none (its search reads the vectors).
    std::optional<FileIdentity> identity, vid, sid;
    int64_t moment = INT64_MIN;
    for (int attempt = 0;; ++attempt) {
        identity = identity_of(memory_file);
        vid = identity_of(vpath);
        sid = identity_of(spath);
        if (!identity || !vid) {
            remove_index(memory_file);
            return false;
        }
        auto now = clock_of(file.fd());
        if (!now) break;
        moment = *now;
        const int64_t last = std::max({last_change(*identity), last_change(*vid), sid ? last_change(*sid) : 0});
        if (moment > last || attempt == kClockTries) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    identity = identity_of(memory_file);
    vid = identity_of(vpath);
    sid = identity_of(spath);
    // A file changed since its writer left it is not the file `hash` describes.
    if (!identity || !vid || (written && !identity->is(*written))) {
        remove_index(memory_file);
        return false;
    }
    h.dev = identity->dev, h.ino = identity->ino, h.size = identity->size;
    h.mtime_ns = identity->mtime_ns, h.ctime_ns = identity->ctime_ns;
    h.v_dev = vid->dev, h.v_ino = vid->ino, h.v_size = vid->size, h.v_mtime_ns = vid->mtime_ns,
    h.v_ctime_ns = vid->ctime_ns;
    if (sid) {
        h.s_dev = sid->dev, h.s_ino = sid->ino, h.s_size = sid->size, h.s_mtime_ns = sid->mtime_ns,
        h.s_ctime_ns = sid->ctime_ns;
    }
    h.recorded_ns = moment;
    finish(h, head, t.blob);
    file.write(head);
    file.write(t.blob);
    file.commit();
    return true;
}

}  // namespace

bool Writer::write(const std::string& memory_file, uint64_t hash, const View* old, const FileStamp* written) {
    uint64_t live = 0;
    const std::string spath = screen_path(memory_file);
    // A screen that is not the one the old index names (gone, older, damaged
    // and let go by a reader) is written anew, with the vectors.
    const bool append = appends(old, &live) && identity_of(spath) == std::optional(old->header().screen_file());
    Tables t = tables_of(records_, old, append);
    if (!t.usable) usable_ = false;
    t.usable = usable_;
    if (append) {
        append_vectors(vectors_path(memory_file), spath, *old, records_, t.vectors);
    } else {
        rewrite_vectors(vectors_path(memory_file), spath, old, t.vectors);
    }
    Header h{};
    h.file_hash = hash;
    h.v_live = live;
    return commit_index(memory_file, h, t, written);
}

std::string Writer::image(const FileIdentity& file, std::vector<std::string_view>& vectors, const View* old,
                          bool append) const {
    uint64_t live = 0;
    (void)appends(old, &live);
    Tables t = tables_of(records_, old, append);
    Header h{};
    h.dev = file.dev, h.ino = file.ino, h.size = file.size, h.mtime_ns = file.mtime_ns, h.ctime_ns = file.ctime_ns;
    uint64_t doubles = append ? static_cast<uint64_t>(old->header().v_size) / sizeof(double) : 0;
    vectors.clear();
    for (const VectorSource& v : t.vectors) {
        const double* from = v.fresh ? v.fresh : old->vector_at(v.old_at);
        vectors.emplace_back(reinterpret_cast<const char*>(from), v.dim * sizeof(double));
        doubles += v.dim;
    }
    h.v_size = static_cast<int64_t>(doubles * sizeof(double));
    h.v_live = live;
    t.usable = t.usable && usable_;
    std::string head = layout(h, t);
    finish(h, head, t.blob);
    head += t.blob;
    return head;
}

// ---------------------------------------------------------------- reading

std::optional<Header> index_header(const std::string& memory_file) {
    struct stat st{};
    Fd fd(open_beside(index_path(memory_file), O_RDONLY, st));
    Header h{};
    if (fd.fd < 0 || !read_at(fd.fd, &h, sizeof h, 0)) return std::nullopt;
    if (std::memcmp(h.magic, kMagic, 8) != 0 || h.version != kVersion ||
        h.header_hash != hash_bytes(&h, offsetof(Header, header_hash)) || h.usable != 1 ||
        h.total_size != static_cast<uint64_t>(st.st_size)) {
        return std::nullopt;
    }
    return h;
}

View::~View() {
    if (file_fd_ >= 0) ::close(file_fd_);
    if (vectors_fd_ >= 0) ::close(vectors_fd_);
}

bool read_whole_file(const std::string& path, bool beside, WholeFile& out, bool* missing) {
    struct stat st{};
    int fd = beside ? open_beside(path, O_RDONLY, st) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (missing) *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return false;
    Fd hold(fd);
    if (!beside && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) return false;
    out.identity = identity_from(st);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > (uint64_t{1} << 40)) return false;
    out.size = static_cast<size_t>(st.st_size);
    out.words.reset(new uint64_t[out.size / sizeof(uint64_t) + 1]);
    // One byte past the end: a file that grew while it was read shows it.
    char extra;
    return read_at(fd, out.words.get(), out.size, 0) &&
           ::pread(fd, &extra, 1, static_cast<off_t>(out.size)) == 0;
}

bool read_range(const std::string& path, uint64_t at, uint64_t n, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    Fd hold(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.resize(static_cast<size_t>(n));
    return read_at(fd, out.data(), out.size(), at);
}

// Maps the vectors file, when it is the file `recorded` names. Mapped, not
// copied: the file's pages are shared with the page cache, where a copy
// would cost fresh memory as large as the file. Its descriptor stays open,
// so that vectors_intact() can tell whether the file changed under a search.
bool View::read_vectors(const std::string& path, const FileIdentity& recorded) {
    struct stat st{};
    int fd = open_beside(path, O_RDONLY, st);
    if (fd < 0) return false;
    vectors_fd_ = fd;
    if (!(identity_from(st) == recorded)) return false;
    vectors_recorded_ = recorded;
    const size_t size = static_cast<size_t>(recorded.size);
    if (!vectors_pages_.map(fd, size)) return false;
    vectors_ = static_cast<const double*>(vectors_pages_.data());
    vectors_size_ = size;
    return true;
}

// Maps the screen, when it is the file `recorded` names and screens every
// place of the vectors file; a view without one compares exactly.
void View::map_screen(const std::string& path, const FileIdentity& recorded) {
    const uint64_t places = vectors_size_ / sizeof(double);
    if (recorded.size <= 0 || static_cast<uint64_t>(recorded.size) != places) return;
    struct stat st{};
    Fd fd(open_beside(path, O_RDONLY, st));
    if (fd.fd < 0 || !(identity_from(st) == recorded) || !screen_pages_.map(fd.fd, static_cast<size_t>(places))) {
        return;
    }
    byte_screen_ = static_cast<const int8_t*>(screen_pages_.data());
    screen_path_ = path;
    screen_recorded_ = recorded;
}

const int8_t* View::byte_screen(size_t i) const {
    const Entry& e = entries_[i];
    if (!byte_screen_ || !e.dim || !std::isnormal(e.screen_scale)) return nullptr;
    const int8_t* q = byte_screen_ + e.vector_at;
    uint8_t state = screen_checked_[i].load(std::memory_order_relaxed);
    if (!state) {
        state = screen_sum(q, e.dim) == e.screen_sum ? 1 : 2;
        screen_checked_[i].store(state, std::memory_order_relaxed);
        // A damaged screen is let go, so that the next write makes it anew
        // (one a writer changed since, it leaves to that writer's index).
        if (state == 2 && !screen_path_.empty() && !screen_dropped_.exchange(true) &&
            identity_of(screen_path_) == screen_recorded_) {
            (void)::unlink(screen_path_.c_str());
        }
    }
    return state == 1 ? q : nullptr;
}

bool View::check_vector(size_t i) const {
    if (checked_[i].load(std::memory_order_relaxed)) return true;
    const Entry& e = entries_[i];
    // A screened view's vector is decrypted here, as it is first read.
    if (e.dim && ((open_vectors_ && !open_vectors_(e.vector_at * sizeof(double), uint64_t{e.dim} * sizeof(double))) ||
                  e.vector_sum != vector_sum(vector(i), e.dim))) {
        bad_vector_.store(true, std::memory_order_relaxed);
        return false;
    }
    checked_[i].store(1, std::memory_order_relaxed);
    return true;
}

void View::check_vectors(const uint8_t* only) const {
    // Most of these bytes are read here for the first time in the process: a
    // few threads share the page faults and the hashing.
    const size_t n = size();
    const size_t threads = useful_threads(vectors_size_ / sizeof(double), size_t{1} << 21);
    run_parallel(threads, [&](size_t t) {
        for (size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
            if (!only || only[i]) check_vector(i);
        }
    });
}

bool View::vectors_intact() const {
    if (bad_vector_.load(std::memory_order_relaxed) || vectors_pages_.faulted()) return false;
    if (vectors_fd_ < 0) return true;
    struct stat st{};
    return ::fstat(vectors_fd_, &st) == 0 && identity_from(st) == vectors_recorded_;
}

// The index read whole, its header and body checked against their hashes,
// and every table placed after the header, aligned for its type and inside
// the file. False (`missing` says whether it is not there) when it cannot
// be used.
bool View::read_index(const std::string& path, FileIdentity& identity, bool& missing) {
    WholeFile index;
    if (!read_whole_file(path, true, index, &missing)) return false;
    index_ = std::move(index.words);
    index_size_ = index.size;
    identity = index.identity;
    return adopt_index();
}

bool View::adopt_index() {
    if (index_size_ < sizeof(Header)) return false;
    const char* base = reinterpret_cast<const char*>(index_.get());
    const Header* h = h_ = reinterpret_cast<const Header*>(base);
    if (std::memcmp(h->magic, kMagic, 8) != 0 || h->version != kVersion ||
        h->header_hash != hash_bytes(h, offsetof(Header, header_hash)) || h->usable > 1 ||
        h->total_size != index_size_ || h->body_hash != hash_bytes(base + sizeof(Header), index_size_ - sizeof(Header))) {
        return false;
    }
    // Counts are checked by division, so no product overflows.
    const uint64_t size = index_size_;
    auto fits = [&](uint64_t at, uint64_t count, size_t item, size_t alignment) {
        return at >= sizeof(Header) && at % alignment == 0 && at <= size && count <= (size - at) / item;
    };
    if (!fits(h->records_at, h->n_records, sizeof(Entry), alignof(Entry)) ||
        !fits(h->dictionary_at, h->n_concepts, sizeof(Text), alignof(Text)) ||
        !fits(h->ids_at, h->n_ids, sizeof(uint32_t), alignof(uint32_t)) || !fits(h->blob_at, h->blob_size, 1, 1) ||
        h->n_concepts >= graph::kNoConcept || h->v_size < 0 || h->v_size % sizeof(double) != 0) {
        return false;
    }
    entries_ = reinterpret_cast<const Entry*>(base + h->records_at);
    dictionary_ = reinterpret_cast<const Text*>(base + h->dictionary_at);
    ids_ = reinterpret_cast<const uint32_t*>(base + h->ids_at);
    blob_ = base + h->blob_at;
    return true;
}

// The vectors file the index names, mapped (each record's vector checked
// against its sum before it is believed); left unread, the file must still
// be the one the index names.
bool View::open_vectors(const std::string& memory_file, bool with_vectors) {
    const Header* h = h_;
    const FileIdentity recorded = h->vectors_file();
    if (with_vectors) {
        if (!read_vectors(vectors_path(memory_file), recorded)) return false;
        map_screen(screen_path(memory_file), h->screen_file());
        return true;
    }
    struct stat st{};
    int fd = open_beside(vectors_path(memory_file), O_RDONLY, st);
    if (fd < 0) return false;
    ::close(fd);
    if (!(identity_from(st) == recorded)) return false;
    vectors_size_ = static_cast<size_t>(h->v_size);
    return true;
}

// The memory file, through one descriptor (what is checked is what is
// read), when it is the file the index names; `now` its identity.
bool View::open_memory_file(const std::string& memory_file, FileIdentity& now) {
    int fd = ::open(memory_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    file_fd_ = fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    now = identity_from(st);
    const Header* h = h_;
    if (!(now == h->file()) || now.size <= 0) return false;
    file_size_ = static_cast<uint64_t>(now.size);
    return true;
}

// Every record's bytes (in the memory file, when it was opened), concepts,
// texts and vector lie inside their files, the records in file order; the
// dictionary's texts lie in the blob, sorted and distinct.
bool View::tables_consistent(bool with_file) const {
    const Header* h = h_;
    const uint64_t n_doubles = vectors_size_ / sizeof(double);
    auto in_blob = [&](uint32_t off, uint32_t len) {
        return len == kAbsent || (off <= h->blob_size && len <= h->blob_size - off);
    };
    uint64_t prev_end = 0;
    for (size_t i = 0; i < size(); ++i) {
        const Entry& e = entries_[i];
        uint64_t concepts = 0;
        for (int c = 0; c < graph::kCategories; ++c) concepts += e.counts[c];
        if ((with_file && !(e.start <= file_size_ && e.length <= file_size_ - e.start)) || e.start < prev_end ||
            e.length == 0 || e.length > UINT64_MAX - e.start || e.concepts_at > h->n_ids ||
            concepts > h->n_ids - e.concepts_at || !(e.vector_at <= n_doubles && e.dim <= n_doubles - e.vector_at) ||
            e.id_len == kAbsent || !in_blob(e.id_off, e.id_len) || !in_blob(e.tenant_off, e.tenant_len) ||
            !in_blob(e.created_off, e.created_len) || (e.flags & ~(kWindow | kOwnText)) != 0 ||
            (!e.dim && e.vector_sum != 0)) {
            return false;
        }
        for (uint64_t k = 0; k < concepts; ++k) {
            if (ids_[e.concepts_at + k] >= h->n_concepts) return false;
        }
        prev_end = e.start + e.length;
    }
    for (uint64_t c = 0; c < h->n_concepts; ++c) {
        if (!in_blob_text(dictionary_[c], h->blob_size)) return false;
        if (c && !(concept_text(static_cast<uint32_t>(c - 1)) < concept_text(static_cast<uint32_t>(c)))) return false;
    }
    return true;
}

// A memory file whose times cannot vouch for its content, checked by its
// hash. Under the store's lock, if free, the file system's clock taken
// before hashing becomes the moment of a new index when it lies past the
// file's last change: whatever changes the file during or after the hash
// then carries a time not before it.
Verdict View::vouch_by_hash(const std::string& memory_file, const std::string& path, const FileIdentity& index_now,
                            const FileIdentity& file_now) {
    std::optional<FileLock> lock;
    std::optional<int64_t> moment;
    try {
        lock.emplace(memory_file, false);
        if (lock->fd() >= 0) moment = clock_of(lock->fd());
    } catch (const OSError&) {
        // A lock file that cannot be taken only costs the new moment.
    }
    const std::optional<uint64_t> now_hash = file_hash();
    if (!now_hash || *now_hash != h_->file_hash) return Verdict::Stale;
    hashed_ = true;
    if (moment && *moment > last_change(file_now)) {
        try {
            Header fresh = *h_;
            fresh.recorded_ns = *moment;
            fresh.header_hash = hash_bytes(&fresh, offsetof(Header, header_hash));
            // Only over the index this view read (the lock keeps savers out).
            if (identity_of(path) == index_now) {
                remove_stale_temporaries(path);
                Replacement file(path);
                file.write(std::string_view(reinterpret_cast<const char*>(&fresh), sizeof fresh));
                file.write(std::string_view(reinterpret_cast<const char*>(h_) + sizeof(Header),
                                            index_size_ - sizeof(Header)));
                file.commit();
            }
        } catch (const OSError&) {
            // The index stays as it was: the next reader hashes again.
        }
    }
    return Verdict::Trusted;
}

Verdict View::open(const std::string& memory_file, View& v, bool with_file, bool with_vectors,
                   bool checked_on_use) {
    const std::string path = index_path(memory_file);
    bool missing = false;
    FileIdentity index_now;
    if (!v.read_index(path, index_now, missing)) return missing ? Verdict::Missing : Verdict::Stale;
    if (!v.open_vectors(memory_file, with_vectors)) return Verdict::Stale;
    FileIdentity file_now;
    if (with_file && !v.open_memory_file(memory_file, file_now)) return Verdict::Stale;
    const Header* h = v.h_;
    // A refusal the times vouch for stands until the file changes.
    if (h->usable != 1) {
        return with_file && last_change(file_now) < h->recorded_ns ? Verdict::Refused : Verdict::Stale;
    }
    if (!v.tables_consistent(with_file)) return Verdict::Stale;
    if (with_vectors) {
        v.checked_.reset(new std::atomic<uint8_t>[v.size()]());
        v.screen_checked_.reset(new std::atomic<uint8_t>[v.size()]());
        if (!checked_on_use) {
            v.check_vectors();
            if (!v.vectors_intact()) return Verdict::Stale;
        }
    }
    if (!with_file) return Verdict::Trusted;
    // Times not before the recorded moment cannot vouch for the content: a
    // change in the same clock tick would keep them. Such a file is hashed.
    if (last_change(file_now) < h->recorded_ns) return Verdict::Trusted;
    return v.vouch_by_hash(memory_file, path, index_now, file_now);
}

std::optional<uint64_t> View::file_hash() const {
    FileHash h;
    std::string buf(size_t{1} << 20, '\0');
    // Feeds the file's bytes [from, to) in pieces.
    auto feed = [&](uint64_t from, uint64_t to) {
        while (from < to) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(to - from, buf.size()));
            if (!read_at(file_fd_, buf.data(), take, from)) return false;
            h.update(buf.data(), take);
            from += take;
        }
        return true;
    };
    uint64_t at = 0;
    for (size_t i = 0; i < size(); ++i) {
        const Entry& e = entries_[i];
        if (!feed(at, e.start)) return std::nullopt;
        h.cut();
        if (!feed(e.start, e.start + e.length)) return std::nullopt;
        h.cut();
        at = e.start + e.length;
    }
    if (!feed(at, file_size_)) return std::nullopt;
    // A file that grew since it was looked at is not the one hashed.
    char extra;
    if (::pread(file_fd_, &extra, 1, static_cast<off_t>(file_size_)) != 0) return std::nullopt;
    return h.digest();
}

uint32_t View::concept_id(std::string_view text) const {
    size_t lo = 0, hi = static_cast<size_t>(h_->n_concepts);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const std::string_view s = this->text(dictionary_[mid].off, dictionary_[mid].len);
        if (s < text) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < h_->n_concepts && this->text(dictionary_[lo].off, dictionary_[lo].len) == text) {
        return static_cast<uint32_t>(lo);
    }
    return graph::kNoConcept;
}

std::string_view View::record_text(size_t i) const {
    const Entry& e = entries_[i];
    std::string& text = texts_.emplace_back(static_cast<size_t>(e.length), '\0');
    const bool read = read_range_ ? read_range_(e.start, e.length, text.data())
                                  : read_at(file_fd_, text.data(), text.size(), e.start);
    if (!read || hash_bytes(text.data(), text.size()) != e.text_hash) {
        texts_.pop_back();
        return {};
    }
    return text;
}

}  // namespace tolvane::recall_index
