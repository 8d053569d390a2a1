// The package's one native copy of each vector list: the flat-file store's
// scan, the repository's searches and the graph's search all read a record's
// vector here, so a list read by several of them is copied once per process.
//
// Copies follow the one mirror rule (mirror.hpp): a copy serves while the list
// is the very one it was made from holding the very same elements, so an
// element replaced in place is read again at the next use. A list of exact
// floats (a record read from a file holds nothing else) is copied and held in
// one pass from its first use (Snapshot::take_floats: a reference to each
// element, no tuple), so checking it is one read of its item array. Any other
// list is held by a snapshot from its second use (the first use only notes
// the list; the second copies it again and takes the snapshot that later uses
// are checked against). The copy is made from the snapshot's own elements, so
// host code run by an element's __float__ cannot make the copy and the
// snapshot differ; numbers equal to the copy's, bit for bit, keep the copy's
// buffer, so that every holder of a vector shares one buffer. A buffer is
// shared with every reader that got it: replacing or dropping an entry while
// a reader still uses the old buffer leaves that buffer alive until the
// reader is done. Entries are kept while one of the last few readers touched
// them (bounded.hpp's RecentUse), so the copies follow the stores instead of
// growing with every list handed out.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bounded.hpp"
#include "common/capi.hpp"
#include "common/export.hpp"
#include "common/mirror.hpp"
#include "tolvane/embeddings/cosine_many.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

using VectorBuffer = std::shared_ptr<const std::vector<double>>;
struct CachedVector {
    embeddings::VecRef ref;
    VectorBuffer buffer;  // keeps ref.data alive
};

class VectorMirror {
public:
    // The vector of `list` (a list), each element taken as float() would.
    // With OnBadNumber::Report an element that is not a number gives no
    // vector (an empty result) instead of its error.
    CachedVector get(nb::handle list, OnBadNumber on_bad = OnBadNumber::Raise);
    // get() for each of `lists` (null: no vector, an empty result), with the
    // checks of the kept copies done first, side by side for a large batch.
    // With a query, rough[i] is cosine_many_rough's value for out[i]. A result
    // without a buffer is a copy still kept, which serves until the next get()
    // or sweep().
    void get_many(PyObject* const* lists, size_t n, CachedVector* out, const embeddings::VecRef* query = nullptr,
                  double* rough = nullptr, OnBadNumber on_bad = OnBadNumber::Raise);
    // The numbers of `list`'s copy when the copy still serves, else null.
    // Reads only: it may run on threads of a caller that holds the
    // interpreter lock meanwhile. A holder of a buffer get() gave asks
    // whether it still describes the list by comparing the two.
    // With `at`, the entry's place for touch() (left as it was when the copy
    // does not serve).
    static constexpr uint32_t kNoEntry = UINT32_MAX;
    const std::vector<double>* serving(PyObject* list, uint32_t* at = nullptr) const noexcept;
    // Counts the entries serving() found (kNoEntry: none) as used by the
    // current reader, so that a sweep keeps them; on the caller's thread,
    // before any get(), sweep(), forget() or clear() moves the entries.
    void touch(const std::vector<uint32_t>& at);
    // Call once a reader is done with the references it got.
    void sweep();
    // Drops every copy (at shutdown), as the last step.
    void clear();
    // Drops the copy of `list` (a record that left its store), as the last
    // step: its release may run host code.
    void forget(PyObject* list);

private:
    // What a check reads (the buffer, and the snapshot's object, length and
    // digest) lies on the entry's first line.
    struct alignas(64) Entry {
        VectorBuffer data;
        Snapshot source;
        nb::object list;  // alive while the entry is, so its address names it alone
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
    // Counts the get() calls that may have run host code (an element's
    // __float__, checking mode's comparison): checks made before such a call
    // no longer vouch for anything.
    uint64_t host_calls_ = 0;
    RecentUse recent_;
};

// Whether every element of `list` (an exact list) is an exact float: the
// mirror then holds its elements itself. Reads only.
bool exact_floats(PyObject* list) noexcept;

// The one mirror of the process: every access holds the GIL.
VectorMirror& vector_mirror();

}  // namespace tolvane::py
TOLVANE_HOST_API_END
