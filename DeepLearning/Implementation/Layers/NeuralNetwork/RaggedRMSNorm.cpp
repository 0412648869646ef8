// See RaggedRMSNorm.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedRMSNorm.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

namespace {

/// The packed values (the feature input and the epilogue inputs) carry no batch axis of their own;
/// the row-partition carrier does.
std::vector<bool> batchAxisByInput(size_t inputCount) {
    std::vector<bool> included(inputCount, false);
    VEXA_CHECK(inputCount >= 2);
    included[1] = true;
    return included;
}

}  // namespace

RaggedRMSNorm::RaggedRMSNorm(DynamicExpression expression, std::vector<std::string> inputNames,
                             std::vector<std::string> outputNames, const TensorPlacement &placement,
                             const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                             int64_t id, uint32_t numAuxInputs)
    : CustomLayer(std::move(expression), inputNames, std::move(outputNames), placement, parameters, inferenceOnly, id, {},
                  false, false, batchAxisByInput(inputNames.size()), std::nullopt) {
    VEXA_CHECK(getInputNames().size() == 2 + static_cast<size_t>(numAuxInputs));
}

void RaggedRMSNorm::prepareApplicationOutputsForDownstream(uint32_t applicationIndex) {
    propagateApplicationRowPartitionHostState(applicationIndex, 1);
}

}  // namespace VexaImplementation
