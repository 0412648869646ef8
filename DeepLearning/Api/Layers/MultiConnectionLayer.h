// The interface base of layers with several feature inputs or outputs, and the pairing between them.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <map>
#include <vector>

namespace Vexa {

/// The single-tensor fields of Layer stay empty; derived builders fill the four members below.
class MultiConnectionLayer : public Layer {
   public:
    /// Requires exactly one output.
    std::optional<Tensor> getFeatureOutput() const override;
    /// Requires exactly one input.
    std::optional<Tensor> getFeatureInput() const override;
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override { return {getFeatureOutput(inputTensor)}; }
    /// The sum over all outputs; each is scaled by batchSize unless its dimensions include the batch.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement) const override {
        return getOutputTensorBytes(batchSize);
    }
    uint64_t getNonFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                      VexaImplementation::TensorPlacement placement) const override {
        return getFirstInstanceMemRequirementInBytes(batchSize, placement);
    }
    /// 0 for any of the inputs or outputs.
    int getConnectionType(Tensor connectingTensor) const override;
    std::vector<Tensor> getAllInputTensors() const override { return featureInputs; }
    std::vector<Tensor> getAllOutputTensors() const override { return featureOutputs; }

    /// The output that `inputTensor` drives.
    virtual Tensor getFeatureOutput(Tensor inputTensor) const;
    /// The input that drives `outputTensor`.
    virtual Tensor getFeatureInput(Tensor outputTensor) const;
    virtual std::vector<Tensor> getFeatureOutputs() const { return featureOutputs; }
    virtual std::vector<Tensor> getFeatureInputs() const { return featureInputs; }

   protected:
    std::vector<Tensor> featureInputs;
    std::vector<Tensor> featureOutputs;
    std::map<Tensor, Tensor> outputTensorFromInputTensor;
    std::map<Tensor, Tensor> inputTensorFromOutputTensor;
};

/// Marks interface layers whose dropout can be switched on and off for training; copies share the
/// state, whose contents belong to the dropout layer.
class TrainingDropoutControllable {
   public:
    /// Whether training passes draw dropout masks; the dropout layer may keep more beside it.
    struct State {
        bool trainingDropoutEnabled = true;
    };

    virtual ~TrainingDropoutControllable() = default;

    /// Switches training dropout for this layer and every copy of it (the network's clone included).
    void setTrainingDropoutEnabled(bool enabled) { trainingDropoutState->trainingDropoutEnabled = enabled; }
    bool isTrainingDropoutEnabled() const { return trainingDropoutState->trainingDropoutEnabled; }

   protected:
    std::shared_ptr<State> trainingDropoutState = std::make_shared<State>();
};

}  // namespace Vexa
