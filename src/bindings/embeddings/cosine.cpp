// cosine_similarity over two lists of numbers.
#include <vector>

#include "embeddings/embeddings.hpp"
#include "tolvane/embeddings/cosine.hpp"

namespace tolvane::embeddings::bind {

namespace {

nb::object cosine_similarity(nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("embedding1", Kind::List), req("embedding2", Kind::List)};
    auto a = parse_args("cosine_similarity", args, kwargs, params);
    thread_local std::vector<double> x, y;
    list_to_doubles(a["embedding1"], x);
    list_to_doubles(a["embedding2"], y);
    return nb::float_(tolvane::embeddings::cosine_similarity(x.data(), x.size(), y.data(), y.size()));
}

}  // namespace

void bind_cosine(nb::module_& m) {
    m.def("cosine_similarity", &cosine_similarity,
          "Cosine similarity of two vectors.\n\n"
          "Args: embedding1, embedding2: lists of numbers.\n"
          "Returns: a float; 0.0 for an empty vector, unequal lengths or a zero norm.\n"
          "Raises: TypeError when either argument is not a list.");
}

}  // namespace tolvane::embeddings::bind
