// What the search files of the repository module share: the native copies of
// record vectors, limits as native integers, and the registration of each
// search file.
#pragma once
#include <cstdint>
#include <vector>

#include "repository.hpp"
#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::repository {

// Native copies of vector lists, kept across searches. A record's vector is a
// list object that readers never change in place, so the list's identity (held
// alive by the entry) and its length identify its content; a record given a
// new vector brings a new list and a new entry. Entries that none of the last
// few searches touched are dropped once the cache holds more than twice what
// one of them touched, so it follows the store instead of growing with every
// copy a backend hands out.
class VectorCache {
public:
    // The vector of `list` (an exact list), each element taken as float() would.
    VecRef get(nb::handle list);
    // Call once a search is done with the references it got.
    void sweep();

private:
    struct Entry {
        nb::object list;
        std::vector<double> data;  // its buffer stays put when the entry moves
        double norm = 0.0;
        uint64_t used = 0;
    };
    // A search looks up every record's vectors: entries lie in one array and
    // an open-addressed table of positions finds them, with fewer scattered
    // reads than a node-based map.
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // position + 1 in entries_, 0 for a free slot
    size_t slot_of(PyObject* key) const;
    void rehash(size_t capacity);
    static constexpr uint64_t kRecent = 4;
    uint64_t epoch_ = kRecent;
    size_t touched_ = 0;
    size_t recent_[kRecent] = {};
};

// One cache for the process: every access holds the GIL.
VectorCache& vector_cache();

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

void register_search_vector(nb::class_<Repository>& cls);
void register_search_field(nb::module_& m, nb::class_<Repository>& cls);
void register_search_graph(nb::class_<Repository>& cls);
void register_search_mmr(nb::module_& m);

}  // namespace tolvane::repository
