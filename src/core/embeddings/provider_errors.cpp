#include "tolvane/embeddings/provider_errors.hpp"

#include <initializer_list>

namespace tolvane::embeddings {

std::string_view kind_value(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::QuotaExhausted: return "quota_exhausted";
        case ErrorKind::InvalidCredential: return "invalid_credential";
        case ErrorKind::RateLimited: return "rate_limited";
        case ErrorKind::Connection: return "connection";
        case ErrorKind::Unknown: break;
    }
    return "unknown";
}

std::string_view kind_hint(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::QuotaExhausted:
            return "the account is out of credits/quota \u2014 top it up or raise the limit (this is billing, not a "
                   "bad key)";
        case ErrorKind::InvalidCredential: return "the credential was rejected \u2014 check or rotate the API key";
        case ErrorKind::RateLimited: return "too many requests \u2014 back off and retry";
        case ErrorKind::Connection: return "could not reach the provider \u2014 check network/endpoint";
        case ErrorKind::Unknown: break;
    }
    return "see the provider error above";
}

namespace {
bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
    for (std::string_view m : markers) {
        if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
}
}  // namespace

ErrorKind classify_error(std::string_view t, ErrorClasses classes) {
    // Billing comes first: a quota failure often arrives as a rate-limit
    // response, and the operator must top up rather than wait.
    if (contains_any(t, {"insufficient_quota", "resource_exhausted", "exceeded your current quota", "billing",
                         "credit balance"})) {
        return ErrorKind::QuotaExhausted;
    }
    if (classes.credential || contains_any(t, {"api_key_invalid", "api key not valid", "invalid_api_key",
                                               "invalid api key", "unauthenticated", "permission_denied", "401",
                                               "403"})) {
        return ErrorKind::InvalidCredential;
    }
    if (classes.rate_limit || contains_any(t, {"rate limit", "429"})) return ErrorKind::RateLimited;
    if (classes.connection || contains_any(t, {"connection", "timed out", "timeout", "unreachable"})) {
        return ErrorKind::Connection;
    }
    return ErrorKind::Unknown;
}

std::string failure_message(std::string_view what, std::string_view provider, ErrorKind kind,
                            std::string_view said) {
    std::string m;
    m.reserve(what.size() + provider.size() + said.size() + 160);
    m.append(what).append(" failed via provider ").append(provider).append(" [").append(kind_value(kind)).append("]: ");
    m.append(kind_hint(kind)).append(". Provider said: ").append(said);
    return m;
}

std::string no_credential_message(bool use_azure) {
    // Each client reads only its own variable, so the message names the one
    // that is missing rather than one that may well be set. The on-device
    // provider needs a package that is not installed with Tolvane: the hint
    // names it, or following it would only trade this message for an import error.
    return "embedding generation failed [" + std::string(kind_value(ErrorKind::InvalidCredential)) +
           "]: no API key available. Set " + (use_azure ? "AZURE_OPENAI_API_KEY" : "OPENAI_API_KEY") +
           ", or use TOLVANE_EMBEDDING_PROVIDER=local with the on-device runner installed (pip install fastembed).";
}

std::string no_endpoint_message() {
    return "Azure endpoint not configured, cannot generate embeddings [" +
           std::string(kind_value(ErrorKind::InvalidCredential)) + "]: set AZURE_OPENAI_ENDPOINT.";
}

}  // namespace tolvane::embeddings
