// Helpers of the tensor copy, fill and materialisation tests: placements, host views of tensor
// contents through the runtime, and guarded tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace TensorCopyTest {

using namespace VexaImplementation;

inline TensorPlacement host() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }
inline TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

inline int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

/// The bytes of a tensor's whole allocation (from its base), read through the runtime.
inline std::vector<unsigned char> allocationBytes(const Tensor &tensor, size_t bytes) {
    std::vector<unsigned char> out(bytes);
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getBaseMemPtr(), bytes, cudaMemcpyDefault), cudaSuccess);
    return out;
}

/// Writes bytes at the start of a tensor's allocation.
inline void writeAllocation(const Tensor &tensor, const std::vector<unsigned char> &bytes) {
    EXPECT_EQ(cudaMemcpy(tensor.getBaseMemPtr(), bytes.data(), bytes.size(), cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

/// Typed elements of a tensor's allocation.
template <typename T>
std::vector<T> allocationElements(const Tensor &tensor, size_t count) {
    const std::vector<unsigned char> bytes = allocationBytes(tensor, count * sizeof(T));
    std::vector<T> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}
template <typename T>
void writeElements(const Tensor &tensor, const std::vector<T> &values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    writeAllocation(tensor, bytes);
}

/// Every test waits for the cleanup queue, so argument blocks never outlive what they reference.
class TensorTest : public testing::Test {
   protected:
    void SetUp() override {
        VexaEmulation::resetCallCounts();
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    void TearDown() override {
        VexaEmulation::clearInjectedFailures();
        HostFunctionCleanupQueue::instance().waitForEmpty();
    }
};

}  // namespace TensorCopyTest
