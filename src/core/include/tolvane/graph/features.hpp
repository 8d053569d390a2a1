// Native features of one graph node: its interned concept ids and its vector.
//
// A node's tags, entities and key points are sets of normalised texts; the graph
// interns every distinct item to a small integer, so "how many items do two
// nodes share" becomes a merge of two short sorted id lists. The vector is kept
// as doubles together with its norm, computed exactly as cosine_similarity
// computes it, so a cosine against it gives cosine_similarity's value bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvane/common/shared_doubles.hpp"
#include "tolvane/embeddings/cosine_many.hpp"

namespace tolvane::graph {

using ConceptId = uint32_t;
inline constexpr ConceptId kNoConcept = UINT32_MAX;

// Index of a node's three concept sets, in the order the record fields are read.
enum Category : int { kTags = 0, kEntities = 1, kKeyPoints = 2 };
inline constexpr int kCategories = 3;

enum class VectorKind : uint8_t {
    NotList,  // none or anything but a list: no vector, never an error
    List,     // a list whose elements all converted (it may be empty)
    Bad,      // a list with an element that is not a number
};

struct NodeFeatures {
    // Each sorted ascending, without repeats.
    std::vector<ConceptId> concepts[kCategories];
    VectorKind vector_kind = VectorKind::NotList;
    SharedDoubles vector;  // shared with the host's copy of the record vector
    double sq_norm = 0.0;  // compensated sum of squares, in position order
    double norm = 0.0;     // sqrt(sq_norm)

    bool has_vector() const { return vector_kind == VectorKind::List && !vector.empty(); }
};

// Size of the intersection of two sorted id lists.
size_t shared_count(const ConceptId* a, size_t na, const ConceptId* b, size_t nb);
inline size_t shared_count(const std::vector<ConceptId>& a, const std::vector<ConceptId>& b) {
    return shared_count(a.data(), a.size(), b.data(), b.size());
}

// How many of the sorted, distinct `query` ids occur in the union of the
// node's three sets (an id found in two sets counts once).
size_t count_in_union(const NodeFeatures& f, const ConceptId* query, size_t nq);

// The norm as cosine_similarity computes it.
using embeddings::vector_norm;

// cosine_similarity(q, node vector), bit for bit: 0.0 when either is empty, the
// lengths differ or a norm is 0. `q_norm` is vector_norm(q, nq).
double cosine_to(const NodeFeatures& f, const double* q, size_t nq, double q_norm);

}  // namespace tolvane::graph
