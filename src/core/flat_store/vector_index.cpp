#include "tolvane/flat_store/vector_index.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <cmath>

#include "tolvane/common/errors.hpp"

namespace tolvane::flat_store {

VectorIndex::VectorIndex(size_t dim) : dim_(dim), index_(std::make_unique<faiss::IndexFlatIP>(static_cast<int64_t>(dim))) {}

VectorIndex::~VectorIndex() = default;

// faiss::fvec_renorm_L2's arithmetic for one row. That function opens an
// OpenMP team whatever the row count, and its threads then stay in the
// process for good; a flat index never needs them.
void VectorIndex::normalize(float* row) const {
    float nr = faiss::fvec_norm_L2sqr(row, dim_);
    if (nr > 0) {
        const float inv = 1.0 / std::sqrt(nr);
        for (size_t j = 0; j < dim_; ++j) row[j] *= inv;
    }
}

size_t VectorIndex::size() const { return static_cast<size_t>(index_->ntotal); }

void VectorIndex::add(const double* rows, size_t count) {
    std::vector<float> m(rows, rows + count * dim_);
    add(m.data(), count);
}

void VectorIndex::add(float* rows, size_t count) {
    if (count == 0) return;
    for (size_t r = 0; r < count; ++r) normalize(rows + r * dim_);
    index_->add(static_cast<int64_t>(count), rows);
}

std::vector<IndexHit> VectorIndex::search(const double* query, size_t k) const {
    k = std::min(k, size());
    if (k == 0) return {};
    std::vector<float> q(query, query + dim_);
    normalize(q.data());
    std::vector<float> scores(k);
    std::vector<int64_t> labels(k);
    index_->search(1, q.data(), static_cast<int64_t>(k), scores.data(), labels.data());
    std::vector<IndexHit> hits;
    hits.reserve(k);
    for (size_t i = 0; i < k; ++i) hits.push_back({scores[i], static_cast<int64_t>(labels[i])});
    // The heap FAISS keeps leaves rows of equal score in no set order; store
    // order is what a reader of the results expects (and what the scan gives).
    // Empty slots (position -1) and NaN scores go last.
    std::stable_sort(hits.begin(), hits.end(), [](const IndexHit& a, const IndexHit& b) {
        if ((a.position < 0) != (b.position < 0)) return b.position < 0;
        bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.score != b.score) return a.score > b.score;
        return a.position < b.position;
    });
    return hits;
}

}  // namespace tolvane::flat_store
