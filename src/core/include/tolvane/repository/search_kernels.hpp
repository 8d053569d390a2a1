// Numeric kernels shared by the repository's searches: exact cosines, and the
// ranking every self-ranking method uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvane/embeddings/cosine_many.hpp"

namespace tolvane::repository {

// Vectors with their norms and the many-at-once cosine are the system's own.
using embeddings::cosine_many;
using embeddings::cosine_many_rough;
using embeddings::cosine_margin;
using embeddings::make_vec;
using embeddings::vector_norm;
using embeddings::VecRef;

// The dot product summed in position order with compensated summation.
double compensated_dot(const double* a, const double* b, size_t n);

// cosine_similarity(q, v) from the two norms and the dot product: 0.0 for an
// empty vector, unequal lengths or a zero norm.
double cosine(const VecRef& q, const VecRef& v);

// One hit of a self-ranking method: its score and its position in the
// candidate order (node order or record order).
struct Ranked {
    double score;
    uint32_t index;
};

// Length of hits[:limit] for a list of n hits (a negative limit drops that
// many from the end).
size_t slice_length(size_t n, int64_t limit);

// Sorts hits (given in candidate order, already filtered by the threshold) by
// score, highest first, ties in candidate order, and cuts them to the limit by
// list-slice rules.
void rank_hits(std::vector<Ranked>& hits, int64_t limit);

}  // namespace tolvane::repository
