// The custom loss: construction checks, the mask, output inference and the two stamped plans.
#include "DeepLearning/Implementation/Layers/Loss/CustomLoss.h"

#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

#include "DeepLearning/Implementation/Layers/Loss/LossExpression.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <set>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The role only serves the error text. The reserved prefix keeps user names apart from the
// batch-validity mask, which buildLossInputs enters in the same map under a name starting with two
// underscores. "__x" is refused, while "_" and "x__" pass.
void validateName(const std::string &name, const std::string &role) {
    if (name.empty())
        throw std::invalid_argument("CustomLoss " + role + " name cannot be empty.");
    if (name.size() >= 2 && name.compare(0, 2, "__") == 0)
        throw std::invalid_argument("CustomLoss " + role + " names cannot start with __ that is reserved. Name " + name +
                                    " is illegal.");
}

// Compares the two shapes axis by axis: predictions [8, 5, 10] require a mask [8, 5, 1]. With rank
// one only the batch axis exists, so the mask must be [B] itself.
void validateDenseLossBatchValidityMaskDimensions(const std::vector<uint64_t> &maskDimensions,
                                                  const std::vector<uint64_t> &predictionDimensions) {
    VEXA_CHECK(maskDimensions.size() == predictionDimensions.size());
    VEXA_CHECK(!predictionDimensions.empty());
    VEXA_CHECK(maskDimensions.front() == predictionDimensions.front());
    if (predictionDimensions.size() > 1) {
        // Stops before the last axis, which must be 1 instead of matching. With rank two the body
        // does not run, as the batch axis was compared above.
        for (size_t axis = 1; axis + 1 < predictionDimensions.size(); ++axis)
            VEXA_CHECK(maskDimensions[axis] == predictionDimensions[axis]);
        VEXA_CHECK(maskDimensions.back() == 1);
    }
}

}  // namespace

CustomLoss::CustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                       std::string predictionsName, std::string labelsName, std::string lossName,
                       std::string gradientName, DataType lossDataType, std::optional<float> lossWeight,
                       bool usesBatchValidity, bool requiresFullBatch)
    : Loss(lossDataType),
      lossExpression(std::move(lossExpression)),
      gradientExpression(std::move(gradientExpression)),
      predictionsName(std::move(predictionsName)),
      labelsName(std::move(labelsName)),
      lossName(std::move(lossName)),
      gradientName(std::move(gradientName)),
      usesBatchValidity(usesBatchValidity),
      requiresFullBatch(requiresFullBatch) {
    // The parameter hides the member of the same name here, so the member has to be written
    // through this->.
    this->lossWeight = storedLossWeight(lossWeight);
    if (usesBatchValidity && requiresFullBatch)
        throw std::invalid_argument("CustomLoss cannot both use batch validity and require a full batch.");
    // The parameters with these names were moved from in the initialiser list. The checks must
    // read the members, because the bare names would now test moved-from strings.
    validateName(this->predictionsName, "predictions input");
    validateName(this->labelsName, "labels input");
    validateName(this->lossName, "loss output");
    validateName(this->gradientName, "gradient output");
    // Both names become keys of one map in buildLossInputs, where equal keys would keep only one
    // of the two tensors.
    if (this->predictionsName == this->labelsName)
        throw std::invalid_argument("CustomLoss predictions and labels input names must be distinct.");
}

CustomLoss::~CustomLoss() = default;

// Collapses the last axis, so [4, 7, 32] becomes [4, 7, 1] and one value stands for 32 entries.
// Rank one is left as it is, because its only axis is the batch and collapsing it would lose the
// value per example.
std::vector<uint64_t> CustomLoss::denseLossBatchValidityMaskDimensions(const std::vector<uint64_t> &predictionDimensions) {
    VEXA_CHECK(!predictionDimensions.empty());
    std::vector<uint64_t> maskDimensions = predictionDimensions;
    if (maskDimensions.size() >= 2)
        maskDimensions.back() = 1;
    return maskDimensions;
}

// The base class connects first, because the mask takes its shape and placement from the feature
// input.
std::optional<Tensor> CustomLoss::connectToPredictionsInputLayer(Layer *predictionsLayer,
                                                                 std::optional<Tensor> predictions, Stream stream,
                                                                 bool backPropagateError) {
    std::optional<Tensor> gradient =
        Loss::connectToPredictionsInputLayer(predictionsLayer, predictions, stream, backPropagateError);
    VEXA_CHECK(this->featureInput.has_value());
    // Made at connection so that a driving layer can be handed it before compile; compile drops it
    // when nothing reads it.
    batchValidityMask = Tensor(featureInput->getPlacement(),
                               TensorDescriptor(DataType::FP32, denseLossBatchValidityMaskDimensions(featureInput->getDimensions())));
    // Tried after both the predictions and the labels connect, since either may come last. The
    // attempt returns without effect while the predictions, the labels or the error output is
    // missing.
    tryFuseGradientIntoDrivingLayer();
    return gradient;
}

std::optional<Tensor> CustomLoss::connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels, Stream stream) {
    std::optional<Tensor> none = Loss::connectToLabelsInputLayer(labelsLayer, labels, stream);
    tryFuseGradientIntoDrivingLayer();
    return none;
}

// May be called repeatedly: once an offer has been accepted, the flag makes further calls return
// at once. A refused offer leaves the flag false, so this loss stamps its own gradient plan at
// compile.
void CustomLoss::tryFuseGradientIntoDrivingLayer() {
    if (gradientFusedIntoDrivingLayer || isInferenceOnly() || !previousLayer.has_value() || previousLayer.value() == nullptr)
        return;
    if (!featureInput.has_value() || !labelsInput.has_value() || !errorOutput.has_value())
        return;
    // The masked gradient is offered because the driving layer reads it directly, without the step
    // in which Loss::backward zeroes the rows past the valid examples of the error output.
    const auto offer = [&](CustomLayer &drivingLayer) {
        return drivingLayer.registerFusedCustomLossGradient(*featureInput, *labelsInput, maskedWeightedGradientExpression(),
                                                            predictionsName, labelsName, gradientName, batchValidityMask,
                                                            kBatchValidityMaskInputName, this);
    };
    if (auto *customLayer = dynamic_cast<CustomLayer *>(previousLayer.value())) {
        gradientFusedIntoDrivingLayer = offer(*customLayer);
        return;
    }
    auto *fanout = dynamic_cast<TensorFanout *>(previousLayer.value());
    if (fanout == nullptr || fanout->isInferenceOnly())
        return;
    const std::vector<std::optional<Tensor>> inputs = fanout->getFeatureInputs();
    std::vector<Layer *> producers;
    for (const std::optional<Layer *> &producer : fanout->getPreviousLayers())
        if (producer.has_value() && producer.value() != nullptr)
            producers.push_back(producer.value());
    // Going through a fan-out is only valid when it passes on the producer's own output. So it
    // must have a single input, equal to these predictions, and a single non-null producer that
    // can take over the gradient.
    if (inputs.size() != 1 || !inputs[0].has_value() || !(inputs[0].value() == featureInput.value()) || producers.size() != 1)
        return;
    auto *customLayer = dynamic_cast<CustomLayer *>(producers[0]);
    if (customLayer == nullptr)
        return;
    gradientFusedIntoDrivingLayer = offer(*customLayer);
    // Only a success is recorded: a second loss on the same fan-out is refused by the layer, and
    // overwriting the first loss's record would keep its hand-off alive when the fan-out has to sum
    // both gradients, losing the second.
    if (!gradientFusedIntoDrivingLayer)
        return;
    fanout->fusedCustomLossGradientRegistered = true;
    fanout->fusedCustomLossGradientPredictions = featureInput.value();
    fanout->fusedCustomLossGradientLoss = this;
}

// The comparison leaves this loss alone when the notice concerns other predictions. Clearing the
// flag does not create a gradient plan: after a compile that ran fused, backProp fails its last
// check until compileImpl has stamped one.
void CustomLoss::notifyFusedGradientUnregisteredFromDrivingLayer(const Tensor &predictions) {
    if (featureInput.has_value() && featureInput.value() == predictions)
        gradientFusedIntoDrivingLayer = false;
}

void CustomLoss::notifyFusedGradientConsumptionComplete(const Event &consumersDone) {
    VEXA_CHECK(gradientFusedIntoDrivingLayer);
    VEXA_CHECK(consumersDone.isInitialized());
    // New labels must not overwrite those the driving layer still reads, so their stream waits.
    // The loss's own stream waits too, because infer rewrites the mask for each batch. If both are
    // one stream, a single wait covers them.
    labelsStream.waitEvent(consumersDone);
    if (!(stream == labelsStream))
        stream.waitEvent(consumersDone);
}

// The same map serves output inference and both plans, so they agree on names and tensors. The
// mask is entered only for expressions that ask for it. A fused gradient can need the mask without
// that, and receives it through the offer instead.
std::unordered_map<std::string, Tensor> CustomLoss::buildLossInputs() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    std::unordered_map<std::string, Tensor> inputs = {{predictionsName, featureInput.value()},
                                                      {labelsName, labelsInput.value()}};
    if (usesBatchValidity) {
        VEXA_CHECK(batchValidityMask.isInitialized());
        inputs.emplace(kBatchValidityMaskInputName, batchValidityMask);
    }
    return inputs;
}

// Starts from the stored unweighted expression at each call, so compiling again does not apply the
// weight twice. The gradient uses the same weight: 0.5 halves both.
DynamicExpression CustomLoss::weightedLossExpression() const {
    return applyLossWeightToDynamicExpression(lossExpression, {{lossName, lossDataType}}, lossWeight, "CustomLoss loss");
}

// The gradient takes the data type of the predictions, not of the loss. FP16 predictions with an
// FP32 loss give an FP16 gradient, which matches the descriptor compileImpl demands of the error
// output.
DynamicExpression CustomLoss::weightedGradientExpression() const {
    VEXA_CHECK(featureInput.has_value());
    return applyLossWeightToDynamicExpression(gradientExpression, {{gradientName, featureInput->getDataType()}},
                                              lossWeight, "CustomLoss gradient");
}

DynamicExpression CustomLoss::maskedWeightedGradientExpression() const {
    VEXA_CHECK(featureInput.has_value());
    return applyBatchValidityMaskToGradient(weightedGradientExpression(), gradientName, featureInput->getDataType(),
                                            usesBatchValidity);
}

// The output shape is inferred from the expression, so predictions and labels must both be
// connected first. Inference uses the same weighted expression and inputs as the stamping in
// compileImpl, which keeps the allocated tensor in step with what the plan writes.
std::optional<Tensor> CustomLoss::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    const auto [outputDimensions, outputDType] =
        inferLossExpressionOutputDescriptor(weightedLossExpression(), buildLossInputs(), lossName, "CustomLoss", "loss", stream);
    VEXA_CHECK(outputDType == lossDataType);
    VEXA_CHECK(featureInput.has_value());
    return Tensor(featureInput->getPlacement(), TensorDescriptor(outputDType, outputDimensions));
}

void CustomLoss::compileImpl() {
    checkPredictionsRawLossAndLabelsOnOneGpu(featureInput, featureOutput, labelsInput);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == lossDataType);

    // A fused gradient needs the mask even when the user's expressions do not read it, since the
    // driving layer was given the masked form. In the remaining case nothing reads it and the
    // tensor is released.
    if (gradientFusedIntoDrivingLayer || usesBatchValidity) {
        VEXA_CHECK(batchValidityMask.isInitialized());
        VEXA_CHECK(batchValidityMask.getDataType() == DataType::FP32);
        VEXA_CHECK(batchValidityMask.getPlacement() == featureInput.value().getPlacement());
        validateDenseLossBatchValidityMaskDimensions(batchValidityMask.getDimensions(), featureInput->getDimensions());
    } else {
        batchValidityMask = Tensor();
    }
    validateDeclaredLossExpressionOutputs(lossExpression, {lossName}, "CustomLoss", "loss");
    validateDeclaredLossExpressionOutputs(gradientExpression, {gradientName}, "CustomLoss", "gradient");

    lossPlan = StampedLossPlan::stamp(weightedLossExpression(), buildLossInputs(), {{lossName, featureOutput.value()}}, stream);
    // Without a reset, a gradient plan from an earlier compile would still run, because infer
    // decides by isStamped() alone.
    if (isInferenceOnly() || gradientFusedIntoDrivingLayer) {
        gradientPlan.reset();
        return;
    }
    VEXA_CHECK(errorOutput.has_value());
    VEXA_CHECK(errorOutput.value().isInitialized());
    VEXA_CHECK(errorOutput.value().getPlacement() == featureInput.value().getPlacement());
    // The gradient holds one value per prediction element in the same type, and the plan writes
    // straight into this tensor.
    VEXA_CHECK(errorOutput.value().getDescriptor() == featureInput.value().getDescriptor());
    // Unmasked: Loss::backward zeroes the rows past the valid examples of the error output.
    gradientPlan =
        StampedLossPlan::stamp(weightedGradientExpression(), buildLossInputs(), {{gradientName, errorOutput.value()}}, stream);
}

void CustomLoss::infer(std::optional<Tensor> predictions, std::optional<Tensor> loss, Stream inferStream) {
    VEXA_CHECK(predictions.has_value());
    VEXA_CHECK(loss.has_value());
    // The plans are bound to the tensors they were stamped with. A different tensor passed here
    // would not be used by them, so a mismatch has to stop the call.
    VEXA_CHECK(predictions.value() == featureInput.value());
    VEXA_CHECK(loss.value() == featureOutput.value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(lossPlan.isStamped());
    // Written before the loss plan because the loss expression may read it. In the fused case it
    // is also what the driving layer's backward reads later. The valid count can change from batch
    // to batch, so it is rewritten each time.
    if (gradientFusedIntoDrivingLayer || usesBatchValidity)
        writeBatchValidityMask(batchValidityMask, getValidExampleCount(), inferStream);
    lossPlan.run(stream);
    if (gradientPlan.isStamped())
        gradientPlan.run(stream);
}

// Starts no GPU work: infer has already written the gradient, or the driving layer computes it.
// What remains is to confirm that the tensors are the connected ones and that one of these two
// sources exists.
void CustomLoss::backProp(std::optional<Tensor> labels, std::optional<Tensor> predictions,
                          std::optional<Tensor> lossGradient, Stream) {
    VEXA_CHECK(labels.has_value());
    VEXA_CHECK(predictions.has_value());
    VEXA_CHECK(lossGradient.has_value());
    VEXA_CHECK(labels.value() == labelsInput.value());
    VEXA_CHECK(predictions.value() == featureInput.value());
    VEXA_CHECK(lossGradient.value() == errorOutput.value());
    VEXA_CHECK(gradientPlan.isStamped() || gradientFusedIntoDrivingLayer);
}

void CustomLoss::cleanup() {
    lossPlan.reset();
    gradientPlan.reset();
    // The mask is kept: it was made at connection, which a later compile does not repeat.
    Loss::cleanup();
}

}  // namespace VexaImplementation
