#include "tolvane/graph/measures.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/neumaier.hpp"

namespace tolvane::graph {

double density_of(const double* weights, size_t n) {
    if (n == 0) return 0.0;
    return density_of_sum(neumaier_sum(weights, weights + n), n);
}

double density_of_sum(double sum, size_t n) { return n == 0 ? 0.0 : sum / static_cast<double>(n); }

double centrality_of(const double* weights, size_t n, int64_t total_conversations) {
    return centrality_of_sum(neumaier_sum(weights, weights + n), n, total_conversations);
}

double centrality_of_sum(double weighted, size_t n, int64_t total_conversations) {
    double divisor = total_conversations < 1 ? 1.0 : static_cast<double>(total_conversations);
    return (static_cast<double>(n) * 0.4 + weighted * 0.6) / divisor;
}

double density_entropy(const std::vector<double>& values, int64_t n_bins) {
    if (n_bins < 2) throw ValueError("n_bins must be at least 2, got " + std::to_string(n_bins) + ".");
    if (values.size() < 2) return 0.0;
    // The host's max(): the first value stays unless a later one is strictly greater.
    double top = values[0];
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] > top) top = values[i];
    }
    if (!(top > 0.0)) {
        // top <= 0.0 (and a NaN top, which no comparison lifts) gives 0.0.
        if (top <= 0.0) return 0.0;
    }
    std::vector<int64_t> counts(static_cast<size_t>(n_bins), 0);
    const double bins = static_cast<double>(n_bins);
    for (double v : values) {
        double x = v / top * bins;
        if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
        double t = std::trunc(x);
        int64_t idx;
        if (t >= bins - 1.0) {
            idx = n_bins - 1;
        } else if (t <= 0.0) {
            idx = 0;  // values below zero share the first bin
        } else {
            idx = static_cast<int64_t>(t);
        }
        ++counts[static_cast<size_t>(idx)];
    }
    const double total = static_cast<double>(values.size());
    double entropy = 0.0;
    for (int64_t c : counts) {
        if (c > 0) {
            double p = static_cast<double>(c) / total;
            entropy = entropy - p * std::log(p);
        }
    }
    return entropy / std::log(bins);
}

double round4(double x) {
    if (!std::isfinite(x)) return x;
    // glibc prints the exact binary value correctly rounded (ties to even), and
    // strtod reads the decimal back correctly rounded: the host's round().
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.4f", x);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return x;
    return std::strtod(buf, nullptr);
}

}  // namespace tolvane::graph
