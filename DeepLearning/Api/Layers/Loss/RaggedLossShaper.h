// The reported loss of a ragged loss: its ragged raw loss reduced to one value per row (example) or
// one value for the batch.
#pragma once

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>

namespace Vexa {

/// Two inputs, the raw-loss values (port "raw_loss_values") and their row-partition token (port
/// "offsets", the device offsets), and one output [1] of the raw loss's type, written with the loss
/// family although it is no loss itself.
class RaggedLossShaper : public RaggedLayer {
   public:
    class Builder;
    /// Numbered as the loss shapes.
    enum class OutputLossType : uint32_t { BATCH = 1, PER_EXAMPLE = 2 };

    RaggedLossShaper(RaggedTensor lossInput, Tensor lossOutput, OutputLossType outputLossType);

    Tensor getLossOutput() const { return lossOutput; }
    OutputLossType getOutputLossType() const { return outputLossType; }
    const RaggedTensor &getLossInput() const { return lossInput; }

    /// One value for BATCH, one per row for PER_EXAMPLE.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    /// The output and, for BATCH, the per-row sums and the reduction's workspace.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedLossShaper>(*this); }
    std::string getLayerType() const override { return "RaggedLossShaper"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override { return {lossInput.getRowPartitionToken()}; }

   private:
    RaggedTensor lossInput;
    Tensor lossOutput;
    OutputLossType outputLossType;
};

class RaggedLossShaper::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedLossShaper build();
    virtual Builder &network(Network &network);
    virtual Builder &lossInput(RaggedTensor lossInput);
    virtual Builder &reportsBatchLoss();
    virtual Builder &reportsPerExampleLoss();

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _lossInput;
    std::optional<OutputLossType> _outputLossType;
};

/// What reports a ragged raw loss of shape `shape`, added to `network`: a Stub consuming it (NONE),
/// nothing (RAW) or a RaggedLossShaper (BATCH, PER_EXAMPLE). Returns the reported loss tensor (the
/// raw-loss values for NONE and RAW). PER_OUTPUT is unreachable: ragged rows have no common outputs.
Tensor addRaggedLossReporting(Network &network, const RaggedTensor &rawLoss, Loss::LossShape shape);

}  // namespace Vexa
