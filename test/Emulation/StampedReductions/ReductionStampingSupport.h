// Helpers of the reduction-stamping tests: GPU tensors from doubles in any float type, their
// contents read back as doubles, and row-major index arithmetic for host references.
#pragma once

#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace ReductionStampingTest {

inline VexaImplementation::Tensor deviceValues(VexaImplementation::DataType dtype, std::vector<uint64_t> dims,
                                               const std::vector<double> &values, int gpu = 0) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, gpu),
        VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(bytes.size(), tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

/// The values as the tensor's type stores them, read back.
inline std::vector<double> hostValues(const VexaImplementation::Tensor &tensor) {
    return VexaTest::decodeElements(tensor.getDataType(), VexaTest::readTensor<uint8_t>(tensor));
}

/// Deterministic values in [-range, range] with few ties.
inline std::vector<double> scattered(size_t n, double range = 4.0, uint32_t seed = 1) {
    std::vector<double> values(n);
    uint32_t state = seed * 2654435761u + 12345u;
    for (double &value : values) {
        state = state * 1664525u + 1013904223u;
        value = range * (static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0);
    }
    return values;
}

/// The values after a round trip through `dtype`: what the GPU actually reads.
inline std::vector<double> quantized(VexaImplementation::DataType dtype, const std::vector<double> &values) {
    return VexaTest::decodeElements(dtype, VexaTest::encodeElements(dtype, values));
}

}  // namespace ReductionStampingTest
