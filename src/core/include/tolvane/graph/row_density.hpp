// The density that a batch build of the whole graph would give one node,
// computed from the nodes' features alone.
//
// A node's density is the mean weight of its edges, in the order a batch build
// links them (the other nodes ascending). A search that weighs only a few
// nodes by density needs those few rows of the graph, not the millions of
// edges of all of them: this walks one row at a time with an inverted index
// over the concepts and exact cosines against the vectors of the same length,
// and decides every pair exactly as BatchLinker does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolvane/graph/features.hpp"
#include "tolvane/graph/linker.hpp"
#include "tolvane/graph/similarity.hpp"

namespace tolvane::graph {

class RowDensity {
public:
    // `nodes` in graph order; they must outlive this object.
    RowDensity(const std::vector<const NodeFeatures*>& nodes, const Weights& w, Simd simd = best_simd());

    // The density of node i as calculate_densities leaves it after a batch
    // build of every node on an empty graph.
    double density(uint32_t i);

    // The weights of node i's edges, in its neighbour map's order.
    const std::vector<double>& row_weights(uint32_t i);

private:
    std::vector<const NodeFeatures*> nodes_;
    Weights w_;
    Simd simd_;
    uint32_t n_;
    bool dense_;  // 0.0 >= threshold: every pair is linked

    std::vector<uint32_t> post_start_[kCategories];
    std::vector<uint32_t> post_nodes_[kCategories];

    // Vector groups by length: group of each node (UINT32_MAX: no vector), the
    // members ascending with their vectors and norms, and each node's place in
    // its group.
    std::vector<uint32_t> group_of_, place_;
    std::vector<std::vector<uint32_t>> members_;
    std::vector<std::vector<const double*>> vectors_;
    std::vector<std::vector<double>> norms_;

    std::vector<uint32_t> stamp_, touched_, cand_;
    std::vector<int32_t> cnt_[kCategories];
    std::vector<double> sims_, weights_;
    uint32_t mark_ = 0;
};

}  // namespace tolvane::graph
