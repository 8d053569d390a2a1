// What the search files of the repository module share: the native copies of
// record vectors, limits as native integers, and the registration of each
// search file.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "common/record_registry.hpp"
#include "common/vector_mirror.hpp"
#include "repository.hpp"
#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::repository::bind {

// The record vectors the searches read come from the package's one vector
// mirror (common/vector_mirror.hpp), shared with the flat-file store's scan.
using tolvane::py::CachedVector;
using tolvane::py::VectorBuffer;
inline tolvane::py::VectorMirror& vector_cache() { return tolvane::py::vector_mirror(); }

// What the driver learns of a list of records before every search (each
// record's id, whether any has a validity window, their vector lists: the
// record registry's fields of each) only changes when a record map changes.
// A set of records seen before is recognised by the addresses of its records
// (it holds them, so no other record can take an address of theirs), and
// every record map of a kept set is watched: any change to a watched map
// retires every kept set.
struct RecordSet {
    nb::object records;  // a tuple holding the records
    uint64_t digest = 0;
    uint64_t changes = 0;
    bool plain = false;   // no record has valid_from, valid_until or superseded_by
    nb::object ids;       // frozenset of the records' ids
    bool distinct = false;  // one id per record
    // The records' table (record_registry.hpp), shared with every other
    // reader of the same records; made at the first vector_table().
    mutable std::shared_ptr<const tolvane::py::RecordTable> table;
};

// The set of `list`'s records, learnt now or before; null when a record is not
// a plain map or its id is not plain text (those go the host's way).
std::shared_ptr<const RecordSet> record_set(PyObject* list);

// The table of `set`'s records with their "embedding_identifier" values
// made; null when a record's "embedding" or "embedding_identifier" is
// neither None nor a list. The lists may be empty: a list can be filled in
// place without its map changing.
const tolvane::py::RecordTable* vector_table(const RecordSet& set);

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
