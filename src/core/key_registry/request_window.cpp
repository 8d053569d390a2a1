/*
 * Counts requests in a sliding window of kSeconds: times that old or older are dropped on every
 * check and record.
 */
#include "tolvane/key_registry/request_window.hpp"

#include <algorithm>

namespace tolvane::key_registry {

void RequestWindow::prune(double now) {
    auto stale = [now](double t) { return !(now - t < kSeconds); };
    times_.erase(std::remove_if(times_.begin(), times_.end(), stale), times_.end());
}

bool RequestWindow::limited(double now, int64_t limit) {
    prune(now);
    // A limit of zero or below means no limit.
    if (limit <= 0) return false;
    return static_cast<int64_t>(times_.size()) >= limit;
}

void RequestWindow::record(double now) {
    prune(now);
    times_.push_back(now);
}

}  // namespace tolvane::key_registry
