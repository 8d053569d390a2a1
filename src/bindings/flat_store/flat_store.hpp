// tolvane.memory.backends.flat_store: the flat-file store.
//
// The records are the caller's own maps, kept in one host list (`memories`)
// and handed out as they are. What the store derives from them lives here in
// native form: the vector index with its id map, and in lazy mode the text of
// the keys that are kept on disk only.
//
// Files of the module:
//   flat_store.hpp  this file: the store's state and what the files share
//   module.cpp      the module definition
//   store.cpp       the record list, positions by id, GC
//   scope.cpp       the records of a scope, kept across reads
//   index.cpp       the FAISS index over the store's vectors and its searches
//   file.cpp        the memory file: loading, lazy records, encoding, atomic writes
//   operations.cpp  the store's operations and the bound class
//   recall_index.cpp  what a save of a plain JSON file hands the recall index
#pragma once
#include <nanobind/nanobind.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bounded.hpp"
#include "common/declare.hpp"
#include "common/json_decode.hpp"
#include "common/json_encode.hpp"
#include "common/mirror.hpp"
#include "common/record_registry.hpp"
#include "common/runtime.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/flat_store/faiss_ops.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/vector_index.hpp"
#include "tolvane/recall_index/backing.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "common/without_gil.hpp"

namespace tolvane::flat_store::bind {
namespace nb = nanobind;
using namespace tolvane::py;
using tolvane::flat_store::VectorIndex;
namespace json = tolvane::json;
using tolvane::append_json_newline;



inline constexpr const char* kModule = "tolvane.memory.backends.flat_store";
inline constexpr const char* kToonMissing = "TOON format requires toon_format package";
// Where a store's key comes from, as its messages name it.
inline constexpr const char* kKeySetting = "TOLVANE_ENCRYPTION_KEY, or MemoryConfig's encryption_key";

// Keys of the records that a lazily loaded store keeps in memory. The scope
// and validity keys are kept too: without them a scoped read would miss the
// record and a superseded one would look live.
inline const char* const kLazyFields[] = {"id",     "summary",   "tags",       "entities",    "key_points",
                                   "embedding", "created_at", "user_id", "source",     "sentiment",
                                   "confidence", "identifiers", "embedding_identifier"};
inline const char* const kLazyScopeFields[] = {"tenant_id", "valid_from", "valid_until", "superseded_by"};

// Interned keys and texts, made at load and kept for the life of the process.
extern PyObject *s_id, *s_embedding, *s_score, *s_method, *s_method_faiss, *s_method_scan;
extern PyObject* s_lazy_kept;  // frozenset of the keys kept in lazy mode

Logger& logger();
bool flag(const char* name);

// ---------------------------------------------------------------- the store
// The keys of one lazily loaded record in their order on disk, with the JSON
// text of each value that stays out of memory ("" for the keys kept).
struct LazyRest {
    nb::object record;
    std::vector<nb::object> keys;
    std::vector<std::string> texts;
};

struct FileStorageBackend {
    nb::object memory_file, storage_format, encryptor, lock, memories, id_map;
    bool lazy_load = false;
    bool enable_embeddings = true;
    bool debug = false;
    std::shared_ptr<VectorIndex> index;
    // In checking mode only: what each row of `index` was made from (the
    // vector list with its elements, and the id put in `id_map`), so that a
    // search can compare the rows it hits with rows made afresh.
    struct IndexSource {
        tolvane::py::Snapshot vector;
        nb::object id;
    };
    std::vector<IndexSource> index_sources;
    const VectorIndex* index_sources_of = nullptr;  // identity only
    // By the in-memory record; shared with a write under way, which host code
    // it runs (a nested map's items()) may not take away from it.
    std::unordered_map<PyObject*, std::shared_ptr<const LazyRest>> lazy;
    // A file that was there but whose content could not be parsed (damage);
    // it is moved aside before anything is written over it.
    std::string unreadable;
    // A file that is there and whole as far as anyone knows, but that this
    // store cannot read: it looks encrypted and the store has no key, or it
    // could not be read for a reason other than its content (a permission, a
    // folder in its place, the disk). Nothing is written over it: every write
    // of that path fails with `withheld_why` (and `withheld_errno`, 0 for the
    // key) until a load reads the file. `withheld_said` is the load's warning,
    // said once for as long as the cause stays the same.
    std::string withheld, withheld_why, withheld_said;
    int withheld_errno = 0;
    // Position of the last stored record of each id, for the index's hits.
    // Valid while `memories` is the same list holding the same records and
    // no record map changed since it was made (every record is watched,
    // record_registry.hpp); the store's own appends extend it.
    nb::dict slots;
    PyObject* slots_list = nullptr;  // identity only, never dereferenced
    Py_ssize_t slots_len = -1;
    uint64_t slots_digest = 0;   // list_digest of the records it describes
    uint64_t slots_changes = 0;  // records_changed() when made; 0: made for one use only
    // The positions of the records of recent scopes (scope.cpp), kept while
    // the record list holds the very same records and no watched record map
    // (nor its source map) changed.
    struct ScopeEntry {
        nb::object user, session, tenant;
        std::vector<Py_ssize_t> matching;  // records match_tenant holds for
        std::vector<Py_ssize_t> by_id;     // records whose id a matching record has
    };
    struct ScopeCache {
        nb::object list;  // the record list it describes
        Py_ssize_t size = -1;
        uint64_t digest = 0;
        uint64_t changes = 0;
        tolvane::py::Recent<std::shared_ptr<const ScopeEntry>, 16> entries;
        nb::object positions;  // id -> position, or list of positions, of every record; null: not made
        // The records' table (record_registry.hpp), shared with every other
        // reader of the same records; null: not asked for yet.
        std::shared_ptr<const tolvane::py::RecordTable> table;
        // The positions of the records whose ids recent sets of allowed ids
        // held, by a digest of the set's table; the set's keys are held.
        struct Allowed {
            SetTable table;
            nb::object keys;  // tuple of the set's keys
            std::shared_ptr<const std::vector<Py_ssize_t>> positions;
        };
        tolvane::py::Recent<Allowed, 8> allowed;
    } scopes;
    // Why the file lock of the write under way could not be taken: the write
    // then fails with it.
    std::optional<tolvane::OSError> lock_failure;
    // The memory file as this store last read or wrote it; a write that finds
    // it otherwise reads it again first.
    tolvane::FileStamp stamp;
    // How often a write found the file changed by another writer and read it
    // again, so that users of the records can tell they were replaced.
    unsigned long long reloads = 0;

    // What the cyclic collector sees and clears (common/gc_slots.hpp).
    auto gc_refs() {
        return std::array{&memory_file, &storage_format, &encryptor, &lock, &memories, &id_map, &scopes.list};
    }
    template <class F>
    void gc_visit_more(F&& visit) {
        for (auto& [rec, rest] : lazy) visit(rest->record.ptr());
        // A table shared with another reader is that reader's to report too:
        // reported by both, its rows would count twice.
        if (scopes.table && scopes.table.use_count() == 1) visit(scopes.table->rows.ptr());
        for (auto& a : scopes.allowed.items()) visit(a.keys.ptr());
        for (auto& src : index_sources) {
            visit(src.vector.object());
            visit(src.vector.items());
            visit(src.id.ptr());
        }
    }
    void gc_clear();
};

// What `_faiss_index` hands out: a view of the index, alive as long as it is held.
struct IndexView {
    std::shared_ptr<VectorIndex> index;
};

// ---------------------------------------------------------------- shared functions
struct Pending;
[[noreturn]] void raise_key_error_id();

void forget_slots(FileStorageBackend& s);
// Whether `slots` still describes the store's records.
bool slots_current(const FileStorageBackend& s);
void set_memories(FileStorageBackend& s, nb::object list);
// Extends the positions by the records from position `from` on, which the
// store has just appended.
void note_appended(FileStorageBackend& s, Py_ssize_t from);
bool is_toon(const FileStorageBackend& s);
PyObject* id_of(PyObject* rec);
Py_ssize_t find(FileStorageBackend& s, PyObject* id);
// Lets the package's copy of a record's vector go with the record (host code
// may run).
void forget_vector(PyObject* rec);
nb::object checked_record(PyObject* rec, std::vector<double>& vec);
nb::object hit(PyObject* rec, double score, PyObject* method);
void build_index(FileStorageBackend& s);
// `vec` is `list`'s vector, read by the caller (`list` null: no longer known).
void update_index(FileStorageBackend& s, const std::vector<double>& vec, nb::handle id, nb::handle list);
void make_slots(FileStorageBackend& s);
nb::list faiss_search(FileStorageBackend& s, const std::vector<double>& query, double threshold, long long limit);
nb::object scope_ids(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle allowed_ids, nb::handle tenant_id);
// The scope's records natively, or null when the scope test is not the
// package's own or a record needs host code to be judged (scope.cpp).
std::shared_ptr<const FileStorageBackend::ScopeEntry> scope_entry(FileStorageBackend& s, nb::handle user_id, nb::handle session_id,
                                                  nb::handle tenant_id);
// The positions, in store order, of the records whose id is in `allowed`;
// null when an id is not plain text or the store's records are not known
// natively (scope.cpp).
std::shared_ptr<const std::vector<Py_ssize_t>> allowed_positions(FileStorageBackend& s, nb::handle allowed);
// Whether the kept scopes still describe the store's list; starts them over
// when not. False when the store's records cannot be known natively.
bool current(FileStorageBackend& s);
// The rows of the store's records (RecordTable::rows: each record and its
// "embedding" value), held; null when the kept scopes no longer describe the
// list (see current()).
nb::object store_rows(FileStorageBackend& s);
void write_merged(JsonEncoder& enc, json::Document& doc, PyObject* rec, const LazyRest& rest);
void encode_records(FileStorageBackend& s, json::Document& doc, std::vector<size_t>* bounds = nullptr);
nb::object full_records(FileStorageBackend& s);
tolvane::AtomicWriteOptions write_options();
void before_write(FileStorageBackend& s, const std::string& path);
void encode_store(FileStorageBackend& s, Pending& p, bool toon);
Pending encode_for(FileStorageBackend& s, const std::string& path, bool toon);
Pending encode_for(FileStorageBackend& s);
void write_pending(FileStorageBackend& s, Pending& p);
void save_to(FileStorageBackend& s, const std::string& path, bool toon);
void save(FileStorageBackend& s);
nb::object read_text(FileStorageBackend& s, const std::string& path, tolvane::FileStamp* stamp = nullptr);
bool is_blank(nb::handle text);
nb::object parse_text(FileStorageBackend& s, nb::handle text);
bool load_error_is_soft(const nb::python_error& e);
void start_empty(FileStorageBackend& s);
void mark_unreadable(FileStorageBackend& s, const std::string& path, nb::handle error);
// Whether text read without a key is the encryptor's output (asked of the class).
bool looks_encrypted(nb::handle text);
// The same decided natively, on bytes that may be a mapped file's: the form
// of a token as the encryptor writes one (FileEncryptor.is_encrypted's test).
bool token_form(std::string_view bytes);
// Raises the host's OSError (the subclass its errno gives; a plain OSError
// for errno 0) with `message`.
[[noreturn]] void raise_os_error(int err, const std::string& message);
void split_lazy(FileStorageBackend& s, nb::handle parsed);
void load(FileStorageBackend& s);
void refresh(FileStorageBackend& s, const std::string& path);
std::vector<Param> scope_params();
nb::list in_scope(FileStorageBackend& s, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
bool unscoped(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
void bind_store(nb::module_& m);

// ---------------------------------------------------------------- the memory file
// The content of one save, made before anything is written: a record that
// cannot be encoded fails here, while the file and the records can still be
// put back as they were.
struct Pending {
    std::string path;
    json::Document doc;  // the JSON text, unless `data` is set
    nb::object data;     // bytes to write as they are (TOON, or encrypted)
    // The recall index of a plain JSON file: where each record's first and
    // last characters lie in `doc`; then either what the index keeps of each
    // record (`index`), or the trusted index of the file this save replaces
    // (`old`) with each record's entry there (-1: none), so that a record
    // whose text is unchanged keeps its entry. Neither when a record cannot be
    // described, or the store keeps no index.
    bool indexed = false;
    std::vector<size_t> bounds;
    std::shared_ptr<tolvane::recall_index::Writer> index;
    std::shared_ptr<tolvane::recall_index::View> old;
    std::vector<int64_t> old_of;
    // The sealed index of an encrypted file (sealed_index.cpp): what it keeps
    // of each record, their places in the plaintext, and the store's key.
    std::shared_ptr<tolvane::recall_index::Writer> sealed;
    std::shared_ptr<tolvane::recall_index::StoreKey> sealed_key;
    // The trusted sealed index of the file this save replaces, when records keep their entries there.
    std::shared_ptr<tolvane::recall_index::View> sealed_old;
};

// ---------------------------------------------------------------- the recall index
bool wants_index(const FileStorageBackend& s, const std::string& path, bool toon);
// Encodes the records for a save that keeps the index (Pending's fields).
void encode_indexed(FileStorageBackend& s, Pending& p);
// Sees the pieces of a save as they are written: their hash, and the file
// offsets of the records' bounds.
// With an old index, it also tells which records' text is the text an old
// entry describes.
class IndexTap {
public:
    explicit IndexTap(Pending& p);
    void take(const std::vector<std::string_view>& parts);
    // Hashes the pieces that begin and end within one group of the written
    // text, on the thread that made the group, before take() gets it.
    void hash_group(const std::vector<std::string_view>& parts);
    const std::vector<size_t>& offsets() const { return offsets_; }
    uint64_t text_hash(size_t record) const { return hashes_[record]; }
    bool unchanged(size_t record) const;
    uint64_t digest() { return hash_.digest(); }

private:
    const std::string& text_;
    const std::vector<size_t>& bounds_;
    const Pending& p_;
    std::vector<size_t> offsets_;
    std::vector<uint64_t> hashes_;
    // The hash of piece i (the one ending at bound i), when hash_group made it.
    std::vector<uint64_t> inner_;
    std::vector<uint8_t> has_inner_;
    size_t next_ = 0, written_ = 0;
    bool inside_ = false, skip_ = false;
    tolvane::recall_index::FileHash hash_;
};
// Writes the index once the file is written (the GIL held); whether it
// wrote one, and flushed the folder after renaming it.
bool write_index(FileStorageBackend& s, Pending& p, IndexTap& tap, const tolvane::FileStamp& written);
// Builds the index of a memory file from its bytes (in the clear or sealed,
// as `b` keeps it), for a recall that found none or a stale one: under the
// store's lock, when it is free. True when the file now has an index a
// reader can use (or one that says the file's records cannot be described).
// `detached`: the builder off the prompt path, which waits for the lock and
// lets it go while it describes the records.
bool build_recall_index(tolvane::recall_index::FileBacking& b, bool detached);
// Each record's entry in the old index, by id (-1: none); false when the
// records' ids are not distinct texts.
bool match_old(nb::handle list, const tolvane::recall_index::View& old, std::vector<int64_t>& old_of);
// The index's view of every record of `list`, or none when one of them cannot
// be described exactly.
std::shared_ptr<tolvane::recall_index::Writer> index_records(nb::handle list);
// What a build keeps of the records at `ranges` of the JSON text `raw`, with
// their places and hashes; `digest` the text's hash cut at the records. False
// when a record cannot be described exactly.
bool describe_records(std::string_view raw, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                      tolvane::recall_index::Writer& w, uint64_t& digest,
                      tolvane::recall_index::TextHolder* holder = nullptr);

// ---------------------------------------------------------------- the sealed index
// Encodes an encrypted JSON save that keeps the sealed index beside the file
// (the store's own encryptor, an index there already); false when it keeps none.
bool encode_sealed(FileStorageBackend& s, Pending& p);
// Writes the sealed index once the encrypted file is written.
void write_sealed_index(Pending& p, const tolvane::FileStamp& written);

// One write of the memory file: the exclusive lock beside the file for the
// scope and, when `fresh`, the file's newest content in memory. Taken after
// the store's own lock, always in that order.
// A lock file that cannot be opened fails the write itself, as any failure to
// write does: the change stays in memory and the file is not written, so no
// write ever races other processes unseen.
struct FileWrite {
    std::optional<tolvane::FileLock> lock;
    FileStorageBackend& store;
    std::optional<tolvane::OSError> outer_failure;
    explicit FileWrite(FileStorageBackend& s, bool fresh = true) : FileWrite(s, str_utf8(s.memory_file), fresh) {}
    FileWrite(FileStorageBackend& s, const std::string& path, bool fresh) : store(s), outer_failure(s.lock_failure) {
        try {
            tolvane::py::WithoutGil release;
            lock.emplace(path);
        } catch (const tolvane::OSError& e) {
            s.lock_failure = e;
            return;
        }
        if (fresh) refresh(s, path);
    }
    ~FileWrite() { store.lock_failure = outer_failure; }
};

}  // namespace tolvane::flat_store::bind
