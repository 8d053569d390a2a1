/*
 * Stores a graph's edges by number in fixed-size blocks of parallel arrays: endpoints, a
 * similarity array allocated only when needed, and one packed word holding three shared-item
 * counts plus the deferred, big-count and own-weight flags. Counts that do not fit the packing,
 * and weights that differ bitwise from the derived formula, go to side maps keyed by edge number.
 * add, update and remove change single edges and bump version_; update and remove also bump
 * rewrites_. Deferred similarities are filled in later by settle_deferred from snapshot_, and
 * weight_sums folds live edges into per-node Neumaier sums and degrees.
 */
#include "tolvane/graph/edge_store.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tolvane::graph {

namespace {
// Bitwise equality tells 0.0 from -0.0 and holds for a NaN compared with the same NaN bits, where
// == would not.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// Keeps each node's vector buffer and norm by node index; a node without a vector leaves its slot
// empty, and cosine must not be asked about it.
VectorSnapshot::VectorSnapshot(const std::vector<const NodeFeatures*>& nodes) {
    vectors_.resize(nodes.size());
    norm_.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeFeatures& f = *nodes[i];
        if (f.has_vector()) vectors_[i] = f.vector.buffer();
        norm_[i] = f.norm;
    }
}

// Goes through cosine_one_to_many with a single partner, so a settled similarity comes from the
// same routine as the batch's; both nodes must hold vectors, and the lower-numbered node's length
// is used.
double VectorSnapshot::cosine(uint32_t a, uint32_t b) const {
    // The earlier node's vector against the later one, as the batch pairs them.
    if (a > b) std::swap(a, b);
    const double* other = vectors_[b]->data();
    double out = 0.0;
    cosine_one_to_many(vectors_[a]->data(), norm_[a], &other, &norm_[b], 1, vectors_[a]->size(), &out);
    return out;
}

uint32_t EdgeStore::add(uint32_t first, uint32_t second, const int64_t shared[kCategories], double similarity,
                        double weight, const Weights& w, bool deferred) {
    // Edge numbers must stay below kNoEdge, which marks removed slots and means not found.
    if (size_ >= kNoEdge) throw std::length_error("too many edges in one graph");
    if ((size_ & kMask) == 0) blocks_.emplace_back(new Block);
    const auto e = static_cast<uint32_t>(size_++);
    Block& b = block(e);
    b.first[e & kMask] = first;
    b.second[e & kMask] = second;
    if (b.similarity) b.similarity[e & kMask] = 0.0;
    // Cleared so set() does not read stale flag bits and decrement deferred_ for an edge never
    // counted.
    b.packed[e & kMask] = 0;
    ++live_;
    EdgeFields f;
    f.update(shared, similarity, weight);
    set(e, shared, f.embedding_similarity, weight, w, deferred);
    return e;
}

// Starts from the edge's current stored similarity so EdgeFields::update can combine it with the
// new one; counts and weight are replaced outright.
void EdgeStore::update(uint32_t e, const int64_t shared[kCategories], double similarity, double weight,
                       const Weights& w) {
    ++rewrites_;
    EdgeFields f;
    f.embedding_similarity = this->similarity(e);
    f.update(shared, similarity, weight);
    set(e, shared, f.embedding_similarity, weight, w, false);
}

void EdgeStore::set(uint32_t e, const int64_t shared[kCategories], double stored_similarity, double weight,
                    const Weights& w, bool deferred) {
    ++version_;
    Block& b = block(e);
    const uint32_t k = e & kMask;
    // An edge re-set while deferred leaves the count first; it is counted again below if still
    // deferred.
    if (b.packed[k] & kDeferred) --deferred_;
    uint32_t packed = 0;
    bool small = true;
    // Packing needs every count within [0, kCountMax]; counts {2, 0, 1} pack as 2 | 0 <<
    // kCountBits | 1 << 2*kCountBits. Any count outside sends all three to big_counts_.
    for (int c = 0; c < kCategories; ++c) {
        if (shared[c] < 0 || shared[c] > kCountMax) small = false;
    }
    if (small) {
        for (int c = 0; c < kCategories; ++c) packed |= static_cast<uint32_t>(shared[c]) << (kCountBits * c);
        big_counts_.erase(e);
    } else {
        packed = kBigCounts;
        big_counts_[e] = {shared[0], shared[1], shared[2]};
    }
    if (deferred) {
        packed |= kDeferred;
        stored_similarity = 0.0;
        ++deferred_;
    }
    // The block's similarity array is allocated only once an edge needs a value other than +0.0;
    // signbit makes a -0.0 be kept exactly.
    if (stored_similarity != 0.0 || std::signbit(stored_similarity)) {
        if (!b.similarity) {
            b.similarity.reset(new double[kBlock]());
        }
    }
    if (b.similarity) b.similarity[k] = stored_similarity;
    // Written before derived() runs, since derived reads the new counts, flag and similarity from
    // the block.
    b.packed[k] = packed;
    // An edge whose weight follows the formula bit for bit costs no entry in own_weight_.
    if (same_bits(derived(e, w), weight)) {
        own_weight_.erase(e);
    } else {
        b.packed[k] = packed | kOwnWeight;
        own_weight_[e] = weight;
    }
}

void EdgeStore::remove(uint32_t e) {
    ++version_;
    ++rewrites_;
    Block& b = block(e);
    // The slot stays allocated; kNoEdge in first is what accumulate tests to skip it. Side-map
    // entries and the deferred count go with it.
    b.first[e & kMask] = kNoEdge;
    if (b.packed[e & kMask] & kDeferred) --deferred_;
    if (b.packed[e & kMask] & kBigCounts) big_counts_.erase(e);
    if (b.packed[e & kMask] & kOwnWeight) own_weight_.erase(e);
    --live_;
}

void EdgeStore::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    big_counts_.clear();
    own_weight_.clear();
    size_ = live_ = deferred_ = 0;
    snapshot_.reset();
    ++version_;
    ++rewrites_;
}

int64_t EdgeStore::shared(uint32_t e, int c) const {
    uint32_t packed = block(e).packed[e & kMask];
    if (packed & kBigCounts) return big_counts_.at(e)[c];
    return (packed >> (kCountBits * c)) & kCountMax;
}

double EdgeStore::derived(uint32_t e, const Weights& w) const {
    // A deferred similarity lies below the threshold, where it adds nothing,
    // as 0.0 adds nothing (the threshold is above 0).
    const bool deferred = block(e).packed[e & kMask] & kDeferred;
    return edge_weight(w, shared(e, 0), shared(e, 1), shared(e, 2), deferred ? 0.0 : similarity(e));
}

// snapshot_ must be set; a negative or NaN cosine becomes 0.0, as s > 0.0 is false for both.
double EdgeStore::deferred_similarity(uint32_t e) const {
    double s = snapshot_->cosine(first(e), second(e));
    return s > 0.0 ? s : 0.0;
}

void EdgeStore::settle_deferred() {
    if (deferred_ == 0) return;
    for_each([&](uint32_t e) {
        Block& b = block(e);
        const uint32_t k = e & kMask;
        if (!(b.packed[k] & kDeferred)) return;
        const double s = deferred_similarity(e);
        // A settled value is never negative or -0.0, so only a positive one needs the array
        // allocated.
        if (s != 0.0 && !b.similarity) b.similarity.reset(new double[kBlock]());
        if (b.similarity) b.similarity[k] = s;
        b.packed[k] &= ~kDeferred;
    });
    deferred_ = 0;
    ++version_;
    ++rewrites_;
}

EdgeFields EdgeStore::fields(uint32_t e, const Weights& w) const {
    EdgeFields f;
    f.shared_tags = shared(e, kTags);
    f.shared_entities = shared(e, kEntities);
    f.shared_key_points = shared(e, kKeyPoints);
    f.embedding_similarity = similarity(e);
    f.weight = weight(e, w);
    return f;
}

double EdgeStore::weight(uint32_t e, const Weights& w) const {
    if (block(e).packed[e & kMask] & kOwnWeight) return own_weight_.at(e);
    return derived(e, w);
}

// With `only`, an edge counts just for its flagged endpoints and is skipped when neither is
// flagged; without it every live edge adds at both ends.
void EdgeStore::weight_sums(size_t n, const Weights& w, const std::vector<uint8_t>* only,
                            std::vector<NeumaierSum>& sums, std::vector<uint32_t>& degree) const {
    sums.assign(n, NeumaierSum());
    degree.assign(n, 0);
    accumulate(0, w, only, sums, degree);
}

// Keeps earlier totals and adds only edges numbered from `from` on, unfiltered; the earlier edges
// must already be in the sums.
void EdgeStore::extend_weight_sums(size_t from, size_t n, const Weights& w, std::vector<NeumaierSum>& sums,
                                   std::vector<uint32_t>& degree) const {
    sums.resize(n);
    degree.resize(n, 0);
    accumulate(from, w, nullptr, sums, degree);
}

void EdgeStore::accumulate(size_t from, const Weights& w, const std::vector<uint8_t>* only,
                           std::vector<NeumaierSum>& sums, std::vector<uint32_t>& degree) const {
    // Edges whose similarity adds nothing (0.0, or deferred below the
    // threshold) take a handful of weights: the last one computed per set of
    // counts is reused.
    uint32_t last_counts = UINT32_MAX;
    double last_weight = 0.0;
    // Begins at block from >> kShift and, in that block only, at slot from & kMask: from = kBlock
    // + 5 starts at block 1, slot 5. count trims the last, partly filled block.
    for (size_t bi = from >> kShift; bi < blocks_.size(); ++bi) {
        const Block& b = *blocks_[bi];
        const size_t count = std::min(kBlock, size_ - bi * kBlock);
        for (size_t k = bi == (from >> kShift) ? (from & kMask) : 0; k < count; ++k) {
            const uint32_t a = b.first[k];
            if (a == kNoEdge) continue;
            const uint32_t z = b.second[k];
            const bool want_a = !only || (*only)[a], want_z = !only || (*only)[z];
            if (!want_a && !want_z) continue;
            const uint32_t packed = b.packed[k];
            double wt;
            if (packed & (kBigCounts | kOwnWeight)) {
                wt = weight(static_cast<uint32_t>(bi * kBlock + k), w);
            } else {
                const double sim = b.similarity && !(packed & kDeferred) ? b.similarity[k] : 0.0;
                // No big-count or own-weight bit is set on this path, so dropping kDeferred leaves
                // just the three count fields, usable as a cache key.
                const uint32_t counts = packed & ~kDeferred;
                // Only +0.0 shares the cached weight; -0.0 is computed with its own value rather
                // than the cached result.
                if (sim == 0.0 && !std::signbit(sim)) {
                    if (counts != last_counts) {
                        last_counts = counts;
                        last_weight = edge_weight(w, counts & kCountMax, (counts >> kCountBits) & kCountMax,
                                                  (counts >> (2 * kCountBits)) & kCountMax, 0.0);
                    }
                    wt = last_weight;
                } else {
                    wt = edge_weight(w, packed & kCountMax, (packed >> kCountBits) & kCountMax,
                                     (packed >> (2 * kCountBits)) & kCountMax, sim);
                }
            }
            if (want_a) {
                sums[a].add(wt);
                ++degree[a];
            }
            if (want_z) {
                sums[z].add(wt);
                ++degree[z];
            }
        }
    }
}

std::vector<uint32_t> EdgeStore::edges_of(uint32_t node) const {
    std::vector<uint32_t> out;
    for_each([&](uint32_t e) {
        if (first(e) == node || second(e) == node) out.push_back(e);
    });
    return out;
}

// Matches either orientation; if several edges join the pair, the last one visited is returned.
uint32_t EdgeStore::find(uint32_t a, uint32_t b) const {
    uint32_t found = kNoEdge;
    for_each([&](uint32_t e) {
        uint32_t x = first(e), y = second(e);
        if ((x == a && y == b) || (x == b && y == a)) found = e;
    });
    return found;
}

}  // namespace tolvane::graph
