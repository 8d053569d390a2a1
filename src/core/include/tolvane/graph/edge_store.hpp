// The edges of one graph, kept compactly: about 12 bytes per edge.
//
// Edges are numbered in insertion order and never renumbered, so the live ids
// in ascending order are the order of the graph's edge map, and the live edges
// of one node in ascending order are the order of that node's neighbour map
// (an edge enters, leaves and comes back to the edge map and to both of its
// ends' maps at the same moment; a pair that comes back gets a new id).
//
// Per edge: its two ends (node numbers, `first` the end whose id sorts first),
// and its three shared counts packed into 32 bits. The stored similarity lives
// in blocks allocated only once an edge of the block stores a non-zero value.
// The weight is not stored: it is edge_weight() of the counts and the stored
// similarity under the graph's settings, and an update whose weight that does
// not reproduce bit for bit (a similarity below the stored maximum, a negative
// one under a threshold at or below 0) keeps its weight in a side table, as
// counts that do not fit in 9 bits keep theirs.
//
// An edge that a batch made from shared items, whose similarity the batch
// knew to lie below a positive threshold without computing it, is "deferred":
// its weight is that of its counts alone, and its similarity is computed from
// the vectors as the batch read them (`VectorSnapshot`) when someone reads it.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/graph/linker.hpp"

namespace tolvane::graph {

// The vectors of a graph's nodes as a batch read them, by node number: the
// nodes' own buffers, shared. A buffer is never edited (a node that takes
// another vector takes another buffer), so holding it keeps the numbers the
// batch linked with, without a copy.
class VectorSnapshot {
public:
    explicit VectorSnapshot(const std::vector<const NodeFeatures*>& nodes);
    // cosine_similarity of nodes a and b (same length, both with a vector).
    double cosine(uint32_t a, uint32_t b) const;

private:
    std::vector<SharedDoubles::Buffer> vectors_;  // null: the node has none
    std::vector<double> norm_;
};

class EdgeStore {
public:
    static constexpr uint32_t kNoEdge = UINT32_MAX;

    // A new edge at the end of the order, made as a fresh edge updated once
    // (EdgeFields::update).
    // `deferred`: the similarity is not given; it lies below the positive
    // threshold of `w`, and the snapshot computes it for nodes first and second.
    uint32_t add(uint32_t first, uint32_t second, const int64_t shared[kCategories], double similarity,
                 double weight, const Weights& w, bool deferred = false);
    // EdgeFields::update on a kept edge.
    void update(uint32_t e, const int64_t shared[kCategories], double similarity, double weight, const Weights& w);
    void remove(uint32_t e);
    void clear();

    size_t ids() const { return size_; }  // every id given out, removed ones included
    size_t live() const { return live_; }
    bool alive(uint32_t e) const { return block(e).first[e & kMask] != kNoEdge; }
    // Whether the edge's similarity waits for a read (see above).
    bool is_deferred(uint32_t e) const { return block(e).packed[e & kMask] & kDeferred; }
    uint32_t first(uint32_t e) const { return block(e).first[e & kMask]; }
    uint32_t second(uint32_t e) const { return block(e).second[e & kMask]; }
    int64_t shared(uint32_t e, int c) const;
    double similarity(uint32_t e) const {
        const Block& b = block(e);
        if (b.packed[e & kMask] & kDeferred) return deferred_similarity(e);
        return b.similarity ? b.similarity[e & kMask] : 0.0;
    }
    double weight(uint32_t e, const Weights& w) const;
    EdgeFields fields(uint32_t e, const Weights& w) const;

    // Calls f(id) for every live edge, in order.
    template <class F> void for_each(F&& f) const {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            const Block& blk = *blocks_[b];
            const size_t n = std::min(kBlock, size_ - b * kBlock);
            for (size_t k = 0; k < n; ++k) {
                if (blk.first[k] != kNoEdge) f(static_cast<uint32_t>(b * kBlock + k));
            }
        }
    }

    // The compensated sum of each node's edge weights, in the order of its
    // neighbour map, and its degree; nodes marked 0 in `only` (when given) are
    // skipped. `n` is the node count.
    void weight_sums(size_t n, const Weights& w, const std::vector<uint8_t>* only, std::vector<NeumaierSum>& sums,
                     std::vector<uint32_t>& degree) const;
    // Brings sums that weight_sums (or this) gave when ids() was `from` up to
    // date for `n` nodes, valid while rewrites() has not changed since: every
    // edge since is a new id, so it comes last in both of its ends' orders and
    // each end's running sum goes on from where it stood, the same additions
    // in the same order as a whole pass.
    void extend_weight_sums(size_t from, size_t n, const Weights& w, std::vector<NeumaierSum>& sums,
                            std::vector<uint32_t>& degree) const;

    // The live edges of one node, in the order of its neighbour map.
    std::vector<uint32_t> edges_of(uint32_t node) const;

    // The edge of a pair, kNoEdge when there is none.
    uint32_t find(uint32_t a, uint32_t b) const;

    // A number that changes with every change.
    uint64_t version() const { return version_; }
    // A number that changes with every change other than an added edge.
    uint64_t rewrites() const { return rewrites_; }

    // The vectors deferred edges made from now on read. Every deferred edge
    // must have been settled before the snapshot is replaced.
    void set_snapshot(std::shared_ptr<const VectorSnapshot> s) { snapshot_ = std::move(s); }
    size_t deferred() const { return deferred_; }
    // Computes and stores the similarity of every deferred edge.
    void settle_deferred();

private:
    static constexpr size_t kShift = 16;
    static constexpr size_t kBlock = size_t{1} << kShift;
    static constexpr uint32_t kMask = kBlock - 1;
    static constexpr uint32_t kCountBits = 9;
    static constexpr uint32_t kCountMax = (1u << kCountBits) - 1;
    static constexpr uint32_t kDeferred = 1u << 29;
    static constexpr uint32_t kBigCounts = 1u << 30;
    static constexpr uint32_t kOwnWeight = 1u << 31;

    struct Block {
        uint32_t first[kBlock];
        uint32_t second[kBlock];
        uint32_t packed[kBlock];
        std::unique_ptr<double[]> similarity;
    };
    Block& block(uint32_t e) { return *blocks_[e >> kShift]; }
    const Block& block(uint32_t e) const { return *blocks_[e >> kShift]; }
    void set(uint32_t e, const int64_t shared[kCategories], double stored_similarity, double weight, const Weights& w,
             bool deferred);
    double derived(uint32_t e, const Weights& w) const;
    double deferred_similarity(uint32_t e) const;
    // Adds the weight of every live edge from id `from` on to its ends' sums.
    void accumulate(size_t from, const Weights& w, const std::vector<uint8_t>* only, std::vector<NeumaierSum>& sums,
                    std::vector<uint32_t>& degree) const;

    std::vector<std::unique_ptr<Block>> blocks_;
    size_t size_ = 0, live_ = 0, deferred_ = 0;
    std::shared_ptr<const VectorSnapshot> snapshot_;
    uint64_t version_ = 0, rewrites_ = 0;
    std::unordered_map<uint32_t, std::array<int64_t, kCategories>> big_counts_;
    std::unordered_map<uint32_t, double> own_weight_;
};

}  // namespace tolvane::graph
