#include "tolvane/graph/similarity.hpp"

// GCC 12's AVX-512 intrinsics start their results from an "undefined"
// register, which its own flow analysis then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include <cmath>
#include <cstring>

#include "tolvane/common/neumaier.hpp"

namespace tolvane::graph {

// ---------------------------------------------------------------- CPU choice
bool simd_supported(Simd s) {
    switch (s) {
        case Simd::Scalar: return true;
        case Simd::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Simd::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

Simd best_simd() {
    static const Simd best = simd_supported(Simd::Avx512) ? Simd::Avx512
                             : simd_supported(Simd::Avx2) ? Simd::Avx2
                                                          : Simd::Scalar;
    return best;
}

// ---------------------------------------------------------------- exact cosines
namespace {

inline double finish_sum(double s, double c) { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }

inline double finish_cosine(double dot, double na, double nb) {
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (na * nb);
}

void cos_many_scalar(const double* a, double an, const double* const* b, const double* bn, size_t m, size_t d,
                     double* out) {
    for (size_t k = 0; k < m; ++k) {
        NeumaierSum s;
        const double* y = b[k];
        for (size_t i = 0; i < d; ++i) s.add(a[i] * y[i]);
        out[k] = finish_cosine(s.result(), an, bn[k]);
    }
}

// Each lane runs the scalar Neumaier step on its own pair: both branches of the
// compensation are formed and the lane's comparison picks one, which is the
// same IEEE arithmetic the scalar loop does.
// Eight pairs at a time: eight elements of each of the eight vectors are loaded
// and transposed in registers, so lane l then holds element k of vector l.
__attribute__((target("avx512f"))) inline void neumaier_step(__m512d x, __m512d& s, __m512d& c) {
    __m512d t = _mm512_add_pd(s, x);
    __mmask8 ge = _mm512_cmp_pd_mask(_mm512_abs_pd(s), _mm512_abs_pd(x), _CMP_GE_OQ);
    __m512d c1 = _mm512_add_pd(_mm512_sub_pd(s, t), x);
    __m512d c2 = _mm512_add_pd(_mm512_sub_pd(x, t), s);
    c = _mm512_add_pd(c, _mm512_mask_blend_pd(ge, c2, c1));
    s = t;
}

__attribute__((target("avx512f"))) void cos_many_avx512(const double* a, double an, const double* const* b,
                                                         const double* bn, size_t m, size_t d, double* out) {
    const __m512i lo4 = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i hi4 = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (size_t k = 0; k < m; k += 8) {
        const double* p[8];
        size_t lanes = m - k < 8 ? m - k : 8;
        for (size_t l = 0; l < 8; ++l) p[l] = b[k + (l < lanes ? l : 0)];
        __m512d s = _mm512_setzero_pd(), c = _mm512_setzero_pd();
        for (size_t i = 0; i < d; i += 8) {
            const size_t rem = d - i < 8 ? d - i : 8;
            const __mmask8 load = static_cast<__mmask8>((1u << rem) - 1u);
            __m512d r0 = _mm512_maskz_loadu_pd(load, p[0] + i), r1 = _mm512_maskz_loadu_pd(load, p[1] + i);
            __m512d r2 = _mm512_maskz_loadu_pd(load, p[2] + i), r3 = _mm512_maskz_loadu_pd(load, p[3] + i);
            __m512d r4 = _mm512_maskz_loadu_pd(load, p[4] + i), r5 = _mm512_maskz_loadu_pd(load, p[5] + i);
            __m512d r6 = _mm512_maskz_loadu_pd(load, p[6] + i), r7 = _mm512_maskz_loadu_pd(load, p[7] + i);
            __m512d t0 = _mm512_unpacklo_pd(r0, r1), t1 = _mm512_unpackhi_pd(r0, r1);
            __m512d t2 = _mm512_unpacklo_pd(r2, r3), t3 = _mm512_unpackhi_pd(r2, r3);
            __m512d t4 = _mm512_unpacklo_pd(r4, r5), t5 = _mm512_unpackhi_pd(r4, r5);
            __m512d t6 = _mm512_unpacklo_pd(r6, r7), t7 = _mm512_unpackhi_pd(r6, r7);
            // u: rows 0-3 (or 4-7) of two columns, in 256-bit halves.
            __m512d u0 = _mm512_permutex2var_pd(t0, lo4, t2), u2 = _mm512_permutex2var_pd(t0, hi4, t2);
            __m512d u1 = _mm512_permutex2var_pd(t1, lo4, t3), u3 = _mm512_permutex2var_pd(t1, hi4, t3);
            __m512d u4 = _mm512_permutex2var_pd(t4, lo4, t6), u6 = _mm512_permutex2var_pd(t4, hi4, t6);
            __m512d u5 = _mm512_permutex2var_pd(t5, lo4, t7), u7 = _mm512_permutex2var_pd(t5, hi4, t7);
            __m512d col[8] = {
                _mm512_shuffle_f64x2(u0, u4, 0x44), _mm512_shuffle_f64x2(u1, u5, 0x44),
                _mm512_shuffle_f64x2(u2, u6, 0x44), _mm512_shuffle_f64x2(u3, u7, 0x44),
                _mm512_shuffle_f64x2(u0, u4, 0xEE), _mm512_shuffle_f64x2(u1, u5, 0xEE),
                _mm512_shuffle_f64x2(u2, u6, 0xEE), _mm512_shuffle_f64x2(u3, u7, 0xEE)};
            for (size_t t = 0; t < rem; ++t) {
                neumaier_step(_mm512_mul_pd(_mm512_set1_pd(a[i + t]), col[t]), s, c);
            }
        }
        alignas(64) double ss[8], cc[8];
        _mm512_store_pd(ss, s);
        _mm512_store_pd(cc, c);
        for (size_t l = 0; l < lanes; ++l) out[k + l] = finish_cosine(finish_sum(ss[l], cc[l]), an, bn[k + l]);
    }
}

__attribute__((target("avx2,fma"))) void cos_many_avx2(const double* a, double an, const double* const* b,
                                                        const double* bn, size_t m, size_t d, double* out) {
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(sizeof(double)));
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    for (size_t k = 0; k < m; k += 4) {
        const double* ptr[4];
        size_t lanes = m - k < 4 ? m - k : 4;
        for (size_t l = 0; l < 4; ++l) ptr[l] = b[k + (l < lanes ? l : 0)];
        __m256i addr;
        std::memcpy(&addr, ptr, sizeof addr);
        __m256d s = _mm256_setzero_pd(), c = _mm256_setzero_pd();
        for (size_t i = 0; i < d; ++i) {
            __m256d y = _mm256_i64gather_pd(static_cast<const double*>(nullptr), addr, 1);
            addr = _mm256_add_epi64(addr, step);
            __m256d x = _mm256_mul_pd(_mm256_set1_pd(a[i]), y);
            __m256d t = _mm256_add_pd(s, x);
            __m256d ge = _mm256_cmp_pd(_mm256_and_pd(s, abs_mask), _mm256_and_pd(x, abs_mask), _CMP_GE_OQ);
            __m256d c1 = _mm256_add_pd(_mm256_sub_pd(s, t), x);
            __m256d c2 = _mm256_add_pd(_mm256_sub_pd(x, t), s);
            c = _mm256_add_pd(c, _mm256_blendv_pd(c2, c1, ge));
            s = t;
        }
        alignas(32) double ss[4], cc[4];
        _mm256_store_pd(ss, s);
        _mm256_store_pd(cc, c);
        for (size_t l = 0; l < lanes; ++l) out[k + l] = finish_cosine(finish_sum(ss[l], cc[l]), an, bn[k + l]);
    }
}

}  // namespace

void cosine_one_to_many(const double* a, double a_norm, const double* const* b, const double* b_norms, size_t m,
                        size_t d, double* out, Simd simd) {
    if (m == 0) return;
    switch (simd) {
        case Simd::Avx512: return cos_many_avx512(a, a_norm, b, b_norms, m, d, out);
        case Simd::Avx2: return cos_many_avx2(a, a_norm, b, b_norms, m, d, out);
        case Simd::Scalar: return cos_many_scalar(a, a_norm, b, b_norms, m, d, out);
    }
}

// ---------------------------------------------------------------- float32 screen
UnitMatrix32::UnitMatrix32(size_t n, size_t d)
    : n_(n), d_(d), dp_((d + 15) / 16 * 16), rows_(n * dp_, 0.0f),
      panels_((n + kPanel - 1) / kPanel * kPanel * d, 0.0f) {}

void UnitMatrix32::set_row(size_t r, const double* v, double norm) {
    float* row = rows_.data() + r * dp_;
    float* col = panels_.data() + (r / kPanel) * d_ * kPanel + (r % kPanel);
    for (size_t k = 0; k < d_; ++k) {
        float u = static_cast<float>(v[k] / norm);
        row[k] = u;
        col[k * kPanel] = u;
    }
}

double screen_margin(size_t d) {
    // Rounding the unit vectors to float32 and summing d products in float32
    // each move the result by at most about (d + 2) * 2^-24 for unit vectors;
    // twice that, plus a little, is the margin.
    return static_cast<double>(d + 8) * std::ldexp(1.0, -23) + 1e-9;
}

namespace {

constexpr size_t kSuperRows = 96;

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
    const int MR = simd == Simd::Avx512 ? 12 : simd == Simd::Avx2 ? 6 : 4;
    uint32_t masks[12];
    for (size_t r0 = 0; r0 < n; r0 += kSuperRows) {
        const size_t r1 = std::min(n, r0 + kSuperRows);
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
                        if (c > r && c < n) hits[r].push_back(static_cast<uint32_t>(c));
                    }
                }
            }
        }
    }
}

}  // namespace tolvane::graph
