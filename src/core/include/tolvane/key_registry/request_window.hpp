// Monotonic-clock readings of a key's recent successful validations, for the
// per-minute rate limit.
#pragma once
#include <cstdint>
#include <vector>

namespace tolvane::key_registry {

class RequestWindow {
public:
    static constexpr double kSeconds = 60.0;

    // Keeps the readings t with now - t < 60 s, in order; one exactly 60 s old
    // is dropped.
    void prune(double now);
    // Prunes, then tells whether `limit` readings are already in the window.
    // A limit of 0 or less never limits.
    bool limited(double now, int64_t limit);
    // Prunes, then notes one request at `now`. Pruning here keeps the list
    // bounded for keys without a limit too, which nothing else would prune.
    void record(double now);

    const std::vector<double>& times() const { return times_; }
    void assign(std::vector<double> times) { times_ = std::move(times); }
    bool operator==(const RequestWindow& other) const { return times_ == other.times_; }

private:
    std::vector<double> times_;
};

}  // namespace tolvane::key_registry
