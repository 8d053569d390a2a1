// The system's one cosine similarity.
#pragma once
#include <cstddef>

namespace tolvane::embeddings {

// 0.0 for an empty vector, unequal lengths or a zero norm; otherwise
// dot / (|a| * |b|) with each of the three sums compensated (Neumaier) in
// position order. Not clamped.
double cosine_similarity(const double* a, size_t na, const double* b, size_t nb);

// Squared-norm sum of one vector, compensated as above (norm = sqrt of it).
double compensated_sq_norm(const double* a, size_t n);

}  // namespace tolvane::embeddings
