// The interface base of every loss: which tensors it consumes, under which ports and connection
// types, when it drives its raw loss during graph traversal, its first-instance memory, how its raw
// loss is turned into the reported loss, its common architecture JSON and the loss registry.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// The predictions are the feature input and the raw loss (before shaping) the feature output. A
/// loss drives its output only once every input (predictions, labels, optional example weights) is
/// connected.
class Loss : public Layer {
   public:
    /// How the raw loss is shaped into the reported loss. NONE: no reported loss tensor (a stub
    /// consumes the raw loss); RAW: the raw loss itself.
    enum class LossShape : uint32_t { NONE = 0, BATCH = 1, PER_EXAMPLE = 2, PER_OUTPUT = 3, RAW = 4 };
    /// Class-index labels (one per prediction row) or labels in the predictions' own shape.
    enum class LabelType : int32_t { SPARSE = 5, DENSE = 6 };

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

    /// Whether this loss reads `tensor` (one of its inputs) only to train: its labels and example
    /// weights, never its predictions. Inference pruning of a loaded network leaves out what only
    /// such reads need.
    virtual bool readsOnlyForTraining(const Tensor &tensor) const {
        return getConnectionType(tensor) == kLabelsConnectionType;
    }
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
    LossShape getLossShape() const { return lossShape; }
    VexaImplementation::DataType getLossDataType() const { return lossDataType; }

    /// The common keys of every loss; "loss_shape" is always "raw" because the shaping layer that
    /// reports another shape is written as a layer of its own.
    nlohmann::json architectureJson() const override;

    static void deserialize(const nlohmann::json &j, Network *network);
    /// The reported loss of `rawLoss` under `lossShape`: a LossShaper (BATCH, PER_EXAMPLE,
    /// PER_OUTPUT) added to `network`, or the raw loss itself (RAW, and NONE, which adds a Stub
    /// consuming it).
    static Tensor reportRawLoss(Network &network, const Tensor &rawLoss, LossShape lossShape);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);
    /// Refuses a saved loss document of `lossName` whose "loss_shape" is not "raw": such losses
    /// are saved raw, with their shaping layer as a document of its own.
    static void checkSavedRawLossShape(const nlohmann::json &j, const std::string &lossName);

   protected:
    /// Called once the raw loss exists and the loss (or the support layer computing it) is in the
    /// network: adds the shaper (BATCH, PER_EXAMPLE, PER_OUTPUT) or the stub (NONE) that reports
    /// it and sets the reported loss.
    void finalizeLossReporting();
    /// The base estimate plus, when `countsShaper`, the estimate of a batch shaper over the raw loss
    /// (Note [Shaper memory of built-in losses]); std::overflow_error when a sum passes 64 bits.
    uint64_t builtInLossMemoryInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement placement,
                                      bool countsShaper) const;
    /// Connects a freshly stamped implementation loss to the layer that drives `connectingApiTensor`.
    void connectStampedLoss(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                            const std::shared_ptr<VexaImplementation::Layer> &physicalLoss,
                            const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const;

    Tensor labelsTensor;
    Tensor predictionsTensor;
    Tensor lossTensor;
    std::optional<Tensor> exampleWeights;
    VexaImplementation::DataType lossDataType = VexaImplementation::DataType::FP32;
    std::optional<float> lossWeight;
    /// The network the loss was built into; not owned.
    Network *network = nullptr;
    LossShape lossShape = LossShape::NONE;
    Tensor lossShaperInput;
    uint32_t numInputConnectionsMade = 0;
};

/// JSON "none", "batch", "per_example", "per_output", "raw"; anything else std::invalid_argument.
void to_json(nlohmann::json &j, Loss::LossShape lossShape);
void from_json(const nlohmann::json &j, Loss::LossShape &lossShape);

}  // namespace Vexa
