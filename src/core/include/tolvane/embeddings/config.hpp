// How an embedding generator is configured: its arguments, the environment
// they fall back to, the provider chosen and the API client to build.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::embeddings {

inline constexpr double kDefaultTimeout = 15.0;
inline constexpr int64_t kDefaultMaxRetries = 1;
inline constexpr const char* kDefaultModel = "text-embedding-3-small";
inline constexpr const char* kDefaultAzureApiVersion = "2024-02-01";
inline constexpr int64_t kDefaultCacheSize = 1024;
inline constexpr const char* kDefaultLocalModel = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr const char* kDefaultGoogleModel = "gemini-embedding-001";
// Inputs per request that the OpenAI and Azure OpenAI services accept.
inline constexpr size_t kOpenAIMaxBatch = 2048;
// Texts per batchEmbedContents request that the Gemini API accepts.
inline constexpr size_t kGeminiMaxBatch = 100;

inline constexpr std::string_view kValidProviders[] = {"openai", "azure", "local", "google", "gemini"};

// What the configuration needs of its host: the environment as the host sees
// it, and the host's own text rules, so that a value means here what it means
// to the host's int(), float() and str.lower(). Parse failures are the host's
// errors and pass through unchanged.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(const char* name) = 0;
    virtual std::string lower(const std::string& text) = 0;
    virtual int64_t parse_int(const std::string& text) = 0;
    virtual double parse_float(const std::string& text) = 0;
};

enum class Provider { Legacy, OpenAI, Azure, Local, Google };
// "openai", "azure", "local", "google"; empty for the legacy mode.
std::string_view provider_name(Provider p);

// The constructor's arguments after their type checks. A text that is absent
// or empty counts as not set; values are never trimmed.
struct GeneratorArgs {
    std::string model = kDefaultModel;
    bool client_supplied = false;
    bool client_is_azure = false;
    std::optional<bool> use_azure;
    std::optional<std::string> azure_endpoint;
    std::string azure_api_version = kDefaultAzureApiVersion;
    std::optional<std::string> azure_deployment;
    std::optional<std::string> api_key;
    int64_t max_cache_size = kDefaultCacheSize;
    std::optional<int64_t> embedding_dim;
    std::optional<double> timeout;
    std::optional<int64_t> max_retries;
    std::optional<std::string> provider;
    std::optional<std::string> local_model;
    std::optional<std::string> google_model;
};

// The API client a generator should build. The key reaches the client only.
struct ClientPlan {
    enum Kind { None, Supplied, OpenAI, Azure } kind = None;
    std::string key;
    std::string endpoint;
};

// A warning to log: a %-format with one text argument.
struct ConfigWarning {
    const char* format;
    std::string arg;
};

struct GeneratorConfig {
    std::string model;
    Provider provider = Provider::Legacy;
    std::string azure_api_version;
    double timeout = kDefaultTimeout;
    int64_t max_retries = kDefaultMaxRetries;
    std::optional<int64_t> embedding_dim;
    Provider direct = Provider::Legacy;  // Local or Google when an embedder serves directly
    std::string direct_model;            // local_model or google_model
    std::optional<std::string> google_api_key;  // the argument as given, for the Gemini embedder
    int64_t max_cache_size = kDefaultCacheSize;
    bool use_azure = false;
    std::optional<std::string> azure_deployment;
    ClientPlan client;
    std::vector<ConfigWarning> warnings;

    bool has_direct() const { return direct != Provider::Legacy; }
    // The width to ask OpenAI and Azure OpenAI for; none when unset or 0.
    std::optional<int64_t> request_dimensions() const;
    // The model the cache keys name.
    std::string_view model_id() const;
    // The provider named in failure messages ("openai" in the legacy mode).
    std::string_view provider_label() const;
};

// Resolves every setting; throws ValueError for an unknown provider name
// before anything else is read.
GeneratorConfig resolve_config(const GeneratorArgs& args, Environment& env);
double resolve_timeout(std::optional<double> timeout, Environment& env);
int64_t resolve_max_retries(std::optional<int64_t> max_retries, Environment& env);

// A generator without a client at its first generation: the client to build
// from the environment, or (failure non-empty) why none can be. Each service
// gets only its own key.
struct FirstUse {
    ClientPlan plan;
    std::string failure;
};
FirstUse plan_first_use(bool use_azure, Environment& env);

// The Gemini credential: `explicit` when non-empty, else GOOGLE_API_KEY when
// non-empty, else GEMINI_API_KEY as it stands (empty when set but empty).
std::optional<std::string> resolve_google_api_key(const std::optional<std::string>& explicit_key, Environment& env);

}  // namespace tolvane::embeddings
