// The ragged fully connected layer's ports and dropout switch; see RaggedFullyConnected.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedFullyConnected.h"

namespace VexaImplementation {

namespace {

// The order fixes the port numbers. A residual input and one extra named "a" give feature_input,
// row_partition, residual_input, a; without the residual, "a" moves from port 3 to port 2.
std::vector<std::string> raggedFullyConnectedInputNames(bool hasResidualInput, const std::vector<std::string> &extra) {
    std::vector<std::string> names{"feature_input", "row_partition"};
    if (hasResidualInput)
        names.push_back("residual_input");
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
}

/// Only the row partition carries the batch: the packed values are sized by capacity, not rows.
std::vector<bool> raggedFullyConnectedBatchIncluded(bool hasResidualInput, size_t extraInputs) {
    // Has to stay as long as the name list, one flag per port. A residual input and two extras
    // give false, true, false, false, false.
    std::vector<bool> included{false, true};
    included.resize(included.size() + (hasResidualInput ? 1 : 0) + extraInputs, false);
    return included;
}

}  // namespace

RaggedFullyConnected::RaggedFullyConnected(DynamicExpression expression, TensorPlacement placement,
                                           std::vector<std::shared_ptr<PhysicalParameter>> parameters,
                                           bool inferenceOnly, int64_t id, bool hasResidualInput,
                                           std::vector<std::string> extraInputNames,
                                           std::optional<uint32_t> noDropoutTrainingVariant, bool trainingDropoutEnabled)
    : CustomLayer(std::move(expression), raggedFullyConnectedInputNames(hasResidualInput, extraInputNames),
                  {"feature_output"}, placement, parameters, inferenceOnly, id, {}, false, false,
                  raggedFullyConnectedBatchIncluded(hasResidualInput, extraInputNames.size()), std::nullopt),
      noDropoutTrainingVariant(noDropoutTrainingVariant) {
    // Variant 0 is the one with dropout. When no other variant was given, the active variant is
    // left alone and the flag is merely recorded.
    if (noDropoutTrainingVariant.has_value())
        setActiveTrainingExecutionVariant(trainingDropoutEnabled ? 0 : *noDropoutTrainingVariant);
    this->trainingDropoutEnabled = trainingDropoutEnabled;
}

// The variant is switched before the flag is stored, so an exception from the switch leaves both
// in agreement. For a layer without a dropout-free variant, only the reported flag changes.
void RaggedFullyConnected::setTrainingDropoutEnabled(bool enabled) {
    if (noDropoutTrainingVariant.has_value())
        setActiveTrainingExecutionVariant(enabled ? 0 : *noDropoutTrainingVariant);
    trainingDropoutEnabled = enabled;
}

}  // namespace VexaImplementation
