// The dense reduction metrics (mean, sum, minimum, maximum of one tensor) and the weighted mean:
// custom metrics whose only code of their own checks the inputs before the output is made and
// before compilation (not at all for an inference-only metric).
#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

namespace VexaImplementation {

namespace ReductionMetricDetail {

/// Values "values", no labels, output "metric", masked by "__vexa_batch_validity_mask"; the
/// expression is makeUnaryReductionExpression's.
class UnaryReductionMetric : public CustomMetric {
   public:
    UnaryReductionMetric(DynamicExpression expression, std::string name, Vexa::MetricAggregation aggregation);
    std::optional<Tensor> createFeatureOutputTensor() override;
    void validateValuesInput() const;

   protected:
    void compileImpl() override;
};

}  // namespace ReductionMetricDetail

/// Values "values", weights "weights" (the labels port), RATIO of the masked weighted sum over the
/// masked weights; the expression is makeWeightedMeanExpression's.
class WeightedMean : public CustomMetric {
   public:
    explicit WeightedMean(DynamicExpression expression);
    std::string getType() override { return "WeightedMean"; }
    std::optional<Tensor> createFeatureOutputTensor() override;
    void validateWeightedMeanInputs() const;

   protected:
    void compileImpl() override;
};

}  // namespace VexaImplementation
