// What the search files of the repository module share: the native copies of
// record vectors, limits as native integers, and the registration of each
// search file.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "repository.hpp"
#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::repository::bind {

// Native copies of vector lists, kept across searches, under the one mirror
// rule: a copy serves while the list is the very one it was made from holding
// the very same elements, so an element replaced in place is read again at
// the next use (the first use only notes the list; the second copies it again
// and takes the snapshot that later uses are checked against). The copy is
// made from the snapshot's own elements, so host code run by an element's
// __float__ cannot make the copy and the snapshot differ. A buffer is shared
// with every search that got it: replacing or dropping an entry while a
// search still reads the old buffer leaves that buffer alive until the search
// is done. Entries that none of the last few searches touched are dropped
// once the cache holds more than twice what one of them touched, so it
// follows the store instead of growing with every copy a backend hands out.
using VectorBuffer = std::shared_ptr<const std::vector<double>>;
struct CachedVector {
    VecRef ref;
    VectorBuffer buffer;  // keeps ref.data alive
};

class VectorCache {
public:
    // The vector of `list` (an exact list), each element taken as float() would.
    CachedVector get(nb::handle list);
    // get() for each of `lists` (null: no vector, an empty result), with the
    // checks of the kept copies done first, side by side for a large batch.
    // With a query, rough[i] is cosine_many_rough's value for out[i]. A result
    // without a buffer is a copy still kept, which serves until the next get()
    // or sweep().
    void get_many(PyObject* const* lists, size_t n, CachedVector* out, const VecRef* query = nullptr,
                  double* rough = nullptr);
    // Call once a search is done with the references it got.
    void sweep();

private:
    struct Entry {
        nb::object list;  // alive while the entry is, so its address names it alone
        tolvane::py::Snapshot source;
        VectorBuffer data;
        double norm = 0.0;
        uint64_t used = 0;
    };
    // A search looks up every record's vectors: entries lie in one array and
    // an open-addressed table of positions finds them, with fewer scattered
    // reads than a node-based map.
    std::vector<Entry> entries_;
    struct Slot {
        PyObject* key = nullptr;  // the entry's list, so a probe reads no entry
        uint32_t at = 0;          // position + 1 in entries_, 0 for a free slot
    };
    std::vector<Slot> slots_;
    size_t slot_of(PyObject* key) const;
    void rehash(size_t capacity);
    void touch(Entry& e);
    // Counts the get() calls that may have run host code (an element's
    // __float__, checking mode's comparison): checks made before such a call
    // no longer vouch for anything.
    uint64_t host_calls_ = 0;
    static constexpr uint64_t kRecent = 4;
    uint64_t epoch_ = kRecent;
    size_t touched_ = 0;
    size_t recent_[kRecent] = {};
};

// One cache for the process: every access holds the GIL.
VectorCache& vector_cache();

// What the driver learns of a list of records before every search (each
// record's id, whether any has a validity window, their vector lists) only
// changes when a record map changes. A set of records seen before is
// recognised by the addresses of its records (it holds them, so no other
// record can take an address of theirs), and every record map of a kept set
// is watched: any change to a watched map retires every kept set.
struct RecordSet {
    nb::object records;  // a tuple holding the records
    uint64_t digest = 0;
    uint64_t changes = 0;
    bool plain = false;   // no record has valid_from, valid_until or superseded_by
    nb::object ids;       // frozenset of the records' ids
    bool distinct = false;  // one id per record
    // Each record's summary and identifier vector lists, held, made at the
    // first use (vector_lists); a value of another kind leaves them unknown.
    mutable nb::object vector_lists;
    mutable bool vectors_unknown = false;
};

// The set of `list`'s records, learnt now or before; null when a record is not
// a plain map or its id is not plain text (those go the host's way).
std::shared_ptr<const RecordSet> record_set(PyObject* list);

// A tuple of two values per record of `set`, its "embedding" and its
// "embedding_identifier" (None where the key is absent); null when one is
// neither None nor a list. The lists may be empty: a list can be filled in
// place without its map changing.
PyObject* vector_lists(const RecordSet& set);

// The "Argument 'embedding1'/'embedding2' has incorrect type" refusal of
// cosine_similarity, for vectors that are not lists.
void check_vector(nb::handle v, const char* name);

// The records a hybrid, tag or entity search reads: a private copy of the
// given list, or of the stored records whose id is allowed.
nb::list search_records(Repository& self, nb::handle memories, nb::handle allowed);

// The query vector of a search as native data (the list's own elements).
struct QueryVector {
    std::vector<double> data;
    VecRef ref() const { return make_vec(data.data(), data.size()); }
};

void bind_search_vector(nb::class_<Repository>& cls);
void bind_search_field(nb::module_& m, nb::class_<Repository>& cls);
void bind_search_graph(nb::class_<Repository>& cls);
void bind_search_mmr(nb::module_& m);

}  // namespace tolvane::repository::bind
