// The dense percentage-error loss: 100 |p - y| / |y| per element, with its gradient, in one kernel
// launch per batch.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"

namespace VexaImplementation {

/// The denominator label is moved at least `epsilon` away from zero (no floor when epsilon <= 0);
/// each element's loss and the magnitude of its gradient are capped at `maxPercentage` (no cap when
/// <= 0). Predictions fp16 or fp32 of at least two dimensions; labels bool, uint8/16/32, fp16 or fp32
/// of the predictions' dimensions.
class MeanAbsolutePercentageError : public Loss {
   public:
    MeanAbsolutePercentageError(DataType lossDataType, float epsilon, float maxPercentage);

    void cleanup() override {}
    std::string getType() override { return "MeanAbsolutePercentageError"; }
    uint32_t getBatchSize() const { return batchSize; }
    uint32_t getPredictionsPerExample() const { return predictionsPerExample; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> elementLoss, Stream stream) override;
    void backProp(std::optional<Tensor> labels, std::optional<Tensor> predictions, std::optional<Tensor> lossGradient,
                  Stream stream) override;

   private:
    uint32_t batchSize = 0;
    uint32_t predictionsPerExample = 0;
    float epsilon;
    float maxPercentage;
};

}  // namespace VexaImplementation
