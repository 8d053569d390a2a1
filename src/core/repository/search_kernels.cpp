/*
 * Provides the exact cosine, computed with a compensated dot product to limit rounding loss, and
 * the shared ranking step. That step stable-sorts hits by descending score and cuts them to a
 * signed limit.
 */
#include "tolvane/repository/search_kernels.hpp"

#include <algorithm>

#include "tolvane/common/neumaier.hpp"

namespace tolvane::repository {

double compensated_dot(const double* a, const double* b, size_t n) {
    NeumaierSum s;
    for (size_t i = 0; i < n; ++i) s.add(a[i] * b[i]);
    return s.result();
}

double cosine(const VecRef& q, const VecRef& v) {
    // Empty or mismatched vectors, and zero norms, give 0.0 rather than a division by zero.
    if (q.size == 0 || v.size == 0 || q.size != v.size) return 0.0;
    if (q.norm == 0.0 || v.norm == 0.0) return 0.0;
    return compensated_dot(q.data, v.data, q.size) / (q.norm * v.norm);
}

size_t slice_length(size_t n, int64_t limit) {
    if (limit >= 0) return std::min(n, static_cast<size_t>(limit));
    // A negative limit drops that many from the end: -1 drops 1, and -3 on 5 hits keeps 2. Writing
    // -(limit+1)+1 avoids negating INT64_MIN.
    const uint64_t drop = static_cast<uint64_t>(-(limit + 1)) + 1;
    return drop >= n ? 0 : n - static_cast<size_t>(drop);
}

void rank_hits(std::vector<Ranked>& hits, int64_t limit) {
    std::stable_sort(hits.begin(), hits.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    hits.resize(slice_length(hits.size(), limit));
}

}  // namespace tolvane::repository
