// Writing one record of an indexed memory file by copying the others' bytes.
#include "tolvane/recall_index/splice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/json_writer.hpp"

namespace tolvane::recall_index {

namespace {

// What the store writes around its records: the list's opening, the
// separator between two records, its closing, and an empty list.
constexpr std::string_view kOpen = "[\n  ", kBetween = ",\n  ", kClose = "\n]", kEmpty = "[]";

// The file is not the one the index describes: the copy is dropped.
struct NotVouched {};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The file's hash as FileHash composes it: its pieces' hashes, hashed in order.
uint64_t compose(const std::vector<uint64_t>& pieces) {
    Hash64 top;
    for (uint64_t d : pieces) top.update(&d, sizeof d);
    return top.digest();
}

uint64_t piece_hash(std::string_view s) { return hash_bytes(s.data(), s.size()); }

// The pieces of the file: gap 0, record 0, gap 1, ..., record n-1, gap n;
// their bounds, checked to be the store's layout for a file of `size` bytes.
bool layout(const View& v, uint64_t size, std::vector<uint64_t>& bounds) {
    const size_t n = v.size();
    bounds.clear();
    bounds.reserve(2 * n + 2);
    bounds.push_back(0);
    uint64_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = v.entry(i);
        const uint64_t gap = i == 0 ? kOpen.size() : kBetween.size();
        if (e.start != at + gap || e.start > size || e.length == 0 || e.length > size - e.start) return false;
        bounds.push_back(e.start);
        at = e.start + e.length;
        bounds.push_back(at);
    }
    const uint64_t last = n == 0 ? kEmpty.size() : kClose.size();
    if (at > size || size - at != last) return false;
    bounds.push_back(size);
    return true;
}

std::string_view gap_text(size_t gap, size_t n) {
    if (n == 0) return kEmpty;
    if (gap == 0) return kOpen;
    return gap == n ? kClose : kBetween;
}

// Where a stream of the file's bytes, read a chunk at a time, could hold a
// record's id: its text as the store writes it (quotes included) as the
// value of a key "id", or an escape another writer could spell one of its
// characters, or of the key, with (\uXXXX, in any case of hex digits and as
// a surrogate half, or \/). The same text as another key's value (a
// superseded record names the one that replaced it) is no id.
class IdSpots {
public:
    explicit IdSpots(std::string_view id) {
        append_json_string(token_, id);
        for (size_t i = 0; i < id.size();) {
            const unsigned char c = static_cast<unsigned char>(id[i]);
            const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t cp = n == 1 ? c : c & (0x7F >> n);
            for (size_t k = 1; k < n && i + k < id.size(); ++k) cp = (cp << 6) | (id[i + k] & 0x3F);
            if (cp == '/') slash_ = true;
            if (cp > 0xFFFF) astral_ = true;
            chars_.push_back(cp);
            i += n;
        }
        chars_.push_back('i');
        chars_.push_back('d');
        span_ = std::max(token_.size() + kKeyBefore, kEscape);
    }

    // Whether the next chunk of the stream holds a spot. Its first bytes
    // are looked at after those carried over from the chunk before, so that
    // a spot the chunks cut in two, or a key just before the chunk, is seen
    // whole.
    bool in(std::string_view chunk) {
        const size_t head = std::min(chunk.size(), span_ - 1);
        std::string joint = carry_;
        joint.append(chunk.substr(0, head));
        if (scan(joint, carry_.size()) || scan(chunk, head)) return true;
        joint.erase(0, joint.size() > span_ - 1 ? joint.size() - (span_ - 1) : 0);
        carry_ = chunk.size() >= span_ - 1 ? std::string(chunk.substr(chunk.size() - (span_ - 1))) : joint;
        return false;
    }

private:
    static constexpr size_t kEscape = 6;      // \uXXXX
    static constexpr size_t kKeyBefore = 16;  // "id" and the spaces around its colon

    // Whether `text` holds a spot that ends after its first `after` bytes
    // (those were looked at before).
    bool scan(std::string_view text, size_t after) const {
        for (size_t i = text.find(token_); i != std::string_view::npos; i = text.find(token_, i + 1)) {
            if (i + token_.size() > after && after_id_key(text, i)) return true;
        }
        for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 1)) {
            const size_t len = spelled(text.substr(i));
            if (len && i + len > after) return true;
        }
        return false;
    }

    // Whether the text at `i` is the value of a key "id", however spaced; one
    // whose key lies before the bytes at hand counts as one.
    static bool after_id_key(std::string_view text, size_t i) {
        const auto back_over_space = [&](size_t& j) {
            while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\n' || text[j - 1] == '\r' || text[j - 1] == '\t')) {
                --j;
            }
            return j > 0;
        };
        size_t j = i;
        if (!back_over_space(j)) return true;
        if (text[j - 1] != ':') return false;  // an item of a list
        --j;
        if (!back_over_space(j) || j < 4) return true;
        return text.substr(j - 4, 4) == "\"id\"";
    }

    // The length of an escape at the start of `s` that could spell one of
    // the characters of the id or its key; 0 for any other (or one cut
    // short here).
    size_t spelled(std::string_view s) const {
        if (s.size() >= 2 && s[1] == '/') return slash_ ? 2 : 0;
        if (s.size() < kEscape || s[1] != 'u') return 0;
        uint32_t cp = 0;
        for (size_t k = 2; k < kEscape; ++k) {
            const char c = s[k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return 0;
            cp = cp * 16 + static_cast<uint32_t>(d);
        }
        const bool half = cp >= 0xD800 && cp <= 0xDFFF;
        return (half && astral_) || std::find(chars_.begin(), chars_.end(), cp) != chars_.end() ? kEscape : 0;
    }

    std::string token_;
    std::vector<uint32_t> chars_;
    bool slash_ = false, astral_ = false;
    size_t span_ = kEscape;  // the most bytes one spot is judged by
    std::string carry_;
};

// The old text's bytes, taken in order a block at a time and checked as they
// come against the index: no spot of an appended record's id, each record
// one whole object, the gaps the store's own text; each piece hashed.
class Walk {
public:
    Walk(const View& v, const std::vector<uint64_t>& bounds, std::optional<IdSpots>& spots)
        : n_(v.size()), bounds_(bounds), spots_(spots) {
        pieces_.reserve(2 * n_ + 1);
    }

    // The bytes [pos, pos + got) of the old text.
    void take(const char* buf, uint64_t pos, uint64_t got) {
        constexpr uint64_t kBlock = uint64_t{128} << 10;
        // A block at a time, each looked at while it is still in the cache:
        // the id's spots, then the pieces' hashes.
        for (uint64_t p = 0; p < got;) {
            const uint64_t block = std::min(got, p + kBlock);
            const std::string_view bytes(buf + p, static_cast<size_t>(block - p));
            if (spots_ && spots_->in(bytes)) throw NotVouched{};
            while (p < block) {
                // Each record is one whole object: no range the index gives
                // begins or ends inside one.
                if (k_ % 2 == 1 && pos + p == bounds_[k_] && buf[p] != '{') throw NotVouched{};
                const uint64_t take = std::min(block - p, bounds_[k_ + 1] - (pos + p));
                piece_.update(buf + p, static_cast<size_t>(take));
                if (k_ % 2 == 0) gap_.append(buf + p, static_cast<size_t>(take));
                p += take;
                if (pos + p == bounds_[k_ + 1]) {
                    if (k_ % 2 == 1 && buf[p - 1] != '}') throw NotVouched{};
                    if (k_ % 2 == 0) {
                        if (gap_ != gap_text(k_ / 2, n_)) throw NotVouched{};
                        gap_.clear();
                    }
                    pieces_.push_back(piece_.digest());
                    piece_ = Hash64();
                    ++k_;
                }
            }
        }
    }

    // Whether every piece was seen whole, and the text's hash is `hash`
    // (unless none is to be checked).
    bool whole(std::optional<uint64_t> hash) const {
        return k_ == 2 * n_ + 1 && (!hash || compose(pieces_) == *hash);
    }
    std::vector<uint64_t>& pieces() { return pieces_; }

private:
    size_t n_;
    const std::vector<uint64_t>& bounds_;
    std::optional<IdSpots>& spots_;
    std::vector<uint64_t> pieces_;
    Hash64 piece_;
    std::string gap_;
    size_t k_ = 0;  // the piece being read
};

// What one record's write takes out of the old text and what it puts there:
// the record's text in place of its old text, or, appended, the list's
// closing replaced by a separator, the record and the closing.
struct Cut {
    uint64_t from = 0, to = 0;
    std::string_view lead, close;  // around `text` when appended
};

Cut plan(const View& v, const std::vector<uint64_t>& bounds, uint64_t size, size_t at, std::string_view text,
         Spliced& out) {
    const size_t n = v.size();
    Cut c;
    if (at < n) {
        c.from = v.entry(at).start;
        c.to = c.from + v.entry(at).length;
        out.start = c.from;
        out.shift = static_cast<int64_t>(text.size()) - static_cast<int64_t>(v.entry(at).length);
    } else {
        c.from = n == 0 ? 0 : bounds[2 * n];
        c.to = size;
        c.lead = n == 0 ? kOpen : kBetween;
        c.close = kClose;
        out.start = c.from + c.lead.size();
    }
    out.length = text.size();
    out.text_hash = piece_hash(text);
    return c;
}

// The new text's hash, from the old pieces' hashes.
void new_hash(std::vector<uint64_t>& pieces, size_t n, size_t at, Spliced& out) {
    if (at < n) {
        pieces[2 * at + 1] = out.text_hash;
    } else {
        pieces.back() = piece_hash(n == 0 ? kOpen : kBetween);
        pieces.push_back(out.text_hash);
        pieces.push_back(piece_hash(kClose));
    }
    out.file_hash = compose(pieces);
}

}  // namespace

std::optional<Spliced> splice_record(const std::string& memory_file, const View& v, size_t at, std::string_view text,
                                     std::string_view id, const AtomicWriteOptions& options) {
    const size_t n = v.size();
    if (at > n || text.empty()) return std::nullopt;
    Fd in{::open(memory_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (in.fd < 0) return std::nullopt;
    struct stat st{};
    const Header& h = v.header();
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != h.dev ||
        static_cast<uint64_t>(st.st_ino) != h.ino || st.st_size != h.size) {
        return std::nullopt;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<uint64_t> bounds;
    if (!layout(v, size, bounds)) return std::nullopt;
    (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Spliced out;
    const Cut cut = plan(v, bounds, size, at, text, out);
    // A record appended must be the only one of its id.
    std::optional<IdSpots> spots;
    if (at == n) spots.emplace(id);
    Walk walk(v, bounds, spots);
    try {
        atomic_write_file(
            memory_file,
            [&](const PieceSink& sink) {
                constexpr size_t kChunk = size_t{4} << 20;
                std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kChunk, size)) + 1);
                bool inserted = false;
                uint64_t pos = 0;
                std::vector<std::string_view> parts;
                for (;;) {
                    // One byte more than is left: a file that grew since its size was taken shows it.
                    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos + 1));
                    const ssize_t r = ::read(in.fd, buf.data(), want);
                    if (r < 0) {
                        if (errno == EINTR) continue;
                        throw NotVouched{};
                    }
                    if (r == 0) break;
                    const uint64_t got = static_cast<uint64_t>(r);
                    if (got > size - pos) throw NotVouched{};
                    walk.take(buf.data(), pos, got);
                    parts.clear();
                    const uint64_t end = pos + got;
                    if (pos < cut.from) {
                        parts.emplace_back(buf.data(), static_cast<size_t>(std::min(end, cut.from) - pos));
                    }
                    if (!inserted && end >= cut.from) {
                        for (std::string_view s : {cut.lead, text, cut.close}) {
                            if (!s.empty()) parts.push_back(s);
                        }
                        inserted = true;
                    }
                    if (end > cut.to) {
                        const uint64_t from = std::max(pos, cut.to);
                        parts.emplace_back(buf.data() + (from - pos), static_cast<size_t>(end - from));
                    }
                    sink(parts);
                    pos = end;
                }
                if (pos != size || !walk.whole(h.file_hash)) throw NotVouched{};
            },
            options, &out.written);
    } catch (const NotVouched&) {
        return std::nullopt;
    }
    new_hash(walk.pieces(), n, at, out);
    return out;
}

std::optional<Spliced> splice_text(std::string_view old, const View& v, size_t at, std::string_view text,
                                   std::string_view id, std::vector<std::string_view>& parts) {
    const size_t n = v.size();
    if (at > n || text.empty()) return std::nullopt;
    std::vector<uint64_t> bounds;
    if (!layout(v, old.size(), bounds)) return std::nullopt;
    Spliced out;
    const Cut cut = plan(v, bounds, old.size(), at, text, out);
    std::optional<IdSpots> spots;
    if (at == n) spots.emplace(id);
    Walk walk(v, bounds, spots);
    try {
        walk.take(old.data(), 0, old.size());
    } catch (const NotVouched&) {
        return std::nullopt;
    }
    if (!walk.whole(std::nullopt)) return std::nullopt;
    parts.clear();
    parts.push_back(old.substr(0, static_cast<size_t>(cut.from)));
    for (std::string_view s : {cut.lead, text, cut.close}) {
        if (!s.empty()) parts.push_back(s);
    }
    parts.push_back(old.substr(static_cast<size_t>(cut.to)));
    new_hash(walk.pieces(), n, at, out);
    return out;
}

}  // namespace tolvane::recall_index
