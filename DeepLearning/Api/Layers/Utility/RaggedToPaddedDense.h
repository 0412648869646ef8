// Turns a ragged tensor into a dense one that gives every row max_values_per_row positions,
// padding the positions beyond a row's own length.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: the ragged values (port "values") and their row offsets ("offsets"); the output
/// "padded_values" is [max_values_per_row, trailing...] per example.
class RaggedToPaddedDense : public RaggedLayer {
   public:
    class Builder;

    RaggedToPaddedDense(RaggedTensor featureInput, double paddingValue, Tensor output);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedToPaddedDense>(*this); }
    std::string getLayerType() const override { return "RaggedToPaddedDense"; }
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    double getPaddingValue() const { return paddingValue; }
    /// The padded output of the ragged input's whole batch.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override;

   private:
    RaggedTensor featureInput;
    double paddingValue;
};

class RaggedToPaddedDense::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedToPaddedDense build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(RaggedTensor featureInput);
    /// 0.0 unless set; the last call wins.
    virtual Builder &paddingValue(double paddingValue);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    double _paddingValue = 0.0;
};

}  // namespace Vexa
