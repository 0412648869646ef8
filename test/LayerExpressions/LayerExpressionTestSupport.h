// Shared by the layer expression tests: a compiler that counts what reaches compilation, and a run of
// a built expression on the emulated GPU.
#pragma once

#include "DeepLearning/Api/Layers/LayerExpressionSupport.h"
#include "Support/DeviceTensors.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace LayerExpressionTest {

using TensorMap = std::unordered_map<std::string, VexaImplementation::Tensor>;

/// The real compiler, counting its calls.
struct RecordingCompiler {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    Vexa::LayerEquationCompiler function() const {
        return [calls = calls](const VexaImplementation::PhysicalOutputs &outputs, int32_t device, bool option) {
            ++*calls;
            return Vexa::defaultLayerEquationCompiler()(outputs, device, option);
        };
    }
};

/// Stamps `equation` on the build's tensors, runs its hook and the plan, and returns the fp32 output.
inline std::vector<float> runEquation(const VexaImplementation::DynamicExpressionBuild &build,
                                      const VexaImplementation::FusedEquation &equation,
                                      const std::unordered_map<std::string, VexaImplementation::TensorScalarBinding> &scalars,
                                      const std::function<void(VexaImplementation::Stream &)> &hook,
                                      VexaImplementation::Stream &stream) {
    VexaImplementation::StampedExecutionPlan plan =
        equation.stamp(build.stampInputs, stream, scalars, build.preallocatedOutputs);
    if (hook)
        hook(stream);
    plan.runOn(stream);
    stream.synchronize();
    return VexaTest::readTensor<float>(plan.getOutputs().at("feature_output"));
}

inline std::vector<float> runPrimary(const VexaImplementation::DynamicExpressionBuild &build,
                                     VexaImplementation::Stream &stream) {
    return runEquation(build, *build.equation, build.tensorScalarInputs, build.preForwardHook, stream);
}

inline VexaImplementation::Tensor fp32(std::vector<uint64_t> dims, const std::vector<float> &values) {
    return VexaTest::deviceTensor<float>(VexaImplementation::DataType::FP32, std::move(dims), values);
}

/// n values spread over [-2, 2) by a fixed pattern, distinct enough to catch misplaced elements.
inline std::vector<float> pattern(size_t n, int salt = 0) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(salt) * 13) % 17) - 8) / 4.0f;
    return values;
}

}  // namespace LayerExpressionTest
