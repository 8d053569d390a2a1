// Vector search without the index: the system's cosine against each candidate.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tolvane::flat_store {

struct ScanHit {
    double score;
    size_t tag;  // the caller's name for the candidate
};

// Scores candidates one at a time, in store order, and keeps those whose
// cosine with the query is at or above the threshold.
class ScanRanker {
public:
    ScanRanker(const double* query, size_t size, double threshold)
        : query_(query), size_(size), threshold_(threshold) {}
    void offer(const double* vec, size_t size, size_t tag);
    // The kept candidates, highest score first, equal scores in the order
    // offered, at most `top_k`.
    std::vector<ScanHit> take(size_t top_k);

private:
    const double* query_;
    size_t size_;
    double threshold_;
    std::vector<ScanHit> hits_;
};

// `path` with the suffix of its file name (from the last "." after the last
// "/", leading dots excepted) replaced by `suffix`, or `suffix` added when the
// name has none. A "." in a folder name is never taken for a suffix.
std::string replace_suffix(const std::string& path, const std::string& suffix);

}  // namespace tolvane::flat_store
