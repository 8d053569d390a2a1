// The recall index: a binary file beside a JSON memory file, derived from it,
// that holds what a graph search reads of each record (id, tenant, creation
// time, normalised concepts, vector, and where the record's text lies in the
// file), so that a short-lived process can answer a search without turning
// every record into a host object.
//
// The index is a cache and never the truth. Its header, its tables and every
// record's vector carry checksums, and every offset and count is checked
// before anything is read through it. The index and the memory file are read,
// never mapped, so a memory file cut short under a reader costs a fallback,
// not a signal. The vectors file is mapped (a copy of it would cost fresh
// memory as large as the file), so that pages past an end another tool cut
// it to read as zeros, and the reader, told so, falls back as well.
// It names the memory file's identity (device, inode, size, modification and
// change times) and a hash of its bytes. The writer records a moment taken
// from the file system's own clock strictly after the file's last change, so
// the identity alone vouches for the content: any later change, even within
// the same clock tick as the moment, leaves a time not before it. Where the
// clock is too coarse for that, the reader hashes the file instead, and
// records the moment afresh (in a new index file) once it can.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/common/files.hpp"
#include "tolvane/graph/linker.hpp"
#include "tolvane/recall_index/sealed.hpp"
#include "tolvane/repository/search_graph.hpp"

namespace tolvane::recall_index {

// The index file of a memory file, and the file of the records' vectors
// beside it (appended to by saves that add records, rewritten when most of
// it is no longer used; a record's vector is wiped at the save that removes
// or replaces the record).
std::string index_path(const std::string& memory_file);
std::string vectors_path(const std::string& memory_file);
// The vectors' screen: each component of a record's vector as one signed
// byte of a per-record scale, at the vector's place counted in components
// (an eighth of the vectors file), kept by the same writes. A search compares
// most pairs through it under a proven bound and reads the exact vectors only
// where the bound cannot tell; a screen that is not the file the index names
// is never read.
std::string screen_path(const std::string& memory_file);

// ---------------------------------------------------------------- the screen
// A vector's screen: its bytes in `out` (dim of them), the scale they are
// taken by (NaN: none; the bytes are then zeros), a bound on the Euclidean
// distance between the vector and its bytes times the scale, and the bytes'
// check.
struct ScreenRow {
    float scale, error;
    uint32_t sum;
};
ScreenRow screen_of(const double* x, size_t dim, int8_t* out);
// Two running sums of the bytes' 64-bit words in four lanes (the second
// weighs each word by its place, so moved or swapped words show too; a last
// short word is padded with zeros) and `width`, mixed down to 32 bits: the
// cheap check of a vector's bytes and of its screen's.
uint32_t word_sums(const void* data, size_t bytes, uint64_t width);
uint32_t screen_sum(const int8_t* q, size_t dim);
// The widest vector a screen serves: its integer dot products stay exact.
inline constexpr size_t kScreenWidest = size_t{1} << 20;
// The dot product of two screens' bytes, exact.
int64_t screen_dot(const int8_t* a, const int8_t* b, size_t dim, bool wide);
// Whether screen_dot may take the wide instructions here.
bool screen_dot_wide();

// ---------------------------------------------------------------- hashing
// XXH64 over a stream of pieces.
class Hash64 {
public:
    Hash64();
    void update(const void* data, size_t n);
    uint64_t digest() const;

    // The running state, so that a file that only grows is hashed on from
    // where its last hash stopped.
    struct State {
        uint64_t v[4];
        uint64_t total;
        uint64_t buffered;
        unsigned char buf[32];
    };
    State state() const;
    explicit Hash64(const State& s);

private:
    uint64_t v_[4];
    uint64_t total_ = 0;
    unsigned char buf_[32];
    size_t buffered_ = 0;
};
uint64_t hash_bytes(const void* data, size_t n);

// The memory file's hash: the file cut at each record's first byte and after
// its last one, each piece hashed, and the pieces' hashes hashed in order.
// A save computes it while it writes; a reader that must check the file
// computes the same from the index's ranges. A record's own piece hash says
// whether its text is the one an entry describes.
class FileHash {
public:
    void update(const char* data, size_t n) { piece_.update(data, n); }
    // Ends the current piece (a record begins or ends here); its hash.
    uint64_t cut();
    // Takes the hash of a piece hashed elsewhere, in its place (nothing of it
    // was given to update()).
    void put(uint64_t piece_digest) { top_.update(&piece_digest, sizeof piece_digest); }
    uint64_t digest();

private:
    Hash64 piece_, top_;
};

// What the folder says of the memory file.
// A FileStamp (what a writer saw of the file it wrote) names the same file
// without the change time.
struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
    FileStamp stamp() const { return {true, dev, ino, size, mtime_ns}; }
    bool is(const FileStamp& s) const { return s.exists && stamp() == s; }
};
std::optional<FileIdentity> identity_of(const std::string& path);
// The same of an open regular file.
std::optional<FileIdentity> identity_of(int fd);

// A file's bytes read whole through one descriptor (8-byte aligned, as the
// index's tables need), and the identity of exactly those bytes.
struct WholeFile {
    std::unique_ptr<uint64_t[]> words;
    size_t size = 0;
    FileIdentity identity;
    std::string_view bytes() const { return {reinterpret_cast<const char*>(words.get()), size}; }
};
// Reads `path` whole, never waiting on a FIFO or a device; only a regular
// file, and for a file `beside` the memory file only one of this user's,
// never through a link. False when it cannot be read whole or its size
// changed while it was read; `missing` then tells whether it is not there.
bool read_whole_file(const std::string& path, bool beside, WholeFile& out, bool* missing = nullptr);
// Reads the `n` bytes at `at` of the memory file `path` into `out`, never
// waiting on a FIFO or a device; false when it holds fewer now.
bool read_range(const std::string& path, uint64_t at, uint64_t n, std::string& out);

// ---------------------------------------------------------------- writing
// One record as the index keeps it. Concepts are the normalised texts of the
// record's tags, entities and key points (each category without repeats).
struct RecordFeatures {
    std::string id;
    std::optional<std::string> tenant;   // none: absent or None
    std::optional<std::string> created;  // none: absent or not text
    bool window = false;                 // has valid_from, valid_until or superseded_by
    std::vector<std::string> concepts[graph::kCategories];
    std::vector<double> vector;          // empty: no vector
    // A record whose text an entry of the old index describes: that entry,
    // taken over whole (the fields above are then unused).
    int64_t kept = -1;
    uint64_t start = 0, length = 0;      // the record's bytes in the memory file
    uint64_t text_hash = 0;
    // Its bytes are what the store's save writes for the record (kept
    // entries too): a write may copy them instead of encoding the record.
    bool own_text = false;
};

class View;

// Builds the index of one save. `usable` false writes an index that every
// reader refuses (a record the index cannot describe exactly).
class Writer {
public:
    void add(RecordFeatures&& r) { records_.push_back(std::move(r)); }
    std::vector<RecordFeatures>& records() { return records_; }
    const std::vector<RecordFeatures>& records() const { return records_; }
    void refuse() { usable_ = false; }
    bool usable() const { return usable_; }
    // Writes the index atomically (temporary file, fsync, rename) for the
    // memory file as it now stands: `hash` of its bytes and its identity.
    // `written`: the file as its writer left it; a file changed since gets
    // no index. With `old` (the trusted index of the file this save
    // replaced), kept vectors stay where they are and new ones are appended
    // to its vectors file, or, when most of that file is no longer used, the
    // kept ones are copied from it (a run at a time, each checked) into a new
    // one; without it every vector goes to a new vectors file. The old
    // view's own vectors are never read: it may be opened without them.
    // True when it wrote the index, and flushed the folder after the last of
    // its renames (which then covers any earlier rename there too).
    bool write(const std::string& memory_file, uint64_t hash, const View* old,
               const FileStamp* written = nullptr);
    // Whether a write over `old` appends to its vectors file (it then reads
    // none of the old vectors); `live`: the doubles the records use.
    bool appends(const View* old, uint64_t* live = nullptr) const;
    // The index's bytes for the memory file `file` names (a sealed index's),
    // the vectors to write in `vectors` in the entries' order. With `old`,
    // records kept from it keep their vectors where they are (`append`: only
    // the new ones are listed, to follow the old ones) or have them listed
    // from the old view's (which then holds its vectors).
    std::string image(const FileIdentity& file, std::vector<std::string_view>& vectors, const View* old = nullptr,
                      bool append = false) const;

private:
    std::vector<RecordFeatures> records_;
    bool usable_ = true;
};

// Removes the index of a memory file, if any (a store that keeps nothing
// beside its file, or a save whose index could not be made).
// `sealed_too` false leaves an encrypted file's sealed index (a save about
// to write it anew).
void remove_index(const std::string& memory_file, bool sealed_too = true);
// Whether anything is in the index's place (a save keeps an index only where
// one exists: a store whose recall never built one gets none).
bool index_present(const std::string& memory_file);

// A text that its reader walks front to back (perhaps more than once, each
// walk from its start), held by someone who keeps only a stretch of it at a
// time: the pages of a mapped file, or the decrypted windows of a token.
class TextHolder {
public:
    // The reader reads bytes [from, upto) next: they are made readable, and
    // perhaps more after them. The end of what is readable from `from` on (a
    // text held whole: any number at or past its end).
    virtual size_t reach(size_t from, size_t upto) {
        (void)from;
        (void)upto;
        return SIZE_MAX;
    }
    // The reader is past byte `upto` and, in this walk, reads nothing before
    // it again: what lies behind may go.
    virtual void passed(size_t upto) { (void)upto; }
    virtual ~TextHolder() = default;
};

// The byte ranges [first, last] of the records of a JSON memory file as the
// store's load reads it (a list of maps); false for text whose records it
// cannot place exactly (no list, other values, carriage returns).
// `holder`, when given, is told what the scan reads next and every so often
// how far it has come.
bool record_ranges(std::string_view text, std::vector<std::pair<uint64_t, uint64_t>>& out,
                   TextHolder* holder = nullptr);
// How often record_ranges tells its holder what it passed, in bytes.
inline constexpr size_t kPassedEvery = size_t{8} << 20;

// ---------------------------------------------------------------- reading
#pragma pack(push, 8)
struct Header {
    char magic[8];
    uint64_t version;
    uint64_t usable;
    uint64_t dev, ino;
    int64_t size, mtime_ns, ctime_ns;
    uint64_t file_hash;
    int64_t recorded_ns;
    uint64_t n_records, n_concepts;
    uint64_t records_at, dictionary_at, ids_at, blob_at, blob_size, total_size;
    // The vectors file as this index relies on it.
    uint64_t v_dev, v_ino;
    int64_t v_size, v_mtime_ns, v_ctime_ns;
    uint64_t v_live;  // doubles that records use
    uint64_t n_ids;
    // The screen file as this index relies on it (zeros: none).
    uint64_t s_dev, s_ino;
    int64_t s_size, s_mtime_ns, s_ctime_ns;
    uint64_t body_hash;    // XXH64 of every byte after the header
    uint64_t header_hash;  // XXH64 of the header before this field

    FileIdentity file() const { return {dev, ino, size, mtime_ns, ctime_ns}; }
    FileIdentity vectors_file() const { return {v_dev, v_ino, v_size, v_mtime_ns, v_ctime_ns}; }
    FileIdentity screen_file() const { return {s_dev, s_ino, s_size, s_mtime_ns, s_ctime_ns}; }
};
struct Entry {
    uint64_t start, length;
    uint64_t text_hash;  // the record's piece of the file hash
    uint64_t vector_at;  // in doubles from the vectors file
    double norm;
    uint32_t id_off, id_len;
    uint32_t tenant_off, tenant_len;    // kAbsent: none
    uint32_t created_off, created_len;  // kAbsent: none
    uint32_t concepts_at;
    uint16_t counts[graph::kCategories];
    uint16_t flags;
    uint32_t dim;
    uint32_t vector_sum;  // a cheap check of the vector's bytes
    // The screen's scale (not finite: the record has no screen and is always
    // compared exactly), a bound on the distance between the vector and its
    // screen times the scale, and a cheap check of the screen's bytes.
    float screen_scale, screen_error;
    uint32_t screen_sum;
};
struct Text {
    uint32_t off, len;
};
#pragma pack(pop)
inline constexpr uint32_t kAbsent = UINT32_MAX;

// A vector's cosine with record `e` judged from their screens: `a` the
// vector's bytes, `a_scale` their scale, `a_err` their error over the
// vector's norm `a_norm`; `b` the record's bytes. The bytes times their scale
// lie within their error of each vector, so the cosine lies within
// a_err + e_err (1 + a_err) of the exact one (Cauchy-Schwarz), the integer
// dot product being exact and the rest taken as the usual margin three times
// over (the products, the exact cosine and the norms): `rough` and `bound`.
// False when the pair cannot be judged so (a product of the norms too small
// or not finite, an estimate or a bound not finite).
bool screened_cosine(const int8_t* a, double a_scale, double a_err, double a_norm, const Entry& e, const int8_t* b,
                     bool wide, double& rough, double& bound);

// The header of the index of `memory_file`, read alone, when its own
// checksum vouches for it and it is a usable index of this layout: what it
// says of the tables and the files is checked only by View::open().
std::optional<Header> index_header(const std::string& memory_file);
inline constexpr uint16_t kWindow = 1;
inline constexpr uint16_t kOwnText = 2;  // RecordFeatures::own_text

// A file's bytes mapped read-only and shared with the page cache, for a
// reader that learns afterwards whether the file was cut short under it:
// while the mapping lives, a page read past the file's end reads as zeros
// instead of raising SIGBUS, and faulted() says so.
class SharedPages {
public:
    SharedPages() = default;
    SharedPages(const SharedPages&) = delete;
    SharedPages& operator=(const SharedPages&) = delete;
    ~SharedPages();
    // Maps the first `size` bytes of `fd`; false when it cannot.
    bool map(int fd, size_t size);
    const void* data() const { return at_; }
    bool faulted() const;
    // Lets the pages wholly before byte `upto` go from this process's memory
    // (they stay in the page cache; a later read faults them in again).
    void release(size_t upto) const;

private:
    void* at_ = nullptr;
    size_t size_ = 0;
    int slot_ = -1;
};

// Refused: an index that says its file holds records it cannot describe
// (the recall then loads the store, and nobody builds the index again until
// the file changes).
enum class Verdict { Trusted, Missing, Stale, Refused };

class View {
public:
    // Reads the index of `memory_file` and its vectors into memory and checks
    // them, then checks the index against the file. Only a Trusted view may
    // be read. A racy index whose hash still holds is recorded again (a new
    // index file with a later moment) when the store's lock is free and the
    // moment can vouch for it. `with_file` false checks the index and its
    // vectors only: a save reads no record text through it, only entries it
    // matches by their hashes.
    // `with_vectors` false leaves the vectors unread (the vectors file must
    // still be the one the index names): a writer needs none of them, and
    // vector() is not to be called.
    // `checked_on_use`: the vectors are checked against their sums only as a
    // search reads them (check_vector, check_vectors), not all at once here;
    // the search's answer stands only if vectors_intact() afterwards.
    static Verdict open(const std::string& memory_file, View& out, bool with_file = true, bool with_vectors = true,
                        bool checked_on_use = false);
    // The sealed index of an encrypted memory file (sealed.cpp), opened with
    // the store's key and checked as open() checks a plain one: Missing, Stale
    // (a wrong key too: nothing opens) or Trusted. Its vectors are decrypted
    // into memory; record_text() decrypts a record's blocks of the token.
    // `screened`: for a search, only the vectors' byte screen is decrypted
    // whole (an eighth of the bytes; byte_screen() serves it as a plain
    // view's); a vector's exact doubles are decrypted when check_vector()
    // first reads it.
    static Verdict open_sealed(const std::string& memory_file, View& out, const StoreKey& key,
                               bool with_vectors = true, bool screened = false);
    bool has_vectors() const { return vectors_ != nullptr; }
    // A sealed view's: the tag of the token it describes, its vectors file's
    // id and the vectors' byte count; and its vectors decrypted now (for a
    // view opened without them), false when they do not open.
    const TokenTag& sealed_tag() const { return sealed_tag_; }
    std::string_view sealed_vectors_id() const { return sealed_vectors_id_; }
    uint64_t sealed_vector_bytes() const { return vectors_size_; }
    bool open_sealed_vectors(const std::string& memory_file, const StoreKey& key);
    // Whether this is a screened sealed view: its exact vector i may be read
    // only once check_vector(i) passed.
    bool screened() const { return lazy_vectors_; }
    // Whether a sealed view's screen opens whole (a build asks whether the
    // index a search would open is whole).
    bool sealed_screen_opens(const std::string& memory_file, const StoreKey& key) const;
    // A view's screen (a plain view's mapped with the vectors when it is the
    // file the index names, a screened view's decrypted whole): record i's
    // components as signed bytes, each times the entry's screen_scale within
    // screen_error of the exact vector (in the Euclidean norm). Null when the view has none, the record has none, or
    // its bytes fail their check (the record is then compared exactly).
    bool byte_screened() const { return byte_screen_ != nullptr; }
    const int8_t* byte_screen(size_t i) const;
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View();

    size_t size() const { return static_cast<size_t>(h_->n_records); }
    const Entry& entry(size_t i) const { return entries_[i]; }
    std::string_view text(uint32_t off, uint32_t len) const { return {blob_ + off, len}; }
    std::string_view id(size_t i) const { return text(entries_[i].id_off, entries_[i].id_len); }
    std::string_view concept_text(uint32_t id) const { return text(dictionary_[id].off, dictionary_[id].len); }
    const Header& header() const { return *h_; }
    const uint32_t* concepts(size_t i) const { return ids_ + entries_[i].concepts_at; }
    const double* vector(size_t i) const { return vectors_ + entries_[i].vector_at; }
    const double* vector_at(uint64_t at) const { return vectors_ + at; }
    // Checks record i's vector against its sum, once; false (and the view's
    // vectors no longer intact) when it fails. Safe from several threads.
    bool check_vector(size_t i) const;
    // Checks every record's vector (those flagged in `only`, when given), a
    // few threads sharing the work.
    void check_vectors(const uint8_t* only = nullptr) const;
    // Whether every vector read through this view was what the index says:
    // none failed its sum, no page was read past the file's end, and the
    // vectors file has not changed since it was opened.
    bool vectors_intact() const;
    // The concept id of a normalised text, or graph::kNoConcept.
    uint32_t concept_id(std::string_view text) const;
    // The record's bytes, read from the memory file and checked against the
    // entry's hash; empty when the file no longer holds them (it changed
    // since the view was opened). Valid while the view lives; not to be
    // called from several threads at once.
    std::string_view record_text(size_t i) const;
    bool hashed() const { return hashed_; }
    // FileHash of the memory file as it reads now, pieces cut at the
    // entries' ranges; nullopt when it cannot be read whole.
    std::optional<uint64_t> file_hash() const;

private:
    // The steps of open(): each false when what it reads cannot be trusted.
    bool read_index(const std::string& path, FileIdentity& identity, bool& missing);
    // Checks the index bytes in index_ and places the tables.
    bool adopt_index();
    bool open_vectors(const std::string& memory_file, bool with_vectors);
    bool read_vectors(const std::string& path, const FileIdentity& recorded);
    void map_screen(const std::string& path, const FileIdentity& recorded);
    bool open_memory_file(const std::string& memory_file, FileIdentity& now);
    bool open_screened(const std::string& memory_file, const StoreKey& key);
    bool tables_consistent(bool with_file) const;
    Verdict vouch_by_hash(const std::string& memory_file, const std::string& path, const FileIdentity& index_now,
                          const FileIdentity& file_now);

    std::unique_ptr<uint64_t[]> index_;  // 8-byte aligned, as the tables need
    size_t index_size_ = 0;
    // The vectors file, mapped read-only, and what it was when mapped.
    SharedPages vectors_pages_;
    int vectors_fd_ = -1;
    FileIdentity vectors_recorded_;
    size_t vectors_size_ = 0;
    // The screen file, mapped, and what it was when mapped.
    SharedPages screen_pages_;
    const int8_t* byte_screen_ = nullptr;
    std::string screen_path_;
    FileIdentity screen_recorded_;
    mutable std::atomic<bool> screen_dropped_{false};
    // Per record: its vector passed its sum; its screen bytes passed theirs
    // (1) or failed (2).
    mutable std::unique_ptr<std::atomic<uint8_t>[]> checked_;
    mutable std::unique_ptr<std::atomic<uint8_t>[]> screen_checked_;
    mutable std::atomic<bool> bad_vector_{false};
    int file_fd_ = -1;
    uint64_t file_size_ = 0;
    mutable std::deque<std::string> texts_;
    // A sealed index's: the decrypted vectors, and the reader of a record's
    // plaintext bytes from the token.
    std::shared_ptr<void> owned_vectors_;
    TokenTag sealed_tag_{};
    std::string sealed_vectors_id_;
    // A screened view's: the screen, and the decryption of the exact vectors'
    // bytes [at, at + n) on first use.
    std::shared_ptr<void> owned_screen_;
    bool lazy_vectors_ = false;
    std::function<bool(uint64_t at, uint64_t n)> open_vectors_;
    std::function<bool(uint64_t at, uint64_t n, char* out)> read_range_;
    const Header* h_ = nullptr;
    const Entry* entries_ = nullptr;
    const Text* dictionary_ = nullptr;
    const uint32_t* ids_ = nullptr;
    const double* vectors_ = nullptr;
    const char* blob_ = nullptr;
    bool hashed_ = false;
};

// ---------------------------------------------------------------- search
// The graph search over an index: node scores from the query's concept ids
// (and vector, when given), densities computed for the nodes that can reach
// the first `limit` hits exactly as a batch build of the whole graph gives
// them, then the weighted, ranked hits. `allowed`: one flag per record.
std::vector<repository::GraphHit> graph_search(const View& v, const std::vector<uint32_t>& terms, size_t n_terms,
                                               const std::vector<double>& query_vector,
                                               const std::vector<uint8_t>& allowed, const graph::Weights& gw,
                                               const repository::GraphScoreWeights& w, double threshold,
                                               int64_t limit, const repository::Now& now, bool* scored_any);

// Densities of the given nodes as a batch build over every record gives them.
std::vector<double> densities(const View& v, const std::vector<uint32_t>& rows, const graph::Weights& gw);

// The flat-file store's vector search for `query` (vector_search.cpp): the
// best `limit` records flagged in `allowed` at or above `threshold`, as the
// store returns them; `indexed`: through the store's vector index, as the
// store searches every record when it has one. Its answer stands only if
// v.vectors_intact() afterwards.
std::vector<size_t> vector_search(const View& v, const std::vector<double>& query, const std::vector<uint8_t>& allowed,
                                  bool indexed, double threshold, size_t limit);

}  // namespace tolvane::recall_index
