// Helpers of the normalisation primitives' tests: exact-message checks and GPU tensors filled from
// and read into double in fp32, fp16 or bf16.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace NormalizationTest {

using namespace VexaImplementation;

// The whole text is compared, so a message that differs in one character fails. A call that throws
// nothing records a failure without stopping the test, and an exception of another type is not
// caught here and reaches the test framework.
template <typename Call>
void expectInvalid(Call call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

/// Host values in and out of GPU tensors of fp32, fp16 or bf16.
inline void upload(Tensor &tensor, const std::vector<double> &values) {
    // The values must not outnumber the tensor's elements, because offsets are computed from the
    // index alone. With fewer values the remaining elements are uploaded as zero bytes.
    const DataType type = tensor.getDataType();
    std::vector<uint8_t> bytes(tensor.getArraySizeInBytes());
    for (size_t i = 0; i < values.size(); ++i) {
        // Values pass through float before the 16-bit types, so the tensor may hold a rounded
        // number. References should therefore be computed from what download returns.
        const float v = static_cast<float>(values[i]);
        if (type == DataType::FP32) std::memcpy(&bytes[4 * i], &v, 4);
        if (type == DataType::FP16) { const __half h = __float2half(v); std::memcpy(&bytes[2 * i], &h, 2); }
        if (type == DataType::BF16) { const __nv_bfloat16 h = __float2bfloat16(v); std::memcpy(&bytes[2 * i], &h, 2); }
    }
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
}

inline std::vector<double> download(Tensor &tensor) {
    const DataType type = tensor.getDataType();
    std::vector<uint8_t> bytes(tensor.getArraySizeInBytes());
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
    // function that returns a vector.
    EXPECT_EQ(cudaMemcpy(bytes.data(), tensor.getMemPtr<void>(), bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    // Elements of a type other than the three handled below stay 0.
    std::vector<double> values(tensor.getTotalNumElements());
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == DataType::FP32) { float v; std::memcpy(&v, &bytes[4 * i], 4); values[i] = v; }
        if (type == DataType::FP16) { __half h; std::memcpy(&h, &bytes[2 * i], 2); values[i] = __half2float(h); }
        if (type == DataType::BF16) { __nv_bfloat16 h; std::memcpy(&h, &bytes[2 * i], 2); values[i] = __bfloat162float(h); }
    }
    return values;
}

inline Tensor gpuTensor(DataType type, std::vector<uint64_t> dims) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(type, dims));
}

}  // namespace NormalizationTest
