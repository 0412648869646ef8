// The interface base of every metric: its predictions (the feature input), optional labels and the
// metric tensor it drives once all its inputs are connected.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Training/MetricBatchStat.h"

#include <cstdint>

namespace Vexa {

/// Metric tensor dimensions include the batch. A metric names no ports; its connection types (12
/// predictions, 13 labels, 14 metric) belong to the concrete metrics.
class Metric : public Layer {
   public:
    std::optional<Tensor> getFeatureOutput() const override { return getMetric(); }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    void informThatInputConnectionMade(Tensor inputTensor) override;
    void resetGraphTraversalState() override { numInputConnectionsMade = 0; }
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const override;
    std::vector<Tensor> getAllInputTensors() const override;
    std::vector<Tensor> getAllOutputTensors() const override { return {getFeatureOutput().value()}; }

    virtual MetricAggregation getAggregation() const = 0;
    virtual bool requiresLabels() const { return true; }
    virtual Tensor getPredictions() const { return getFeatureInput().value(); }
    virtual Tensor getLabels() const;
    virtual Tensor getMetric() const { return metric; }

    static void deserialize(const nlohmann::json &j, Network *network);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);

   protected:
    Tensor labels;
    Tensor metric;
    uint32_t numInputConnectionsMade = 0;

   private:
    uint32_t requiredInputConnectionCount() const;
};

}  // namespace Vexa
