// The scope of native work that lets go of the interpreter lock.
#pragma once
#include <nanobind/nanobind.h>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {

// Lets go of the interpreter lock for a scope of native work on extracted
// data, and takes it back at the end; every such scope of the package is one
// of these rather than nanobind's gil_scoped_release. A thread that ends its
// scope while the interpreter finalises (a daemon thread when the process
// exits) must not take the lock back: the interpreter ends such a thread by
// unwinding its stack, and that unwind would reach a destructor, or a native
// frame that converts exceptions, and end the whole process. Such a thread
// stops where it is instead, holding nothing, until the process is gone.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutGil();
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tolvane::py
TOLVANE_HOST_API_END
