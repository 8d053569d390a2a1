/*
 * Scores one query vector against many candidates by cosine similarity, in an exact mode and a
 * rough mode. In the exact mode, each dot product is a Neumaier-compensated sum built by a scalar,
 * AVX2 or AVX-512 kernel, and the caller picks the kernel with simd_supported or best_simd.
 * cosine_many drops candidates whose length differs or whose norm is zero. It gathers the rest, up
 * to 256 at a time, into pointer and norm arrays for cosine_one_to_many, then scatters the scores
 * back to their places. The rough mode uses plain multi-accumulator dot products, optionally cut
 * into per-thread stretches. cosine_margin gives a tolerance that grows with the length.
 */
#include "tolvane/embeddings/cosine_many.hpp"

// GCC 12's AVX-512 intrinsics start their results from an "undefined"
// register, which its own flow analysis then reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/parallel.hpp"

namespace tolvane::embeddings {

// ---------------------------------------------------------------- CPU choice
bool simd_supported(Simd s) {
    switch (s) {
        case Simd::Scalar: return true;
        // AVX2 also requires FMA because dot_avx2 is built with fused multiply-add instructions.
        case Simd::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Simd::Avx512: return __builtin_cpu_supports("avx512f");
    }
    // Reached only for a value outside the three named enumerators.
    return false;
}

Simd best_simd() {
    // A function-local static is initialised once, even under concurrent first calls, so the CPU
    // is queried only once, and the widest supported level wins.
    static const Simd best = simd_supported(Simd::Avx512) ? Simd::Avx512
                             : simd_supported(Simd::Avx2) ? Simd::Avx2
                                                          : Simd::Scalar;
    return best;
}

double vector_norm(const double* v, size_t n) {
    NeumaierSum s;
    // The squares are summed with Neumaier compensation before the root, and n == 0 gives 0.
    for (size_t i = 0; i < n; ++i) s.add(v[i] * v[i]);
    return std::sqrt(s.result());
}

namespace {

// When a lane overflows, its compensation can become infinite or NaN, for example s = +inf gives s
// - t = NaN. Skipping c then keeps s as it is instead of turning it into NaN, and a zero c is
// skipped as a no-op.
inline double finish_sum(double s, double c) { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }

inline double finish_cosine(double dot, double na, double nb) {
    // A zero norm on either side scores 0.0 instead of dividing by zero, matching
    // cosine_similarity.
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (na * nb);
}

void cos_many_scalar(const double* a, double an, const double* const* b, const double* bn, size_t m, size_t d,
                     double* out) {
    // Each candidate's products are summed in index order, the same per-lane order the SIMD
    // kernels keep.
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
    // The ordered compare is false when either value is NaN, so such a lane takes the c2 branch.
    __mmask8 ge = _mm512_cmp_pd_mask(_mm512_abs_pd(s), _mm512_abs_pd(x), _CMP_GE_OQ);
    __m512d c1 = _mm512_add_pd(_mm512_sub_pd(s, t), x);
    __m512d c2 = _mm512_add_pd(_mm512_sub_pd(x, t), s);
    // The mask blend takes c1 where the bit is set (|s| >= |x|) and c2 elsewhere, which is
    // Neumaier's choice of the larger operand.
    c = _mm512_add_pd(c, _mm512_mask_blend_pd(ge, c2, c1));
    s = t;
}

__attribute__((target("avx512f"))) void cos_many_avx512(const double* a, double an, const double* const* b,
                                                         const double* bn, size_t m, size_t d, double* out) {
    // Positions 8 and up select from the second source, so lo4 reads 0,1,8,9,4,5,12,13. From t0 =
    // r0[0],r1[0],r0[2],r1[2],... this yields u0 = r0[0],r1[0],r2[0],r3[0] |
    // r0[4],r1[4],r2[4],r3[4]. hi4 does the same for elements 2 and 6.
    const __m512i lo4 = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i hi4 = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    // When fewer than eight candidates remain, the spare lanes reuse b[k] so every load reads a
    // real vector. Their sums are computed but never stored.
    for (size_t k = 0; k < m; k += 8) {
        const double* p[8];
        size_t lanes = m - k < 8 ? m - k : 8;
        for (size_t l = 0; l < 8; ++l) p[l] = b[k + (l < lanes ? l : 0)];
        __m512d s = _mm512_setzero_pd(), c = _mm512_setzero_pd();
        for (size_t i = 0; i < d; i += 8) {
            const size_t rem = d - i < 8 ? d - i : 8;
            // For d = 13, the second step has i = 8 and rem = 5, giving the mask 0x1f. The masked
            // load zero-fills and does not touch the bytes past the end of the vector.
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
            // 0x44 joins the low halves of u0 and u4 and 0xEE joins the high halves. col[t]
            // therefore holds element i + t of all eight vectors, in lane order.
            __m512d col[8] = {
                _mm512_shuffle_f64x2(u0, u4, 0x44), _mm512_shuffle_f64x2(u1, u5, 0x44),
                _mm512_shuffle_f64x2(u2, u6, 0x44), _mm512_shuffle_f64x2(u3, u7, 0x44),
                _mm512_shuffle_f64x2(u0, u4, 0xEE), _mm512_shuffle_f64x2(u1, u5, 0xEE),
                _mm512_shuffle_f64x2(u2, u6, 0xEE), _mm512_shuffle_f64x2(u3, u7, 0xEE)};
            // Only the real columns are added, so the zero-filled tail adds nothing to the lane
            // sums.
            for (size_t t = 0; t < rem; ++t) {
                neumaier_step(_mm512_mul_pd(_mm512_set1_pd(a[i + t]), col[t]), s, c);
            }
        }
        // _mm512_store_pd is an aligned store and needs 64-byte alignment.
        alignas(64) double ss[8], cc[8];
        _mm512_store_pd(ss, s);
        _mm512_store_pd(cc, c);
        // Only the real lanes are written, so out needs room for just m entries.
        for (size_t l = 0; l < lanes; ++l) out[k + l] = finish_cosine(finish_sum(ss[l], cc[l]), an, bn[k + l]);
    }
}

// The same lanes in two 256-bit halves. Loading four elements of four vectors
// and transposing them beats gathering one element per lane.
__attribute__((target("avx2"))) inline void neumaier4(__m256d& s, __m256d& c, __m256d x) {
    // AVX2 has no absolute-value instruction, so clearing the sign bit gives |s| and |x|.
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d t = _mm256_add_pd(s, x);
    const __m256d ge = _mm256_cmp_pd(_mm256_and_pd(s, abs_mask), _mm256_and_pd(x, abs_mask), _CMP_GE_OQ);
    const __m256d c1 = _mm256_add_pd(_mm256_sub_pd(s, t), x);
    const __m256d c2 = _mm256_add_pd(_mm256_sub_pd(x, t), s);
    // blendv reads the sign bit of each mask lane, and a true compare is all ones, so c1 is taken
    // where |s| >= |x|.
    c = _mm256_add_pd(c, _mm256_blendv_pd(c2, c1, ge));
    s = t;
}

// Four elements of four vectors, transposed: out[j] holds element i + j of each.
__attribute__((target("avx2"))) inline void load4x4(const double* const* r, size_t i, __m256d* out) {
    // Reads four doubles from each of r[0..3] starting at i, so each vector needs at least i + 4
    // elements.
    const __m256d r0 = _mm256_loadu_pd(r[0] + i), r1 = _mm256_loadu_pd(r[1] + i);
    const __m256d r2 = _mm256_loadu_pd(r[2] + i), r3 = _mm256_loadu_pd(r[3] + i);
    const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
    // 0x20 joins the low 128-bit halves, giving r0[i],r1[i],r2[i],r3[i]. 0x31 joins the high
    // halves, giving element i + 2 (and i + 3 from the hi pair).
    out[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    out[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
    out[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    out[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

__attribute__((target("avx2"))) void cos_many_avx2(const double* a, double an, const double* const* b,
                                                   const double* bn, size_t m, size_t d, double* out) {
    for (size_t k = 0; k < m; k += 8) {
        const double* p[8];
        size_t lanes = m - k < 8 ? m - k : 8;
        for (size_t l = 0; l < 8; ++l) p[l] = b[k + (l < lanes ? l : 0)];
        // Lanes 0-3 and lanes 4-7 keep separate sums and compensations, which together make eight
        // independent per-candidate sums.
        __m256d s_lo = _mm256_setzero_pd(), c_lo = s_lo, s_hi = s_lo, c_hi = s_lo;
        size_t i = 0;
        for (; i + 4 <= d; i += 4) {
            __m256d lo[4], hi[4];
            load4x4(p, i, lo);
            load4x4(p + 4, i, hi);
            for (int j = 0; j < 4; ++j) {
                const __m256d aj = _mm256_broadcast_sd(a + i + j);
                neumaier4(s_lo, c_lo, _mm256_mul_pd(aj, lo[j]));
                neumaier4(s_hi, c_hi, _mm256_mul_pd(aj, hi[j]));
            }
        }
        // The tail of d % 4 elements is read one per lane, so nothing past a vector's end is
        // loaded, and the index order is unchanged.
        for (; i < d; ++i) {
            const __m256d ai = _mm256_broadcast_sd(a + i);
            neumaier4(s_lo, c_lo, _mm256_mul_pd(ai, _mm256_setr_pd(p[0][i], p[1][i], p[2][i], p[3][i])));
            neumaier4(s_hi, c_hi, _mm256_mul_pd(ai, _mm256_setr_pd(p[4][i], p[5][i], p[6][i], p[7][i])));
        }
        // _mm256_store_pd needs 32-byte alignment.
        alignas(32) double ss[8], cc[8];
        _mm256_store_pd(ss, s_lo);
        _mm256_store_pd(ss + 4, s_hi);
        _mm256_store_pd(cc, c_lo);
        _mm256_store_pd(cc + 4, c_hi);
        for (size_t l = 0; l < lanes; ++l) out[k + l] = finish_cosine(finish_sum(ss[l], cc[l]), an, bn[k + l]);
    }
}

}  // namespace

void cosine_one_to_many(const double* a, double a_norm, const double* const* b, const double* b_norms, size_t m,
                        size_t d, double* out, Simd simd) {
    // With no candidates, nothing is read or written.
    if (m == 0) return;
    // The caller must pass a level the CPU supports, since the kernels are compiled for that
    // instruction set.
    switch (simd) {
        case Simd::Avx512: return cos_many_avx512(a, a_norm, b, b_norms, m, d, out);
        case Simd::Avx2: return cos_many_avx2(a, a_norm, b, b_norms, m, d, out);
        case Simd::Scalar: return cos_many_scalar(a, a_norm, b, b_norms, m, d, out);
    }
}

void cosine_many(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd) {
    // Candidates of the query's length go to the kernel in batches; the others
    // score 0.0 where they stand.
    constexpr size_t kBatch = 256;
    // The fixed-size stack arrays hold one batch. at[] keeps each candidate's original index so
    // its score lands back in place.
    const double* ptrs[kBatch];
    double norms[kBatch], scores[kBatch];
    size_t at[kBatch];
    size_t count = 0;
    auto flush = [&] {
        cosine_one_to_many(q.data, q.norm, ptrs, norms, count, q.size, scores, simd);
        for (size_t l = 0; l < count; ++l) out[at[l]] = scores[l];
        count = 0;
    };
    // A query with zero length or zero norm makes every score 0.0.
    const bool q_usable = q.size != 0 && q.norm != 0.0;
    for (size_t i = 0; i < n; ++i) {
        const VecRef& v = vs[i];
        if (!q_usable || v.size != q.size || v.norm == 0.0) {
            out[i] = 0.0;
            continue;
        }
        ptrs[count] = v.data;
        norms[count] = v.norm;
        at[count] = i;
        // Flushing at 256 keeps the arrays from overflowing. With 600 usable candidates, the
        // batches are 256, 256 and a final 88.
        if (++count == kBatch) flush();
    }
    if (count) flush();
}

// ---------------------------------------------------------------- screen
double cosine_margin(size_t d) { return (static_cast<double>(d) + 8.0) * 0x1p-52; }

namespace {

double dot_scalar(const double* a, const double* b, size_t d) {
    // Four independent accumulators shorten the add dependency chain. The tail goes into s0, and
    // the partial sums are combined pairwise at the end.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= d; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < d; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b, size_t d) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(),
            s3 = _mm256_setzero_pd();
    size_t i = 0;
    // Sixteen elements per step across four FMA accumulators, then a 4-wide loop, then a scalar
    // tail. For d = 22: one 16-block, one 4-block (16-19), then elements 20 and 21.
    for (; i + 16 <= d; i += 16) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
    }
    for (; i + 4 <= d; i += 4) s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
    __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    // The high 128 bits are folded onto the low half, then the two remaining lanes are added.
    __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    double r = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    for (; i < d; ++i) r += a[i] * b[i];
    return r;
}

}  // namespace

double plain_dot(const double* a, const double* b, size_t d, Simd simd) {
    // Every non-scalar level, AVX-512 included, uses the AVX2+FMA kernel.
    return simd != Simd::Scalar ? dot_avx2(a, b, d) : dot_scalar(a, b, d);
}

namespace {

// Writes only out[begin, end), so ranges that do not overlap can run at the same time.
void rough_range(const VecRef& q, const VecRef* vs, size_t begin, size_t end, double* out, bool wide) {
    const bool q_usable = q.size != 0 && q.norm != 0.0;
    // Below this a product of elements may leave the normal range, where the
    // relative bound no longer holds.
    constexpr double kTiny = 0x1p-450;
    for (size_t i = begin; i < end; ++i) {
        const VecRef& v = vs[i];
        if (i + 1 < end && vs[i + 1].data) {
            // Each vector lies on its own, where the hardware cannot guess it
            // comes next: its lines are asked for while this one is summed.
            const char* next = reinterpret_cast<const char*>(vs[i + 1].data);
            // Touches each 64-byte line of the next vector. A null next pointer skips the
            // prefetch.
            for (size_t b = 0; b < vs[i + 1].size * sizeof(double); b += 64) __builtin_prefetch(next + b);
        }
        if (!q_usable || v.size != q.size || v.norm == 0.0) {
            out[i] = 0.0;
            continue;
        }
        const double denom = q.norm * v.norm;
        // The negated compare also catches a NaN denominator. The result is NaN rather than a
        // value the relative bound may not cover.
        if (!(denom > kTiny) || !std::isfinite(denom)) {
            out[i] = std::nan("");
            continue;
        }
        const double dot = wide ? dot_avx2(q.data, v.data, q.size) : dot_scalar(q.data, v.data, q.size);
        const double c = dot / denom;
        // An overflowing dot product gives a non-finite quotient, which is reported as NaN.
        out[i] = std::isfinite(c) ? c : std::nan("");
    }
}

// Elements per thread below which another thread does not pay for itself.
constexpr size_t kRoughPerThread = size_t{1} << 18;

}  // namespace

void cosine_many_rough_here(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd) {
    rough_range(q, vs, 0, n, out, simd != Simd::Scalar);
}

void cosine_many_rough(const VecRef& q, const VecRef* vs, size_t n, double* out, Simd simd) {
    const bool wide = simd != Simd::Scalar;
    // Each value stands alone, so a large batch is cut into contiguous
    // stretches, one per thread, with the very same results.
    const size_t threads = useful_threads(n * std::max<size_t>(q.size, 1), kRoughPerThread);
    if (threads <= 1) {
        rough_range(q, vs, 0, n, out, wide);
        return;
    }
    // per = ceil(n / threads). With n = 10 and 4 threads, the ranges are [0,3), [3,6), [6,9) and
    // [9,10).
    const size_t per = (n + threads - 1) / threads;
    run_parallel(threads, [&](size_t t) {
        // Clamping to n leaves trailing threads with empty ranges, for example n = 9 with 4
        // threads gives the last one [9,9).
        const size_t begin = std::min(n, t * per);
        rough_range(q, vs, begin, std::min(n, begin + per), out, wide);
    });
}

}  // namespace tolvane::embeddings
