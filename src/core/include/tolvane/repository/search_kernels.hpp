// Numeric kernels shared by the repository's searches: exact cosines of one
// query against many vectors, and the ranking every self-ranking method uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::repository {

// A vector and its norm. The norm is the square root of the compensated sum of
// squares, exactly as cosine_similarity forms it, so it can be computed once
// per vector instead of once per comparison without changing any result.
struct VecRef {
    const double* data = nullptr;
    size_t size = 0;
    double norm = 0.0;
};

double vector_norm(const double* v, size_t n);
inline VecRef make_vec(const double* v, size_t n) { return VecRef{v, n, vector_norm(v, n)}; }

// The dot product summed in position order with compensated summation.
double compensated_dot(const double* a, const double* b, size_t n);

// cosine_similarity(q, v) from the two norms and the dot product: 0.0 for an
// empty vector, unequal lengths or a zero norm.
double cosine(const VecRef& q, const VecRef& v);

// out[i] = cosine(q, vs[i]) for every i, bit for bit. Candidates of the query's
// width are processed several at a time, each lane keeping its own
// compensated sum in position order.
void cosine_many(const VecRef& q, const VecRef* vs, size_t n, double* out);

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
