/*
 * Screens all row pairs for a float32 cosine at or above a cut. UnitMatrix32 stores each unit row
 * twice: row-major with rows padded to a multiple of 16 floats, and in column-interleaved panels
 * where one dimension of kPanel consecutive rows is contiguous. screen_pairs hands bands of rows
 * to threads, runs a kernel chosen by the Simd value over MR rows against one panel, and turns
 * each returned bitmask into column indices appended to hits[r] for columns above r only.
 * screen_margin bounds how far that float32 product can drift from the exact cosine.
 */
#include "tolvane/graph/similarity.hpp"

#include "tolvane/common/parallel.hpp"

// GCC 12's AVX-512 intrinsics start their results from an "undefined"
// register, which its own flow analysis then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tolvane::graph {

// ---------------------------------------------------------------- float32 screen
UnitMatrix32::UnitMatrix32(size_t n, size_t d)
    : n_(n), d_(d), dp_((d + 15) / 16 * 16), rows_(n * dp_, 0.0f),
      panels_((n + kPanel - 1) / kPanel * kPanel * d, 0.0f) {}

// Row r lands in panel r / kPanel at lane r % kPanel, with dimension k stored k * kPanel floats
// past that lane; rows never set stay zero, as do the pad rows of the last panel.
void UnitMatrix32::set_row(size_t r, const double* v, double norm) {
    float* row = rows_.data() + r * dp_;
    float* col = panels_.data() + (r / kPanel) * d_ * kPanel + (r % kPanel);
    for (size_t k = 0; k < d_; ++k) {
        float u = static_cast<float>(v[k] / norm);
        row[k] = u;
        col[k * kPanel] = u;
    }
}

// Example: d = 1024 gives 1032 * 2^-23, about 1.23e-4, plus 1e-9.
double screen_margin(size_t d) {
    // Rounding the unit vectors to float32 and summing d products in float32
    // each move the result by at most about (d + 2) * 2^-24 for unit vectors;
    // twice that, plus a little, is the margin.
    return static_cast<double>(d + 8) * std::ldexp(1.0, -23) + 1e-9;
}

namespace {

constexpr size_t kSuperRows = 96;

// Computes MR rows against 32 panel columns, two 16-lane accumulators per row, each dimension
// broadcasting A[r][k] and fusing a multiply-add; bit c of masks[r] is set when column c reaches
// cut, and an ordered compare leaves NaN results unset.
template <int MR>
__attribute__((target("avx512f"))) inline void tile_avx512(const float* A, size_t lda, const float* P, size_t d,
                                                           __m512 cut, uint32_t* masks) {
    __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
    for (size_t k = 0; k < d; ++k) {
        __m512 b0 = _mm512_loadu_ps(P + k * UnitMatrix32::kPanel);
        __m512 b1 = _mm512_loadu_ps(P + k * UnitMatrix32::kPanel + 16);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            __m512 av = _mm512_set1_ps(A[r * lda + k]);
            acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        uint32_t lo = _mm512_cmp_ps_mask(acc0[r], cut, _CMP_GE_OQ);
        uint32_t hi = _mm512_cmp_ps_mask(acc1[r], cut, _CMP_GE_OQ);
        masks[r] = lo | (hi << 16);
    }
}

// Covers 16 columns as two 8-lane halves and ORs its bits into masks at shift, so tile_avx2 must
// zero masks before calling it twice, at shifts 0 and 16.
template <int MR>
__attribute__((target("avx2,fma"))) inline void half_avx2(const float* A, size_t lda, const float* P, size_t d,
                                                          __m256 cut, uint32_t* masks, int shift) {
    __m256 acc0[MR], acc1[MR];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    for (size_t k = 0; k < d; ++k) {
        __m256 b0 = _mm256_loadu_ps(P + k * UnitMatrix32::kPanel);
        __m256 b1 = _mm256_loadu_ps(P + k * UnitMatrix32::kPanel + 8);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            __m256 av = _mm256_broadcast_ss(A + r * lda + k);
            acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        uint32_t lo = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(acc0[r], cut, _CMP_GE_OQ)));
        uint32_t hi = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(acc1[r], cut, _CMP_GE_OQ)));
        masks[r] |= (lo | (hi << 8)) << shift;
    }
}

template <int MR>
__attribute__((target("avx2,fma"))) inline void tile_avx2(const float* A, size_t lda, const float* P, size_t d,
                                                          __m256 cut, uint32_t* masks) {
    for (int r = 0; r < MR; ++r) masks[r] = 0;
    half_avx2<MR>(A, lda, P, d, cut, masks, 0);
    half_avx2<MR>(A, lda, P + 16, d, cut, masks, 16);
}

// Same mask layout without vector instructions; separate multiply and add may round differently
// from the fused kernels.
void tile_scalar(int mr, const float* A, size_t lda, const float* P, size_t d, float cut, uint32_t* masks) {
    for (int r = 0; r < mr; ++r) {
        float acc[UnitMatrix32::kPanel] = {};
        const float* a = A + r * lda;
        for (size_t k = 0; k < d; ++k) {
            const float* p = P + k * UnitMatrix32::kPanel;
            for (size_t c = 0; c < UnitMatrix32::kPanel; ++c) acc[c] += a[k] * p[c];
        }
        uint32_t m = 0;
        for (size_t c = 0; c < UnitMatrix32::kPanel; ++c) {
            if (acc[c] >= cut) m |= 1u << c;
        }
        masks[r] = m;
    }
}

// Maps a runtime row count to a fixed-size kernel; any mr outside 1 to 12 returns with masks
// unwritten, and screen_pairs never passes more than its MR.
__attribute__((target("avx512f"))) void rows_avx512(int mr, const float* A, size_t lda, const float* P, size_t d,
                                                    float cut, uint32_t* masks) {
    __m512 c = _mm512_set1_ps(cut);
    switch (mr) {
#define TOLVANE_CASE(N) \
    case N: return tile_avx512<N>(A, lda, P, d, c, masks);
        TOLVANE_CASE(1) TOLVANE_CASE(2) TOLVANE_CASE(3) TOLVANE_CASE(4) TOLVANE_CASE(5) TOLVANE_CASE(6)
        TOLVANE_CASE(7) TOLVANE_CASE(8) TOLVANE_CASE(9) TOLVANE_CASE(10) TOLVANE_CASE(11) TOLVANE_CASE(12)
#undef TOLVANE_CASE
        default: return;
    }
}

__attribute__((target("avx2,fma"))) void rows_avx2(int mr, const float* A, size_t lda, const float* P, size_t d,
                                                   float cut, uint32_t* masks) {
    __m256 c = _mm256_set1_ps(cut);
    switch (mr) {
#define TOLVANE_CASE(N) \
    case N: return tile_avx2<N>(A, lda, P, d, c, masks);
        TOLVANE_CASE(1) TOLVANE_CASE(2) TOLVANE_CASE(3) TOLVANE_CASE(4) TOLVANE_CASE(5) TOLVANE_CASE(6)
#undef TOLVANE_CASE
        default: return;
    }
}

}  // namespace

void screen_pairs(const UnitMatrix32& m, float cut, std::vector<std::vector<uint32_t>>& hits, Simd simd) {
    const size_t n = m.size(), d = m.dim(), lda = m.row_stride();
    if (n < 2) return;
    const size_t panels = (n + UnitMatrix32::kPanel - 1) / UnitMatrix32::kPanel;
    // Twelve rows keep 24 accumulators plus two panel loads inside AVX-512's 32 vector registers;
    // six rows keep 12 plus two inside AVX2's 16.
    const int MR = simd == Simd::Avx512 ? 12 : simd == Simd::Avx2 ? 6 : 4;
    // Bands of rows go to threads one at a time: a band writes the hit lists
    // of its own rows only, and the early bands (longer rows of the upper
    // triangle) do not all land on one thread.
    const size_t bands = (n + kSuperRows - 1) / kSuperRows;
    // Shared band counter: each fetch_add hands one band to exactly one thread, so hits[r] for any
    // row has a single writer and needs no lock; hits must already hold n lists.
    std::atomic<size_t> next{0};
    run_parallel(useful_threads(n * n / 2 * d, size_t{1} << 24), [&](size_t) {
        uint32_t masks[12];
        for (size_t band; (band = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
            const size_t r0 = band * kSuperRows;
            const size_t r1 = std::min(n, r0 + kSuperRows);
            // Panels begin at the one holding r0, since earlier columns lie below the diagonal for
            // every row of the band.
            for (size_t p = r0 / UnitMatrix32::kPanel; p < panels; ++p) {
                const float* P = m.panel(p);
                const size_t c0 = p * UnitMatrix32::kPanel;
                for (size_t rr = r0; rr < r1; rr += static_cast<size_t>(MR)) {
                    // Rows whose whole upper part lies before this panel have nothing here.
                    if (c0 + UnitMatrix32::kPanel <= rr + 1) continue;
                    int mr = static_cast<int>(std::min<size_t>(static_cast<size_t>(MR), r1 - rr));
                    const float* A = m.row(rr);
                    switch (simd) {
                        case Simd::Avx512: rows_avx512(mr, A, lda, P, d, cut, masks); break;
                        case Simd::Avx2: rows_avx2(mr, A, lda, P, d, cut, masks); break;
                        case Simd::Scalar: tile_scalar(mr, A, lda, P, d, cut, masks); break;
                    }
                    for (int q = 0; q < mr; ++q) {
                        uint32_t bits = masks[q];
                        const size_t r = rr + static_cast<size_t>(q);
                        while (bits) {
                            const size_t c = c0 + static_cast<size_t>(__builtin_ctz(bits));
                            bits &= bits - 1;
                            // c > r reports each pair once, in the lower row's list; c < n drops
                            // the zero pad columns, which can pass a cut at or below zero. Columns
                            // enter each list in ascending order.
                            if (c > r && c < n) hits[r].push_back(static_cast<uint32_t>(c));
                        }
                    }
                }
            }
        }
    });
}

}  // namespace tolvane::graph
