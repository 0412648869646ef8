// Helpers of the expression-piece tests: running a dynamic expression on the emulated GPU and
// reading its outputs.
#pragma once

#include "Support/DeviceTensors.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <cuda_fp16.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace ExpressionPiecesTest {

using TensorMap = std::unordered_map<std::string, VexaImplementation::Tensor>;

inline VexaImplementation::Tensor fp32Tensor(std::vector<uint64_t> dims, const std::vector<float> &values) {
    return VexaTest::deviceTensor(VexaImplementation::DataType::FP32, std::move(dims), values);
}

inline VexaImplementation::Tensor fp16Tensor(std::vector<uint64_t> dims, const std::vector<float> &values) {
    std::vector<__half> halves;
    for (const float value : values)
        halves.push_back(__float2half_rn(value));
    return VexaTest::deviceTensor(VexaImplementation::DataType::FP16, std::move(dims), halves);
}

/// The tensor's elements as floats (fp16 and fp32 tensors).
inline std::vector<float> readFloats(const VexaImplementation::Tensor &tensor) {
    if (tensor.getDescriptor().getDataType() == VexaImplementation::DataType::FP32)
        return VexaTest::readTensor<float>(tensor);
    std::vector<float> values;
    for (const __half half : VexaTest::readTensor<__half>(tensor))
        values.push_back(__half2float(half));
    return values;
}

/// Builds `builder` for `inputs`, stamps it on GPU 0 and runs it once; the plan's outputs by name.
inline TensorMap runBuilder(const VexaImplementation::DynamicExpression::Builder &builder, const TensorMap &inputs) {
    VexaImplementation::Stream stream(0);
    const VexaImplementation::DynamicExpressionBuild build = builder(inputs, {}, stream);
    const VexaImplementation::StampedExecutionPlan plan = build.stamp(stream);
    plan.runOn(stream);
    return plan.getOutputs();
}

}  // namespace ExpressionPiecesTest
