// The metrics over one value tensor and no labels (mean, sum, minimum, maximum of the valid values
// of each batch) and the weighted mean of values under weights of the same shape.
#pragma once

#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <optional>

namespace Vexa {

/// The values of the valid batch items (dense), or the values of the valid rows of a ragged tensor,
/// reduce to one fp32 number per batch. The members of the family (Mean, Sum, Min, Max) differ only
/// in their traits.
class UnaryReductionMetric : public Metric {
   public:
    MetricAggregation getAggregation() const override { return aggregation; }
    bool requiresLabels() const override { return false; }
    bool isRagged() const { return raggedValues.has_value(); }
    std::optional<RaggedTensor> getRaggedValues() const { return raggedValues; }
    /// Dense: the values; ragged: the values tensor, then the row-partition token.
    std::vector<Tensor> getAllInputTensors() const override;
    /// 12 the values, 15 the row-partition token (ragged), 14 the metric.
    int getConnectionType(Tensor connectingTensor) const override;
    /// "values" for the input, "offsets" for the row-partition token.
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The device offsets for the row-partition token of ragged values.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// Ragged: the metric tensor, plus the active count (min, max) or the ratio statistics (mean).
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// "factory", "version", "layer_type", "aggregation", "values" (ragged: "ragged_values") and "metric".
    nlohmann::json architectureJson() const override;
    Tensor getValues() const { return getPredictions(); }

   protected:
    UnaryReductionMetric() = default;
    std::shared_ptr<VexaImplementation::Layer> stampReduction(VexaImplementation::ExprOp op,
                                                              std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                              std::shared_ptr<Layer> drivingApiLayer,
                                                              const Tensor &connectingApiTensor, bool inferenceOnly) const;
    /// Checks the saved values' type and the metric, then sets this metric's tensors from `j`; ragged
    /// values expect `raggedAggregation`.
    void readSerialized(const nlohmann::json &j, Network &network, MetricAggregation raggedAggregation);
    void setRaggedValues(const RaggedTensor &values, MetricAggregation raggedAggregation);

    MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    std::optional<RaggedTensor> raggedValues;
};

/// Traits of one member: its class name, the reduction and the aggregation of its batch values.
struct MeanTraits {
    static constexpr const char *name = "Mean";
    static constexpr VexaImplementation::ExprOp op = VexaImplementation::ExprOp::RAVG;
    static constexpr MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    static constexpr MetricAggregation raggedAggregation = MetricAggregation::RATIO;
};
struct SumTraits {
    static constexpr const char *name = "Sum";
    static constexpr VexaImplementation::ExprOp op = VexaImplementation::ExprOp::RSUM;
    static constexpr MetricAggregation aggregation = MetricAggregation::SUM;
    static constexpr MetricAggregation raggedAggregation = MetricAggregation::SUM;
};
struct MinTraits {
    static constexpr const char *name = "Min";
    static constexpr VexaImplementation::ExprOp op = VexaImplementation::ExprOp::RMIN;
    static constexpr MetricAggregation aggregation = MetricAggregation::MIN;
    static constexpr MetricAggregation raggedAggregation = MetricAggregation::MIN;
};
struct MaxTraits {
    static constexpr const char *name = "Max";
    static constexpr VexaImplementation::ExprOp op = VexaImplementation::ExprOp::RMAX;
    static constexpr MetricAggregation aggregation = MetricAggregation::MAX;
    static constexpr MetricAggregation raggedAggregation = MetricAggregation::MAX;
};

template <typename Traits>
class UnaryReductionMetricOf : public UnaryReductionMetric {
   public:
    class Builder {
       public:
        virtual ~Builder() = default;
        virtual Builder &network(Network &network);
        /// Values of fp8_e4m3, fp8_e5m2, fp16, bf16 or fp32; the metric computes in fp32.
        virtual Builder &values(Tensor values);
        /// Ragged values of those types; rows past a partial batch's valid count do not count.
        virtual Builder &values(RaggedTensor values);
        /// Adds the metric to the network and returns it.
        virtual UnaryReductionMetricOf build();

       private:
        std::optional<Network *> _network;
        std::optional<Tensor> _values;
        std::optional<RaggedTensor> _raggedValues;
    };

    UnaryReductionMetricOf() { aggregation = Traits::aggregation; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<UnaryReductionMetricOf>(*this); }
    std::string getLayerType() const override { return Traits::name; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override {
        return stampReduction(Traits::op, drivingLayer, drivingApiLayer, connectingApiTensor, inferenceOnly);
    }

    /// Rebuilds the metric over the network's tensor of the saved id and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);
};

using Mean = UnaryReductionMetricOf<MeanTraits>;
using Sum = UnaryReductionMetricOf<SumTraits>;
using Min = UnaryReductionMetricOf<MinTraits>;
using Max = UnaryReductionMetricOf<MaxTraits>;

extern template class UnaryReductionMetricOf<MeanTraits>;
extern template class UnaryReductionMetricOf<SumTraits>;
extern template class UnaryReductionMetricOf<MinTraits>;
extern template class UnaryReductionMetricOf<MaxTraits>;

/// Σ(value × weight) / Σ(weight) over the valid items of each batch, aggregated as RATIO of the
/// summed numerators and denominators. The weights take the labels' place. Dense inputs only.
class WeightedMean : public Metric {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<WeightedMean>(*this); }
    std::string getLayerType() const override { return "WeightedMean"; }
    MetricAggregation getAggregation() const override { return MetricAggregation::RATIO; }
    /// "values" and "weights".
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The base requirement plus the numerator and denominator.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// "factory", "version", "layer_type", "aggregation", "values", "weights" and "metric".
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    Tensor getValues() const { return getPredictions(); }
    Tensor getWeights() const { return getLabels(); }

    static void deserialize(const nlohmann::json &j, Network *network);
};

class WeightedMean::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &values(Tensor values);
    /// The values' dimensions.
    virtual Builder &weights(Tensor weights);
    virtual WeightedMean build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _values;
    std::optional<Tensor> _weights;
    std::optional<Tensor> _metric;

    friend class WeightedMean;
};

}  // namespace Vexa
