// Vector search without the index: the system's cosine against each candidate.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tolvane/embeddings/cosine_many.hpp"

namespace tolvane::flat_store {

struct ScanHit {
    double score;
    size_t tag;  // the caller's name for the candidate
};

// A candidate vector with its norm (the square root of its compensated sum
// of squares, as vector_norm gives it).
struct Candidate {
    const double* data;
    size_t size;
    double norm;
    size_t tag;  // the caller's name for it
};

using embeddings::vector_norm;

// Scores candidates in store order and keeps those whose cosine with the
// query is at or above the threshold. The scores are cosine_similarity's, bit
// for bit, computed for several candidates side by side.
class ScanRanker {
public:
    ScanRanker(const double* query, size_t size, double threshold);
    void offer(const Candidate* candidates, size_t n);
    void offer(const double* vec, size_t size, size_t tag) {
        Candidate c{vec, size, vector_norm(vec, size), tag};
        offer(&c, 1);
    }
    // The kept candidates, highest score first, equal scores in the order
    // offered, at most `top_k`.
    std::vector<ScanHit> take(size_t top_k);
    // offer() of every candidate and then take(top_k), with the same hits,
    // scores and order, but with the exact cosine only for the candidates
    // that a plain dot product cannot rule out of the best `top_k`.
    std::vector<ScanHit> top(const Candidate* candidates, size_t n, size_t top_k);
    // top() for a caller that screened the candidates already: rough[i] is
    // cosine_many_rough's value for candidate i against query().
    std::vector<ScanHit> top(const Candidate* candidates, const double* rough, size_t n, size_t top_k);
    embeddings::VecRef query() const { return {query_, size_, norm_}; }

private:
    const double* query_;
    size_t size_;
    double norm_;
    double threshold_;
    std::vector<ScanHit> hits_;
};

// `path` with the suffix of its file name (from the last "." after the last
// "/", leading dots excepted) replaced by `suffix`, or `suffix` added when the
// name has none. A "." in a folder name is never taken for a suffix.
std::string replace_suffix(const std::string& path, const std::string& suffix);

}  // namespace tolvane::flat_store
