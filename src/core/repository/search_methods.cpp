/*
 * Implements the search methods and result diversification. One method ranks records by the better
 * of two cosines, against a summary vector and an identifier vector. Another ranks records by the
 * share of query terms found in their token lists. There is also a Jaccard measure over sorted id
 * lists, and mmr_select, which picks results greedily while weighing relevance against redundancy.
 * For redundancy, mmr_select asks its RedundancySource only about the most recent pick against the
 * remaining candidates. It keeps each candidate's maximum similarity so far.
 */
#include "tolvane/repository/search_methods.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvane::repository {

std::vector<HybridHit> hybrid_hits(const VecRef& query, const VecRef* summary, const VecRef* identifier, size_t n,
                                   double threshold, int64_t limit) {
    std::vector<double> ss(n), si(n);
    cosine_many_rough(query, summary, n, ss.data());
    cosine_many_rough(query, identifier, n, si.data());
    // Rough cosines come first; the overload below recomputes exact ones only where they might
    // matter.
    return hybrid_hits(query, summary, identifier, std::move(ss), std::move(si), threshold, limit);
}

std::vector<HybridHit> hybrid_hits(const VecRef& query, const VecRef* summary, const VecRef* identifier,
                                   std::vector<double> ss, std::vector<double> si, double threshold, int64_t limit) {
    // A screen first: only records whose better cosine may reach the threshold
    // get their exact cosines (a hit reports both).
    const size_t n = ss.size();
    const double margin = cosine_margin(query.size);
    std::vector<Ranked> ranked;
    for (size_t i = 0; i < n; ++i) {
        const bool unsure = std::isnan(ss[i]) || std::isnan(si[i]);
        // A record is skipped when its better rough cosine falls below threshold minus margin; any
        // NaN rough value forces an exact check.
        if (!unsure && !((si[i] > ss[i] ? si[i] : ss[i]) >= threshold - margin)) continue;
        ss[i] = cosine(query, summary[i]);
        si[i] = cosine(query, identifier[i]);
        const double score = si[i] > ss[i] ? si[i] : ss[i];
        if (score >= threshold) ranked.push_back(Ranked{score, static_cast<uint32_t>(i)});
    }
    rank_hits(ranked, limit);
    std::vector<HybridHit> out;
    out.reserve(ranked.size());
    // Both exact cosines are reported, even though only the larger one ranks the hit.
    for (const Ranked& r : ranked) out.push_back(HybridHit{r.index, r.score, ss[r.index], si[r.index]});
    return out;
}

std::vector<Ranked> field_hits(const std::vector<uint32_t>& terms, const std::vector<uint32_t>& tokens,
                               const std::vector<size_t>& offsets, double threshold, int64_t limit) {
    std::vector<Ranked> ranked;
    // offsets needs one more entry than there are records, so fewer than two means no records.
    if (terms.empty() || offsets.size() < 2) return ranked;
    uint32_t top = 0;
    for (uint32_t t : terms) top = std::max(top, t);
    // weight[id]: how many query terms (repeats counted) equal that token.
    std::vector<uint32_t> weight(size_t(top) + 1, 0);
    for (uint32_t t : terms) ++weight[t];
    std::vector<uint32_t> stamp(size_t(top) + 1, UINT32_MAX);
    const double n_terms = static_cast<double>(terms.size());
    const size_t n = offsets.size() - 1;
    for (size_t r = 0; r < n; ++r) {
        uint32_t matches = 0;
        for (size_t k = offsets[r]; k < offsets[r + 1]; ++k) {
            const uint32_t id = tokens[k];
            // Each distinct token counts once per record but adds its full weight. With terms
            // {7,7,9} and a record holding token 7 twice, matches is 2 and the score is 2/3.
            if (id > top || weight[id] == 0 || stamp[id] == r) continue;
            stamp[id] = static_cast<uint32_t>(r);
            matches += weight[id];
        }
        if (matches == 0) continue;
        const double score = static_cast<double>(matches) / n_terms;
        if (score >= threshold) ranked.push_back(Ranked{score, static_cast<uint32_t>(r)});
    }
    rank_hits(ranked, limit);
    return ranked;
}

double jaccard(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // Two empty lists give 0.0 instead of dividing by a zero union.
    if (a.empty() && b.empty()) return 0.0;
    size_t i = 0, j = 0, inter = 0;
    // A merge walk that expects both lists sorted ascending: {1,2,3} and {2,3,4} give an
    // intersection of 2 and a union of 4, so 0.5.
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) ++i;
        else if (b[j] < a[i]) ++j;
        else { ++inter; ++i; ++j; }
    }
    const size_t uni = a.size() + b.size() - inter;
    return static_cast<double>(inter) / static_cast<double>(uni);
}

double clamp_diversity(double d) {
    // NaN is mapped to 1.0, the maximum diversity.
    if (d > 1.0 || std::isnan(d)) d = 1.0;
    if (d < 0.0) d = 0.0;
    return d;
}

std::vector<size_t> mmr_select(const std::vector<double>& relevance, double diversity, int64_t limit,
                               RedundancySource& source) {
    std::vector<size_t> selected;
    const size_t n = relevance.size();
    if (n == 0 || limit <= 0) return selected;
    // lam is 1 - diversity and weight works out to diversity, so diversity 0.3 scores each
    // candidate as 0.7·relevance − 0.3·redundancy.
    const double lam = 1.0 - diversity;
    const double weight = 1.0 - lam;
    std::vector<size_t> remaining(n);
    for (size_t i = 0; i < n; ++i) remaining[i] = i;
    std::vector<double> red(n, 0.0), fresh;
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(n)));
    // In the first round every redundancy is 0, so the most relevant candidate is picked first.
    while (!remaining.empty() && selected.size() < want) {
        if (!selected.empty()) {
            // Only the newest pick is compared against the remaining candidates, which keeps each
            // round linear in the number of candidates.
            source.against(selected.back(), remaining, fresh);
            for (size_t k = 0; k < remaining.size(); ++k) {
                const size_t c = remaining[k];
                // The first pick sets the maximum; later picks replace it only
                // when strictly greater, as max() over the picks in order does.
                if (selected.size() == 1 || fresh[k] > red[c]) red[c] = fresh[k];
            }
        }
        size_t best = 0;
        double best_score = 0.0;
        for (size_t k = 0; k < remaining.size(); ++k) {
            const size_t c = remaining[k];
            const double score = lam * relevance[c] - weight * red[c];
            // Strict > keeps the earliest remaining candidate on ties, and k == 0 seeds the best
            // with the first candidate even when its score is negative.
            if (k == 0 || score > best_score) {
                best = k;
                best_score = score;
            }
        }
        selected.push_back(remaining[best]);
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return selected;
}

void VectorConceptRedundancy::against(size_t picked, const std::vector<size_t>& remaining, std::vector<double>& out) {
    out.resize(remaining.size());
    const VecRef& right = vectors_[picked];
    for (size_t k = 0; k < remaining.size(); ++k) {
        const VecRef& left = vectors_[remaining[k]];
        // Cosine is used when both vectors are non-empty; otherwise the Jaccard of the two concept
        // lists stands in.
        out[k] = (left.size && right.size) ? cosine(left, right) : jaccard(concepts_[remaining[k]], concepts_[picked]);
    }
}

}  // namespace tolvane::repository
