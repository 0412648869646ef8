// Converts its feature input to another element type, keeping its shape: a cast expression layer.
// A ragged input's values are converted on its row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <optional>

namespace Vexa {

/// The new data type is the feature output's. Any valid type converts to any valid type.
class TypeConverter : public TensorOperationLayer {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<TypeConverter>(*this); }
    std::string getLayerType() const override { return "TypeConverter"; }
    bool isRagged() const { return raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    /// The device active count for a ragged input's row-partition token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// Every input and the output, times the batch for a dense converter.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// The batch contract recorded by the first stamp; false before it.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    /// The builder's operand checks, also run on load.
    static void checkOperands(const Tensor &input, VexaImplementation::DataType newDataType);

    // Whether the input's dimensions include the batch: fixed by the first stamp, which every later
    // stamp (other GPUs, later placements of the same definition) must agree with.
    mutable std::optional<bool> inputDimensionsIncludeBatch;
    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
};

class TypeConverter::Builder {
   public:
    Builder &network(Network &network);
    Builder &featureInput(Tensor featureInput);
    /// Its values and its row-partition token become the converter's two inputs.
    Builder &featureInput(RaggedTensor featureInput);
    Builder &newDataType(VexaImplementation::DataType newDataType);
    TypeConverter build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<VexaImplementation::DataType> _newDataType;
};

}  // namespace Vexa
