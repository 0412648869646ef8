// Keeps `length` entries of one axis of its input, starting at `start` (negative counts from the
// end): a strided view of a dense input, no copy of its own; for a ragged input a slice of one
// trailing value axis on the input's row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedOperandLayer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <optional>

namespace Vexa {

/// The axis counts the per-example dimensions (the batch is not an axis). The start is kept as
/// given and normalised wherever the axis extent is known.
class Slice : public RaggedOperandLayer {
   public:
    class Builder;

    /// `start` made non-negative (adding `size` to a negative one); it must lie in [0, size].
    static uint64_t normalizeStart(int64_t start, uint64_t size);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Slice>(*this); }
    std::string getLayerType() const override { return "Slice"; }
    uint64_t getAxis() const { return axis; }
    int64_t getStart() const { return start; }
    uint64_t getLength() const { return length; }
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    /// Input and output bytes of one example, times the batch (at least one example).
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    uint64_t axis = 0;
    int64_t start = 0;
    uint64_t length = 0;
};

class Slice::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    /// The axis then counts the trailing value dimensions.
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &axis(uint64_t axis);
    virtual Builder &start(int64_t start);
    virtual Builder &length(uint64_t length);
    virtual Slice build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<uint64_t> _axis;
    std::optional<int64_t> _start;
    std::optional<uint64_t> _length;
};

}  // namespace Vexa
