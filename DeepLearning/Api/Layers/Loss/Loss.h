// The interface base of every loss: which tensors it consumes, under which ports and connection
// types, when it drives its raw loss during graph traversal, and its first-instance memory.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// How the raw loss is shaped into the reported loss. NONE: no reported loss tensor.
enum class LossShape : uint32_t { NONE = 0, BATCH, PER_OUTPUT, PER_EXAMPLE, RAW };

/// The predictions are the feature input and the raw loss (before shaping) the feature output. A
/// loss drives its output only once every input (predictions, labels, optional example weights) is
/// connected.
class Loss : public Layer {
   public:
    /// The ports the implementation loss connects its inputs by.
    static constexpr int kPredictionsConnectionType = 4289;
    static constexpr int kLabelsConnectionType = 4290;

    std::optional<Tensor> getFeatureInput() const override { return predictionsTensor; }
    std::optional<Tensor> getFeatureOutput() const override { return getRawLoss(); }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    void informThatInputConnectionMade(Tensor inputTensor) override;
    void resetGraphTraversalState() override { numInputConnectionsMade = 0; }
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    std::vector<Tensor> getAllInputTensors() const override { return getLossInputTensors(); }
    std::vector<Tensor> getAllOutputTensors() const override { return {getRawLoss()}; }

    virtual Tensor getPredictions() const { return predictionsTensor; }
    virtual Tensor getLabels() const { return labelsTensor; }
    /// The reported loss; a loss shaped NONE has none (std::runtime_error).
    virtual Tensor getLoss() const;
    virtual Tensor getRawLoss() const;
    virtual std::optional<Tensor> getExampleWeights() const { return exampleWeights; }
    /// The configured weight of this loss in the training objective; empty means 1.
    std::optional<float> getLossWeight() const { return lossWeight; }
    /// Predictions, labels and, when present, example weights.
    virtual std::vector<Tensor> getLossInputTensors() const;

    static void deserialize(const nlohmann::json &j, Network *network);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);

   protected:
    Tensor labelsTensor;
    Tensor predictionsTensor;
    Tensor lossTensor;
    std::optional<Tensor> exampleWeights;
    VexaImplementation::DataType lossDataType = VexaImplementation::DataType::FP32;
    std::optional<float> lossWeight;
    LossShape lossShape = LossShape::NONE;
    Tensor lossShaperInput;
    uint32_t numInputConnectionsMade = 0;
};

}  // namespace Vexa
