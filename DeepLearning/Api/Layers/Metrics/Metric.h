// The interface base of every metric: its predictions (the feature input), optional labels and the
// metric tensor it drives once all its inputs are connected.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Training/MetricBatchStat.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vexa {

/// The name an aggregation is written under in architecture JSON ("MEAN_BY_EXAMPLE", ..., "RATIO");
/// std::invalid_argument "Unknown MetricAggregation value." for any other value.
std::string metricAggregationJsonName(MetricAggregation aggregation);
/// The inverse; std::invalid_argument "Unknown MetricAggregation value: " + name for another name.
MetricAggregation metricAggregationFromJsonName(const std::string &name);

/// Metric tensor dimensions include the batch. The predictions connect as 12, the labels as 13 and
/// the metric tensor as 14, the ports of the implementation metrics.
class Metric : public Layer {
   public:
    static constexpr int predictionsConnectionType = 12;
    static constexpr int labelsConnectionType = 13;
    static constexpr int metricConnectionType = 14;
    /// Ragged accuracy metrics only: the row-partition token of the ragged predictions.
    static constexpr int rowPartitionConnectionType = 15;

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
    /// 12 the predictions, 13 the labels (when required), 14 the metric; any other tensor is unreachable.
    int getConnectionType(Tensor connectingTensor) const override;
    /// "factory", "version", "layer_type", "aggregation", "predictions", "labels" (when required)
    /// and "metric"; concrete metrics add their own keys.
    nlohmann::json architectureJson() const override;

    virtual MetricAggregation getAggregation() const = 0;
    virtual bool requiresLabels() const { return true; }
    virtual Tensor getPredictions() const { return getFeatureInput().value(); }
    virtual Tensor getLabels() const;
    virtual Tensor getMetric() const { return metric; }

    static void deserialize(const nlohmann::json &j, Network *network);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);

   protected:
    /// The network's tensor that had the saved id of the tensor JSON under `key`.
    static Tensor savedTensorInNetwork(const nlohmann::json &j, const std::string &key, Network &network);
    /// The saved "aggregation" must be `expected` ("Serialized <className> aggregation does not
    /// match its dense/ragged contract."); an unknown name is std::invalid_argument.
    static void checkSerializedAggregation(const nlohmann::json &j, MetricAggregation expected,
                                           const std::string &className);
    /// The saved "metric" tensor, which must be fp32 [1] ("Serialized <className> metric output must be FP32 [1].").
    static Tensor readSerializedScalarMetric(const nlohmann::json &j, const std::string &className);
    /// Connects the freshly stamped `physicalMetric` behind `drivingLayer` through `connectingApiTensor`,
    /// on the port this metric gives that tensor.
    void connectStampedMetric(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                              const std::shared_ptr<VexaImplementation::Layer> &physicalMetric,
                              const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const;

    Tensor labels;
    Tensor metric;
    uint32_t numInputConnectionsMade = 0;

   private:
    uint32_t requiredInputConnectionCount() const;
};

}  // namespace Vexa
