#include "tolvane/flat_store/vector_index.hpp"

#include "tolvane/common/parallel.hpp"

#include <immintrin.h>

#include "tolvane/flat_store/faiss_ops.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::flat_store {

namespace {

// ---------------------------------------------------------------- scoring kernels
//
// A query is scored against every row of the index: one inner product per row
// over rows FAISS stores contiguously. The FAISS build this links against is
// made for any x86-64, so its own kernels run one lane at a time; these use
// the widest vectors the CPU has. Scores stay float32 inner products; only the
// order of the additions inside one product differs.

using Kernel = void (*)(const float* q, const float* rows, size_t d, size_t count, float* out);

// Asks for the row four ahead while this one is scored: the hardware's own
// prefetcher alone leaves each core waiting on the cache.
inline void prefetch_row(const float* row, size_t d) {
    const char* p = reinterpret_cast<const char*>(row);
    for (size_t b = 0; b < d * sizeof(float); b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}
constexpr size_t kAhead = 4;

// GCC 12's AVX-512 headers start some shuffles from an "undefined" vector and
// then warn about it; nothing here reads an undefined lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void products_avx512(const float* q, const float* rows, size_t d, size_t count,
                                                        float* out) {
    for (size_t r = 0; r < count; ++r) {
        const float* x = rows + r * d;
        if (r + kAhead < count) prefetch_row(x + kAhead * d, d);
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
        size_t j = 0;
        for (; j + 32 <= d; j += 32) {
            a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + j), _mm512_loadu_ps(q + j), a0);
            a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + j + 16), _mm512_loadu_ps(q + j + 16), a1);
        }
        for (; j + 16 <= d; j += 16) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + j), _mm512_loadu_ps(q + j), a0);
        if (j < d) {
            __mmask16 m = static_cast<__mmask16>((1u << (d - j)) - 1);
            a1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, q + j), a1);
        }
        __m512 s = _mm512_add_ps(a0, a1);
        s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(1, 0, 3, 2)));
        s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
        __m128 h = _mm512_castps512_ps128(s);
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        out[r] = _mm_cvtss_f32(h);
    }
}

#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) void products_avx2(const float* q, const float* rows, size_t d, size_t count,
                                                       float* out) {
    for (size_t r = 0; r < count; ++r) {
        const float* x = rows + r * d;
        if (r + kAhead < count) prefetch_row(x + kAhead * d, d);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        size_t j = 0;
        for (; j + 16 <= d; j += 16) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(q + j), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j + 8), _mm256_loadu_ps(q + j + 8), a1);
        }
        for (; j + 8 <= d; j += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(q + j), a0);
        __m256 s = _mm256_add_ps(a0, a1);
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        float sum = _mm_cvtss_f32(h);
        for (; j < d; ++j) sum += x[j] * q[j];
        out[r] = sum;
    }
}

void products_faiss(const float* q, const float* rows, size_t d, size_t count, float* out) {
    const auto inner_product = faiss_ops().inner_product;
    for (size_t r = 0; r < count; ++r) out[r] = inner_product(q, rows + r * d, d);
}

Kernel pick_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return products_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return products_avx2;
    return products_faiss;
}

const Kernel kProducts = pick_kernel();

}  // namespace

bool score_rows_with(std::string_view kernel, const float* q, const float* rows, size_t d, size_t count,
                     float* out) {
    __builtin_cpu_init();
    if (kernel == "avx512" && __builtin_cpu_supports("avx512f")) {
        products_avx512(q, rows, d, count, out);
    } else if (kernel == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        products_avx2(q, rows, d, count, out);
    } else if (kernel == "portable") {
        products_faiss(q, rows, d, count, out);
    } else {
        return false;
    }
    return true;
}

namespace {

// ---------------------------------------------------------------- ranking

// Best first: higher score, then earlier row; NaN after every number.
bool better(const IndexHit& a, const IndexHit& b) {
    bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.position < b.position;
}

// Offers `n` scored rows, the first of them row `first`, to a heap of the k
// best whose top is the worst.
void keep_best(const float* scores, size_t first, size_t n, size_t k, std::vector<IndexHit>& heap) {
    for (size_t i = 0; i < n; ++i) {
        IndexHit h{scores[i], static_cast<int64_t>(first + i)};
        if (heap.size() < k) {
            heap.push_back(h);
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (better(h, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = h;
            std::push_heap(heap.begin(), heap.end(), better);
        }
    }
}

constexpr size_t kBlock = 1024;

// The k best rows of [first, last), kept in a heap whose top is the worst.
void best_rows(const float* q, const float* rows, size_t d, size_t first, size_t last, size_t k,
               std::vector<IndexHit>& heap) {
    float scores[kBlock];
    heap.clear();
    heap.reserve(k + 1);
    for (size_t b = first; b < last; b += kBlock) {
        size_t n = std::min(kBlock, last - b);
        kProducts(q, rows + b * d, d, n, scores);
        keep_best(scores, b, n, k, heap);
    }
}

// The k best of the ranges' heaps, best first.
std::vector<IndexHit> merge_best(std::vector<std::vector<IndexHit>>& heaps, size_t k) {
    std::vector<IndexHit> hits;
    for (auto& h : heaps) hits.insert(hits.end(), h.begin(), h.end());
    std::sort(hits.begin(), hits.end(), better);
    if (hits.size() > k) hits.resize(k);
    return hits;
}

// Floats per thread below which another thread does not pay for itself.
constexpr size_t kPerThread = size_t{1} << 21;

}  // namespace

VectorIndex::VectorIndex(size_t dim) : dim_(dim), index_(faiss_ops().create(static_cast<int64_t>(dim))) {}

VectorIndex::~VectorIndex() { faiss_ops().destroy(index_); }

// faiss::fvec_renorm_L2's arithmetic for one row. That function opens an
// OpenMP team whatever the row count, and its threads then stay in the
// process for good; a flat index never needs them.
void VectorIndex::normalize(float* row) const {
    float nr = faiss_ops().norm_l2sqr(row, dim_);
    if (nr > 0) {
        const float inv = 1.0 / std::sqrt(nr);
        for (size_t j = 0; j < dim_; ++j) row[j] *= inv;
    }
}

size_t VectorIndex::size() const { return static_cast<size_t>(faiss_ops().ntotal(index_)); }

const float* VectorIndex::row(size_t i) const { return faiss_ops().rows(index_) + i * dim_; }

void VectorIndex::add(const double* rows, size_t count) {
    std::vector<float> m(rows, rows + count * dim_);
    add(m.data(), count);
}

void VectorIndex::add(float* rows, size_t count) {
    if (count == 0) return;
    for (size_t r = 0; r < count; ++r) normalize(rows + r * dim_);
    faiss_ops().add(index_, static_cast<int64_t>(count), rows);
}

std::vector<float> VectorIndex::scaled_query(const double* query) const {
    std::vector<float> q(query, query + dim_);
    normalize(q.data());
    return q;
}

float VectorIndex::score(const float* scaled_query, const double* row) const {
    std::vector<float> r(row, row + dim_);
    normalize(r.data());
    // A row's score depends on its own floats only, wherever it lies among others.
    float out = 0.0f;
    kProducts(scaled_query, r.data(), dim_, 1, &out);
    return out;
}

bool VectorIndex::ranks_before(const IndexHit& a, const IndexHit& b) { return better(a, b); }

std::vector<IndexHit> VectorIndex::search(const double* query, size_t k) const {
    const size_t n = size();
    k = std::min(k, n);
    if (k == 0) return {};
    const std::vector<float> q = scaled_query(query);
    const float* rows = faiss_ops().rows(index_);

    // Contiguous ranges of rows, one a thread, each with its own k best; the
    // k best of all are among them.
    const size_t threads = useful_threads(n * dim_, kPerThread);
    std::vector<std::vector<IndexHit>> heaps(threads);
    for (auto& h : heaps) h.reserve(k + 1);
    const size_t per = (n + threads - 1) / threads;
    run_parallel(threads, [&](size_t t) {
        size_t first = std::min(n, t * per), last = std::min(n, first + per);
        best_rows(q.data(), rows, dim_, first, last, k, heaps[t]);
    });
    return merge_best(heaps, k);
}

std::vector<IndexHit> VectorIndex::search_rows(const double* query, size_t n,
                                               const std::function<const double*(size_t)>& row, size_t k) const {
    k = std::min(k, n);
    if (k == 0) return {};
    const std::vector<float> q = scaled_query(query);
    // A row's score depends on its own floats only: each range's rows are
    // taken as floats and scaled a block at a time, as add() takes them.
    const size_t threads = useful_threads(n * dim_, kPerThread);
    std::vector<std::vector<IndexHit>> heaps(threads);
    const size_t per = (n + threads - 1) / threads;
    constexpr size_t kRows = 64;  // a block's floats stay in the core's cache
    run_parallel(threads, [&](size_t t) {
        const size_t first = std::min(n, t * per), last = std::min(n, first + per);
        std::vector<float> block(kRows * dim_);
        float scores[kRows];
        heaps[t].reserve(k + 1);
        for (size_t b = first; b < last; b += kRows) {
            const size_t count = std::min(kRows, last - b);
            for (size_t r = 0; r < count; ++r) {
                float* to = block.data() + r * dim_;
                const double* x = row(b + r);
                std::copy(x, x + dim_, to);
                normalize(to);
            }
            kProducts(q.data(), block.data(), dim_, count, scores);
            keep_best(scores, b, count, k, heaps[t]);
        }
    });
    return merge_best(heaps, k);
}

}  // namespace tolvane::flat_store
