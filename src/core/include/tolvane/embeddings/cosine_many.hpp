// cosine_similarity of one vector against many, bit for bit, several
// candidates side by side: each SIMD lane holds a different pair and runs the
// sequential compensated steps of that pair's dot product, so nothing is
// reordered. The instruction set is chosen when the program runs.
#pragma once
#include <cstddef>

namespace tolvane::embeddings {

// Instruction sets a kernel can be built for; `best_simd()` is the widest the
// running CPU offers. Tests run every variant the CPU can execute.
enum class Simd { Scalar, Avx2, Avx512 };
Simd best_simd();
bool simd_supported(Simd s);

// The norm as cosine_similarity computes it: sqrt of the compensated sum of
// squares. Computed once per vector, it changes no result.
double vector_norm(const double* v, size_t n);

// out[k] = cosine_similarity(a, b[k]) bit for bit, for m vectors of one length
// d > 0, with norms as vector_norm gives them.
void cosine_one_to_many(const double* a, double a_norm, const double* const* b, const double* b_norms, size_t m,
                        size_t d, double* out, Simd simd = best_simd());

// A vector and its norm (vector_norm's).
struct VecRef {
    const double* data = nullptr;
    size_t size = 0;
    double norm = 0.0;
};
inline VecRef make_vec(const double* v, size_t n) { return VecRef{v, n, vector_norm(v, n)}; }

// out[i] = cosine_similarity(q, vs[i]) for every i, bit for bit, for vectors
// of any length: 0.0 for an empty vector, unequal lengths or a zero norm.
void cosine_many(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd = best_simd());

// A screen for the many-cosine searches: out[i] is within cosine_margin(q.size)
// of cosine_similarity(q, vs[i]), from a plain dot product (several times
// cheaper than the compensated one); exactly 0.0 where cosine_similarity is 0.0
// for an empty vector, unequal lengths or a zero norm; NaN where no bound can
// be vouched for (a value that is not finite, norms so small that products may
// fall below the normal range). A caller takes the exact cosine wherever the
// screen's value is NaN or within the margin of what it compares with. A large
// batch is shared among a few threads.
void cosine_many_rough(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd = best_simd());
// cosine_many_rough on the calling thread only, for a caller that already
// shares its batch among threads of its own.
void cosine_many_rough_here(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd = best_simd());
// The screen's plain dot product of two vectors of length d.
double plain_dot(const double* a, const double* b, size_t d, Simd simd = best_simd());
// The screen's bound for vectors of length d: (d + 8) x 2^-52, twice the
// error of any order of d products and sums plus the final division's.
double cosine_margin(size_t d);

}  // namespace tolvane::embeddings
