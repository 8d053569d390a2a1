// The recall index file: its layout, its atomic write and its verified,
// memory-mapped read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/neumaier.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

namespace {

constexpr char kMagic[8] = {'T', 'L', 'V', 'R', 'I', 'X', '0', '1'};
// Bumped whenever the layout or what the writer derives from a record changes.
constexpr uint64_t kVersion = 1;

size_t align(size_t n, size_t a) { return (n + a - 1) / a * a; }
bool in_blob_text(const Text& t, uint64_t blob_size) { return t.off <= blob_size && t.len <= blob_size - t.off; }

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
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}
}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_from(st);
}

int64_t wall_clock_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- writing

void remove_index(const std::string& memory_file) {
    // An index that cannot be removed still names the old file's identity, so
    // no reader trusts it: a failure here changes nothing.
    (void)::unlink(index_path(memory_file).c_str());
    (void)::unlink(vectors_path(memory_file).c_str());
}

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends `parts` to the open vectors file and makes them durable.
void append_all(int fd, const std::vector<std::string_view>& parts, const std::string& path) {
    for (std::string_view part : parts) {
        while (!part.empty()) {
            ssize_t w = ::write(fd, part.data(), part.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OSError(errno, std::strerror(errno), path);
            }
            part.remove_prefix(static_cast<size_t>(w));
        }
    }
    if (::fsync(fd) != 0) throw OSError(errno, std::strerror(errno), path);
}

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

void Writer::write(const std::string& memory_file, uint64_t hash, const View* old) {
    const std::string path = index_path(memory_file);
    const std::string vpath = vectors_path(memory_file);
    auto identity = identity_of(memory_file);
    if (!identity) {
        remove_index(memory_file);
        return;
    }
    // The dictionary: every concept text once, sorted, so a reader finds a
    // query term by binary search and ids compare as the graph's interned ids
    // do. The old dictionary merged with the new records' texts, so a kept
    // entry's ids only need renumbering.
    std::vector<std::string_view> added;
    for (const auto& r : records_) {
        if (r.kept >= 0) continue;
        for (const auto& cat : r.concepts) {
            for (const auto& c : cat) added.push_back(c);
        }
    }
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    std::vector<std::string_view> words;
    std::vector<uint32_t> renumber;
    {
        const size_t n_old = old ? static_cast<size_t>(old->header().n_concepts) : 0;
        renumber.resize(n_old);
        words.reserve(n_old + added.size());
        size_t a = 0;
        for (size_t k = 0; k < n_old; ++k) {
            const std::string_view w = old->concept_text(static_cast<uint32_t>(k));
            while (a < added.size() && added[a] < w) words.push_back(added[a++]);
            if (a < added.size() && added[a] == w) ++a;
            renumber[k] = static_cast<uint32_t>(words.size());
            words.push_back(w);
        }
        while (a < added.size()) words.push_back(added[a++]);
    }
    auto word_id = [&](std::string_view w) {
        return static_cast<uint32_t>(std::lower_bound(words.begin(), words.end(), w) - words.begin());
    };

    std::string blob;
    std::vector<Text> dictionary;
    dictionary.reserve(words.size());
    auto put = [&](std::string_view s) {
        Text t{static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(s.size())};
        blob.append(s);
        return t;
    };
    for (std::string_view w : words) dictionary.push_back(put(w));

    // Vectors: appended to the old vectors file while most of it is still in
    // use, else all written to a new one.
    uint64_t live = 0, fresh_doubles = 0;
    for (const auto& r : records_) {
        if (r.kept >= 0) {
            live += old->entry(static_cast<size_t>(r.kept)).dim;
        } else {
            live += r.vector.size();
            fresh_doubles += r.vector.size();
        }
    }
    bool append = old != nullptr;
    if (append) {
        const uint64_t had = static_cast<uint64_t>(old->header().v_size) / sizeof(double);
        append = had + fresh_doubles <= 2 * live + 4096;
    }

    const size_t n = records_.size();
    std::vector<Entry> entries(n);
    std::vector<uint32_t> ids;
    std::vector<std::string_view> vparts;
    uint64_t vnext = append ? static_cast<uint64_t>(old->header().v_size) / sizeof(double) : 0;
    for (size_t i = 0; i < n; ++i) {
        const RecordFeatures& r = records_[i];
        Entry& e = entries[i];
        std::memset(&e, 0, sizeof e);
        if (r.kept >= 0) {
            const size_t j = static_cast<size_t>(r.kept);
            const Entry& was = old->entry(j);
            e = was;
            Text t = put(old->id(j));
            e.id_off = t.off, e.id_len = t.len;
            if (was.tenant_len != kAbsent) t = put(old->text(was.tenant_off, was.tenant_len)), e.tenant_off = t.off;
            if (was.created_len != kAbsent) {
                t = put(old->text(was.created_off, was.created_len));
                e.created_off = t.off;
            }
            e.concepts_at = static_cast<uint32_t>(ids.size());
            const uint32_t* from = old->concepts(j);
            size_t at = 0;
            for (int c = 0; c < graph::kCategories; ++c) {
                // Renumbering keeps the order: the ids stay sorted.
                for (uint32_t k = 0; k < was.counts[c]; ++k) ids.push_back(renumber[from[at + k]]);
                at += was.counts[c];
            }
            if (was.dim && !append) {
                e.vector_at = vnext;
                vnext += was.dim;
                vparts.emplace_back(reinterpret_cast<const char*>(old->vector(j)), was.dim * sizeof(double));
            }
        } else {
            Text t = put(r.id);
            e.id_off = t.off, e.id_len = t.len;
            e.tenant_off = e.tenant_len = kAbsent;
            if (r.tenant) t = put(*r.tenant), e.tenant_off = t.off, e.tenant_len = t.len;
            e.created_off = e.created_len = kAbsent;
            if (r.created) t = put(*r.created), e.created_off = t.off, e.created_len = t.len;
            e.flags = r.window ? kWindow : 0;
            e.concepts_at = static_cast<uint32_t>(ids.size());
            for (int c = 0; c < graph::kCategories; ++c) {
                const size_t from = ids.size();
                for (const auto& s : r.concepts[c]) ids.push_back(word_id(s));
                std::sort(ids.begin() + static_cast<long>(from), ids.end());
                ids.erase(std::unique(ids.begin() + static_cast<long>(from), ids.end()), ids.end());
                if (ids.size() - from > UINT16_MAX) usable_ = false;
                e.counts[c] = static_cast<uint16_t>(ids.size() - from);
            }
            if (!r.vector.empty()) {
                e.dim = static_cast<uint32_t>(r.vector.size());
                e.vector_at = vnext;
                vnext += r.vector.size();
                vparts.emplace_back(reinterpret_cast<const char*>(r.vector.data()),
                                    r.vector.size() * sizeof(double));
                // The norm as the graph computes it: the compensated sum of squares.
                NeumaierSum sq;
                for (double x : r.vector) sq.add(x * x);
                e.norm = std::sqrt(sq.result());
            }
        }
        e.start = r.start;
        e.length = r.length;
        e.text_hash = r.text_hash;
    }
    if (blob.size() >= kAbsent || ids.size() >= UINT32_MAX) usable_ = false;

    Header h{};
    AtomicWriteOptions o;
    o.create_mode = 0600;
    if (append) {
        int fd = ::open(vpath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) throw OSError(errno, std::strerror(errno), vpath);
        Fd hold(fd);
        struct stat st{};
        if (::fstat(fd, &st) != 0) throw OSError(errno, std::strerror(errno), vpath);
        const Header& oh = old->header();
        if (static_cast<uint64_t>(st.st_dev) != oh.v_dev || static_cast<uint64_t>(st.st_ino) != oh.v_ino ||
            st.st_size != oh.v_size) {
            throw OSError(ESTALE, std::strerror(ESTALE), vpath);
        }
        Hash64 vh(oh.v_state);
        for (std::string_view part : vparts) vh.update(part.data(), part.size());
        append_all(fd, vparts, vpath);
        if (::fstat(fd, &st) != 0) throw OSError(errno, std::strerror(errno), vpath);
        const FileIdentity vid = identity_from(st);
        h.v_dev = vid.dev, h.v_ino = vid.ino, h.v_size = vid.size, h.v_mtime_ns = vid.mtime_ns,
        h.v_ctime_ns = vid.ctime_ns;
        h.v_hash = vh.digest();
        h.v_state = vh.state();
    } else {
        // Vectors copied from the old file must be what its index recorded.
        if (old && hash_bytes(old->vector_at(0), static_cast<size_t>(old->header().v_size)) != old->header().v_hash) {
            throw OSError(ESTALE, std::strerror(ESTALE), vpath);
        }
        Hash64 vh;
        for (std::string_view part : vparts) vh.update(part.data(), part.size());
        remove_stale_temporaries(vpath);
        atomic_write_file(vpath, vparts, o);
        auto vid = identity_of(vpath);
        if (!vid) throw OSError(ENOENT, std::strerror(ENOENT), vpath);
        h.v_dev = vid->dev, h.v_ino = vid->ino, h.v_size = vid->size, h.v_mtime_ns = vid->mtime_ns,
        h.v_ctime_ns = vid->ctime_ns;
        h.v_hash = vh.digest();
        h.v_state = vh.state();
    }
    h.v_live = live;

    std::memcpy(h.magic, kMagic, 8);
    h.version = kVersion;
    h.usable = usable_ ? 1 : 0;
    h.dev = identity->dev, h.ino = identity->ino, h.size = identity->size;
    h.mtime_ns = identity->mtime_ns, h.ctime_ns = identity->ctime_ns;
    h.file_hash = hash;
    h.recorded_ns = wall_clock_ns();
    h.n_records = n;
    h.n_concepts = dictionary.size();
    size_t at = align(sizeof(Header), 64);
    h.records_at = at;
    at = align(at + n * sizeof(Entry), 64);
    h.dictionary_at = at;
    at = align(at + dictionary.size() * sizeof(Text), 64);
    h.ids_at = at;
    at = align(at + ids.size() * sizeof(uint32_t), 64);
    h.blob_at = at;
    h.blob_size = blob.size();
    h.total_size = at + blob.size();

    std::string head(h.blob_at, '\0');
    std::memcpy(head.data(), &h, sizeof h);
    // An empty table has no storage to copy from (memcpy of a null source is undefined).
    if (n) std::memcpy(head.data() + h.records_at, entries.data(), n * sizeof(Entry));
    if (!dictionary.empty()) {
        std::memcpy(head.data() + h.dictionary_at, dictionary.data(), dictionary.size() * sizeof(Text));
    }
    if (!ids.empty()) std::memcpy(head.data() + h.ids_at, ids.data(), ids.size() * sizeof(uint32_t));
    remove_stale_temporaries(path);
    atomic_write_file(path, std::vector<std::string_view>{head, blob}, o);
}

// ---------------------------------------------------------------- reading

View::~View() {
    if (map_) ::munmap(map_, map_size_);
    if (file_map_) ::munmap(file_map_, file_size_);
    if (vectors_map_) ::munmap(vectors_map_, vectors_size_);
}

namespace {

// Opens `path` read-only and checks that it is the file `recorded` names;
// maps it when it holds anything.
bool map_checked(const std::string& path, const FileIdentity& recorded, void*& map, size_t& size,
                 FileIdentity& now) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Fd hold(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    now = identity_from(st);
    if (!(now == recorded)) return false;
    size = static_cast<size_t>(now.size);
    if (size == 0) return true;
    map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        map = nullptr;
        return false;
    }
    return true;
}

}  // namespace

Verdict View::open(const std::string& memory_file, View& v, bool with_file) {
    const std::string path = index_path(memory_file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Verdict::Missing;
    Fd hold(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Header)) return Verdict::Stale;
    v.map_size_ = static_cast<size_t>(st.st_size);
    v.map_ = ::mmap(nullptr, v.map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (v.map_ == MAP_FAILED) {
        v.map_ = nullptr;
        return Verdict::Stale;
    }
    const Header* h = v.h_ = static_cast<const Header*>(v.map_);
    auto fits = [&](uint64_t at, uint64_t count, size_t size) {
        return at <= v.map_size_ && count <= (v.map_size_ - at) / size;
    };
    if (std::memcmp(h->magic, kMagic, 8) != 0 || h->version != kVersion || h->usable != 1 ||
        h->total_size != v.map_size_ || !fits(h->records_at, h->n_records, sizeof(Entry)) ||
        !fits(h->dictionary_at, h->n_concepts, sizeof(Text)) || h->ids_at > v.map_size_ ||
        !fits(h->blob_at, h->blob_size, 1)) {
        return Verdict::Stale;
    }
    const char* base = static_cast<const char*>(v.map_);
    v.entries_ = reinterpret_cast<const Entry*>(base + h->records_at);
    v.dictionary_ = reinterpret_cast<const Text*>(base + h->dictionary_at);
    v.ids_ = reinterpret_cast<const uint32_t*>(base + h->ids_at);
    v.blob_ = base + h->blob_at;
    const size_t n_ids = (v.map_size_ - h->ids_at) / sizeof(uint32_t);

    // The memory file and the vectors file as they are now, each through one
    // descriptor: what is checked is what is read.
    FileIdentity file_now, vectors_now;
    if (with_file && (!map_checked(memory_file, FileIdentity{h->dev, h->ino, h->size, h->mtime_ns, h->ctime_ns},
                                   v.file_map_, v.file_size_, file_now) ||
                      v.file_size_ == 0)) {
        return Verdict::Stale;
    }
    if (!map_checked(vectors_path(memory_file),
                     FileIdentity{h->v_dev, h->v_ino, h->v_size, h->v_mtime_ns, h->v_ctime_ns}, v.vectors_map_,
                     v.vectors_size_, vectors_now)) {
        return Verdict::Stale;
    }
    v.vectors_ = static_cast<const double*>(v.vectors_map_);
    const uint64_t n_doubles = v.vectors_size_ / sizeof(double);
    // Every record's bytes, concepts, texts and vector lie inside their files,
    // the records in file order.
    uint64_t prev_end = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const Entry& e = v.entries_[i];
        uint64_t concepts = 0;
        for (int c = 0; c < graph::kCategories; ++c) concepts += e.counts[c];
        auto in_blob = [&](uint32_t off, uint32_t len) {
            return len == kAbsent || (off <= h->blob_size && len <= h->blob_size - off);
        };
        if ((with_file && !(e.start <= v.file_size_ && e.length <= v.file_size_ - e.start)) ||
            e.start < prev_end || e.length == 0 || e.concepts_at > n_ids ||
            concepts > n_ids - e.concepts_at || !(e.vector_at <= n_doubles && e.dim <= n_doubles - e.vector_at) ||
            e.id_len == kAbsent || !in_blob(e.id_off, e.id_len) || !in_blob(e.tenant_off, e.tenant_len) ||
            !in_blob(e.created_off, e.created_len)) {
            return Verdict::Stale;
        }
        for (uint64_t k = 0; k < concepts; ++k) {
            if (v.ids_[e.concepts_at + k] >= h->n_concepts) return Verdict::Stale;
        }
        prev_end = e.start + e.length;
    }
    for (uint64_t c = 0; c < h->n_concepts; ++c) {
        if (!in_blob_text(v.dictionary_[c], h->blob_size)) return Verdict::Stale;
    }

    // Times that lie within the margin of the recorded moment cannot vouch
    // for the content: such a file is hashed.
    auto racy = [&](const FileIdentity& id, int64_t moment) {
        return std::max(id.mtime_ns, id.ctime_ns) > moment - kRacyMarginNs;
    };
    // A save reads no vector through the view while it appends (kept entries
    // only point into the vectors file, and a reader hashes it on from the
    // state recorded here); a save that copies them checks them itself.
    const bool racy_file = with_file && racy(file_now, h->recorded_ns);
    const bool racy_vectors = with_file && racy(vectors_now, h->recorded_ns);
    if (racy_file || racy_vectors) {
        const int64_t started = wall_clock_ns();
        if (racy_file && v.file_hash() != h->file_hash) return Verdict::Stale;
        if (racy_vectors && hash_bytes(v.vectors_map_, v.vectors_size_) != h->v_hash) return Verdict::Stale;
        v.hashed_ = true;
        if (with_file && !racy(file_now, started) && !racy(vectors_now, started)) {
            // The content hashed is older than any change from here on could
            // look: record the moment so the next reader trusts the times.
            int wfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (wfd >= 0) {
                Fd whold(wfd);
                struct stat wst{};
                if (::fstat(wfd, &wst) == 0 && wst.st_ino == st.st_ino && wst.st_dev == st.st_dev) {
                    const int64_t moment = started;
                    (void)!::pwrite(wfd, &moment, sizeof moment, offsetof(Header, recorded_ns));
                }
            }
        }
    }
    return Verdict::Trusted;
}

uint64_t View::file_hash() const {
    FileHash h;
    const char* data = static_cast<const char*>(file_map_);
    uint64_t at = 0;
    for (size_t i = 0; i < size(); ++i) {
        const Entry& e = entries_[i];
        h.update(data + at, e.start - at);
        h.cut();
        h.update(data + e.start, e.length);
        h.cut();
        at = e.start + e.length;
    }
    h.update(data + at, file_size_ - at);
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
    return {static_cast<const char*>(file_map_) + e.start, static_cast<size_t>(e.length)};
}

}  // namespace tolvane::recall_index
