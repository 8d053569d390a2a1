// Vector kernels of the graph: exact cosines many at a time, and the float32
// screen that finds, among all pairs of a set of unit vectors, the few whose
// similarity may reach a threshold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvane/embeddings/cosine_many.hpp"

namespace tolvane::graph {

// The exact cosines are the system's one kernel; the screen below picks its
// instruction set the same way.
using embeddings::best_simd;
using embeddings::cosine_one_to_many;
using embeddings::Simd;
using embeddings::simd_supported;

// Unit vectors in float32, laid out for the screen: rows padded to a multiple of
// 16 floats, and the same vectors again in column panels of 32 (k-major).
class UnitMatrix32 {
public:
    static constexpr size_t kPanel = 32;
    UnitMatrix32(size_t n, size_t d);
    // Row r = v / norm (computed in double, then rounded to float).
    void set_row(size_t r, const double* v, double norm);
    size_t size() const { return n_; }
    size_t dim() const { return d_; }
    const float* row(size_t r) const { return rows_.data() + r * dp_; }
    const float* panel(size_t p) const { return panels_.data() + p * d_ * kPanel; }
    size_t row_stride() const { return dp_; }

private:
    size_t n_, d_, dp_;
    std::vector<float> rows_;
    std::vector<float> panels_;
};

// Upper bound of |float32 dot of two unit vectors of length d - exact cosine|,
// with room to spare: the screen keeps every pair whose float32 value is at
// least threshold - screen_margin(d), so no pair at or above the threshold is lost.
double screen_margin(size_t d);

// For every pair r < c of rows whose float32 dot product is >= cut, appends c
// to hits[r] (each list ascending). `hits` must have m.size() entries.
void screen_pairs(const UnitMatrix32& m, float cut, std::vector<std::vector<uint32_t>>& hits,
                  Simd simd = best_simd());

}  // namespace tolvane::graph
