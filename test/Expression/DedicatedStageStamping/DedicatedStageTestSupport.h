// Device tensors from host doubles and back, in any float type, and bound ragged offsets, for the
// dedicated-stage stamping tests.
#pragma once

#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace DedicatedStageTest {

using namespace VexaImplementation;

inline Tensor deviceValues(DataType dtype, std::vector<uint64_t> dims, const std::vector<double> &values) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    Tensor tensor(VexaTest::gpu0(), TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

inline std::vector<double> hostValues(const Tensor &tensor) {
    return VexaTest::decodeElements(tensor.getDataType(), VexaTest::readTensor<uint8_t>(tensor));
}

/// Values rounded to `dtype`, so host references see exactly what the device reads.
inline std::vector<double> randomValues(size_t n, uint32_t seed, DataType dtype = DataType::FP32, double low = -1.0,
                                        double high = 1.0) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(low, high);
    std::vector<double> values(n);
    for (double &value : values)
        value = uniform(random);
    return VexaTest::decodeElements(dtype, VexaTest::encodeElements(dtype, values));
}

inline double tolerance(DataType dtype) {
    return dtype == DataType::FP32 ? 2e-5 : dtype == DataType::FP16 ? 4e-3 : 3e-2;
}

/// A UINT32 offsets tensor of a ragged partition whose host offsets are `offsets`.
inline Tensor boundOffsets(const RowPartitionDescriptor &partition, const std::vector<uint64_t> &offsets) {
    Tensor tensor(VexaTest::gpu0(), partition.getOffsetsDescriptor());
    std::vector<uint32_t> words(offsets.begin(), offsets.end());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), words.data(), 4 * words.size(), cudaMemcpyHostToDevice), cudaSuccess);
    RowPartitionRuntime(tensor, partition).setHostOffsets(offsets);
    return tensor;
}

}  // namespace DedicatedStageTest
