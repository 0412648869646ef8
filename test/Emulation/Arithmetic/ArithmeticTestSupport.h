// Helpers of the arithmetic kernel tests: a fixture, device arrays with guard bands and host conversions.
#pragma once

#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace ArithmeticTest {

/// A fixture with GPU 0 current and a stream on it: several launchers use the caller's device.
class StreamOnGpu0 : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = VexaImplementation::Stream(0);
    }
    VexaImplementation::Stream stream;
};

/// A device array of `count` elements with `guard` elements of a byte pattern before and after it,
/// so writes outside the array show.
template <typename T>
class GuardedArray {
   public:
    static constexpr size_t guard = 16;
    static constexpr unsigned char pattern = 0xA5;

    explicit GuardedArray(size_t count) : count_(count) {
        EXPECT_EQ(cudaMalloc(&base_, bytes()), cudaSuccess);
        std::vector<unsigned char> fill(bytes(), pattern);
        EXPECT_EQ(cudaMemcpy(base_, fill.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    explicit GuardedArray(const std::vector<T> &values) : GuardedArray(values.size()) { upload(values); }
    ~GuardedArray() { EXPECT_EQ(cudaFree(base_), cudaSuccess); }
    GuardedArray(const GuardedArray &) = delete;
    GuardedArray &operator=(const GuardedArray &) = delete;

    T *data() { return reinterpret_cast<T *>(static_cast<unsigned char *>(base_) + guard * sizeof(T)); }
    size_t size() const { return count_; }

    void upload(const std::vector<T> &values) {
        ASSERT_EQ(values.size(), count_);
        ASSERT_EQ(cudaMemcpy(data(), values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> values() {
        std::vector<T> out(count_);
        EXPECT_EQ(cudaMemcpy(out.data(), data(), count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
    /// Whether the guard bands still hold their pattern.
    bool guardsIntact() {
        std::vector<unsigned char> all(bytes());
        EXPECT_EQ(cudaMemcpy(all.data(), base_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        const size_t guardBytes = guard * sizeof(T);
        for (size_t i = 0; i < guardBytes; ++i)
            if (all[i] != pattern || all[all.size() - 1 - i] != pattern)
                return false;
        return true;
    }

   private:
    size_t bytes() const { return (count_ + 2 * guard) * sizeof(T); }

    void *base_ = nullptr;
    size_t count_;
};

/// A device array of device pointers.
template <typename T>
class PointerArray {
   public:
    explicit PointerArray(const std::vector<T *> &pointers) : count_(pointers.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void **>(&data_), std::max<size_t>(1, count_) * sizeof(T *)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(data_, pointers.data(), count_ * sizeof(T *), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~PointerArray() { EXPECT_EQ(cudaFree(data_), cudaSuccess); }
    PointerArray(const PointerArray &) = delete;
    PointerArray &operator=(const PointerArray &) = delete;
    T **data() { return data_; }

   private:
    T **data_ = nullptr;
    size_t count_;
};

inline __half toHalf(float value) { return __float2half_rn(value); }
inline float toFloat(__half value) { return __half2float(value); }
inline float toFloat(float value) { return value; }
inline float toFloat(unsigned char value) { return value; }

template <typename T>
T fromFloat(float value);
template <>
inline float fromFloat<float>(float value) { return value; }
template <>
inline __half fromFloat<__half>(float value) { return __float2half_rn(value); }

inline uint16_t bits(__half value) {
    uint16_t out;
    std::memcpy(&out, &value, sizeof(out));
    return out;
}

}  // namespace ArithmeticTest
