// Shared helpers of the kernel engine tests: device buffers with guard bands and a checked sync.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace KernelTest {

/// Waits for the device and expects no error from the work or the launches before it.
inline void synchronize() {
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
}

/// A device allocation of `count` elements between two guard bands of sentinel bytes, so that a
/// kernel writing out of bounds is caught.
template <typename T>
class GuardedBuffer {
public:
    static constexpr size_t guardBytes = 64;
    static constexpr unsigned char sentinel = 0xA5;

    explicit GuardedBuffer(size_t count, const T &fill = T{}) : count_(count) {
        EXPECT_EQ(cudaMalloc(&raw_, count * sizeof(T) + 2 * guardBytes), cudaSuccess);
        std::vector<unsigned char> image(count * sizeof(T) + 2 * guardBytes, sentinel);
        for (size_t i = 0; i < count; ++i) std::memcpy(image.data() + guardBytes + i * sizeof(T), &fill, sizeof(T));
        EXPECT_EQ(cudaMemcpy(raw_, image.data(), image.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    explicit GuardedBuffer(const std::vector<T> &values) : GuardedBuffer(values.size()) { upload(values); }
    ~GuardedBuffer() { cudaFree(raw_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    T *data() const { return reinterpret_cast<T *>(static_cast<unsigned char *>(raw_) + guardBytes); }
    size_t size() const { return count_; }

    void upload(const std::vector<T> &values) {
        EXPECT_EQ(cudaMemcpy(data(), values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> download() const {
        std::vector<T> values(count_);
        EXPECT_EQ(cudaMemcpy(values.data(), data(), count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }
    /// True when both guard bands still hold the sentinel.
    bool guardsIntact() const {
        std::vector<unsigned char> image(count_ * sizeof(T) + 2 * guardBytes);
        EXPECT_EQ(cudaMemcpy(image.data(), raw_, image.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t i = 0; i < guardBytes; ++i)
            if (image[i] != sentinel || image[image.size() - 1 - i] != sentinel) return false;
        return true;
    }

private:
    void *raw_ = nullptr;
    size_t count_;
};

}  // namespace KernelTest
