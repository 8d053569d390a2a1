// tolvane.utils.embeddings: cosine similarity, classified provider errors, the
// on-device and Gemini embedders and the embedding generator with its cache.
#include <nanobind/nanobind.h>

#include <vector>

#include "embeddings_py.hpp"
#include "tolvane/embeddings/cosine.hpp"

namespace nb = nanobind;
using namespace tolvane::py;

namespace {

// Arguments are matched by hand against the two declared list parameters, by position or by
// keyword. They are then converted into per-thread buffers that are reused across calls on the
// same thread.
nb::object cosine_similarity(nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("embedding1", Kind::List), req("embedding2", Kind::List)};
    auto a = parse_args("cosine_similarity", args, kwargs, params);
    thread_local std::vector<double> x, y;
    list_to_doubles(a[0], x);
    list_to_doubles(a[1], y);
    return nb::float_(tolvane::embeddings::cosine_similarity(x.data(), x.size(), y.data(), y.size()));
}

}  // namespace

NB_MODULE(embeddings, m) {
    namespace te = tolvane::embeddings;
    // Leak warnings and the error translator are set up before anything is defined on the module.
    configure_leak_warnings();
    register_error_translator();
    m.def("cosine_similarity", &cosine_similarity,
          "Cosine similarity of two vectors.\n\n"
          "Args: embedding1, embedding2: lists of numbers.\n"
          "Returns: a float; 0.0 for an empty vector, unequal lengths or a zero norm.\n"
          "Raises: TypeError when either argument is not a list.");

    m.attr("DEFAULT_EMBEDDING_TIMEOUT") = nb::float_(te::kDefaultTimeout);
    m.attr("DEFAULT_EMBEDDING_MAX_RETRIES") = nb::int_(te::kDefaultMaxRetries);
    m.attr("DEFAULT_LOCAL_EMBEDDING_MODEL") = nb::str(te::kDefaultLocalModel);
    m.attr("DEFAULT_GOOGLE_EMBEDDING_MODEL") = nb::str(te::kDefaultGoogleModel);
    nb::list providers;
    for (std::string_view p : te::kValidProviders) providers.append(nb::str(p.data(), p.size()));
    // The names are stored as a tuple, so they cannot be changed through the module attribute.
    m.attr("_VALID_PROVIDERS") = nb::tuple(providers);
    nb::dict aliases;
    // The only alias maps the name gemini to google.
    aliases["gemini"] = "google";
    m.attr("_PROVIDER_ALIASES") = aliases;
    // ImportError, ValueError and RuntimeError are the classes the embedders raise for a missing
    // package, a missing credential and a vector of the wrong width.
    m.attr("_FATAL_EMBEDDING_ERRORS") = nb::make_tuple(nb::handle(PyExc_ImportError), nb::handle(PyExc_ValueError),
                                                       nb::handle(PyExc_RuntimeError));
    m.attr("logger") = tolvane::embeddings::py::logger().get();

    // The error class and kinds are bound first, then the embedders, then the generator.
    tolvane::embeddings::py::bind_errors(m);
    tolvane::embeddings::py::bind_embedders(m);
    tolvane::embeddings::py::bind_generator(m);
}
