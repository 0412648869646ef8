// Helpers of the expression-built dense softmax tests: descriptors in one line, and GPU tensors from
// doubles rounded to nearest-even in their storage type. Softmax values reach fp16's subnormal range,
// which the exact-value encoders of the other tests do not cover.
#pragma once

#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace DenseSoftmaxTest {

/// The what() text of any standard exception `action` throws, or "<no exception>". (The codec headers
/// bring a template thrownText that catches only std::runtime_error.)
template <typename Action>
std::string errorText(Action &&action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no exception>";
}

inline VexaImplementation::ExpressionDenseSoftmaxDescriptor descriptorOf(
    uint64_t rows, uint64_t channels, VexaImplementation::DataType input = VexaImplementation::DataType::FP32,
    std::optional<VexaImplementation::DataType> output = std::nullopt,
    VexaImplementation::ExpressionDenseSoftmaxKind kind = VexaImplementation::ExpressionDenseSoftmaxKind::softmax) {
    VexaImplementation::ExpressionDenseSoftmaxDescriptor descriptor;
    descriptor.outerSize = rows;
    descriptor.channelCount = channels;
    descriptor.inputDType = input;
    descriptor.outputDType = output;
    descriptor.kind = kind;
    descriptor.name = "test_softmax";
    return descriptor;
}

/// The values after rounding to `dtype`: what a tensor of that type holds.
inline std::vector<double> rounded(VexaImplementation::DataType dtype, const std::vector<double> &values) {
    return VexaTest::decodeElements(dtype, VexaTest::encodeElements(dtype, values));
}

/// A [rows, channels] tensor on `gpu` holding `values` rounded to `dtype`.
inline VexaImplementation::Tensor roundedDeviceValues(VexaImplementation::DataType dtype,
                                                      std::vector<uint64_t> dims, const std::vector<double> &values,
                                                      int gpu = 0) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, gpu),
        VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(bytes.size(), tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

}  // namespace DenseSoftmaxTest
