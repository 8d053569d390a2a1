#include "tolvane/flat_store/scan.hpp"

#include <algorithm>

#include "tolvane/embeddings/cosine.hpp"

namespace tolvane::flat_store {

void ScanRanker::offer(const double* vec, size_t size, size_t tag) {
    double s = embeddings::cosine_similarity(query_, size_, vec, size);
    if (s >= threshold_) hits_.push_back({s, tag});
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
