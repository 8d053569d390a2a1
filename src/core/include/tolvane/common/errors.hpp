// Error types of the core. The binding layer maps each one to the Python
// exception of the same name; the core never includes Python headers.
#pragma once
#include <stdexcept>
#include <string>

namespace tolvane {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : Error { using Error::Error; };
struct TypeError : Error { using Error::Error; };
struct KeyError : Error { using Error::Error; };
struct IndexError : Error { using Error::Error; };
struct ImportError : Error { using Error::Error; };
struct RuntimeError : Error { using Error::Error; };
struct OverflowError : Error { using Error::Error; };
struct NotImplementedError : Error { using Error::Error; };
// An operating-system failure; `errno_value` keeps the cause so the binding can
// raise the matching OSError subclass (FileNotFoundError, PermissionError, ...).
struct OSError : Error {
    int errno_value;
    std::string filename;
    OSError(int err, const std::string& message, std::string file = {})
        : Error(message), errno_value(err), filename(std::move(file)) {}
};

// Raised by embedding providers; `kind` is one of "quota_exhausted",
// "invalid_credential", "rate_limited", "connection" or "unknown".
struct EmbeddingProviderError : Error {
    std::string kind;
    EmbeddingProviderError(const std::string& message, std::string k = "unknown")
        : Error(message), kind(std::move(k)) {}
};

}  // namespace tolvane
