// Test doubles of a loss and a metric whose results show which inputs they saw.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Metric.h"

#include <string>

namespace VexaTest {

using namespace VexaImplementation;
// Declared here as well, so that they win over a public class of the same name that a test file has
// brought into the global namespace.
using VexaImplementation::Loss;
using VexaImplementation::Metric;
using VexaImplementation::Tensor;

/// Raw loss: a copy of the labels (of the predictions without labels). Gradient: a copy of the
/// predictions.
class CopyingLoss : public Loss {
   public:
    explicit CopyingLoss(DataType lossDataType = DataType::FP32) : Loss(lossDataType) {}
    std::string getType() override { return "CopyingLoss"; }
    int backPropCalls = 0;

   protected:
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> rawLoss, Stream stream) override {
        rawLoss->copyFromAsync(labelsInput.has_value() ? labelsInput.value() : predictions.value(), stream);
    }
    void backProp(std::optional<Tensor>, std::optional<Tensor> predictions, std::optional<Tensor> gradient,
                  Stream stream) override {
        ++backPropCalls;
        gradient->copyFromAsync(predictions.value(), stream);
    }
};

/// The metric value is the batch's valid-example count.
class CountingMetric : public Metric {
   public:
    explicit CountingMetric(bool needsLabels = true) : needsLabels(needsLabels) {}
    bool requiresLabelsInput() const override { return needsLabels; }
    std::string toDisplayString(Tensor) override { return "count"; }
    void computeMetric(Tensor, Tensor, Tensor metricValue, Stream stream, uint32_t validExampleCount) override {
        metricValue.fill(validExampleCount, stream);
    }

   private:
    bool needsLabels;
};

}  // namespace VexaTest
