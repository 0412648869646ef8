// One reduction (sum, mean, min or max) of the values of each row of a ragged tensor: a dense
// output with one entry per row.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: the ragged values (port 0) and their row offsets (port 1). The output's per-example
/// dimensions are the values' trailing dimensions ([1] when there are none).
class SegmentedReduction : public RaggedLayer {
   public:
    enum class Type : uint32_t { Sum = 0, Mean = 1, Min = 2, Max = 3 };
    class Builder;

    SegmentedReduction(RaggedTensor featureInput, Type reductionType, Tensor output);

    /// "sum", "mean", "min", "max"; another value throws std::invalid_argument.
    static std::string typeName(Type type);
    /// The inverse of typeName, case-sensitive.
    static Type typeFromName(const std::string &name);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<SegmentedReduction>(*this); }
    std::string getLayerType() const override { return "SegmentedReduction"; }
    Type getReductionType() const { return reductionType; }
    /// The output bytes of `batchSize` rows.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    /// The output of the ragged input's rows plus both inputs.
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
    Type reductionType;
};

class SegmentedReduction::Builder {
   public:
    virtual ~Builder() = default;
    virtual SegmentedReduction build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &reductionType(Type type);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<Type> _reductionType;
};

}  // namespace Vexa
