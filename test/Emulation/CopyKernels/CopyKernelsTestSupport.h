// Helpers of the copy kernel tests: device byte buffers with guard bands and device copies of
// host vectors.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace CopyKernelsTest {

/// A device byte buffer whose region starts `offset` bytes past a 256-byte boundary, with guard
/// bytes of one pattern before and after it, so stray writes show.
class GuardedBytes {
   public:
    static constexpr size_t guard = 64;
    static constexpr unsigned char pattern = 0xA5;
    explicit GuardedBytes(size_t bytes, size_t offset = 0) : bytes_(bytes), offset_(offset), all_(bytes + 2 * guard + offset) {
        EXPECT_EQ(cudaMalloc(&base_, all_.size()), cudaSuccess);
        std::fill(all_.begin(), all_.end(), pattern);
        EXPECT_EQ(cudaMemcpy(base_, all_.data(), all_.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~GuardedBytes() { EXPECT_EQ(cudaFree(base_), cudaSuccess); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    unsigned char *data() { return static_cast<unsigned char *>(base_) + guard + offset_; }
    template <typename T>
    T *as() { return reinterpret_cast<T *>(data()); }
    size_t size() const { return bytes_; }

    void upload(const void *bytes) {
        ASSERT_EQ(cudaMemcpy(data(), bytes, bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<unsigned char> download() {
        std::vector<unsigned char> out(bytes_);
        EXPECT_EQ(cudaMemcpy(out.data(), data(), bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
    bool guardsIntact() {
        EXPECT_EQ(cudaMemcpy(all_.data(), base_, all_.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t i = 0; i < all_.size(); ++i)
            if ((i < guard + offset_ || i >= guard + offset_ + bytes_) && all_[i] != pattern)
                return false;
        return true;
    }

   private:
    size_t bytes_, offset_;
    std::vector<unsigned char> all_;
    void *base_ = nullptr;
};

/// A device copy of a host vector.
template <typename T>
class DeviceVector {
   public:
    explicit DeviceVector(const std::vector<T> &values) : count_(values.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void **>(&data_), std::max<size_t>(1, count_) * sizeof(T)), cudaSuccess);
        if (count_ != 0)
            EXPECT_EQ(cudaMemcpy(data_, values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceVector() { EXPECT_EQ(cudaFree(data_), cudaSuccess); }
    DeviceVector(const DeviceVector &) = delete;
    DeviceVector &operator=(const DeviceVector &) = delete;
    T *data() { return data_; }

   private:
    T *data_ = nullptr;
    size_t count_;
};

/// Bytes of a simple pattern that differs from byte to byte and from buffer to buffer.
inline std::vector<unsigned char> patternBytes(size_t count, uint32_t seed) {
    std::vector<unsigned char> bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (unsigned char &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

}  // namespace CopyKernelsTest
