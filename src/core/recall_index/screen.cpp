// The vectors' screen of a plain recall index: a byte per component, the
// exact integer dot products of two screens, and the screen's check.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/embeddings/cosine_many.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

uint32_t screen_sum(const int8_t* q, size_t dim) { return word_sums(q, dim, dim); }

bool screened_cosine(const int8_t* a, double a_scale, double a_err, double a_norm, const Entry& e, const int8_t* b,
                     bool wide, double& rough, double& bound) {
    const double denom = a_norm * e.norm;
    rough = static_cast<double>(screen_dot(a, b, e.dim, wide)) * (a_scale * static_cast<double>(e.screen_scale)) /
            denom;
    const double err = a_err + static_cast<double>(e.screen_error) / e.norm * (1.0 + a_err);
    bound = err + 3.0 * embeddings::cosine_margin(e.dim) * (1.0 + err);
    // Norms whose product is this small leave the estimate's rounding unbounded.
    return denom > 0x1p-450 && std::isfinite(denom) && std::isfinite(rough) && std::isfinite(bound);
}

// Each component over the scale (a float: the largest magnitude over 127),
// rounded. The products scale x byte are exact in doubles, so the distance
// is computed from the very values the bytes stand for, and taken up past
// every rounding of its computation. A vector whose scale leaves the normal
// floats (no finite or no nonzero component) gets no screen.
ScreenRow screen_of(const double* x, size_t dim, int8_t* out) {
    ScreenRow row{std::numeric_limits<float>::quiet_NaN(), 0.0f, 0};
    if (dim) std::memset(out, 0, dim);  // an empty vector may come with no storage
    double top = 0.0;
    for (size_t k = 0; k < dim; ++k) {
        const double m = std::fabs(x[k]);
        if (!(m <= std::numeric_limits<double>::max())) return row;
        top = std::max(top, m);
    }
    const float scale = static_cast<float>(top / 127.0);
    if (dim > kScreenWidest || !std::isnormal(scale) || !(scale < std::numeric_limits<float>::max())) return row;
    const double s = scale;
    NeumaierSum sq;
    for (size_t k = 0; k < dim; ++k) {
        const double q = std::clamp(std::nearbyint(x[k] / s), -127.0, 127.0);
        out[k] = static_cast<int8_t>(q);
        const double d = x[k] - s * q;
        sq.add(d * d);
    }
    // Relative roundings of a few parts in 2^52, and squares below the
    // normal range (under 2^-521 in all), are taken up here.
    const double bound = std::sqrt(sq.result()) * (1.0 + 0x1p-40) + 0x1p-500;
    float error = static_cast<float>(bound);
    if (static_cast<double>(error) < bound) error = std::nextafter(error, std::numeric_limits<float>::infinity());
    row.scale = scale;
    row.error = error;
    row.sum = screen_sum(out, dim);
    return row;
}

namespace {

int64_t dot_scalar(const int8_t* a, const int8_t* b, size_t dim) {
    int64_t s = 0;
    for (size_t k = 0; k < dim; ++k) s += int32_t{a[k]} * int32_t{b[k]};
    return s;
}

// 32 products at a time: |a| times b with a's sign, each at most 127 x 127
// in magnitude, so a pair's sum fits 16 bits; the lanes' 32-bit sums hold
// up to kScreenWidest components.
__attribute__((target("avx2"))) int64_t dot_avx2(const int8_t* a, const int8_t* b, size_t dim) {
    __m256i acc = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    size_t k = 0;
    for (; k + 32 <= dim; k += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
        const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    int64_t s = 0;
    for (int32_t l : lanes) s += l;
    return s + dot_scalar(a + k, b + k, dim - k);
}

}  // namespace

bool screen_dot_wide() { return __builtin_cpu_supports("avx2"); }

int64_t screen_dot(const int8_t* a, const int8_t* b, size_t dim, bool wide) {
    return wide ? dot_avx2(a, b, dim) : dot_scalar(a, b, dim);
}

}  // namespace tolvane::recall_index
