// The flat-file store's vector index: an exact FAISS inner-product index over
// L2-normalised float32 rows, so that a score is a cosine similarity.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvane::flat_store {

struct IndexHit {
    float score;
    int64_t position;  // row of the index, which is the order rows were added
};

class VectorIndex {
public:
    explicit VectorIndex(size_t dim);
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    size_t dim() const { return dim_; }
    size_t size() const;

    // Adds `rows` vectors of width dim() (row-major doubles), each taken as
    // float32 and scaled to unit length.
    void add(const double* rows, size_t count);
    // The same for float32 rows, which are scaled in place.
    void add(float* rows, size_t count);

    // The k best rows for `query` (of width dim()), best first; rows of equal
    // score in the order they were added. Fewer than k when the index is smaller.
    std::vector<IndexHit> search(const double* query, size_t k) const;

    // Row `i` (below size()) as the index holds it; valid until the next add.
    const float* row(size_t i) const;
    // Scales `row` (of width dim()) to unit length as add() does.
    void normalize(float* row) const;

    // search() over `n` rows of width dim() that are not added: row(i) gives
    // row i's doubles. The same hits, scores and order as adding them in that
    // order and searching, without holding them as floats (a block of rows
    // at a time per thread; row() is called from several threads).
    std::vector<IndexHit> search_rows(const double* query, size_t n, const std::function<const double*(size_t)>& row,
                                      size_t k) const;
    // The query as search() takes it: float32, scaled to unit length.
    std::vector<float> scaled_query(const double* query) const;
    // The score search() gives a row of width dim() (as doubles) for a query
    // scaled_query() gave, bit for bit, as if the row were added: a caller
    // that can rule rows out scores only the others, without an index.
    float score(const float* scaled_query, const double* row) const;
    // search()'s order: higher score, then earlier row; NaN after every number.
    static bool ranks_before(const IndexHit& a, const IndexHit& b);

private:

    size_t dim_;
    void* index_;  // a faiss::IndexFlatIP of the FAISS library (faiss_ops.hpp)
};

// Scores `count` rows against `q` with one named kernel ("avx512", "avx2" or
// "portable") instead of the best the CPU has; false when it lacks the
// instructions. For tests of each kernel.
bool score_rows_with(std::string_view kernel, const float* q, const float* rows, size_t d, size_t count,
                     float* out);

}  // namespace tolvane::flat_store
