// Host objects held from native code: a module's logger, a threading lock
// taken by an RAII guard, and a pause of the cyclic collector.
#pragma once
#include <nanobind/nanobind.h>

#include <utility>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// ---------------------------------------------------------------- logging
// logging.getLogger(name), %-style messages with separate arguments, skipped
// cheaply when the level is disabled.
class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
    explicit Logger(const char* name) : name_(name) {}
    bool enabled(int level);
    template <class... A> void log(int level, const char* fmt, A&&... args) {
        if (!enabled(level)) return;
        get().attr("log")(level, fmt, std::forward<A>(args)...);
    }
    template <class... A> void debug(const char* fmt, A&&... a) { log(DEBUG, fmt, std::forward<A>(a)...); }
    template <class... A> void info(const char* fmt, A&&... a) { log(INFO, fmt, std::forward<A>(a)...); }
    template <class... A> void warning(const char* fmt, A&&... a) { log(WARNING, fmt, std::forward<A>(a)...); }
    template <class... A> void error(const char* fmt, A&&... a) { log(ERROR, fmt, std::forward<A>(a)...); }
    nb::handle get();

    // Whether the logging module is loaded (nothing can have configured it
    // before).
    static bool logging_loaded();
    // Runs `fn` once, right after one of these loggers first loads the
    // logging module (a handler that must be in place before the first line
    // is logged, wanted by a process that may never log at all).
    static void when_logging_loads(void (*fn)());

private:
    const char* name_;
    PyObject* logger_ = nullptr;  // kept for the life of the process
};

// ---------------------------------------------------------------- locks
// Holds a threading.Lock/RLock for a scope. acquire() releases the GIL while it
// waits, so a thread blocked here never stops the lock's holder from running.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    nb::object lock_;
};
nb::object new_rlock();
nb::object new_lock();

// Holds the host's cyclic garbage collector off for a scope that makes many
// containers none of which can be garbage yet (a parsed file, a graph's
// nodes): each collection it would trigger walks everything made so far.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace tolvane::py
TOLVANE_HOST_API_END
