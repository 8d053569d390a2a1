// Vector kernels of the graph: exact cosines many at a time, and the float32
// screen that finds, among all pairs of a set of unit vectors, the few whose
// similarity may reach a threshold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::graph {

// Instruction sets a kernel can be built for; `best_simd()` is the widest the
// running CPU offers. Tests run every variant the CPU can execute.
enum class Simd { Scalar, Avx2, Avx512 };
Simd best_simd();
bool simd_supported(Simd s);

// out[k] = cosine_similarity(a, b[k]) bit for bit, for m vectors of one length
// d > 0. Norms as vector_norm gives them. The lanes of a SIMD register hold
// different pairs, so each pair's three sums keep their sequential order.
void cosine_one_to_many(const double* a, double a_norm, const double* const* b, const double* b_norms, size_t m,
                        size_t d, double* out, Simd simd = best_simd());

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
