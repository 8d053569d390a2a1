// The one translation of the core's errors into the host's exceptions, and
// each module's set-up.
#pragma once
#include <nanobind/nanobind.h>

#include <exception>
#include <string>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// The first call of every NB_MODULE body: the first module loaded installs
// the one translator from the core's error types (errors.hpp) to Python
// exceptions for the whole `tolvane` domain with the signature reader for
// nanobind's function types that lack one, and reads the mirrors' checking
// mode (mirror.hpp), once for the process; each sets nanobind's leak report:
// test builds keep it, so that a leak fails the test run; other builds stay
// quiet, since a host may exit with objects alive.
//
// nanobind's calls find the domain's state through a pointer that each
// shared object holds for itself and that NB_MODULE sets only in the module
// being loaded; this is inline, so that it hands the module's pointer to the
// host library, whose own stays unset otherwise.
void init_host_library(nb::detail::nb_internals* domain);
inline void init_host() { init_host_library(nb::detail::internals); }

// Sets the Python error for a core exception (errors.hpp), as the translator
// does, for code that catches one itself; other exceptions are rethrown.
void set_error_from_exception(const std::exception_ptr& p);

// Sets the Python error for the exception being handled: a core error as
// the translator gives it, any other as RuntimeError with its text. For code
// outside nanobind's dispatch (slot functions), inside a catch block.
void set_error_from_current();

// Raises a Python exception of `type` with `message` as a C++ exception that
// nanobind passes through unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The host's OSError for `err` (its subclass: PermissionError for EACCES; a
// plain OSError for 0) whose text is "[Errno <err>] <message>" (the message
// alone for 0), not raised. A message that is not UTF-8 shows as the host
// shows undecodable bytes.
nb::object os_error(int err, const std::string& message);
// Raises an exception object as a C++ exception that nanobind passes through.
[[noreturn]] void raise_object(nb::handle exception);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
