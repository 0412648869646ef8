// Test helpers: GPU tensors filled from host vectors, and their contents read back.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

namespace VexaTest {

inline VexaImplementation::TensorPlacement gpu0() {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
}

/// A tensor on GPU 0 of `dtype` and `dims` holding the bytes of `values` (which must fill it).
template <typename T>
VexaImplementation::Tensor deviceTensor(VexaImplementation::DataType dtype, std::vector<uint64_t> dims,
                                        const std::vector<T> &values) {
    VexaImplementation::Tensor tensor(gpu0(), VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(values.size() * sizeof(T), tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
    return tensor;
}

/// The whole tensor as elements of T, after the device has finished its work.
template <typename T>
std::vector<T> readTensor(const VexaImplementation::Tensor &tensor) {
    std::vector<T> values(tensor.getArraySizeInBytes() / sizeof(T));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(values.data(), tensor.getMemPtr<void>(), values.size() * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return values;
}

/// The first fp32 element, after the device has finished its work.
inline float readScalar(const VexaImplementation::Tensor &tensor) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    float value = -1;
    EXPECT_EQ(cudaMemcpy(&value, tensor.getMemPtr<void>(), sizeof(value), cudaMemcpyDeviceToHost), cudaSuccess);
    return value;
}

}  // namespace VexaTest
