/*
 * Specializes the shared row normalization for RMS norm with an optional fused swish. The
 * activation is chosen at construction and decides the forward flop factor, the permitted
 * parameter type and the extra checks on the first input. Forward descriptors carry it on to the
 * primitive, while backward descriptors have it cleared.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RMSNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

bool isSwish(CudnnRmsNormFusedActivation activation) { return activation == CudnnRmsNormFusedActivation::Swish; }

}  // namespace

// The flop factor is chosen from the constructor argument, because the member of the same name is
// not yet initialized while the base is being built.
RMSNorm::RMSNorm(const TensorPlacement &placement, bool inferenceOnly, std::vector<uint64_t> normalizedShape,
                 std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                 CudnnRmsNormFusedActivation fusedActivation,
                 const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id)
    : RowNormalizationLayer(placement, inferenceOnly, id, "RMSNorm", "rmsnorm_physical", "vexa_rms_norm",
                            std::move(normalizedShape), isSwish(fusedActivation) ? 11 : 6, 12),
      fusedActivation(fusedActivation) {
    // By this point fusedActivation is set and virtual calls reach this class's overrides. Neither
    // holds inside the base constructor, and validateParameterDataType relies on both.
    initializeFrame(epsilon, parameterDataType, normalizedFeatureCount, parameters);
}

// Each mode accepts exactly one type: fp32 is refused with swish, and bf16 is refused without it.
void RMSNorm::validateParameterDataType(DataType type) const {
    const std::string typeName = TensorDescriptor::getElementTypeName(type);
    if (isSwish(fusedActivation)) {
        if (type != DataType::BF16)
            throw std::runtime_error(
                "RMSNorm fused SWISH currently requires bf16 scale parameters for cuDNN Frontend RMSNorm + SiLU "
                "fusion; got " +
                typeName + ".");
    } else if (type != DataType::FP32) {
        throw std::runtime_error("RMSNorm currently requires fp32 scale parameters for cuDNN Frontend RMSNorm; got " +
                                 typeName + ".");
    }
}

// The base configuration runs first, for either activation. The swish limits wait until here
// because the input's element type is unknown at construction.
void RMSNorm::configureFromFirstInput(const Tensor &firstInput) {
    RowNormalizationLayer::configureFromFirstInput(firstInput);
    if (!isSwish(fusedActivation))
        return;
    if (!isInferenceOnly())
        throw std::runtime_error("RMSNorm fused activation '" + toString(fusedActivation) +
                                 "' is inference-only because cuDNN Frontend RMSNorm + SiLU fusion is only selected "
                                 "from an inference-phase RMSNorm graph.");
    if (firstInput.getDataType() != DataType::BF16)
        throw std::runtime_error(
            "RMSNorm fused SWISH currently requires bf16 feature inputs for cuDNN Frontend RMSNorm + SiLU fusion; "
            "got " +
            TensorDescriptor::getElementTypeName(firstInput.getDataType()) + ".");
}

CudnnRmsNormDescriptor RMSNorm::forwardDescriptor(const Tensor &input, const Tensor &output) const {
    CudnnRmsNormDescriptor descriptor = RowNormalizationLayer::forwardDescriptor(input, output);
    descriptor.fusedActivation = fusedActivation;
    return descriptor;
}

CudnnRmsNormDescriptor RMSNorm::backwardDescriptor(CudnnRmsNormDescriptor descriptor, DataType errorType) const {
    descriptor = RowNormalizationLayer::backwardDescriptor(descriptor, errorType);
    // Clears the activation that the incoming descriptor may carry. Swish is refused for training
    // layers in configureFromFirstInput, so the gradient never has to include it.
    descriptor.fusedActivation = CudnnRmsNormFusedActivation::None;
    return descriptor;
}

}  // namespace VexaImplementation
