// The expression-defined loss: the raw loss and its gradient with respect to the predictions are
// each a dynamic expression, stamped once per compile and run together in the forward pass.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionPlan.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// Both expressions read the predictions and the labels under their own names and, when
/// `usesBatchValidity`, the batch-validity mask ("__vexa_batch_validity_mask", written before each
/// batch). The loss weight multiplies both outputs. The gradient is written into the error output
/// during infer; its rows past the valid examples are zeroed by the loss's backward.
class CustomLoss : public Loss {
   public:
    /// std::invalid_argument for a non-finite weight, batch validity together with full batches, an
    /// empty or reserved ("__") name, or equal predictions and labels names.
    CustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression, std::string predictionsName,
               std::string labelsName, std::string lossName, std::string gradientName, DataType lossDataType,
               std::optional<float> lossWeight, bool usesBatchValidity, bool requiresFullBatch);
    ~CustomLoss() override;

    bool supportsPartialBatches() const override { return !requiresFullBatch; }
    std::string getType() override { return "CustomLoss"; }
    /// Releases the plans and the mask; the layer can be compiled again.
    void cleanup() override;
    /// The loss output as the weighted loss expression infers it; its type must be the loss type.
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::optional<Tensor> connectToPredictionsInputLayer(Layer *predictionsLayer, std::optional<Tensor> predictions,
                                                         Stream stream, bool backPropagateError) override;
    std::optional<Tensor> connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels,
                                                    Stream stream) override;
    /// The driving layer computes the gradient no more: the next compile stamps it here again.
    void notifyFusedGradientUnregisteredFromDrivingLayer(const Tensor &predictions) override;
    /// The labels and the mask stay untouched until the driving layer's backward has read them.
    void notifyFusedGradientConsumptionComplete(const Event &consumersDone) override;
    /// Whether the layer producing the predictions computes this loss's gradient.
    bool isGradientFusedIntoDrivingLayer() const { return gradientFusedIntoDrivingLayer; }

    /// Predictions [B] give a mask [B]; [B, .., C] give [B, .., 1].
    static std::vector<uint64_t> denseLossBatchValidityMaskDimensions(const std::vector<uint64_t> &predictionDimensions);

    std::unordered_map<std::string, Tensor> buildLossInputs() const;
    DynamicExpression weightedLossExpression() const;
    DynamicExpression weightedGradientExpression() const;
    /// The weighted gradient times the batch-validity mask, for a consumer that reads it directly.
    DynamicExpression maskedWeightedGradientExpression() const;
    std::optional<float> getLossWeight() const { return lossWeight; }
    const Tensor &getBatchValidityMask() const { return batchValidityMask; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> loss, Stream stream) override;
    void backProp(std::optional<Tensor> labels, std::optional<Tensor> predictions, std::optional<Tensor> lossGradient,
                  Stream stream) override;

    DynamicExpression lossExpression;
    DynamicExpression gradientExpression;
    std::string predictionsName;
    std::string labelsName;
    std::string lossName;
    std::string gradientName;
    std::optional<float> lossWeight;
    bool usesBatchValidity;
    bool requiresFullBatch;
    Tensor batchValidityMask;
    StampedLossPlan lossPlan;
    StampedLossPlan gradientPlan;

   private:
    /// Offers the masked gradient to a custom layer producing the predictions (directly or behind a
    /// fan-out with that layer as its only producer and these predictions as its only input).
    void tryFuseGradientIntoDrivingLayer();
    bool gradientFusedIntoDrivingLayer = false;
};

}  // namespace VexaImplementation
