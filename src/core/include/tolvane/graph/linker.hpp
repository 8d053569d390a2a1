// Edge weights and the batch linker: which pairs of a whole graph a batch add
// updates, with their shared counts and similarities, in the order the updates
// are applied.
//
// The plain algorithm visits all n(n-1)/2 pairs, intersects three sets for each
// and reads a full n x n similarity matrix. The linker gets the same decisions
// from an inverted index (only pairs that share an item meet), a float32 screen
// over the vectors (only pairs that may reach the threshold survive) and the
// pairs that already have an edge; every similarity it reports is the exact
// cosine_similarity of the pair.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tolvane/graph/features.hpp"
#include "tolvane/graph/similarity.hpp"

namespace tolvane::graph {

struct Weights {
    double similarity_threshold = 0.75;
    double tag_weight = 1.0;
    double entity_weight = 1.2;
    double key_point_weight = 1.1;
    double embedding_weight = 2.5;
};

// shared_tags x tag_weight + shared_entities x entity_weight + shared_key_points x
// key_point_weight, added in that order, plus similarity x embedding_weight when
// the similarity is at least the threshold.
double edge_weight(const Weights& w, int64_t shared_tags, int64_t shared_entities, int64_t shared_key_points,
                   double similarity);

// One edge's fields, and _update_edge's rule for them: the counts replaced,
// the similarity the highest ever given (a fresh edge starts from 0.0), the
// weight the one computed now. The edge store and the host's edge objects both
// keep their fields by it.
struct EdgeFields {
    int64_t shared_tags = 0;
    int64_t shared_entities = 0;
    int64_t shared_key_points = 0;
    double embedding_similarity = 0.0;
    double weight = 0.0;

    void update(const int64_t shared[kCategories], double similarity, double w) {
        shared_tags = shared[0];
        shared_entities = shared[1];
        shared_key_points = shared[2];
        if (similarity > embedding_similarity) embedding_similarity = similarity;
        weight = w;
    }
};

struct PairUpdate {
    uint32_t i, j;  // node positions, i < j
    int64_t shared[kCategories];
    double similarity;
    double weight;
    bool existing;  // the pair had an edge before the batch
    // The similarity was not computed: it lies below the (positive) threshold,
    // `similarity` is 0.0 and the weight that of the counts alone.
    bool deferred = false;
};

class BatchLinker {
public:
    // `nodes` in graph order; their ids and vectors are copied, so the linker
    // works on its own data only. `existing` holds the pairs (i < j) that have
    // an edge now.
    BatchLinker(const std::vector<const NodeFeatures*>& nodes, const Weights& w,
                std::vector<std::pair<uint32_t, uint32_t>> existing, Simd simd = best_simd());

    // New pairs that share items and that the screen shows to lie below the
    // threshold get no exact similarity (PairUpdate::deferred). Off by default.
    void defer_similarities(bool on) { defer_ = on; }

    // Builds the inverted index, the vector groups and the screen. Pure numeric
    // work on the linker's own data (the caller may release the host's lock).
    void prepare();

    // Appends the updates of the next rows, in pair order (earlier node, then
    // later node), stopping once out has reached soft_limit (rows run a
    // band at a time, on `threads` threads). Returns false once every row is done.
    bool next(std::vector<PairUpdate>& out, size_t soft_limit, size_t threads = 1);

    // Pairs whose exact similarity was computed, and pairs the screen kept (for
    // benchmarks and tests).
    size_t exact_count() const;
    size_t screened_count() const { return screened_count_; }

private:
    // What one thread needs to work out a row.
    struct Scratch {
        std::vector<int32_t> cnt[kCategories];
        std::vector<uint32_t> stamp, ex_mark, screen_mark;
        std::vector<uint32_t> touched, cand;
        std::vector<const double*> exact_ptr;
        std::vector<double> exact_norm, exact_out;
        size_t exact_count = 0;
    };
    void row(uint32_t i, std::vector<PairUpdate>& out, Scratch& s);

    struct Node {
        const ConceptId* concepts[kCategories];
        uint32_t n_concepts[kCategories];
        const double* vector;  // null: no vector
        uint32_t dim;
        double norm, sq_norm;
    };
    std::vector<ConceptId> concept_arena_;
    std::vector<double> vector_arena_;  // every vector, contiguous
    std::vector<Node> nodes_;
    Weights w_;
    Simd simd_;
    uint32_t n_;
    uint32_t row_ = 0;
    bool dense_ = false;  // 0.0 >= threshold: every pair passes the similarity test
    bool defer_ = false;

    // Inverted index per category: CSR over concept ids, positions ascending,
    // and for each (node, item) the place of the node in that item's list.
    std::vector<uint32_t> post_start_[kCategories];
    std::vector<uint32_t> post_nodes_[kCategories];
    std::vector<uint32_t> self_at_[kCategories];
    std::vector<uint32_t> self_start_[kCategories];

    // Vector groups (one per vector length): group of each node (UINT32_MAX: no
    // vector), members ascending, and members whose scale the screen cannot vouch for.
    std::vector<uint32_t> group_of_;
    std::vector<std::vector<uint32_t>> members_;
    std::vector<std::vector<uint32_t>> unsafe_;
    std::vector<uint8_t> unsafe_flag_;
    std::vector<std::vector<uint32_t>> screen_hits_;  // per node, global positions ascending

    std::vector<uint32_t> ex_start_, ex_to_;  // existing pairs, CSR by earlier node

    std::vector<Scratch> scratch_;  // one per thread, made as needed
    std::vector<std::vector<PairUpdate>> band_out_;
    size_t screened_count_ = 0;
};

}  // namespace tolvane::graph
