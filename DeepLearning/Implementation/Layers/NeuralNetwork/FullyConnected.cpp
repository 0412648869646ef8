// See FullyConnected.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

FullyConnected::FullyConnected(DynamicExpression expression, std::vector<std::string> inputNames,
                               const TensorPlacement &placement,
                               const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                               int64_t id, bool preserveInputPrefixDimensions, bool dropoutActive)
    : CustomLayer(std::move(expression), std::move(inputNames), {"feature_output"}, placement, parameters, inferenceOnly,
                  id, {}, true, false, {}, std::nullopt),
      preserveInputPrefixDimensions(preserveInputPrefixDimensions),
      dropoutActive(dropoutActive) {}

// The flag is stored in either case, so isTrainingDropoutEnabled reports the last request even for
// a layer without dropout. The variant is switched only with dropout active, since only then does
// the expression have a variant 1.
void FullyConnected::setTrainingDropoutEnabled(bool enabled) {
    trainingDropoutEnabled = enabled;
    if (dropoutActive)
        setActiveTrainingExecutionVariant(enabled ? 0 : 1);
}

// With prefix preservation an input of [8, 128, 768] gives a mask of [8, 128, 1], one value per
// token. Otherwise the base class decides the shape.
std::vector<uint64_t> FullyConnected::batchValidityMaskDimensionsForPrimaryInput(const Tensor &primaryInput) const {
    std::vector<uint64_t> dimensions = primaryInput.getDimensions();
    // back() on an empty vector is undefined, so a rank of 0 is stopped here.
    VEXA_CHECK(!dimensions.empty());
    if (preserveInputPrefixDimensions) {
        dimensions.back() = 1;
        return dimensions;
    }
    return CustomLayer::batchValidityMaskDimensionsForPrimaryInput(primaryInput);
}

}  // namespace VexaImplementation
