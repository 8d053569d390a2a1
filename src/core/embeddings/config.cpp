/*
 * Turns embedding-generator arguments and environment variables into a GeneratorConfig.
 * resolve_config picks the provider, timeout, retry count and width. It then settles on one of
 * three paths: a direct local or google provider with its model and any width warning, a client
 * supplied by the caller, or an OpenAI or Azure client plan built from credentials. In these
 * lookups an argument that is given wins over its environment variable, and an empty string counts
 * as unset.
 */
#include "tolvane/embeddings/config.hpp"

#include "tolvane/common/errors.hpp"
#include "tolvane/embeddings/provider_errors.hpp"

namespace tolvane::embeddings {

std::string_view provider_name(Provider p) {
    // Legacy has no name of its own and yields an empty view.
    switch (p) {
        case Provider::OpenAI: return "openai";
        case Provider::Azure: return "azure";
        case Provider::Local: return "local";
        case Provider::Google: return "google";
        case Provider::Legacy: break;
    }
    return "";
}

std::optional<int64_t> GeneratorConfig::request_dimensions() const {
    // A configured width of 0 is treated as if none were set, so no dimensions are requested.
    if (embedding_dim && *embedding_dim != 0) return embedding_dim;
    return std::nullopt;
}

std::string_view GeneratorConfig::model_id() const {
    if (has_direct()) return direct_model;
    // A supplied Azure client without a deployment: keys live only in memory,
    // so any fixed text serves.
    if (use_azure) return azure_deployment ? std::string_view(*azure_deployment) : std::string_view();
    return model;
}

std::string_view GeneratorConfig::provider_label() const {
    // Legacy reports itself as "openai".
    return provider == Provider::Legacy ? std::string_view("openai") : provider_name(provider);
}

namespace {

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// The argument when set, else the variable when set.
std::optional<std::string> arg_or_env(const std::optional<std::string>& arg, const char* var, Environment& env) {
    // An argument that is absent or empty falls through to the variable, and an empty variable
    // also gives nullopt.
    if (is_set(arg)) return arg;
    auto v = env.get(var);
    if (is_set(v)) return v;
    return std::nullopt;
}

const char* const kLocalWidthWarning =
    "embedding_dim is ignored by the local provider: the model dimension is fixed by %s.";
const char* const kGoogleWidthWarning =
    "No embedding_dim configured for the google provider: %s returns its native width, which will not match a "
    "pgvector column created for a different one. Set TOLVANE_EMBEDDING_DIM to the store's dimension.";

}  // namespace

double resolve_timeout(std::optional<double> timeout, Environment& env) {
    if (timeout) return *timeout;
    auto v = env.get("TOLVANE_EMBEDDING_TIMEOUT");
    // A value found in the environment is parsed by env.parse_float. The default applies only when
    // neither the argument nor the variable is set.
    if (is_set(v)) return env.parse_float(*v);
    return kDefaultTimeout;
}

int64_t resolve_max_retries(std::optional<int64_t> max_retries, Environment& env) {
    if (max_retries) return *max_retries;
    auto v = env.get("TOLVANE_EMBEDDING_MAX_RETRIES");
    if (is_set(v)) return env.parse_int(*v);
    return kDefaultMaxRetries;
}

GeneratorConfig resolve_config(const GeneratorArgs& a, Environment& env) {
    GeneratorConfig c;
    c.model = a.model;

    // The argument takes precedence over the variable, and the name is passed through env.lower
    // before matching. An empty name leaves c.provider at its default.
    std::string name = is_set(a.provider) ? *a.provider : env.get("TOLVANE_EMBEDDING_PROVIDER").value_or("");
    name = env.lower(name);
    if (!name.empty()) {
        bool valid = false;
        for (std::string_view p : kValidProviders) valid = valid || p == name;
        if (!valid) {
            // The error message lists every accepted provider name, each quoted.
            std::string m = "Unknown embedding provider '" + name + "'; expected one of (";
            bool first = true;
            for (std::string_view p : kValidProviders) {
                if (!first) m += ", ";
                m.append("'").append(p).append("'");
                first = false;
            }
            throw ValueError(m + ").");
        }
        // "gemini" is an alias for google. Any accepted name other than openai, azure or local
        // becomes Google.
        if (name == "gemini") name = "google";
        c.provider = name == "openai"  ? Provider::OpenAI
                     : name == "azure" ? Provider::Azure
                     : name == "local" ? Provider::Local
                                       : Provider::Google;
    }

    c.azure_api_version = a.azure_api_version;
    c.timeout = resolve_timeout(a.timeout, env);
    c.max_retries = resolve_max_retries(a.max_retries, env);
    // A width given as an argument is kept even when it is 0, and request_dimensions then ignores
    // it.
    if (a.embedding_dim) {
        c.embedding_dim = a.embedding_dim;
    } else if (auto v = env.get("TOLVANE_EMBEDDING_DIM"); is_set(v)) {
        c.embedding_dim = env.parse_int(*v);
    }

    // An explicit azure or openai provider overrides the use_azure argument in the switch below.
    std::optional<bool> use_azure = a.use_azure;
    switch (c.provider) {
        case Provider::Local:
            c.direct = Provider::Local;
            c.direct_model = arg_or_env(a.local_model, "TOLVANE_LOCAL_EMBEDDING_MODEL", env).value_or(kDefaultLocalModel);
            // Each warning pairs a format string with the model name that fills its %s.
            if (c.request_dimensions()) c.warnings.push_back({kLocalWidthWarning, c.direct_model});
            break;
        case Provider::Google:
            c.direct = Provider::Google;
            c.direct_model =
                arg_or_env(a.google_model, "TOLVANE_GOOGLE_EMBEDDING_MODEL", env).value_or(kDefaultGoogleModel);
            if (!c.request_dimensions()) c.warnings.push_back({kGoogleWidthWarning, c.direct_model});
            c.google_api_key = a.api_key;
            break;
        case Provider::Azure: use_azure = true; break;
        case Provider::OpenAI: use_azure = false; break;
        case Provider::Legacy: break;
    }
    c.max_cache_size = a.max_cache_size;

    // Direct providers never use Azure and skip the client setup below.
    if (c.has_direct()) {
        c.use_azure = false;
        return c;
    }
    // With a client supplied by the caller, whether it is Azure comes from that client, and no
    // credentials are looked up.
    if (a.client_supplied) {
        c.use_azure = a.client_is_azure;
        c.azure_deployment = a.azure_deployment;
        c.client.kind = ClientPlan::Supplied;
        return c;
    }
    // Consulted only when neither the provider nor the argument decided. Only the value "true",
    // after env.lower, selects Azure.
    if (!use_azure) use_azure = env.lower(env.get("USE_AZURE_OPENAI").value_or("false")) == "true";
    c.use_azure = *use_azure;
    if (c.use_azure) {
        // The deployment falls back to the model name. Without both an endpoint and a key,
        // c.client keeps its default value.
        c.azure_deployment = arg_or_env(a.azure_deployment, "AZURE_OPENAI_EMBEDDING_DEPLOYMENT", env).value_or(c.model);
        auto endpoint = arg_or_env(a.azure_endpoint, "AZURE_OPENAI_ENDPOINT", env);
        auto key = arg_or_env(a.api_key, "AZURE_OPENAI_API_KEY", env);
        if (endpoint && key) c.client = {ClientPlan::Azure, *key, *endpoint};
    } else if (auto key = arg_or_env(a.api_key, "OPENAI_API_KEY", env)) {
        c.client = {ClientPlan::OpenAI, *key, {}};
    }
    return c;
}

FirstUse plan_first_use(bool use_azure, Environment& env) {
    FirstUse f;
    // Reads only the environment, never the arguments. A missing key is reported before a missing
    // endpoint, and the endpoint is required only for Azure.
    auto key = env.get(use_azure ? "AZURE_OPENAI_API_KEY" : "OPENAI_API_KEY");
    if (!is_set(key)) {
        f.failure = no_credential_message(use_azure);
        return f;
    }
    if (!use_azure) {
        f.plan = {ClientPlan::OpenAI, *key, {}};
        return f;
    }
    auto endpoint = env.get("AZURE_OPENAI_ENDPOINT");
    if (!is_set(endpoint)) {
        f.failure = no_endpoint_message();
        return f;
    }
    f.plan = {ClientPlan::Azure, *key, *endpoint};
    return f;
}

std::optional<std::string> resolve_google_api_key(const std::optional<std::string>& explicit_key, Environment& env) {
    if (is_set(explicit_key)) return explicit_key;
    auto google = env.get("GOOGLE_API_KEY");
    if (is_set(google)) return google;
    // Falls back to GEMINI_API_KEY, which is returned as found.
    return env.get("GEMINI_API_KEY");
}

}  // namespace tolvane::embeddings
