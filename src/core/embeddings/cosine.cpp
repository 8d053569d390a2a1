#include "tolvane/embeddings/cosine.hpp"

#include <cmath>

#include "tolvane/common/neumaier.hpp"

namespace tolvane::embeddings {

double cosine_similarity(const double* a, size_t na, const double* b, size_t nb) {
    if (na == 0 || nb == 0 || na != nb) return 0.0;
    // The three sums are independent, so one loop keeps each in position order
    // while the CPU overlaps their dependency chains.
    NeumaierSum dot, n1, n2;
    for (size_t i = 0; i < na; ++i) {
        double x = a[i], y = b[i];
        dot.add(x * y);
        n1.add(x * x);
        n2.add(y * y);
    }
    double norm1 = std::sqrt(n1.result());
    double norm2 = std::sqrt(n2.result());
    if (norm1 == 0.0 || norm2 == 0.0) return 0.0;
    return dot.result() / (norm1 * norm2);
}

double compensated_sq_norm(const double* a, size_t n) {
    NeumaierSum s;
    for (size_t i = 0; i < n; ++i) s.add(a[i] * a[i]);
    return s.result();
}

}  // namespace tolvane::embeddings
