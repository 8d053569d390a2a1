// Runs a few pieces of one computation side by side on short-lived threads,
// all joined before the call returns: nothing is left running in the process.
#pragma once
#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>

namespace tolvane {

// The number of threads worth using for `work` units when one thread should
// have at least `per_thread` of them: at most the machine's, and at most 8.
inline size_t useful_threads(size_t work, size_t per_thread) {
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::max<size_t>(1, std::min({hw, size_t{8}, work / std::max<size_t>(1, per_thread)}));
}

namespace detail {
template <class F>
void run_subtree(size_t t, size_t count, const F& f) {
    // Starting a thread is slow on some machines (a tenth of a millisecond
    // in sandboxes), so each thread starts two more: the last one starts
    // after a few steps instead of after all the others.
    std::thread kids[2];
    for (int c = 0; c < 2; ++c) {
        size_t child = 2 * t + 1 + static_cast<size_t>(c);
        if (child >= count) break;
        try {
            kids[c] = std::thread([child, count, &f] { run_subtree(child, count, f); });
        } catch (const std::system_error&) {
            run_subtree(child, count, f);  // no thread to be had: do its share here
        }
    }
    f(t);
    for (auto& k : kids) {
        if (k.joinable()) k.join();
    }
}
}  // namespace detail

// Calls f(0) ... f(count - 1), each on its own thread but f(0), which runs on
// the caller's. `f` must not throw.
template <class F>
void run_parallel(size_t count, const F& f) {
    if (count == 0) return;
    detail::run_subtree(0, count, f);
}

}  // namespace tolvane
