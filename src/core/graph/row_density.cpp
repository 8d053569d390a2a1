/*
 * Computes, one node at a time, the positive edge weights a batch build would give that node, and
 * their mean as its density. The constructor indexes every concept category as a compressed
 * posting list from concept id to the nodes holding it, and groups nodes that have a vector by
 * vector length. row_weights counts shared concepts through those lists, adds exact cosines within
 * the node's group, and scores each candidate with edge_weight. Scratch buffers are members reused
 * on every call, so the returned reference holds only until the next call.
 */
#include "tolvane/graph/row_density.hpp"

#include <algorithm>
#include <map>

#include "tolvane/graph/measures.hpp"

namespace tolvane::graph {

namespace {
constexpr uint32_t kNone = UINT32_MAX;
}

// dense_ is set when the threshold is at most zero: a node pair with no vectors in common still
// has cosine 0.0 >= threshold, so row_weights must consider every other node.
RowDensity::RowDensity(const std::vector<const NodeFeatures*>& nodes, const Weights& w, Simd simd)
    : nodes_(nodes), w_(w), simd_(simd), n_(static_cast<uint32_t>(nodes.size())), dense_(0.0 >= w.similarity_threshold) {
    for (int c = 0; c < kCategories; ++c) {
        ConceptId top = 0;
        size_t total = 0;
        for (const NodeFeatures* f : nodes_) {
            for (ConceptId id : f->concepts[c]) top = std::max(top, id + 1);
            total += f->concepts[c].size();
        }
        auto& start = post_start_[c];
        auto& list = post_nodes_[c];
        // Counting sort: start[id + 1] counts the nodes holding id, then prefix sums make
        // list[start[id], start[id + 1]) those nodes in ascending order. Example: node 0 holds {0,
        // 2} and node 1 holds {2}; start goes [0, 1, 0, 2] to [0, 1, 1, 3], and list is [0, 0, 1].
        start.assign(static_cast<size_t>(top) + 1, 0);
        for (const NodeFeatures* f : nodes_) {
            for (ConceptId id : f->concepts[c]) ++start[id + 1];
        }
        for (size_t k = 0; k < top; ++k) start[k + 1] += start[k];
        list.resize(total);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (uint32_t i = 0; i < n_; ++i) {
            for (ConceptId id : nodes_[i]->concepts[c]) list[fill[id]++] = i;
        }
        cnt_[c].assign(n_, 0);
    }
    group_of_.assign(n_, kNone);
    place_.assign(n_, 0);
    std::map<size_t, uint32_t> by_length;
    for (uint32_t i = 0; i < n_; ++i) {
        const NodeFeatures& f = *nodes_[i];
        if (!f.has_vector()) continue;
        // The first node of a given vector length creates that length's group; place_ is the
        // node's index within it, which is also its slot in sims_.
        auto [it, added] = by_length.emplace(f.vector.size(), static_cast<uint32_t>(members_.size()));
        if (added) {
            members_.emplace_back();
            vectors_.emplace_back();
            norms_.emplace_back();
        }
        const uint32_t g = it->second;
        group_of_[i] = g;
        place_[i] = static_cast<uint32_t>(members_[g].size());
        members_[g].push_back(i);
        vectors_[g].push_back(f.vector.data());
        norms_[g].push_back(f.norm);
    }
    stamp_.assign(n_, 0);
}

const std::vector<double>& RowDensity::row_weights(uint32_t i) {
    // A node's cnt_ entries belong to this call only when stamp_ equals mark_, so no per-call
    // clear is needed; on wrap to zero all stamps are cleared so an old stamp cannot match.
    if (++mark_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        mark_ = 1;
    }
    const NodeFeatures& a = *nodes_[i];

    // Shared items, counted per other node.
    touched_.clear();
    for (int c = 0; c < kCategories; ++c) {
        const uint32_t* list = post_nodes_[c].data();
        for (ConceptId id : a.concepts[c]) {
            for (uint32_t k = post_start_[c][id]; k < post_start_[c][id + 1]; ++k) {
                const uint32_t j = list[k];
                if (j == i) continue;
                if (stamp_[j] != mark_) {
                    stamp_[j] = mark_;
                    cnt_[0][j] = cnt_[1][j] = cnt_[2][j] = 0;
                    touched_.push_back(j);
                }
                ++cnt_[c][j];
            }
        }
    }

    // Exact cosines against every vector of the same length.
    const uint32_t g = group_of_[i];
    const double thr = w_.similarity_threshold;
    cand_.clear();
    if (g != kNone) {
        const size_t m = members_[g].size();
        sims_.resize(m);
        cosine_one_to_many(a.vector.data(), a.norm, vectors_[g].data(), norms_[g].data(), m, a.vector.size(),
                           sims_.data(), simd_);
        if (!dense_) {
            for (size_t k = 0; k < m; ++k) {
                if (sims_[k] >= thr && members_[g][k] != i) cand_.push_back(members_[g][k]);
            }
        }
    }
    if (dense_) {
        for (uint32_t j = 0; j < n_; ++j) {
            if (j != i) cand_.push_back(j);
        }
    } else {
        cand_.insert(cand_.end(), touched_.begin(), touched_.end());
        // Nodes found both by cosine and by shared concepts appear twice before unique; the sort
        // also puts weights_ in ascending node order.
        std::sort(cand_.begin(), cand_.end());
        cand_.erase(std::unique(cand_.begin(), cand_.end()), cand_.end());
    }

    // The pairs a batch build updates, in the order they enter node i's map.
    weights_.clear();
    for (uint32_t j : cand_) {
        const double sim = (g != kNone && group_of_[j] == g) ? sims_[place_[j]] : 0.0;
        int64_t st = 0, se = 0, sk = 0;
        // An untouched node still holds counts from an earlier call, so it reads as zero shared
        // items.
        if (stamp_[j] == mark_) {
            st = cnt_[0][j];
            se = cnt_[1][j];
            sk = cnt_[2][j];
        }
        if (st > 0 || se > 0 || sk > 0 || sim >= thr) {
            const double weight = edge_weight(w_, st, se, sk, sim);
            if (weight > 0.0) weights_.push_back(weight);
        }
    }
    return weights_;
}

// Mean of the positive weights with a compensated sum, 0.0 when node i has none.
double RowDensity::density(uint32_t i) {
    const std::vector<double>& w = row_weights(i);
    return density_of(w.data(), w.size());
}

}  // namespace tolvane::graph
