// The members of RegressionLoss; included by the source file of each regression loss, which
// instantiates the template for its trait and registers its deserialiser.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossExampleWeights.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

namespace RegressionLossDetail {

using VexaImplementation::DataType;

/// A failed check whose condition text is the trait's.
[[noreturn]] inline void failCheck(const char *condition, const char *function) {
    // The condition text comes from the trait's table rather than from an expression in this
    // source, so no line of its own exists and 0 is passed. The function is [[noreturn]]; callers
    // go on without a return or an else after it.
    VexaImplementation::VexaError::throwFailedCheck(condition, "DeepLearning/Api/Layers/Loss/RegressionLoss", 0, function);
}

// Wraps one expression as a complete definition with a single named output. The name is a
// contract: "loss" and "predictions_grad" here must equal the lossName and gradient name given to
// the custom-loss builders below.
inline VexaImplementation::DynamicExpression singleOutput(const std::string &name, const VexaImplementation::Expression &e) {
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(VexaImplementation::Expression::outputs({{name, e}})));
}

/// The example weights (see exampleWeightsExpression).
inline VexaImplementation::Expression exampleWeightsInput(const std::string &classWord,
                                                          const std::optional<std::vector<uint64_t>> &valuesDimensions,
                                                          uint32_t denseWeightTrailingAxes) {
    return exampleWeightsExpression(valuesDimensions, denseWeightTrailingAxes,
                                    classWord + " ragged prediction values must have a packed-capacity dimension.");
}

}  // namespace RegressionLossDetail

// Also the initialiser of the member `parameters`, so a handle holds valid-sized values before the
// builder or the reader overwrites them. A trait without parameters gets an empty array and the
// loop does not run.
template <typename Trait>
typename RegressionLoss<Trait>::Parameters RegressionLoss<Trait>::defaultParameters() {
    Parameters values{};
    for (size_t i = 0; i < kNumParameters; ++i)
        values[i] = Trait::kParameters[i].defaultValue;
    return values;
}

// Reports the first bad value in the order of Trait::kParameters. Both expression makers call it
// as well as the support step, so expressions made without a builder are held to the same ranges.
template <typename Trait>
void RegressionLoss<Trait>::checkParametersForSupport(const Parameters &values) {
    for (size_t i = 0; i < kNumParameters; ++i) {
        const RegressionParameter &parameter = Trait::kParameters[i];
        if (parameter.isValid(values[i]))
            continue;
        if (parameter.invalidMessage != nullptr)
            throw std::runtime_error(parameter.invalidMessage);
        RegressionLossDetail::failCheck(parameter.supportCheck, "buildSupportLayersAndAddToNetwork");
    }
}

// The rule is chosen at compile time, so each trait carries one of the two checks. With
// HALF_OR_SINGLE the accepted predictions are exactly FP16 and FP32.
template <typename Trait>
void RegressionLoss<Trait>::validatePredictionsDType(VexaImplementation::DataType type) {
    if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION) {
        VexaImplementation::RegressionLossDType::validatePredictionsDType(Trait::kClassWord, type);
    } else if (type != VexaImplementation::DataType::FP16 && type != VexaImplementation::DataType::FP32) {
        throw std::runtime_error(std::string("Unsupported ") + Trait::kClassWord + " predictions dtype: " +
                                 VexaImplementation::TensorDescriptor::getElementTypeName(type));
    }
}

// Under HALF_OR_SINGLE labels may be integers or booleans although predictions may not: no
// gradient is produced for labels, and the expressions take them as FP32 inputs.
template <typename Trait>
void RegressionLoss<Trait>::validateLabelsDType(VexaImplementation::DataType type) {
    using VexaImplementation::DataType;
    if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION) {
        VexaImplementation::RegressionLossDType::validateLabelsDType(Trait::kClassWord, type);
    } else if (type != DataType::FP16 && type != DataType::FP32 && type != DataType::UINT8 && type != DataType::UINT16 &&
               type != DataType::UINT32 && type != DataType::BOOLEAN) {
        throw std::runtime_error(std::string("Unsupported ") + Trait::kClassWord + " label dtype: " +
                                 VexaImplementation::TensorDescriptor::getElementTypeName(type));
    }
}

// `failedCheck` is the condition text to report and matters for HALF_OR_SINGLE alone. The
// REGRESSION branch ignores it, which is why the support step can pass an empty text there.
template <typename Trait>
void RegressionLoss<Trait>::validateLossDType(VexaImplementation::DataType type, const char *failedCheck) {
    if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION)
        VexaImplementation::RegressionLossDType::validateLossDType(Trait::kClassWord, type);
    else if (type != VexaImplementation::DataType::FP16 && type != VexaImplementation::DataType::FP32)
        RegressionLossDetail::failCheck(failedCheck, "validateLossDType");
}

template <typename Trait>
VexaImplementation::DynamicExpression RegressionLoss<Trait>::makeLossExpression(
    VexaImplementation::DataType lossDataType, const Parameters &values, bool weighted,
    const std::optional<std::vector<uint64_t>> &valuesDimensions, uint32_t denseWeightTrailingAxes) {
    using VexaImplementation::DataType;
    using VexaImplementation::Expression;
    // Parameters are checked before the trait sees them, so Trait::loss may rely on values within
    // their ranges.
    checkParametersForSupport(values);
    // Predictions and labels enter as FP32 whatever the tensors hold, and the conversion to the
    // loss type comes last, after the weight. An FP16 loss is therefore rounded once, at the
    // output. With an element loss of 4.0 and an example weight of 0.5, the value written is 2.0.
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    Expression loss = Trait::loss(p, y, values);
    if (weighted)
        loss = loss * RegressionLossDetail::exampleWeightsInput(Trait::kClassWord, valuesDimensions, denseWeightTrailingAxes);
    return RegressionLossDetail::singleOutput("loss", loss.withOutputDType(lossDataType));
}

// A weight does not depend on the predictions, so the derivative of weight times loss is weight
// times the trait's gradient. The `weighted`, `valuesDimensions` and trailing-axes arguments must
// be the same as those given to makeLossExpression, or the loss and its gradient would describe
// different functions.
template <typename Trait>
VexaImplementation::DynamicExpression RegressionLoss<Trait>::makeGradientExpression(
    VexaImplementation::DataType predictionsDataType, const Parameters &values, bool weighted,
    const std::optional<std::vector<uint64_t>> &valuesDimensions, uint32_t denseWeightTrailingAxes) {
    using VexaImplementation::DataType;
    using VexaImplementation::Expression;
    // The type is checked here because it becomes the output type of the gradient, which has to
    // match the predictions it flows back to.
    validatePredictionsDType(predictionsDataType);
    checkParametersForSupport(values);
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    Expression gradient = Trait::gradient(p, y, values);
    if (weighted)
        gradient = gradient * RegressionLossDetail::exampleWeightsInput(Trait::kClassWord, valuesDimensions, denseWeightTrailingAxes);
    return RegressionLossDetail::singleOutput("predictions_grad", gradient.withOutputDType(predictionsDataType));
}

// Decides between the two ways into the network. build() and deserialize() call addDenseRawLayer
// when this is true and buildSupportLayersAndAddToNetwork when it is false. It reads lossShape and
// raggedPredictions, so both must be set before it is asked.
template <typename Trait>
bool RegressionLoss<Trait>::reportsItselfAsOneLayer() const {
    return Trait::kStampRule == RegressionStampRule::DENSE_RAW_LAYER && !isRagged() && lossShape == LossShape::RAW;
}

template <typename Trait>
bool RegressionLoss<Trait>::isMultiLayer() const {
    return !reportsItselfAsOneLayer();
}

template <typename Trait>
uint64_t RegressionLoss<Trait>::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                      VexaImplementation::TensorPlacement placement) const {
    // A loss that is its own layer counts no shaper. Of the others, a REGRESSION trait counts one
    // for dense and ragged input alike, while a HALF_OR_SINGLE trait counts one for dense input
    // and none for ragged.
    const bool countsShaper =
        isMultiLayer() && (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION || !isRagged());
    return builtInLossMemoryInBytes(batchSize, placement, countsShaper);
}

template <typename Trait>
std::shared_ptr<VexaImplementation::Layer> RegressionLoss<Trait>::stamp(
    VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    // Being `if constexpr`, the other branch is discarded for COMPOUND traits, so they need not
    // define makeRawLayer.
    if constexpr (Trait::kStampRule == RegressionStampRule::COMPOUND) {
        throw std::runtime_error(std::string(Trait::kClassWord) + " is a compound API loss and should not be stamped directly.");
    } else {
        VEXA_CHECK(!isRagged());
        VEXA_CHECK(initialized);
        // The layer has two inputs, and the connection being made must come in through one of
        // them. Example weights are not an input of this layer and would fail here.
        VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor);
        std::shared_ptr<VexaImplementation::Layer> physical = Trait::makeRawLayer(lossDataType);
        physical->setConstructForInferenceOnly(inferenceOnly);
        connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
        return physical;
    }
}

// Dense losses read from JSON do not pass through Builder::build(), so the weights are checked
// again in the support step. For predictions of dimensions [8], weights of [1] (one per example)
// and [8] (one per element) pass, while [4] is refused. For a ragged loss predictionsTensor is the
// packed values tensor, and the caller narrows the choice to [1] afterwards.
template <typename Trait>
void RegressionLoss<Trait>::validateExampleWeights() const {
    if (!exampleWeights.has_value())
        return;
    const std::string word = Trait::kClassWord;
    if (exampleWeights.value() == predictionsTensor || exampleWeights.value() == labelsTensor)
        throw std::runtime_error(word + " example_weights tensor must be distinct from predictions and labels.");
    VexaImplementation::RegressionLossDType::validateExampleWeightDType(word, exampleWeights->getDataType());
    const std::vector<uint64_t> dimensions = exampleWeights->getDimensions();
    if (dimensions != std::vector<uint64_t>{1} && dimensions != predictionsTensor.getDimensions())
        throw std::runtime_error(word +
                                 " example_weights dimensions must be [1] for per-example weights or match predictions dimensions.");
}

// build() passes nothing and gets a new tensor with the predictions' dimensions in the loss type;
// deserialize() passes the saved tensor, which is then used as the output. The same tensor serves
// as lossTensor and lossShaperInput because a raw loss has no reduction behind it. All three
// members are set before addToNetwork takes the layer.
template <typename Trait>
void RegressionLoss<Trait>::addDenseRawLayer(std::optional<Tensor> rawLossTensor) {
    lossTensor = rawLossTensor.value_or(Tensor(lossDataType, predictionsTensor.getDimensions()));
    lossShaperInput = lossTensor;
    featureInput = predictionsTensor;
    addToNetwork(network);
}

// Runs in a fixed order: check types and parameters, branch off for ragged input, add the layer
// that computes the raw loss, then add the reporting for lossShape. The inner loss is asked for
// its raw form each time, so the reduction happens once, in the reporting step. build() and
// deserialize() both end here unless the loss is its own layer.
template <typename Trait>
void RegressionLoss<Trait>::buildSupportLayersAndAddToNetwork() {
    const std::string word = Trait::kClassWord;
    // The two branches make the same four checks in different orders, and the order decides which
    // error is seen when several things are wrong. With both a bad parameter and a bad predictions
    // type, a REGRESSION trait reports the parameter and a HALF_OR_SINGLE trait the predictions
    // type.
    if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION) {
        validateLossDType(lossDataType, "");
        checkParametersForSupport(parameters);
        validatePredictionsDType(predictionsTensor.getDataType());
        validateLabelsDType(labelsTensor.getDataType());
    } else {
        validatePredictionsDType(predictionsTensor.getDataType());
        validateLabelsDType(labelsTensor.getDataType());
        validateLossDType(lossDataType, "lossDataType == DataType::FP16 || lossDataType == DataType::FP32");
        checkParametersForSupport(parameters);
    }
    // The ragged path adds its own reporting, so it must return before finalizeLossReporting() is
    // reached.
    if (isRagged()) {
        buildRaggedSupportLayers();
        return;
    }
    validateExampleWeights();
    // The loss weight is handed to the inner loss, which computes the loss and gradient. An absent
    // weight becomes 1.0, which counts as no weight.
    const float innerWeight = lossWeight.value_or(1.0f);
    // The inner builder is of this same class. Because it asks for the raw loss on dense input,
    // its build() takes the addDenseRawLayer path and does not come back here, so the nesting
    // stops after one level. Asking for another shape would recurse without end.
    if constexpr (Trait::kStampRule == RegressionStampRule::DENSE_RAW_LAYER) {
        typename RegressionLoss::Builder inner;
        inner.network(*network).predictions(predictionsTensor).labels(labelsTensor).reportsRawLoss();
        inner.lossDataType(lossDataType).lossWeight(innerWeight);
        lossShaperInput = inner.build().getLoss();
    } else if (exampleWeights.has_value()) {
        // See Note [Per-example weights over several dimensions].
        const uint32_t trailingAxes = denseWeightTrailingAxes(exampleWeights->getDimensions(), predictionsTensor.getDimensions());
        // The names tie the tensors to the inputs of the two expressions. Predictions alone are
        // given a gradient output; labels and example weights are auxiliary inputs without one.
        // Both expressions get the same trailingAxes, so the weights widen alike in loss and
        // gradient.
        lossShaperInput = MultiInputCustomLoss::Builder()
                              .network(*network)
                              .lossExpression(makeLossExpression(lossDataType, parameters, true, std::nullopt, trailingAxes))
                              .gradientExpression(makeGradientExpression(predictionsTensor.getDataType(), parameters, true,
                                                                         std::nullopt, trailingAxes))
                              .input("predictions", predictionsTensor, std::string("predictions_grad"))
                              .auxiliaryInput("labels", labelsTensor)
                              .auxiliaryInput("example_weights", exampleWeights.value())
                              .lossName("loss")
                              .lossDataType(lossDataType)
                              .lossWeight(innerWeight)
                              .reportsRawLoss()
                              .build()
                              .getLoss();
    } else {
        // Without example weights the expressions have just the inputs "predictions" and "labels",
        // which is what CustomLoss takes. The four names must stay equal to the strings used in
        // makeLossExpression and makeGradientExpression.
        lossShaperInput = CustomLoss::Builder()
                              .network(*network)
                              .lossExpression(makeLossExpression(lossDataType, parameters, false))
                              .gradientExpression(makeGradientExpression(predictionsTensor.getDataType(), parameters, false))
                              .predictions(predictionsTensor)
                              .labels(labelsTensor)
                              .predictionsName("predictions")
                              .labelsName("labels")
                              .lossName("loss")
                              .gradientName("predictions_grad")
                              .lossDataType(lossDataType)
                              .lossWeight(innerWeight)
                              .reportsRawLoss()
                              .build()
                              .getLoss();
    }
    // Needs lossShaperInput, set by whichever branch ran above.
    finalizeLossReporting();
}

// Note [Ragged support layers are checked first]
// Nothing is removed from a network, so every check the ragged support layers would make runs
// before the first of them is added: a refusal leaves the network as it was.
template <typename Trait>
void RegressionLoss<Trait>::buildRaggedSupportLayers() {
    const std::string word = Trait::kClassWord;
    if (lossShape == LossShape::PER_OUTPUT)
        throw std::invalid_argument(word + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
    const RaggedTensor &predictions = raggedPredictions.value();
    RaggedCustomLoss::requireSamePartitionAndShape(predictions, raggedLabels.value());
    // These checks carry the name of the inner layer, as it is that layer's requirements being
    // tested ahead of time. For a HALF_OR_SINGLE trait they come on top of its own rule, so a type
    // has to satisfy both.
    VexaImplementation::RegressionLossDType::validatePredictionsDType("RaggedCustomLoss", predictions.getValuesDataType());
    VexaImplementation::RegressionLossDType::validateLabelsDType("RaggedCustomLoss", raggedLabels->getValuesDataType());
    VexaImplementation::RegressionLossDType::validateLossDType("RaggedCustomLoss", lossDataType);
    const bool weighted = exampleWeights.has_value();
    if (weighted) {
        validateExampleWeights();
        // validateExampleWeights() also lets through weights with the dimensions of the packed
        // values. A ragged loss takes one weight per row, so that second form is refused here.
        if (exampleWeights->getDimensions() != std::vector<uint64_t>{1})
            throw std::invalid_argument(word + " ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
    }
    // The weighted expressions need the packed dimensions [capacity, ...] because their weights
    // come one per packed value instead of one per example.
    const std::vector<uint64_t> valuesDimensions = predictions.getValuesDimensions();
    RaggedCustomLoss::Builder inner;
    inner.network(*network)
        .predictions(predictions)
        .labels(raggedLabels.value())
        .predictionsName("predictions")
        .labelsName("labels")
        .lossName("loss")
        .gradientName("predictions_grad")
        .lossDataType(lossDataType)
        .lossWeight(lossWeight.value_or(1.0f));
    if (weighted) {
        // One weight per row, converted to fp32 and repeated for every packed value of its row.
        const RaggedTensor perValue = perValueExampleWeights(*network, exampleWeights.value(), predictions);
        // For rows of 3 and 2 values with weights 0.5 and 2.0, the packed weights are 0.5, 0.5,
        // 0.5, 2.0, 2.0. Building perValue already adds layers to the network, so it has to follow
        // the checks above and precede inner.build(), which consumes it.
        inner.lossExpression(makeLossExpression(lossDataType, parameters, true, valuesDimensions))
            .gradientExpression(makeGradientExpression(predictions.getValuesDataType(), parameters, true, valuesDimensions))
            .exampleWeights(perValue)
            .exampleWeightsName("example_weights");
    } else {
        inner.lossExpression(makeLossExpression(lossDataType, parameters, false))
            .gradientExpression(makeGradientExpression(predictions.getValuesDataType(), parameters, false));
    }
    // The raw loss is kept in its ragged form because the reduction needs the row boundaries.
    // lossShaperInput is its flat values tensor, and for NONE and RAW lossTensor is that tensor
    // too.
    raggedRawLoss = inner.build().getRaggedRawLoss();
    lossShaperInput = raggedRawLoss->getValues();
    lossTensor = addRaggedLossReporting(*network, raggedRawLoss.value(), lossShape);
}

template <typename Trait>
nlohmann::json RegressionLoss<Trait>::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["layer_type"] = Trait::kLayerType;
    // Every float is exactly representable as a double, so a parameter reads back unchanged: 0.1f
    // is written as about 0.100000001490116 and converts to the same float.
    for (size_t i = 0; i < kNumParameters; ++i)
        j[Trait::kParameters[i].name] = static_cast<double>(parameters[i]);
    // The reader rebuilds the reporting layers from this entry. A ragged loss needs the configured
    // shape in every case, since its reader switches on it; for a dense loss the trait decides
    // whether to set it here or keep what the base class wrote.
    if (Trait::kJsonWritesConfiguredShape || isRagged())
        j["loss_shape"] = lossShape;
    if (isRagged()) {
        j["ragged_predictions"] = raggedPredictions->architectureJson();
        j["ragged_labels"] = raggedLabels->architectureJson();
        // Absent until the support layers have been built. deserialize() does not read this entry:
        // rebuilding produces a new raw loss.
        if (raggedRawLoss.has_value())
            j["ragged_raw_loss"] = raggedRawLoss->architectureJson();
    }
    return j;
}

// Ragged documents are replayed through the Builder. Dense ones fill a handle directly, because a
// raw single-layer loss must take over its saved output tensor and the builder has no setter for
// one. Either way the result ends up in `network` and nothing is returned.
template <typename Trait>
void RegressionLoss<Trait>::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string word = Trait::kClassWord;
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in " + word + "::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != Trait::kLayerType)
        throw std::runtime_error("Layer type mismatch in " + word + "::deserialize: " + layerType);
    // The presence of this key is what marks a document as ragged; the labels entry is then
    // required, and `at` throws if it is missing.
    if (j.contains("ragged_predictions")) {
        typename RegressionLoss::Builder builder;
        builder.network(*network)
            .predictions(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, Trait::kClassWord))
            .labels(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, Trait::kClassWord));
        // A missing parameter falls back to the trait's default. A bad one is refused with the
        // setter's check text, as setParameter does the testing.
        for (size_t i = 0; i < kNumParameters; ++i)
            builder.setParameter(i, j.value(Trait::kParameters[i].name, Trait::kParameters[i].defaultValue));
        // The setter is constrained on kExampleWeights, so naming it for a trait without example
        // weights would not compile; the condition has to be `if constexpr`.
        if constexpr (Trait::kExampleWeights)
            if (j.contains("example_weights_tensor"))
                builder.exampleWeights(
                    network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                        j.at("example_weights_tensor"), "id", "Saved regression loss document")));
        builder.lossDataType(dataTypeFromJson(j.at("loss_data_type")));
        // With no saved weight the setter is left uncalled.
        if (const std::optional<float> weight = VexaImplementation::lossWeightFromJson(j); weight.has_value())
            builder.lossWeight(weight.value());
        switch (j.at("loss_shape").get<LossShape>()) {
            case LossShape::NONE: builder.reportsNoLoss(); break;
            case LossShape::BATCH: builder.reportsBatchLoss(); break;
            case LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); break;
            case LossShape::RAW: builder.reportsRawLoss(); break;
            case LossShape::PER_OUTPUT:
                throw std::runtime_error("Serialized ragged " + word + " cannot use LossShape::PER_OUTPUT.");
        }
        (void)builder.build();
        return;
    }
    RegressionLoss loss;
    loss.lossShape = j.at("loss_shape").get<LossShape>();
    loss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    // Three outcomes for a value out of range: the parameter's own message, its read check, or,
    // when it has neither, no refusal at this point. The last case is left to
    // checkParametersForSupport in the support step.
    for (size_t i = 0; i < kNumParameters; ++i) {
        const RegressionParameter &parameter = Trait::kParameters[i];
        loss.parameters[i] = j.value(parameter.name, parameter.defaultValue);
        if (parameter.isValid(loss.parameters[i]))
            continue;
        if (parameter.invalidMessage != nullptr)
            throw std::runtime_error(parameter.invalidMessage);
        if (parameter.readCheck != nullptr)
            RegressionLossDetail::failCheck(parameter.readCheck, "deserialize");
    }
    // Tensors are found by the ids they had when saved, so the layers that produce them must have
    // been restored into `network` before this loss.
    loss.predictionsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("predictions_tensor"), "id", "Saved regression loss document"));
    loss.labelsTensor = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("labels_tensor"), "id", "Saved regression loss document"));
    if (j.contains("example_weights_tensor"))
        loss.exampleWeights = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            j.at("example_weights_tensor"), "id", "Saved regression loss document"));
    loss.featureInput = loss.predictionsTensor;
    loss.network = network;
    loss.initialized = true;
    // The same choice as at the end of build(), except that the raw layer takes its saved output
    // tensor. The handle must be complete by now, since both calls read its tensors, types and
    // network.
    if (loss.reportsItselfAsOneLayer())
        loss.addDenseRawLayer(Tensor::deserialize(j.at("loss_shaper_input_tensor")));
    else
        loss.buildSupportLayersAndAddToNetwork();
}

// ---- Builder ----

template <typename Trait>
RegressionLoss<Trait> RegressionLoss<Trait>::Builder::build() {
    using VexaImplementation::DataType;
    const bool hasDensePredictions = _predictions.has_value();
    const bool hasDenseLabels = _labels.has_value();
    const bool hasRaggedPredictions = _raggedPredictions.has_value();
    const bool hasRaggedLabels = _raggedLabels.has_value();
    VEXA_CHECK(_network.has_value());
    // Together these three checks demand one full pair of one kind. Dense predictions with ragged
    // labels fail the first, both pairs at once fail the third, and so does no input at all,
    // because false != false does not hold.
    VEXA_CHECK(hasDensePredictions == hasDenseLabels);
    VEXA_CHECK(hasRaggedPredictions == hasRaggedLabels);
    VEXA_CHECK(hasDensePredictions != hasRaggedPredictions);
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;
    // Unset parameters keep the trait's default; set ones are tested again with the text meant for
    // build().
    Parameters values = defaultParameters();
    for (size_t i = 0; i < kNumParameters; ++i) {
        if (!_parameters[i].has_value())
            continue;
        if (!Trait::kParameters[i].isValid(_parameters[i].value()))
            RegressionLossDetail::failCheck(Trait::kParameters[i].buildCheck, "build");
        values[i] = _parameters[i].value();
    }
    const std::string word = Trait::kClassWord;

    RegressionLoss loss;
    if (hasRaggedPredictions) {
        const RaggedTensor &predictions = _raggedPredictions.value();
        const RaggedTensor &labels = _raggedLabels.value();
        VEXA_CHECK(predictions.isInitialized() && labels.isInitialized());
        VEXA_CHECK(predictions.getValues() != labels.getValues());
        // HALF_OR_SINGLE traits have their predictions and labels types checked later, in the
        // support step.
        if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION) {
            VexaImplementation::RegressionLossDType::validatePredictionsDType(word, predictions.getValuesDataType());
            VexaImplementation::RegressionLossDType::validateLabelsDType(word, labels.getValuesDataType());
        }
        // Losses are computed between values at the same packed position, so equal totals are not
        // enough. Rows of 2 and 3 values and rows of 3 and 2 values both pack into five, yet the
        // value at index 2 belongs to the second row in one and the first in the other.
        if (!predictions.sharesPartitionWith(labels))
            throw std::invalid_argument(word + " ragged predictions and labels must use the exact same row partition.");
        if (predictions.getBatchSize() != labels.getBatchSize() ||
            predictions.getMaxTotalValues() != labels.getMaxTotalValues() ||
            predictions.getTrailingDimensions() != labels.getTrailingDimensions())
            throw std::invalid_argument(word + " ragged predictions and labels must have identical value geometry.");
        // The same rules as in validateExampleWeights(), made before a handle exists. A refused
        // tensor or dimension is an std::invalid_argument here, whereas that method throws
        // std::runtime_error.
        if (_exampleWeights.has_value()) {
            if (_exampleWeights.value() == predictions.getValues() || _exampleWeights.value() == labels.getValues())
                throw std::invalid_argument(word + " ragged example_weights must be distinct from predictions and labels values.");
            VexaImplementation::RegressionLossDType::validateExampleWeightDType(word, _exampleWeights->getDataType());
            if (_exampleWeights->getDimensions() != std::vector<uint64_t>{1})
                throw std::invalid_argument(word +
                                            " ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
        }
        if (_lossShape == LossShape::PER_OUTPUT)
            throw std::invalid_argument(word + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
        // The packed values stand in the dense members, so the members of Loss work on either
        // kind. raggedPredictions is what makes isRagged() true and must be set along with them.
        loss.predictionsTensor = predictions.getValues();
        loss.labelsTensor = labels.getValues();
        loss.raggedPredictions = predictions;
        loss.raggedLabels = labels;
    } else {
        // Predictions and labels must be two different tensors with identical, non-empty
        // dimensions: the expressions pair them element by element without broadcasting.
        VEXA_CHECK(_predictions.value() != _labels.value());
        VEXA_CHECK(!_predictions.value().getDimensions().empty());
        VEXA_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        loss.predictionsTensor = _predictions.value();
        loss.labelsTensor = _labels.value();
    }
    // Comes after the branches because the default derives from predictionsTensor, which they set.
    // Under HALF_OR_SINGLE, FP16 predictions give an FP16 loss.
    if (!_lossDataType.has_value()) {
        if constexpr (Trait::kDTypeRule == RegressionDTypeRule::REGRESSION)
            _lossDataType = VexaImplementation::RegressionLossDType::defaultLossDType(loss.predictionsTensor.getDataType());
        else
            _lossDataType = loss.predictionsTensor.getDataType();
    }
    loss.exampleWeights = _exampleWeights;
    // Covers a defaulted type too, which no setter has seen. With UINT8 predictions and no loss
    // type under HALF_OR_SINGLE, the default is UINT8 and the refusal comes from this check,
    // before the predictions' own.
    validateLossDType(_lossDataType.value(), "_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32");
    loss.lossDataType = _lossDataType.value();
    loss.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    loss.lossShape = _lossShape.value();
    loss.network = _network.value();
    loss.parameters = values;
    loss.featureInput = loss.predictionsTensor;
    loss.initialized = true;
    // From here on layers are added to the network. The returned handle carries the tensors set
    // along the way, such as lossTensor.
    if (loss.reportsItselfAsOneLayer())
        loss.addDenseRawLayer(std::nullopt);
    else
        loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

// `index` is a position in Trait::kParameters and must be below kNumParameters. A second call for
// the same parameter is refused before its value is looked at.
template <typename Trait>
typename RegressionLoss<Trait>::Builder &RegressionLoss<Trait>::Builder::setParameter(size_t index, float value) {
    if (_parameters[index].has_value())
        RegressionLossDetail::failCheck((std::string("!this->_") + Trait::kParameters[index].name + ".has_value()").c_str(),
                                        Trait::kParameters[index].name);
    if (!Trait::kParameters[index].isValid(value))
        RegressionLossDetail::failCheck(Trait::kParameters[index].setterCheck, Trait::kParameters[index].name);
    _parameters[index] = value;
    return *this;
}

template <typename Trait>
typename RegressionLoss<Trait>::Builder &RegressionLoss<Trait>::Builder::exampleWeights(Tensor _exampleWeights)
    requires Trait::kExampleWeights
{
    VEXA_CHECK(!this->_exampleWeights.has_value());
    VEXA_CHECK(_exampleWeights.isInitialized());
    this->_exampleWeights = _exampleWeights;
    return *this;
}

// Refuses an explicitly chosen loss type with the text of the setter's condition; build() makes
// the same check with its own text.
template <typename Trait>
void RegressionLoss<Trait>::Builder::checkLossDataType(VexaImplementation::DataType lossDataType) const {
    validateLossDType(lossDataType, "lossDataType == DataType::FP16 || lossDataType == DataType::FP32");
}

}  // namespace Vexa
