#include "tolvane/flat_store/scan.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "tolvane/common/parallel.hpp"

namespace tolvane::flat_store {

ScanRanker::ScanRanker(const double* query, size_t size, double threshold)
    : query_(query), size_(size), norm_(vector_norm(query, size)), threshold_(threshold) {}

namespace {
// Cosines of a run of candidates, appending those at or above the threshold
// in candidate order.
void score_run(const embeddings::VecRef& q, const Candidate* candidates, size_t n, double threshold,
               std::vector<ScanHit>& hits) {
    constexpr size_t kBatch = 256;
    embeddings::VecRef refs[kBatch];
    double scores[kBatch];
    for (size_t b = 0; b < n; b += kBatch) {
        size_t m = std::min(kBatch, n - b);
        for (size_t i = 0; i < m; ++i) refs[i] = {candidates[b + i].data, candidates[b + i].size, candidates[b + i].norm};
        embeddings::cosine_many(q, refs, m, scores);
        for (size_t i = 0; i < m; ++i) {
            if (scores[i] >= threshold) hits.push_back({scores[i], candidates[b + i].tag});
        }
    }
}
}  // namespace

void ScanRanker::offer(const Candidate* candidates, size_t n) {
    const embeddings::VecRef q{query_, size_, norm_};
    size_t elements = 0;
    for (size_t i = 0; i < n; ++i) elements += candidates[i].size;
    const size_t threads = useful_threads(elements, size_t{1} << 19);
    if (threads <= 1) {
        score_run(q, candidates, n, threshold_, hits_);
        return;
    }
    // Each cosine is computed alone, so splitting the candidates into runs
    // changes no bit; the runs' hits are joined in candidate order.
    std::vector<std::vector<ScanHit>> parts(threads);
    const size_t per = (n + threads - 1) / threads;
    run_parallel(threads, [&](size_t t) {
        const size_t from = std::min(n, t * per), to = std::min(n, from + per);
        score_run(q, candidates + from, to - from, threshold_, parts[t]);
    });
    for (const auto& part : parts) hits_.insert(hits_.end(), part.begin(), part.end());
}

std::vector<ScanHit> ScanRanker::top(const Candidate* candidates, size_t n, size_t top_k) {
    if (top_k == 0) return {};
    std::vector<embeddings::VecRef> refs(n);
    for (size_t i = 0; i < n; ++i) refs[i] = {candidates[i].data, candidates[i].size, candidates[i].norm};
    std::vector<double> rough(n);
    embeddings::cosine_many_rough(query(), refs.data(), n, rough.data());
    return top(candidates, rough.data(), n, top_k);
}

std::vector<ScanHit> ScanRanker::top(const Candidate* candidates, const double* rough, size_t n, size_t top_k) {
    if (top_k == 0) return {};
    // Each exact cosine lies within `margin` of its screened value (NaN: no
    // bound). When top_k candidates are sure to score at least `floor`, a
    // candidate sure to score below it is beaten by all of them and cannot
    // be among the best top_k; nor can one sure to miss the threshold.
    const double margin = embeddings::cosine_margin(size_);
    double floor = -std::numeric_limits<double>::infinity();
    if (top_k <= n) {
        std::vector<double> lows(n);
        for (size_t i = 0; i < n; ++i) lows[i] = std::isnan(rough[i]) ? floor : rough[i] - margin;
        std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(top_k - 1), lows.end(),
                         std::greater<double>());
        floor = lows[top_k - 1];
    }
    std::vector<Candidate> kept;
    for (size_t i = 0; i < n; ++i) {
        const double high = rough[i] + margin;
        if (std::isnan(rough[i]) || (high >= threshold_ && high >= floor)) kept.push_back(candidates[i]);
    }
    offer(kept.data(), kept.size());
    return take(top_k);
}

std::vector<ScanHit> ScanRanker::take(size_t top_k) {
    // A NaN never passes the threshold test, so the scores are totally ordered.
    std::stable_sort(hits_.begin(), hits_.end(), [](const ScanHit& a, const ScanHit& b) { return a.score > b.score; });
    if (hits_.size() > top_k) hits_.resize(top_k);
    return std::move(hits_);
}

std::string replace_suffix(const std::string& path, const std::string& suffix) {
    size_t name = path.rfind('/');
    name = name == std::string::npos ? 0 : name + 1;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > name) {
        for (size_t i = name; i < dot; ++i) {
            if (path[i] != '.') return path.substr(0, dot) + suffix;
        }
    }
    return path + suffix;
}

}  // namespace tolvane::flat_store
