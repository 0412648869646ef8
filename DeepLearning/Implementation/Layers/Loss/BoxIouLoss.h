// The bounding-box overlap loss (IoU, GIoU, DIoU or CIoU) of predicted against labelled "xyxy"
// boxes, one value per box, with the gradient of the predicted coordinates.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/TensorOperations/Loss/BoxIouLoss.h"

namespace VexaImplementation {

/// Predictions and labels (fp16 or fp32 each) [batch, 4] or [batch, boxes, 4]; the raw loss is
/// [batch, 1] or [batch, boxes]. One kernel launch per batch writes loss and gradient.
class BoxIouLoss : public Loss {
   public:
    using Kind = BoxIouLossKind;

    /// The weight must be finite (std::invalid_argument); exactly 1 is no weight. `eps` is checked
    /// at compile (it must be positive).
    BoxIouLoss(Kind kind, DataType lossDataType, float eps, std::optional<float> lossWeight);

    /// One value per box.
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::string getType() override { return "BoxIouLoss"; }
    uint32_t getNumBoxes() const { return numBoxes; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> loss, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    void launchKernel(bool computeGradient, Stream stream);

    Kind kind;
    float eps;
    std::optional<float> lossWeight;
    uint32_t batchSize = 0;
    uint32_t boxesPerBatchElement = 0;
    uint32_t numBoxes = 0;
};

}  // namespace VexaImplementation
