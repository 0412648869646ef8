// Spreads one dense feature vector per row over every value of that row of a ragged partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: the dense features [d1, ...] (port 0) and the partition's row offsets (port 1); the
/// partition's values are never read. The output shares the partition and has values
/// [maxTotalValues, d1, ...].
class SegmentedBroadcast : public RaggedLayer {
   public:
    class Builder;

    SegmentedBroadcast(Tensor featureInput, RaggedTensor partitionInput, Tensor outputValues);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<SegmentedBroadcast>(*this); }
    std::string getLayerType() const override { return "SegmentedBroadcast"; }
    std::optional<Tensor> getFeatureInput() const override { return featureInput; }
    RaggedTensor getRaggedFeatureOutput() const { return output; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override;

   private:
    Tensor featureInput;
    RaggedTensor partitionInput;
    RaggedTensor output;
};

class SegmentedBroadcast::Builder {
   public:
    virtual ~Builder() = default;
    virtual SegmentedBroadcast build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &partitionInput(RaggedTensor partitionInput);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _partitionInput;
};

}  // namespace Vexa
