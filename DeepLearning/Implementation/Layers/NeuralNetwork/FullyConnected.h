// The implementation dense layer: an expression-defined layer whose expression is the fully
// connected one, with the training-time switch of its output dropout and its validity-mask shape.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/TrainingDropoutControllable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Input ports "feature_input", then "residual_input" when there is one, then the epilogue inputs;
/// output port "feature_output"; parameters "weights" and optionally "biases". With output dropout
/// the expression has a training variant 0 and an evaluation variant 1 without dropout.
class FullyConnected : public CustomLayer, public TrainingDropoutControllable {
   public:
    FullyConnected(DynamicExpression expression, std::vector<std::string> inputNames, const TensorPlacement &placement,
                   const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly, int64_t id,
                   bool preserveInputPrefixDimensions, bool dropoutActive);

    std::string getType() override { return "FullyConnected"; }
    /// Selects training variant 0 (enabled) or 1 (disabled) when the layer has output dropout.
    void setTrainingDropoutEnabled(bool enabled) override;
    bool isTrainingDropoutEnabled() const override { return trainingDropoutEnabled; }
    bool hasOutputDropout() const { return dropoutActive; }
    bool preservesInputPrefixDimensions() const { return preserveInputPrefixDimensions; }

    /// With prefix preservation one value per token (the last dimension 1), else one per batch row.
    std::vector<uint64_t> batchValidityMaskDimensionsForPrimaryInput(const Tensor &primaryInput) const override;

   private:
    bool preserveInputPrefixDimensions;
    bool dropoutActive;
    bool trainingDropoutEnabled = true;
};

}  // namespace VexaImplementation
