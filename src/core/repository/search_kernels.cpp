#include "tolvane/repository/search_kernels.hpp"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "tolvane/common/neumaier.hpp"

namespace tolvane::repository {

double vector_norm(const double* v, size_t n) {
    NeumaierSum s;
    for (size_t i = 0; i < n; ++i) s.add(v[i] * v[i]);
    return std::sqrt(s.result());
}

double compensated_dot(const double* a, const double* b, size_t n) {
    NeumaierSum s;
    for (size_t i = 0; i < n; ++i) s.add(a[i] * b[i]);
    return s.result();
}

double cosine(const VecRef& q, const VecRef& v) {
    if (q.size == 0 || v.size == 0 || q.size != v.size) return 0.0;
    if (q.norm == 0.0 || v.norm == 0.0) return 0.0;
    return compensated_dot(q.data, v.data, q.size) / (q.norm * v.norm);
}

namespace {

constexpr size_t kLanes = 8;

inline double finish(double s, double c) { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }

#pragma GCC push_options
#pragma GCC target("avx2")

// Eight compensated dot products side by side. Every lane performs exactly the
// scalar NeumaierSum steps for its own candidate: the branch becomes a select
// between two side-effect-free arms, and nothing is fused or reordered.
// One compensated step on four lanes: s and c are the sums and compensations.
inline void neumaier4(__m256d& s, __m256d& c, __m256d x) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d t = _mm256_add_pd(s, x);
    const __m256d ge = _mm256_cmp_pd(_mm256_and_pd(s, abs_mask), _mm256_and_pd(x, abs_mask), _CMP_GE_OQ);
    const __m256d a = _mm256_add_pd(_mm256_sub_pd(s, t), x);
    const __m256d b = _mm256_add_pd(_mm256_sub_pd(x, t), s);
    c = _mm256_add_pd(c, _mm256_blendv_pd(b, a, ge));
    s = t;
}

// Four elements of four rows, transposed in registers: out[j] holds element
// i + j of the four rows.
inline void load4x4(const double* const* r, size_t i, __m256d* out) {
    const __m256d r0 = _mm256_loadu_pd(r[0] + i), r1 = _mm256_loadu_pd(r[1] + i);
    const __m256d r2 = _mm256_loadu_pd(r[2] + i), r3 = _mm256_loadu_pd(r[3] + i);
    const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
    out[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    out[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
    out[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    out[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

void dot8_avx2(const double* q, size_t n, const double* const* rows, double* out) {
    __m256d s_lo = _mm256_setzero_pd(), c_lo = s_lo, s_hi = s_lo, c_hi = s_lo;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d a[4], b[4];
        load4x4(rows, i, a);
        load4x4(rows + 4, i, b);
        for (int j = 0; j < 4; ++j) {
            const __m256d qj = _mm256_broadcast_sd(q + i + j);
            neumaier4(s_lo, c_lo, _mm256_mul_pd(a[j], qj));
            neumaier4(s_hi, c_hi, _mm256_mul_pd(b[j], qj));
        }
    }
    for (; i < n; ++i) {
        const __m256d qi = _mm256_broadcast_sd(q + i);
        neumaier4(s_lo, c_lo, _mm256_mul_pd(_mm256_setr_pd(rows[0][i], rows[1][i], rows[2][i], rows[3][i]), qi));
        neumaier4(s_hi, c_hi, _mm256_mul_pd(_mm256_setr_pd(rows[4][i], rows[5][i], rows[6][i], rows[7][i]), qi));
    }
    alignas(32) double ss[8], cc[8];
    _mm256_store_pd(ss, s_lo);
    _mm256_store_pd(ss + 4, s_hi);
    _mm256_store_pd(cc, c_lo);
    _mm256_store_pd(cc + 4, c_hi);
    for (size_t lane = 0; lane < kLanes; ++lane) out[lane] = finish(ss[lane], cc[lane]);
}

#pragma GCC pop_options

void dot8_plain(const double* q, size_t n, const double* const* rows, double* out) {
    NeumaierSum acc[kLanes];
    for (size_t i = 0; i < n; ++i) {
        const double qi = q[i];
        for (size_t lane = 0; lane < kLanes; ++lane) acc[lane].add(rows[lane][i] * qi);
    }
    for (size_t lane = 0; lane < kLanes; ++lane) out[lane] = acc[lane].result();
}

void dot8(const double* q, size_t n, const double* const* rows, double* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) dot8_avx2(q, n, rows, out);
    else dot8_plain(q, n, rows, out);
}

}  // namespace

void cosine_many(const VecRef& q, const VecRef* vs, size_t n, double* out) {
    const double* pending[kLanes];
    size_t pending_at[kLanes];
    size_t count = 0;
    double dots[kLanes];
    auto flush = [&](size_t lanes) {
        // Idle lanes repeat the query itself; their results are dropped.
        for (size_t l = lanes; l < kLanes; ++l) pending[l] = q.data;
        dot8(q.data, q.size, pending, dots);
        for (size_t l = 0; l < lanes; ++l) {
            const VecRef& v = vs[pending_at[l]];
            out[pending_at[l]] = dots[l] / (q.norm * v.norm);
        }
    };
    const bool q_usable = q.size != 0 && q.norm != 0.0;
    for (size_t i = 0; i < n; ++i) {
        const VecRef& v = vs[i];
        if (!q_usable || v.size != q.size || v.norm == 0.0) {
            out[i] = 0.0;
            continue;
        }
        pending[count] = v.data;
        pending_at[count] = i;
        if (++count == kLanes) {
            flush(kLanes);
            count = 0;
        }
    }
    if (count) flush(count);
}

size_t slice_length(size_t n, int64_t limit) {
    if (limit >= 0) return std::min(n, static_cast<size_t>(limit));
    const uint64_t drop = static_cast<uint64_t>(-(limit + 1)) + 1;
    return drop >= n ? 0 : n - static_cast<size_t>(drop);
}

void rank_hits(std::vector<Ranked>& hits, int64_t limit) {
    std::stable_sort(hits.begin(), hits.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    hits.resize(slice_length(hits.size(), limit));
}

}  // namespace tolvane::repository
