#include "common/host.hpp"

#include "common/modules.hpp"

namespace tolvane::py {

// ---------------------------------------------------------------- logging
nb::handle Logger::get() {
    if (!logger_) {
        nb::object lg = import("logging").attr("getLogger")(name_);
        logger_ = lg.release().ptr();
    }
    return logger_;
}

bool Logger::enabled(int level) {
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

}  // namespace tolvane::py
