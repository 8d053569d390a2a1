#include "common/host.hpp"

#include <unistd.h>

#include <utility>

#include "common/modules.hpp"
#include "common/without_gil.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- logging
namespace {
void (*g_when_logging_loads)() = nullptr;
}  // namespace

void Logger::when_logging_loads(void (*fn)()) { g_when_logging_loads = fn; }

bool Logger::logging_loaded() {
    PyObject* loaded = PyImport_GetModule(nb::str("logging").ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    Py_DECREF(loaded);
    return true;
}

nb::handle Logger::get() {
    if (!logger_) {
        nb::object lg = import("logging").attr("getLogger")(name_);
        logger_ = lg.release().ptr();
        if (void (*fn)() = std::exchange(g_when_logging_loads, nullptr)) fn();
    }
    return logger_;
}

bool Logger::enabled(int level) {
    // Nothing can have configured logging before it is imported: until then
    // every logger passes only warnings and worse, so a short-lived process
    // that logs nothing (a hook) never pays for importing it.
    if (!logger_ && level < WARNING && !logging_loaded()) return false;
    nb::handle lg = get();
    PyObject* r = PyObject_CallMethod(lg.ptr(), "isEnabledFor", "i", level);
    if (!r) throw nb::python_error();
    bool on = r == Py_True;
    Py_DECREF(r);
    return on;
}

// ---------------------------------------------------------------- locks
LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
LockGuard::~LockGuard() {
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
}
nb::object new_rlock() { return import("threading").attr("RLock")(); }
nb::object new_lock() { return import("threading").attr("Lock")(); }

// ---------------------------------------------------------------- native sections
namespace {
[[noreturn]] void stop_for_good() noexcept {
    for (;;) pause();
}
}  // namespace

WithoutGil::~WithoutGil() {
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        // A C function throws nothing of its own: this is the unwind of
        // pthread_exit (abi::__forced_unwind, which is no object to bind a
        // reference to), by which the interpreter ends a thread that is not
        // its own once it finalises, the lock not held. Nothing of the stack
        // above may run now, so the thread waits here for good.
        stop_for_good();
    }
}

}  // namespace tolvane::py
