// The base of one-input layers whose input may be ragged (slice, transpose, finite check): a ragged
// input reaches the layer as its values (port 0) and its row-partition token (port 1), and the
// layer hands its output on once per graph walk, after both.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>
#include <set>

namespace Vexa {

class RaggedOperandLayer : public Layer {
   public:
    bool isRagged() const { return raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }

    /// 0 for the feature input and output, 1 for a ragged input's row-partition token;
    /// std::runtime_error "Tensor is not connected to this <layer type> layer." otherwise.
    int getConnectionType(Tensor connectingTensor) const override;
    bool mustConnectAllInputsToDriveOutput() const override { return isRagged(); }
    /// A ragged layer: the values, then the row-partition token.
    std::vector<Tensor> getAllInputTensors() const override;
    void informThatInputConnectionMade(Tensor tensor) override;
    /// The output; a ragged layer hands it on once per walk, after its values and its token.
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    void resetGraphTraversalState() override;
    /// The device active count for a ragged input's row-partition token, nothing otherwise.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// A ragged output's values count the packed capacity.
    bool outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const override;

   protected:
    /// Sets the input (a ragged input's values), the output and, for a ragged input, the ragged
    /// output: the input's partition over `output`.
    void connectOperand(const Tensor &input, const Tensor &output, const std::optional<RaggedTensor> &raggedInput);
    /// Whether `tensor` is one this layer is stamped through.
    bool isStampingInput(const Tensor &tensor) const;

    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
    std::set<int> connectedInputPorts;
    bool outputsDriven = false;
};

}  // namespace Vexa
