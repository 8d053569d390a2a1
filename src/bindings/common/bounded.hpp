// How long kept copies stay: the package's one bounded eviction rule, in two
// forms. A keyed table that many readers share (the vector mirror) keeps what
// one of its last few readers touched (RecentUse); a short list of answers
// (scopes, sets of records, sets of ids) keeps the few it was asked for last
// (Recent). Both let what they drop go as the last step: the last reference
// to an entry may run host code (an element's __del__) that uses the very
// container again.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolvane::py {

// Entries stamped with the reader that last touched them. Once the table
// holds more than twice what the largest of the last kReaders readers touched
// (and more than kFloor), the entries none of them touched go: a small reader
// right after a large one (a diversity pool after a whole-store search) does
// not throw the large one's entries away.
class RecentUse {
public:
    static constexpr uint64_t kReaders = 4;
    static constexpr size_t kFloor = 1024;
    // Marks an entry (its stamp) as touched by the current reader.
    void touch(uint64_t& stamp) {
        if (stamp != reader_) {
            stamp = reader_;
            ++touched_;
        }
    }
    // Whether an entry with this stamp stays at the sweep.
    bool keeps(uint64_t stamp) const { return stamp + kReaders > reader_; }
    // Ends the current reader; true when a table of `size` entries is to be
    // swept now (keeps() says which stay).
    bool end_reader(size_t size) {
        sizes_[reader_ % kReaders] = touched_;
        size_t keep = 0;
        for (size_t t : sizes_) keep = std::max(keep, t);
        return size > 2 * keep + kFloor;
    }
    // Starts the next reader (after the sweep, if any).
    void next() {
        ++reader_;
        touched_ = 0;
    }

private:
    uint64_t reader_ = kReaders;
    size_t touched_ = 0;
    size_t sizes_[kReaders] = {};
};

// The last `N` answers added, oldest first; adding one more lets the oldest go
// once the list is whole again.
template <class T, size_t N>
class Recent {
public:
    const std::vector<T>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    void add(T item) {
        T oldest{};
        if (items_.size() >= N) {
            oldest = std::move(items_.front());
            items_.erase(items_.begin());
        }
        items_.push_back(std::move(item));
    }
    // Drops every answer; they go once the list is empty.
    void clear() {
        auto old = std::exchange(items_, {});
    }

private:
    std::vector<T> items_;
};

}  // namespace tolvane::py
