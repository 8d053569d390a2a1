// Node measures and display helpers of the graph that need no host objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::graph {

// Mean of the weights (compensated sum / count); 0.0 for none.
double density_of(const double* weights, size_t n);
// The same from the weights' compensated sum and their count.
double density_of_sum(double sum, size_t n);

// (degree x 0.4 + compensated sum of weights x 0.6) / total, total taken as 1
// when it is below 1.
double centrality_of(const double* weights, size_t n, int64_t total_conversations);
double centrality_of_sum(double sum, size_t n, int64_t total_conversations);

// How evenly `values` spread over n_bins equal bins covering [0, max]: 0.0 for
// everything in one bin, 1.0 for equal shares. Fewer than two values or a
// largest value <= 0 give 0.0. Negative values count in the first bin.
// Throws ValueError for n_bins < 2 and for a NaN bin position, OverflowError for
// an infinite one (the host's int() of it).
double density_entropy(const std::vector<double>& values, int64_t n_bins);

// The host's round(x, 4): the double nearest to the multiple of 0.0001 nearest
// to x's exact binary value, an exact tie going to the even neighbour.
double round4(double x);

}  // namespace tolvane::graph
