// Test helper: a raw device buffer filled from a host vector, with guard elements behind it.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace VexaTest {

/// A device buffer of `count` elements of T followed by `guard` guard elements (all bytes 0x7B).
template <typename T>
class DeviceBuffer {
   public:
    explicit DeviceBuffer(size_t count, size_t guard = 16) : count(count), guard(guard) {
        EXPECT_EQ(cudaMalloc(&memory, (count + guard) * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemset(memory, 0x7B, (count + guard) * sizeof(T)), cudaSuccess);
        // The memset runs on the legacy stream, unordered with the tested stream: let it finish.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    explicit DeviceBuffer(const std::vector<T> &values, size_t guard = 16) : DeviceBuffer(values.size(), guard) {
        if constexpr (std::is_same_v<T, bool>) {
            const std::vector<unsigned char> bytes(values.begin(), values.end());  // std::vector<bool> packs bits
            EXPECT_EQ(cudaMemcpy(memory, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
        } else {
            EXPECT_EQ(cudaMemcpy(memory, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
                      cudaSuccess);
        }
    }
    ~DeviceBuffer() { cudaFree(memory); }
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;

    T *get() const { return static_cast<T *>(memory); }
    /// The elements, after the device is idle.
    std::vector<T> read() const { return readAll(count); }
    /// Whether every guard byte after the elements is untouched.
    bool guardIntact() const {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<unsigned char> bytes(guard * sizeof(T));
        EXPECT_EQ(cudaMemcpy(bytes.data(), static_cast<char *>(memory) + count * sizeof(T), bytes.size(),
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (unsigned char byte : bytes)
            if (byte != 0x7B)
                return false;
        return true;
    }

   private:
    std::vector<T> readAll(size_t n) const {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<T> out(n);
        EXPECT_EQ(cudaMemcpy(out.data(), memory, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
    void *memory = nullptr;
    size_t count, guard;
};

}  // namespace VexaTest
