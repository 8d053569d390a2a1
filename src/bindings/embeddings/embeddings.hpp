// tolvane.utils.embeddings: cosine similarity, classified provider errors, the
// on-device and Gemini embedders and the embedding generator with its cache.
//
// Files of the module:
//   embeddings.hpp  this file: what the module's files share
//   module.cpp      the module definition (constants and the parts below)
//   cosine.cpp      cosine_similarity
//   errors.cpp      EmbeddingProviderError, classification of provider failures
//   embedders.cpp   the on-device and Gemini embedders
//   generator.cpp   EmbeddingGenerator: provider choice, retries, the cache
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "tolvane/embeddings/config.hpp"
#include "tolvane/embeddings/generator.hpp"
#include "tolvane/embeddings/provider_errors.hpp"

namespace tolvane::embeddings::bind {
namespace nb = nanobind;
using namespace tolvane::py;

inline constexpr const char* kModule = "tolvane.utils.embeddings";
// The package's lean OpenAI and Azure OpenAI client (an HTTP client of the
// embeddings route alone, for short-lived processes).
inline constexpr const char* kLeanClientModule = "tolvane.utils._openai_http";

Logger& logger();

// The environment, read through os.environ, with the host's own int(),
// float() and str.lower().
class PyEnvironment final : public Environment {
public:
    std::optional<std::string> get(const char* name) override { return env_get(name); }
    std::string lower(const std::string& text) override;
    int64_t parse_int(const std::string& text) override;
    double parse_float(const std::string& text) override;
};

// ---------------------------------------------------------------- errors
void bind_errors(nb::module_& m);
// sys.modules[name], or an invalid object when it is not loaded.
nb::object loaded_module(const char* name);
// A new EmbeddingProviderError (not raised).
nb::object new_provider_error(const std::string& message, std::string_view kind);
// Raises the strict failure as EmbeddingProviderError from its cause.
[[noreturn]] void raise_strict(const StrictProviderError& e);
// Raises `type(message)` with `cause` as its __cause__ and __context__.
[[noreturn]] void raise_from(PyObject* type, const std::string& message, nb::handle cause);
// The kind of any exception object: its lower-cased text and, when the OpenAI
// client package is installed, its error classes.
ErrorKind classify(nb::handle exc);
// A ProviderFailure for a caught Python error, keeping the exception as cause.
ProviderFailure provider_failure(const nb::python_error& e);

// ---------------------------------------------------------------- embedders
void bind_embedders(nb::module_& m);
nb::object new_local_embedder(const std::string& model_name);
nb::object new_google_embedder(const GeneratorConfig& cfg);

// ---------------------------------------------------------------- generator
void bind_generator(nb::module_& m);

// ---------------------------------------------------------------- cosine
void bind_cosine(nb::module_& m);

// ---------------------------------------------------------------- conversions
// A vector as doubles: a list, a 1-D float buffer (numpy) or any sequence of
// numbers. True when `vec` is a list of floats exactly, which may then be
// handed out as it is.
bool to_doubles(nb::handle vec, Vector& out);

}  // namespace tolvane::embeddings::bind
