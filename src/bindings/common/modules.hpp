// Modules, their attributes and the environment, read through the host at
// each use so that Python code and tests see and change the same values.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// ---------------------------------------------------------------- modules and flags
// Imports a module by name (cached by the host's sys.modules).
nb::object import(const char* module);
// `from module import name [as alias]` into `m`, with the host's ImportError
// for a missing name.
void bind_import(nb::module_& m, const char* module, const char* name, const char* alias = nullptr);
// The attributes of an extension module read from the module object itself
// at each use (so tests and hosts can replace what it names), without an
// import look-up. Set once, when the module is defined; a loaded extension
// module lives as long as the process.
class OwnModule {
public:
    void set(nb::module_& m) { module_ = m.ptr(); }
    nb::handle get() const { return module_; }
    nb::object attr(const char* name) const;

private:
    PyObject* module_ = nullptr;
};

// Reads a module attribute at each use, so tests can patch it.
nb::object module_attr(const char* module, const char* name);
bool module_flag(const char* module, const char* name);
void set_module_attr(const char* module, const char* name, nb::handle value);

// ---------------------------------------------------------------- optional TOON package
// Whether `encode` and `decode` round-trip the one-record list [{"_probe": 1}]:
// false when the result is not a non-empty list whose first map holds 1 under
// "_probe", or when either call raises an ordinary error.
bool toon_round_trips(nb::handle encode, nb::handle decode);
// Binds toon_encode, toon_decode, TOON_AVAILABLE and, with `with_functional`,
// TOON_FUNCTIONAL (the round trip of the package's own functions) as attributes
// of `m` that are settled on their first read: importing the package costs
// more than most processes spend using it. The answer is the one an import at
// load would give (None/False without the package or either name; any other
// import error reaches the reader); a name already set on the module (a test's
// patch) is left as it is.
void bind_lazy_toon(nb::module_& m, bool with_functional);

// ---------------------------------------------------------------- environment
// Through os.environ, so Python code and C++ see the same environment.
std::optional<std::string> env_get(const char* name);
void env_set(const char* name, const std::string& value);
void env_unset(const char* name);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
