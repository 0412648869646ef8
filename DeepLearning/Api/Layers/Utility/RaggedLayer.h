// What every ragged and segmented interface layer does in the graph walk: its ports are the feature
// inputs in order (values and row-partition tokens), and it hands its outputs downstream once per
// walk, when every distinct input has been reported connected.
#pragma once

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// Derived layers fill featureInputs and featureOutputs and name their row-partition tokens.
class RaggedLayer : public MultiConnectionLayer {
   public:
    /// The row-partition form a token needs on the device: the full offsets.
    static constexpr int DEVICE_OFFSETS = 4;

    std::optional<Tensor> getFeatureInput() const override;
    std::optional<Tensor> getFeatureOutput() const override;
    /// The index among the feature inputs, else among the feature outputs; another tensor throws
    /// std::runtime_error "Tensor is not connected to this <layer type> layer.".
    int getConnectionType(Tensor connectingTensor) const override;
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    void informThatInputConnectionMade(Tensor tensor) override;
    void resetGraphTraversalState() override;
    /// The feature outputs, once per walk, when every input is in; otherwise nothing.
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    /// DEVICE_OFFSETS for a row-partition token among the inputs, else 0.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// The bytes of the output values; the batch is inside their capacity dimension.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;

   protected:
    /// The inputs that are row-partition tokens.
    virtual std::vector<Tensor> rowPartitionTokenInputs() const = 0;
    /// Marks a new implementation layer inference-only as asked, names it after this layer and
    /// connects the input it is stamped through (port `connectionType`).
    std::shared_ptr<VexaImplementation::Layer> finishStamp(std::shared_ptr<VexaImplementation::Layer> physical,
                                                           bool inferenceOnly,
                                                           const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                                                           const std::shared_ptr<Layer> &drivingApiLayer,
                                                           const Tensor &connectingApiTensor, int connectionType) const;

    std::set<uint32_t> connectedInputTypes;
    bool outputsHandedOut = false;
};

/// Element count times element size of `dimensions` of `dataType`; an overflow throws
/// std::overflow_error "<layerType> output size overflows uint64_t.".
uint64_t checkedTensorBytes(const std::vector<uint64_t> &dimensions, VexaImplementation::DataType dataType,
                            const std::string &layerType);

/// The placement capacity of 32 bits that a ragged batch size must fit.
inline constexpr uint64_t kRaggedBatchCapacity = 4294967295ull;

}  // namespace Vexa
