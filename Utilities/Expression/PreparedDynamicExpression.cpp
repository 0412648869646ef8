#include "Utilities/Expression/PreparedDynamicExpression.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

PreparedDynamicExpression::PreparedDynamicExpression(DynamicExpressionBuild build, Stream stream)
    : DynamicExpressionBuild(std::move(build)), stream(std::move(stream)) {}

void PreparedDynamicExpression::validateTensorMap(const TensorMap &tensors, const Stream &stream, bool requireNonEmpty,
                                                  const std::string &role) {
    if (requireNonEmpty && tensors.empty())
        throw std::runtime_error("PreparedDynamicExpression requires at least one " + role + ".");
    for (const auto &[name, tensor] : tensors) {
        const std::string subject = "PreparedDynamicExpression " + role + " '" + name;
        if (!tensor.isInitialized())
            throw std::runtime_error(subject + "' is not initialized.");
        if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
            throw std::runtime_error(subject + "' is not on GPU.");
        if (tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::runtime_error(subject + "' is on a different GPU than the stream.");
    }
}

StampedExecutionPlan PreparedDynamicExpression::stamp(const TensorMap &outputOverrides,
                                                      const ShapeMap &outputDimensionOverrides) const {
    validateTensorMap(outputOverrides, stream, false, "preallocated output override");
    if (equation == nullptr)
        throw std::runtime_error("PreparedDynamicExpression requires a non-null equation.");
    TensorMap outputs = preallocatedOutputs;
    for (const auto &[name, tensor] : outputOverrides)
        outputs[name] = tensor;
    ShapeMap dimensions = requestedOutputShapes;
    for (const auto &[name, dims] : outputDimensionOverrides)
        dimensions[name] = dims;
    // The equation's own stamp refuses a standalone backward that needs its forward run's state.
    return equation->stamp(stampInputs, stream, tensorScalarInputs, outputs, dimensions);
}

}  // namespace VexaImplementation
