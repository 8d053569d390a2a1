/*
 * Measures how a node's features meet other ids or a query vector: ids two sorted lists share,
 * query ids held in any category, and a cosine.
 */
#include "tolvane/graph/features.hpp"

#include <algorithm>
#include <cmath>

#include "tolvane/common/neumaier.hpp"

namespace tolvane::graph {

// Merge walk over two ascending lists; {1,3,5} and {3,4,5} give 2.
size_t shared_count(const ConceptId* a, size_t na, const ConceptId* b, size_t nb) {
    size_t i = 0, j = 0, n = 0;
    while (i < na && j < nb) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++n, ++i, ++j;
        }
    }
    return n;
}

// Each query id counts once if any category holds it; each category set must be sorted for
// lower_bound.
size_t count_in_union(const NodeFeatures& f, const ConceptId* query, size_t nq) {
    size_t n = 0;
    for (size_t q = 0; q < nq; ++q) {
        for (const auto& set : f.concepts) {
            auto it = std::lower_bound(set.begin(), set.end(), query[q]);
            if (it != set.end() && *it == query[q]) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// Only List vectors of the query's length are compared; others, and a zero norm on either side,
// give 0.0, and the dot product is Neumaier-summed.
double cosine_to(const NodeFeatures& f, const double* q, size_t nq, double q_norm) {
    if (f.vector_kind != VectorKind::List) return 0.0;
    size_t n = f.vector.size();
    if (nq == 0 || n == 0 || nq != n) return 0.0;
    NeumaierSum dot;
    for (size_t i = 0; i < n; ++i) dot.add(q[i] * f.vector[i]);
    if (q_norm == 0.0 || f.norm == 0.0) return 0.0;
    return dot.result() / (q_norm * f.norm);
}

}  // namespace tolvane::graph
