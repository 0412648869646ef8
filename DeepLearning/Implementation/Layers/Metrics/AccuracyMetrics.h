// The dense accuracy metrics: custom metrics over the expression the interface metric builds, with
// a strict check of the connected predictions and labels before the output is made and again
// before compilation.
#pragma once

#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

namespace VexaImplementation {

/// Predictions "predictions", labels "labels", output "metric", display "Accuracy", averaged by
/// example, partial batches through the mask "__vexa_batch_validity_mask".
class BinaryAccuracy : public CustomMetric {
   public:
    explicit BinaryAccuracy(DynamicExpression expression);
    std::string getType() override { return "BinaryAccuracy"; }
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// Predictions and labels [N, 1] on one GPU; fp16/fp32 predictions, integer or float labels.
    void validateBinaryAccuracyInputs() const;

   protected:
    void compileImpl() override;
};

/// As BinaryAccuracy, over predictions [N, C] (C >= 2) and labels that are either per-class [N, C]
/// or integer class indices [N, 1].
class CategoricalAccuracy : public CustomMetric {
   public:
    explicit CategoricalAccuracy(DynamicExpression expression);
    std::string getType() override { return "CategoricalAccuracy"; }
    /// Class-index labels are [N, 1]; validateCategoricalAccuracyInputs checks both layouts.
    bool labelsMatchPredictionsShape() const override { return false; }
    std::optional<Tensor> createFeatureOutputTensor() override;
    void validateCategoricalAccuracyInputs();

   protected:
    void compileImpl() override;
};

}  // namespace VexaImplementation
