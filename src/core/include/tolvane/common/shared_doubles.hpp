// Numbers several holders read without copying them: a graph node's vector is
// the very buffer of the host's one copy of the record vector it came from.
// Read like a const std::vector<double>; replaced whole, never edited.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tolvane {

class SharedDoubles {
public:
    using Buffer = std::shared_ptr<const std::vector<double>>;

    SharedDoubles() = default;
    explicit SharedDoubles(Buffer b) : data_(std::move(b)) {}
    SharedDoubles& operator=(std::vector<double> v) {
        data_ = v.empty() ? nullptr : std::make_shared<const std::vector<double>>(std::move(v));
        return *this;
    }
    SharedDoubles& operator=(std::initializer_list<double> v) { return *this = std::vector<double>(v); }
    // Shares `b` (null: no numbers).
    void share(Buffer b) noexcept { data_ = std::move(b); }
    void clear() noexcept { data_.reset(); }
    void swap(SharedDoubles& o) noexcept { data_.swap(o.data_); }

    const double* data() const noexcept { return data_ ? data_->data() : nullptr; }
    size_t size() const noexcept { return data_ ? data_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const double* begin() const noexcept { return data(); }
    const double* end() const noexcept { return data() + size(); }
    double operator[](size_t i) const noexcept { return (*data_)[i]; }
    const Buffer& buffer() const noexcept { return data_; }

private:
    Buffer data_;
};

}  // namespace tolvane
