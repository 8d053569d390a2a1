// cosine_similarity over two lists of numbers.
#include "tolvane/embeddings/cosine.hpp"

#include <vector>

#include "common/declare.hpp"
#include "embeddings/embeddings.hpp"

namespace tolvane::embeddings::bind {

namespace {

// Both lists are converted into per-thread buffers that keep their capacity between calls. The
// native cosine gets each pointer with its own length, so unequal lengths are dealt with there
// rather than here.
nb::object cosine_similarity(nb::list embedding1, nb::list embedding2) {
    thread_local std::vector<double> x, y;
    list_to_doubles(embedding1, x);
    list_to_doubles(embedding2, y);
    return nb::float_(tolvane::embeddings::cosine_similarity(x.data(), x.size(), y.data(), y.size()));
}

}  // namespace

// Registers the function with declared parameter kinds, so a non-list argument is rejected before
// the body runs.
void bind_cosine(nb::module_& m) {
    def(m,
        {.name = "cosine_similarity",
         .params = {req("embedding1", Kind::List).typed("list[float]"),
                    req("embedding2", Kind::List).typed("list[float]")},
         .returns = "float"},
        &cosine_similarity,
        "Cosine similarity of two vectors.\n\n"
        "Args: embedding1, embedding2: lists of numbers.\n"
        "Returns: a float; 0.0 for an empty vector, unequal lengths or a zero norm.\n"
        "Raises: TypeError when either argument is not a list.");
}

}  // namespace tolvane::embeddings::bind
