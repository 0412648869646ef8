// A fixed-length scratch array for one launch's parameters: on the stack up to `Inline` entries, so
// that a launch of a few arguments, made every training step, allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace VexaImplementation {

template <typename T, size_t Inline>
class LaunchScratch {
   public:
    /// `size` entries, each `fill`.
    LaunchScratch(size_t size, T fill) : size_(size) {
        if (size > Inline)
            heap_.assign(size, fill);
        else
            std::fill_n(inline_.begin(), size, fill);
    }
    LaunchScratch(const LaunchScratch &) = delete;
    LaunchScratch &operator=(const LaunchScratch &) = delete;

    T *data() { return size_ > Inline ? heap_.data() : inline_.data(); }
    const T *data() const { return size_ > Inline ? heap_.data() : inline_.data(); }
    T &operator[](size_t i) { return data()[i]; }
    size_t size() const { return size_; }

   private:
    size_t size_;
    std::array<T, Inline> inline_;
    std::vector<T> heap_;
};

}  // namespace VexaImplementation
