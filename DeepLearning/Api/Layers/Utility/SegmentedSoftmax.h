// Softmax and log-softmax over the values of each row of a ragged tensor: one class template, its
// two members differing only in their names and the segment operation.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace VexaImplementation {
class RaggedExpression;
}  // namespace VexaImplementation

namespace Vexa {

struct SegmentedSoftmaxTraits {
    static constexpr const char *label = "SegmentedSoftmax";
    static constexpr const char *layerType = "segmented_softmax";
    static VexaImplementation::RaggedExpression apply(const VexaImplementation::RaggedExpression &input);
};

struct SegmentedLogSoftmaxTraits {
    static constexpr const char *label = "SegmentedLogSoftmax";
    static constexpr const char *layerType = "segmented_log_softmax";
    static VexaImplementation::RaggedExpression apply(const VexaImplementation::RaggedExpression &input);
};

/// Inputs: the ragged values (port 0) and their row offsets (port 1). The output has the input's
/// row partition and values of the same type and shape.
template <typename Traits>
class SegmentedSoftmaxLayer : public RaggedLayer {
   public:
    class Builder;

    SegmentedSoftmaxLayer(RaggedTensor featureInput, Tensor outputValues);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<SegmentedSoftmaxLayer>(*this); }
    std::string getLayerType() const override { return Traits::label; }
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
    RaggedTensor featureInput;
    RaggedTensor output;
};

template <typename Traits>
class SegmentedSoftmaxLayer<Traits>::Builder {
   public:
    virtual ~Builder() = default;
    virtual SegmentedSoftmaxLayer build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(RaggedTensor featureInput);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
};

using SegmentedSoftmax = SegmentedSoftmaxLayer<SegmentedSoftmaxTraits>;
using SegmentedLogSoftmax = SegmentedSoftmaxLayer<SegmentedLogSoftmaxTraits>;

extern template class SegmentedSoftmaxLayer<SegmentedSoftmaxTraits>;
extern template class SegmentedSoftmaxLayer<SegmentedLogSoftmaxTraits>;

}  // namespace Vexa
