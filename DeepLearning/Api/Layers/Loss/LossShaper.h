// The interface layer that turns a raw loss into the reported loss: one value for the batch, one per
// example, or one per loss element over the batch.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"

#include <optional>

namespace Vexa {

/// Not a loss: a layer after one. BATCH and PER_EXAMPLE report [1], PER_OUTPUT the raw loss's own
/// dimensions, always in the raw loss's data type. Stamps the implementation shaper, or a
/// metadata-only reshape where the reduction would leave the shape as it is.
class LossShaper : public Layer {
   public:
    class Builder;
    using OutputLossType = VexaImplementation::LossShaper::OutputLossType;

    std::optional<Tensor> getFeatureOutput() const override { return getLossOutput(); }
    std::optional<Tensor> getFeatureInput() const override { return getLossInput(); }
    /// The output plus the reduction's workspace; 0 when the reduction leaves the shape unchanged.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// True for a batch or per-output loss: its leading dimension of 1 stands for the whole batch,
    /// so a layer after it must not read that dimension as the batch's examples.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<LossShaper>(*this); }
    std::string getLayerType() const override { return "LossShaper"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    Tensor getLossInput() const { return lossInput; }
    Tensor getLossOutput() const { return lossOutput; }
    OutputLossType getOutputLossType() const { return outputLossType; }

    /// Rebuilds a shaper over the network's tensor of the saved loss input id.
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    /// The interface dimensions of the shaped loss (no batch dimension).
    static std::vector<uint64_t> getApiOutputDimensions(const std::vector<uint64_t> &lossInputDimensions,
                                                        OutputLossType outputLossType);

    // Mirrored in the base's feature input and output, which the graph code reads.
    Tensor lossInput;
    Tensor lossOutput;
    OutputLossType outputLossType = OutputLossType::BATCH;
};

class LossShaper::Builder {
   public:
    virtual ~Builder() = default;
    /// A shaper that is in no network.
    virtual LossShaper construct() const;
    /// Constructs the shaper and adds it to the network.
    virtual LossShaper build();
    virtual uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                           VexaImplementation::TensorPlacement placement) const;
    virtual Builder &network(Network &network);
    /// A scalar raw loss (no dimensions) is taken as [1].
    virtual Builder &lossInput(Tensor lossInput);
    virtual Builder &reportsBatchLoss();
    virtual Builder &reportsPerOutputLoss();
    virtual Builder &reportsPerExampleLoss();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _lossInput;
    std::optional<OutputLossType> _outputLossType;
};

}  // namespace Vexa
