// The flat-file store's vector search over a recall index's vectors: through
// the store's vector index (float32 rows) when it would use one, else by the
// system's cosine over the allowed records. Over a view with a byte screen
// (a plain index's mapped screen file, or an encrypted store's decrypted
// one) the records are ranked from their screen under a proven bound, and
// only those the bound cannot rule out of the hits are read (decrypted, for
// an encrypted store) and scored exactly, as the full search scores them:
// the same records, order and scores.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "tolvane/common/parallel.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/vector_index.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

using embeddings::Simd;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The records the store's vector index would hold: those of the first
// vector's width, in store order.
std::vector<uint32_t> index_rows(const View& v) {
    std::vector<uint32_t> rows;
    uint32_t dim = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint32_t d = v.entry(i).dim;
        if (d == 0 || (dim != 0 && d != dim)) continue;
        dim = d;
        rows.push_back(static_cast<uint32_t>(i));
    }
    return rows;
}

// The index search over every vector: the rows as float32 scaled to unit
// length, the query's best twice `limit` rows, those at or above the
// threshold (a NaN score too, as the store keeps it), at most `limit`.
std::vector<size_t> index_search(const View& v, const std::vector<uint32_t>& rows, const std::vector<double>& query,
                                 double threshold, size_t limit) {
    const flat_store::VectorIndex index(v.entry(rows.front()).dim);
    const auto found = index.search_rows(
        query.data(), rows.size(), [&](size_t r) { return v.vector(rows[r]); }, std::min(rows.size(), 2 * limit));
    std::vector<size_t> out;
    for (const auto& h : found) {
        if (h.position < 0 || static_cast<size_t>(h.position) >= rows.size()) continue;
        if (static_cast<double>(h.score) < threshold) continue;
        out.push_back(rows[static_cast<size_t>(h.position)]);
        if (out.size() >= limit) break;
    }
    return out;
}

std::vector<size_t> scan(const View& v, const std::vector<double>& query, const std::vector<uint8_t>& allowed,
                         double threshold, size_t limit) {
    std::vector<flat_store::Candidate> candidates;
    for (size_t i = 0; i < v.size(); ++i) {
        const Entry& e = v.entry(i);
        if (allowed[i] && e.dim) candidates.push_back({v.vector(i), e.dim, e.norm, i});
    }
    flat_store::ScanRanker ranker(query.data(), query.size(), threshold);
    std::vector<size_t> at;
    for (const auto& h : ranker.top(candidates.data(), candidates.size(), limit)) at.push_back(h.tag);
    return at;
}

// ---------------------------------------------------------------- screened

// The query's cosine with each listed record as the two screens give it, and
// how far that may lie from the exact cosine (infinity: no bound; the
// record's vector is then read and its cosine taken exactly). The
// query's bytes times its scale lie within eq (over its norm) of the query,
// and the record's within er, so the cosine of the two screens lies within
// eq + er (1 + eq) of the exact one (Cauchy-Schwarz), the integer dot product
// being exact and the rest taken as the double's margin three times over
// (the products, the exact cosine and the norms).
struct Screened {
    std::vector<double> rough, bound;
};

Screened screen_cosines(const View& v, const std::vector<double>& query, double query_norm,
                        const std::vector<uint32_t>& list) {
    Screened s;
    const size_t n = list.size();
    s.rough.assign(n, 0.0);
    s.bound.assign(n, kInf);
    std::vector<int8_t> qbytes(query.size());
    const ScreenRow made = screen_of(query.data(), query.size(), qbytes.data());
    const bool bounded = std::isfinite(made.scale);
    const double eq = static_cast<double>(made.error) / query_norm;
    const bool wide = embeddings::best_simd() != Simd::Scalar && screen_dot_wide();
    const size_t threads = useful_threads(n, 16384);
    run_parallel(threads, [&](size_t t) {
        for (size_t r = n * t / threads; r < n * (t + 1) / threads; ++r) {
            const Entry& e = v.entry(list[r]);
            // Another width: the system's cosine is 0.0, whatever the vector.
            if (e.dim != query.size()) {
                s.bound[r] = 0.0;
                continue;
            }
            const int8_t* q = bounded ? v.byte_screen(list[r]) : nullptr;
            double rough = 0.0, bound = 0.0;
            if (!q || !screened_cosine(qbytes.data(), made.scale, eq, query_norm, e, q, wide, rough, bound)) continue;
            s.rough[r] = rough;
            s.bound[r] = bound;
        }
    });
    return s;
}

// The `top`-th highest of the lower ends (rough - bound) of the listed
// records' cosines: `top` of them are sure to score at least that. Minus
// infinity when fewer than `top` are bounded.
double floor_of(const Screened& s, size_t top) {
    std::vector<double> lows(s.rough.size());
    for (size_t r = 0; r < lows.size(); ++r) lows[r] = std::isinf(s.bound[r]) ? -kInf : s.rough[r] - s.bound[r];
    if (top == 0 || top > lows.size()) return -kInf;
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(top - 1), lows.end(),
                     std::greater<double>());
    return lows[top - 1];
}

// Reads (decrypting an encrypted view's) and checks the exact vectors of the
// records `at` lists; false when one fails its check (the view's vectors are
// then not intact).
bool open_exact(const View& v, const std::vector<size_t>& at) {
    std::atomic<bool> ok{true};
    const size_t threads = useful_threads(at.size(), 16);
    run_parallel(threads, [&](size_t t) {
        for (size_t r = at.size() * t / threads; r < at.size() * (t + 1) / threads; ++r) {
            if (!v.check_vector(at[r])) ok = false;
        }
    });
    return ok;
}

// How far the index's float32 score of a row may lie from the exact cosine
// of the row's doubles with the query's, for unit-scaled rows of width d
// whose doubles have a norm in [2^-20, 2^20] (so no float overflows, and
// the underflows cost less than 2^-40 together).
// With u = 2^-24 and g = d u / (1 - d u) (any order of d float products and
// sums): a row taken as floats turns by at most 2u, its float norm is
// within g of |y|^2, and its scale and each scaled component add 4 roundings,
// so each unit row lies within r = g (1/2 + g) + 8u of the exact unit vector;
// the float dot then lies within g (1 + r)^2 of the rows' product, which lies
// within r (2 + r) of the exact cosine.
double float_bound(size_t d) {
    const double u = 0x1p-24;
    const double g = (static_cast<double>(d) + 2.0) * u / (1.0 - (static_cast<double>(d) + 2.0) * u);
    const double r = g * (0.5 + g) + 8.0 * u;
    return g * (1.0 + r) * (1.0 + r) + r * (2.0 + r) + 0x1p-40;
}

bool in_float_range(double norm) { return norm >= 0x1p-20 && norm <= 0x1p20; }

// The index search over a view with a byte screen: the rows' float32 scores
// bounded from the screen, and only the rows that may be among the best
// twice `limit` read and scored exactly, ranked as the index ranks them.
// Nullopt when the query is out of the bound's range (the caller then
// searches every vector).
std::optional<std::vector<size_t>> screened_index_search(const View& v, const std::vector<uint32_t>& rows,
                                                         const std::vector<double>& query, double threshold,
                                                         size_t limit) {
    const double qn = embeddings::vector_norm(query.data(), query.size());
    if (!in_float_range(qn)) return std::nullopt;
    Screened s = screen_cosines(v, query, qn, rows);
    const double fb = float_bound(query.size());
    bool all_bounded = true;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (std::isinf(s.bound[r]) || !in_float_range(v.entry(rows[r]).norm)) s.bound[r] = kInf;
        else s.bound[r] += fb;
        all_bounded = all_bounded && !std::isinf(s.bound[r]);
    }
    const size_t k = std::min(rows.size(), 2 * limit);
    // When every row is bounded every score is a number, and the hits are the
    // best `limit` rows at or above the threshold: a row sure to miss it, or
    // sure to score below `limit` others, is none of them. Otherwise a NaN
    // score (kept by the threshold's test) may fill a place among the best
    // `k`: only rows sure to score below `k` others are left out.
    const size_t top = all_bounded ? std::min(k, limit) : k;
    const double floor = floor_of(s, top);
    std::vector<size_t> kept;
    std::vector<int64_t> position;
    for (size_t r = 0; r < rows.size(); ++r) {
        const double high = s.rough[r] + s.bound[r];
        if (high < floor || (all_bounded && high < threshold)) continue;
        kept.push_back(rows[r]);
        position.push_back(static_cast<int64_t>(r));
    }
    if (!open_exact(v, kept)) return std::vector<size_t>{};
    flat_store::VectorIndex index(query.size());
    const std::vector<float> q = index.scaled_query(query.data());
    std::vector<flat_store::IndexHit> hits(kept.size());
    for (size_t c = 0; c < kept.size(); ++c) hits[c] = {index.score(q.data(), v.vector(kept[c])), position[c]};
    std::sort(hits.begin(), hits.end(), flat_store::VectorIndex::ranks_before);
    if (hits.size() > k) hits.resize(k);
    std::vector<size_t> out;
    for (const auto& h : hits) {
        if (static_cast<double>(h.score) < threshold) continue;
        out.push_back(rows[static_cast<size_t>(h.position)]);
        if (out.size() >= limit) break;
    }
    return out;
}

// The scan over a view with a byte screen: the allowed records' cosines
// bounded from the screen, and only those that may reach the threshold and
// the best `limit` read and scored exactly, in store order, as the scan
// scores them.
std::vector<size_t> screened_scan(const View& v, const std::vector<double>& query,
                                  const std::vector<uint8_t>& allowed, double threshold, size_t limit) {
    std::vector<uint32_t> list;
    for (size_t i = 0; i < v.size(); ++i) {
        if (allowed[i] && v.entry(i).dim) list.push_back(static_cast<uint32_t>(i));
    }
    const double qn = embeddings::vector_norm(query.data(), query.size());
    const Screened s = screen_cosines(v, query, qn, list);
    const double floor = floor_of(s, limit);
    std::vector<size_t> kept;
    for (size_t r = 0; r < list.size(); ++r) {
        const double high = s.rough[r] + s.bound[r];
        if (high >= threshold && high >= floor) kept.push_back(list[r]);
    }
    if (limit == 0 || !open_exact(v, kept)) return {};
    std::vector<flat_store::Candidate> candidates;
    for (size_t i : kept) candidates.push_back({v.vector(i), v.entry(i).dim, v.entry(i).norm, i});
    flat_store::ScanRanker ranker(query.data(), query.size(), threshold);
    ranker.offer(candidates.data(), candidates.size());
    std::vector<size_t> at;
    for (const auto& h : ranker.take(limit)) at.push_back(h.tag);
    return at;
}

}  // namespace

std::vector<size_t> vector_search(const View& v, const std::vector<double>& query, const std::vector<uint8_t>& allowed,
                                  bool indexed, double threshold, size_t limit) {
    std::vector<uint32_t> rows;
    if (indexed) {
        rows = index_rows(v);
        if (rows.empty() || query.size() != v.entry(rows.front()).dim) indexed = false;
    }
    // The screen's source differs between a plain and an encrypted view; the
    // bound, and so the answer, does not.
    if (v.byte_screened()) {
        if (indexed) {
            if (auto found = screened_index_search(v, rows, query, threshold, limit)) return *found;
        } else {
            return screened_scan(v, query, allowed, threshold, limit);
        }
    }
    // Every vector the search compares with is read, and checked first.
    v.check_vectors(indexed ? nullptr : allowed.data());
    return indexed ? index_search(v, rows, query, threshold, limit) : scan(v, query, allowed, threshold, limit);
}

}  // namespace tolvane::recall_index
