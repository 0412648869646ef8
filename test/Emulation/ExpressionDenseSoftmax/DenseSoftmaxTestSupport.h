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

/// fp16 bits of `value`, rounded to nearest-even, subnormals included, overflow to infinity.
inline uint16_t roundedHalfBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const float magnitude = std::fabs(value);
    if (std::isnan(value))
        return static_cast<uint16_t>(sign | 0x7e00u);
    if (magnitude >= 65520.0f)
        return static_cast<uint16_t>(sign | 0x7c00u);
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
    // The spacing of fp16 values around `magnitude`: 2^(exponent - 11), never below 2^-24.
    const int spacingExponent = std::max(exponent - 11, -24);
    const float steps = std::nearbyint(std::ldexp(magnitude, -spacingExponent));  // ties to even
    const float rounded = std::ldexp(steps, spacingExponent);
    if (rounded == 0.0f)
        return sign;
    int roundedExponent = 0;
    std::frexp(rounded, &roundedExponent);
    if (roundedExponent - 1 < -14)  // subnormal: the mantissa counts units of 2^-24
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::ldexp(rounded, 24)));
    const uint32_t mantissa = static_cast<uint32_t>(std::ldexp(rounded, 11 - roundedExponent)) - 1024u;
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(roundedExponent - 1 + 15) << 10) | mantissa);
}

/// bf16 bits of `value`, rounded to nearest-even.
inline uint16_t roundedBf16Bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    if (std::isnan(value))
        return static_cast<uint16_t>((bits >> 16) | 0x40u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>(bits >> 16);
}

inline std::vector<uint8_t> encodeRounded(VexaImplementation::DataType dtype, const std::vector<double> &values) {
    using VexaImplementation::DataType;
    if (dtype != DataType::FP16 && dtype != DataType::BF16)
        return VexaTest::encodeElements(dtype, values);
    std::vector<uint8_t> bytes(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<float>(values[i]);
        const uint16_t bits = dtype == DataType::FP16 ? roundedHalfBits(f) : roundedBf16Bits(f);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
    }
    return bytes;
}

/// The values after rounding to `dtype`: what a tensor of that type holds.
inline std::vector<double> rounded(VexaImplementation::DataType dtype, const std::vector<double> &values) {
    return VexaTest::decodeElements(dtype, encodeRounded(dtype, values));
}

/// A [rows, channels] tensor on `gpu` holding `values` rounded to `dtype`.
inline VexaImplementation::Tensor roundedDeviceValues(VexaImplementation::DataType dtype,
                                                      std::vector<uint64_t> dims, const std::vector<double> &values,
                                                      int gpu = 0) {
    const std::vector<uint8_t> bytes = encodeRounded(dtype, values);
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, gpu),
        VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(bytes.size(), tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

}  // namespace DenseSoftmaxTest
