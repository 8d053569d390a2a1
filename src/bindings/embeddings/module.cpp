// The module definition of tolvane.utils.embeddings; embeddings.hpp maps its files.
#include "embeddings/embeddings.hpp"

namespace nb = nanobind;
namespace bind = tolvane::embeddings::bind;

NB_MODULE(embeddings, m) {
    namespace te = tolvane::embeddings;
    tolvane::py::init_host();
    bind::bind_cosine(m);

    m.attr("DEFAULT_EMBEDDING_TIMEOUT") = nb::float_(te::kDefaultTimeout);
    m.attr("DEFAULT_EMBEDDING_MAX_RETRIES") = nb::int_(te::kDefaultMaxRetries);
    m.attr("DEFAULT_LOCAL_EMBEDDING_MODEL") = nb::str(te::kDefaultLocalModel);
    m.attr("DEFAULT_GOOGLE_EMBEDDING_MODEL") = nb::str(te::kDefaultGoogleModel);
    nb::list providers;
    for (std::string_view p : te::kValidProviders) providers.append(nb::str(p.data(), p.size()));
    m.attr("_VALID_PROVIDERS") = nb::tuple(providers);
    nb::dict aliases;
    aliases["gemini"] = "google";
    m.attr("_PROVIDER_ALIASES") = aliases;
    m.attr("_FATAL_EMBEDDING_ERRORS") = nb::make_tuple(nb::handle(PyExc_ImportError), nb::handle(PyExc_ValueError),
                                                       nb::handle(PyExc_RuntimeError));
    m.attr("logger") = bind::logger().get();

    bind::bind_errors(m);
    bind::bind_embedders(m);
    bind::bind_generator(m);
}
