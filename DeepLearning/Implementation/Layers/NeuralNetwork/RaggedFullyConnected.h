// The fully connected layer over the packed values of a ragged tensor: a custom layer running the
// expression the interface layer built, with a fixed port layout, a training-dropout switch and the
// input's row partition handed to each application's output.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/TrainingDropoutControllable.h"

#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Input ports: 0 "feature_input" (packed values), 1 "row_partition" (the carrier of the input's row
/// partition, batch-included), 2 "residual_input" when there is one, then the extra inputs; one
/// output "feature_output".
class RaggedFullyConnected : public CustomLayer, public TrainingDropoutControllable {
   public:
    /// `noDropoutTrainingVariant` names the expression's training variant without output dropout
    /// (empty when the layer has no dropout).
    RaggedFullyConnected(DynamicExpression expression, TensorPlacement placement,
                         std::vector<std::shared_ptr<PhysicalParameter>> parameters, bool inferenceOnly, int64_t id,
                         bool hasResidualInput, std::vector<std::string> extraInputNames,
                         std::optional<uint32_t> noDropoutTrainingVariant, bool trainingDropoutEnabled);

    std::string getType() override { return "RaggedFullyConnected"; }
    std::string getLayerType() override { return "RaggedFullyConnected"; }
    /// Selects the training variant with or without dropout; a refused change (during a pass) throws
    /// and keeps the flag.
    void setTrainingDropoutEnabled(bool enabled) override;
    bool isTrainingDropoutEnabled() const override { return trainingDropoutEnabled; }

   protected:
    void prepareApplicationOutputsForDownstream(uint32_t applicationIndex) override {
        propagateApplicationRowPartitionHostState(applicationIndex, 1);
    }

   private:
    std::optional<uint32_t> noDropoutTrainingVariant;
    bool trainingDropoutEnabled = true;
};

}  // namespace VexaImplementation
