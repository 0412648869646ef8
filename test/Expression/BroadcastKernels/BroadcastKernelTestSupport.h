// Helpers of the specialised-broadcast tests: tensors of fp32, fp16, bf16 or fp8 e4m3 filled from host values,
// output views inside larger tensors whose guard elements must survive, and one stage compiled for
// its broadcast groups and run by the equation runner on GPU 0.
#pragma once

#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"
#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace VexaTest {

inline uint32_t elementBytes(VexaImplementation::DataType dtype) {
    using VexaImplementation::DataType;
    if (dtype == DataType::FP8_E4M3)
        return 1;
    return dtype == DataType::FP32 || dtype == DataType::UINT32 || dtype == DataType::INT32 ? 4 : 2;
}

inline std::vector<uint8_t> encode(VexaImplementation::DataType dtype, const std::vector<float> &values) {
    using VexaImplementation::DataType;
    std::vector<uint8_t> bytes(values.size() * elementBytes(dtype));
    for (size_t i = 0; i < values.size(); ++i) {
        if (dtype == DataType::FP32) {
            std::memcpy(&bytes[4 * i], &values[i], 4);
        } else if (dtype == DataType::FP8_E4M3) {
            bytes[i] = encodeElements(dtype, {static_cast<double>(values[i])}).front();
        } else if (dtype == DataType::UINT32 || dtype == DataType::INT32) {
            const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(values[i]));
            std::memcpy(&bytes[4 * i], &v, 4);
        } else {
            uint32_t bits = 0;
            std::memcpy(&bits, &values[i], 4);
            const uint16_t narrow = dtype == DataType::FP16 ? halfBits(values[i]) : static_cast<uint16_t>(bits >> 16);
            std::memcpy(&bytes[2 * i], &narrow, 2);
        }
    }
    return bytes;
}

inline float decodeOne(VexaImplementation::DataType dtype, const uint8_t *bytes) {
    using VexaImplementation::DataType;
    if (dtype == DataType::FP32) {
        float v = 0;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    if (dtype == DataType::FP8_E4M3)
        return static_cast<float>(decodeE4m3(*bytes));
    uint16_t narrow = 0;
    std::memcpy(&narrow, bytes, 2);
    if (dtype == DataType::BF16) {
        const uint32_t bits = static_cast<uint32_t>(narrow) << 16;
        float v = 0;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    // fp16
    const uint32_t sign = (narrow & 0x8000u) << 16;
    const int exponent = (narrow >> 10) & 0x1f;
    const uint32_t mantissa = narrow & 0x3ffu;
    uint32_t bits = 0;
    if (exponent == 0x1f)
        bits = sign | 0x7f800000u | (mantissa << 13);
    else if (exponent == 0)
        return (sign ? -1.0f : 1.0f) * static_cast<float>(mantissa) / 16777216.0f;
    else
        bits = sign | (static_cast<uint32_t>(exponent - 15 + 127) << 23) | (mantissa << 13);
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
}

inline VexaImplementation::Tensor uploaded(VexaImplementation::DataType dtype, std::vector<uint64_t> dims,
                                           const std::vector<float> &values) {
    return deviceTensor(dtype, std::move(dims), encode(dtype, values));
}

/// An output view of `dims` at element `offset` of a larger tensor with `guard` elements after it;
/// every byte outside the view holds 0xA5 and must keep it.
struct GuardedOutput {
    GuardedOutput(VexaImplementation::DataType dtype, std::vector<uint64_t> dims, uint64_t offset, uint64_t guard = 4)
        : dtype(dtype), offset(offset) {
        count = 1;
        for (const uint64_t d : dims)
            count *= d;
        backing = deviceTensor(dtype, {offset + count + guard},
                               std::vector<uint8_t>((offset + count + guard) * elementBytes(dtype), 0xA5));
        std::vector<uint64_t> strides(dims.size(), 1);
        for (size_t a = dims.size(); a-- > 1;)
            strides[a - 1] = strides[a] * dims[a];
        view = backing.aliasView(dims, strides, offset);
    }
    /// The view's values; fails the test when a guard byte changed. Elements never written read as
    /// the 0xA5 pattern's value.
    std::vector<float> read() const {
        const std::vector<uint8_t> whole = readTensor<uint8_t>(backing);
        const size_t bytes = elementBytes(dtype), begin = offset * bytes, end = (offset + count) * bytes;
        size_t changed = 0;
        for (size_t i = 0; i < whole.size(); ++i)
            changed += (i < begin || i >= end) && whole[i] != 0xA5;
        EXPECT_EQ(changed, 0u) << "guard bytes around the view changed";
        std::vector<float> values;
        for (size_t i = begin; i < end; i += bytes)
            values.push_back(decodeOne(dtype, &whole[i]));
        return values;
    }
    /// What an element never written reads as.
    float untouched() const {
        const std::vector<uint8_t> pattern(4, 0xA5);
        return decodeOne(dtype, pattern.data());
    }

    VexaImplementation::DataType dtype;
    uint64_t offset = 0, count = 0;
    VexaImplementation::Tensor backing, view;
};

/// A planned fused stage as the compiler hands it on.
inline VexaImplementation::CompiledExecutionStage compiledFormOf(const VexaImplementation::PhysicalExecutionStage &stage) {
    return VexaImplementation::CompiledExecutionStage(stage.expr, nullptr, stage.inputValueIds, stage.outputs, {},
                                                      stage.nodeMultiplicities);
}

/// `stage` compiled for `groups` on GPU 0, run on `inputs` into `outputs` and waited for.
inline std::shared_ptr<VexaImplementation::CompiledEquation> compileAndRun(
    const VexaImplementation::CompiledExecutionStage &stage, const std::vector<VexaImplementation::SpecializedBroadcastGroup> &groups,
    const std::vector<VexaImplementation::RuntimeInput> &inputs, const std::vector<VexaImplementation::Tensor> &outputs) {
    using namespace VexaImplementation;
    std::shared_ptr<CompiledEquation> compiled = EquationCompiler::compileSpecializedBroadcastStage(
        stage, signatureOf(0, static_cast<uint32_t>(stage.expr.inputs.size())), groups);
    Stream stream(0);
    EquationRunner::run(compiled, inputs, outputs, stream);
    EXPECT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
    return compiled;
}

}  // namespace VexaTest
