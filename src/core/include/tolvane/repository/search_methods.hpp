// The hybrid, tag/entity and diversity cores of the repository's searches.
// They work on vectors and interned token ids that the binding extracts from
// the record maps; results are positions in the caller's candidate order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::repository {

// ---------------------------------------------------------------- hybrid
struct HybridHit {
    uint32_t index;
    double score;
    double sim_summary;
    double sim_identifier;
};

// Max-pools the query's cosines against each record's summary and identifier
// vectors (an empty vector scores 0.0), keeps scores at or above the
// threshold, ranks and cuts to the limit.
std::vector<HybridHit> hybrid_hits(const VecRef& query, const VecRef* summary, const VecRef* identifier, size_t n,
                                   double threshold, int64_t limit);
// The same for a caller that screened the vectors already: ss[i] and si[i]
// are cosine_many_rough's values for summary[i] and identifier[i].
std::vector<HybridHit> hybrid_hits(const VecRef& query, const VecRef* summary, const VecRef* identifier,
                                   std::vector<double> ss, std::vector<double> si, double threshold, int64_t limit);

// ---------------------------------------------------------------- tags and entities
// terms: the query's term ids in query order, repeats kept. Record r's item
// tokens are tokens[offsets[r] .. offsets[r+1]) (repeats allowed). A record
// scores matched terms / all terms when at least one term matches.
std::vector<Ranked> field_hits(const std::vector<uint32_t>& terms, const std::vector<uint32_t>& tokens,
                               const std::vector<size_t>& offsets, double threshold, int64_t limit);

// ---------------------------------------------------------------- diversity
// |a ∩ b| / |a ∪ b| of two sorted sets of distinct ids; 0.0 when both are empty.
double jaccard(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// Where the redundancies come from: the binding reads the record maps lazily,
// in the same order as the plain algorithm, so the same errors surface.
class RedundancySource {
public:
    virtual ~RedundancySource() = default;
    // out[k] = redundancy of candidate remaining[k] (left) with `picked` (right).
    virtual void against(size_t picked, const std::vector<size_t>& remaining, std::vector<double>& out) = 0;
};

// The diversity exactly as the reselection clamps it: above 1 or NaN gives 1,
// then below 0 gives 0.
double clamp_diversity(double d);

// Greedy maximal marginal relevance over candidates with the given relevances
// (score / best score). Each candidate's greatest redundancy is kept and raised
// after every pick, which equals recomputing the maximum over all picks in pick
// order. Returns candidate positions in pick order.
std::vector<size_t> mmr_select(const std::vector<double>& relevance, double diversity, int64_t limit,
                               RedundancySource& source);

// A source over fully known candidates: the cosine when both have a vector,
// else the Jaccard ratio of their concept ids.
class VectorConceptRedundancy : public RedundancySource {
public:
    VectorConceptRedundancy(std::vector<VecRef> vectors, std::vector<std::vector<uint32_t>> concepts)
        : vectors_(std::move(vectors)), concepts_(std::move(concepts)) {}
    void against(size_t picked, const std::vector<size_t>& remaining, std::vector<double>& out) override;

private:
    std::vector<VecRef> vectors_;
    std::vector<std::vector<uint32_t>> concepts_;
};

}  // namespace tolvane::repository
