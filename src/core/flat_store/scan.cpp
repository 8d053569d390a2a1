#include "tolvane/flat_store/scan.hpp"

#include <algorithm>

namespace tolvane::flat_store {

ScanRanker::ScanRanker(const double* query, size_t size, double threshold)
    : query_(query), size_(size), norm_(vector_norm(query, size)), threshold_(threshold) {}

void ScanRanker::offer(const Candidate* candidates, size_t n) {
    const embeddings::VecRef q{query_, size_, norm_};
    constexpr size_t kBatch = 256;
    embeddings::VecRef refs[kBatch];
    double scores[kBatch];
    for (size_t b = 0; b < n; b += kBatch) {
        size_t m = std::min(kBatch, n - b);
        for (size_t i = 0; i < m; ++i) refs[i] = {candidates[b + i].data, candidates[b + i].size, candidates[b + i].norm};
        embeddings::cosine_many(q, refs, m, scores);
        for (size_t i = 0; i < m; ++i) {
            if (scores[i] >= threshold_) hits_.push_back({scores[i], candidates[b + i].tag});
        }
    }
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
