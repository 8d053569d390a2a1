// Embedding provider failures: the five kinds, their operator hints, the
// classification of a provider's error and the messages built from them.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace tolvane::embeddings {

enum class ErrorKind { QuotaExhausted, InvalidCredential, RateLimited, Connection, Unknown };

inline constexpr std::array<ErrorKind, 5> kAllErrorKinds = {
    ErrorKind::QuotaExhausted, ErrorKind::InvalidCredential, ErrorKind::RateLimited, ErrorKind::Connection,
    ErrorKind::Unknown};

// "quota_exhausted", "invalid_credential", "rate_limited", "connection", "unknown".
std::string_view kind_value(ErrorKind kind);
// The operator hint of a kind; never ends with a full stop.
std::string_view kind_hint(ErrorKind kind);

// Which of the OpenAI client's error classes the failure is an instance of.
// The host tells; the core never sees the client.
struct ErrorClasses {
    bool credential = false;  // AuthenticationError or PermissionDeniedError
    bool rate_limit = false;  // RateLimitError
    bool connection = false;  // APIConnectionError or APITimeoutError
};

// `lowered_text` is the failure's text already lower-cased by the host's own
// case mapping. The first matching rule wins: quota (text only), credential,
// rate limit, connection, else unknown; within a rule the class comes first.
ErrorKind classify_error(std::string_view lowered_text, ErrorClasses classes = {});

// "<what> failed via provider <provider> [<kind>]: <hint>. Provider said: <said>".
std::string failure_message(std::string_view what, std::string_view provider, ErrorKind kind,
                            std::string_view said);
// A missing API key when a client must be built; names the variable that the
// chosen client reads.
std::string no_credential_message(bool use_azure);
// Azure in use without an endpoint when a client must be built.
std::string no_endpoint_message();

}  // namespace tolvane::embeddings
