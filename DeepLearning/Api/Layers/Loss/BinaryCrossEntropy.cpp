// See BinaryCrossEntropy.h.
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"

#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseExpressionLosses.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;

namespace {
// Adds a binary cross entropy loss on logits to a network, in one of two forms. Normally
// Builder::build validates the inputs and the work is delegated to a CustomLoss, or a
// RaggedCustomLoss for ragged inputs, fed with the expressions made here. With
// rawLossAddedToNetwork set, the object itself joins the network as one layer, and stamp creates
// its physical counterpart. On loading, the "ragged_predictions" key decides the path: ragged
// documents are rebuilt through the builder, others are restored as the one-layer form. In both
// forms lossShaperInput holds the unreduced loss values, while lossTensor is what gets reported.
const bool binaryCrossEntropyRegistered =
    (Loss::register_layer("binary_cross_entropy", BinaryCrossEntropy::deserialize), true);

// The output name has to agree with the lossName or gradientName given to the loss builders below.
DynamicExpression singleOutput(const std::string &name, const Expression &e) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, e}})));
}
}  // namespace

DynamicExpression BinaryCrossEntropy::makeLossExpression(DataType lossDataType) {
    // The input names must match predictionsName and labelsName in
    // buildSupportLayersAndAddToNetwork. Predictions are raw logits, so callers must not apply a
    // sigmoid first.
    const Expression x = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    return singleOutput("loss", VexaImplementation::BinaryCrossEntropy::withLogits(x, y).withOutputDType(lossDataType));
}

DynamicExpression BinaryCrossEntropy::makeGradientExpression(DataType predictionsDataType) {
    VEXA_CHECK(predictionsDataType == DataType::FP16 || predictionsDataType == DataType::FP32);
    const Expression x = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    // The derivative of the loss with respect to a logit x is sigmoid(x) - y: for x = 0 and y = 1
    // it is 0.5 - 1 = -0.5. The result takes the type of the predictions, not that of the loss.
    return singleOutput("predictions_grad", ((x.sigmoid() - y) * 1.0).withOutputDType(predictionsDataType));
}

uint64_t BinaryCrossEntropy::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                   VexaImplementation::TensorPlacement placement) const {
    // True only for a dense loss that is built from support layers and reports one of these three
    // shapes; a raw, one-layer or ragged loss passes false.
    const bool shaped = lossShape == LossShape::BATCH || lossShape == LossShape::PER_EXAMPLE || lossShape == LossShape::PER_OUTPUT;
    return builtInLossMemoryInBytes(batchSize, placement, shaped && !rawLossAddedToNetwork && !isRagged());
}

std::shared_ptr<VexaImplementation::Layer> BinaryCrossEntropy::stamp(VexaImplementation::TensorPlacement,
                                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                                     bool inferenceOnly) const {
    // In the compound form other layers were added to the network in place of this object, so only
    // the one-layer form may be stamped.
    if (!rawLossAddedToNetwork)
        throw std::runtime_error("BinaryCrossEntropy is a compound API loss and should not be stamped directly.");
    VEXA_CHECK(initialized);
    // The layer has exactly two inputs, and stamping must arrive through one of them.
    VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor);
    const auto physical = std::make_shared<VexaImplementation::BinaryCrossEntropy>(lossDataType);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void BinaryCrossEntropy::buildSupportLayersAndAddToNetwork() {
    VEXA_CHECK(!rawLossAddedToNetwork);
    if (isRagged()) {
        if (lossShape == LossShape::PER_OUTPUT)
            throw std::invalid_argument("BinaryCrossEntropy LossShape::PER_OUTPUT is undefined for ragged sequences.");
        VEXA_CHECK(predictionsTensor.getDataType() == DataType::FP16 || predictionsTensor.getDataType() == DataType::FP32);
        // The expression names and the four name setters have to stay in step. An absent weight is
        // passed as 1, which leaves the loss unscaled.
        raggedRawLoss = RaggedCustomLoss::Builder()
                            .network(*network)
                            .lossExpression(makeLossExpression(lossDataType))
                            .gradientExpression(makeGradientExpression(predictionsTensor.getDataType()))
                            .predictions(raggedPredictions.value())
                            .labels(raggedLabels.value())
                            .predictionsName("predictions")
                            .labelsName("labels")
                            .lossName("loss")
                            .gradientName("predictions_grad")
                            .lossDataType(lossDataType)
                            .lossWeight(lossWeight.value_or(1.0f))
                            .build()
                            .getRaggedRawLoss();
        // The values tensor holds the loss before reduction; the reporting call below produces the
        // tensor in the requested shape. This path attaches its own reporting, so it returns
        // before finalizeLossReporting.
        lossShaperInput = raggedRawLoss->getValues();
        lossTensor = addRaggedLossReporting(*network, raggedRawLoss.value(), lossShape);
        return;
    }
    // The custom loss is asked for its raw values whatever shape the caller chose. That shape is
    // left to finalizeLossReporting, which is why it comes after this assignment.
    lossShaperInput = CustomLoss::Builder()
                          .network(*network)
                          .lossExpression(makeLossExpression(lossDataType))
                          .gradientExpression(makeGradientExpression(predictionsTensor.getDataType()))
                          .predictions(predictionsTensor)
                          .labels(labelsTensor)
                          .predictionsName("predictions")
                          .labelsName("labels")
                          .lossName("loss")
                          .gradientName("predictions_grad")
                          .reportsRawLoss()
                          .lossDataType(lossDataType)
                          .lossWeight(lossWeight.value_or(1.0f))
                          .build()
                          .getLoss();
    finalizeLossReporting();
}

nlohmann::json BinaryCrossEntropy::architectureJson() const {
    if (isRagged()) {
        nlohmann::json j = Loss::architectureJson();
        j["layer_type"] = "binary_cross_entropy";
        j["loss_shape"] = lossShape;
        j["ragged_predictions"] = raggedPredictions->architectureJson();
        j["ragged_labels"] = raggedLabels->architectureJson();
        // Written only once the support layers exist; deserialize does not read this key, because
        // it builds them anew.
        if (raggedRawLoss.has_value())
            j["ragged_raw_loss"] = raggedRawLoss->architectureJson();
        return j;
    }
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = "binary_cross_entropy";
    j["layer_name"] = "layer" + std::to_string(getId());
    // Written as RAW whatever lossShape holds. The one-layer form, for instance, is built with
    // PER_EXAMPLE but saved as RAW, and deserialize restores it with RAW.
    j["loss_shape"] = LossShape::RAW;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    j["labels_tensor"] = labelsTensor.architectureJson();
    j["predictions_tensor"] = predictionsTensor.architectureJson();
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    return j;
}

void BinaryCrossEntropy::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in BinaryCrossEntropy::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "binary_cross_entropy")
        throw std::runtime_error("Layer type mismatch in BinaryCrossEntropy::deserialize: " + layerType);
    // The presence of this key alone separates the two document forms, so architectureJson must
    // write it for ragged losses and for no others.
    if (j.contains("ragged_predictions")) {
        const LossShape shape = j.at("loss_shape").get<LossShape>();
        if (shape == LossShape::PER_OUTPUT)
            throw std::runtime_error("Serialized ragged BinaryCrossEntropy cannot use LossShape::PER_OUTPUT.");
        // Going through the builder repeats its partition and geometry checks and adds the support
        // layers again, so nothing else has to be restored by hand.
        Builder builder;
        builder.network(*network)
            .predictions(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, "BinaryCrossEntropy"))
            .labels(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, "BinaryCrossEntropy"))
            .lossDataType(dataTypeFromJson(j.at("loss_data_type")));
        // Without a saved weight the builder's own stays unset, the same state as when a caller
        // gives none.
        if (const std::optional<float> weight = VexaImplementation::lossWeightFromJson(j); weight.has_value())
            builder.lossWeight(weight.value());
        builder.reports(shape);
        builder.build();
        return;
    }
    checkSavedRawLossShape(j, "BinaryCrossEntropy");
    BinaryCrossEntropy loss;
    loss.lossShape = LossShape::RAW;
    loss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    // stamp hands the physical layer only the loss data type, so a weight accepted here would have
    // no effect on the computed loss.
    if (loss.lossWeight.has_value())
        throw std::invalid_argument("BinaryCrossEntropy as one layer applies no loss weight; its document carries one.");
    // Inputs are looked up by the ids they had when saved, so the tensors must already be in the
    // network when this loss is loaded.
    loss.predictionsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("predictions_tensor"), "id", "Saved BinaryCrossEntropy loss document"));
    loss.labelsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("labels_tensor"), "id", "Saved BinaryCrossEntropy loss document"));
    // This layer produces the tensor itself, so it is read from the document instead of being
    // looked up. Nothing reduces it afterwards, hence the loss tensor is the same one.
    loss.lossShaperInput = Tensor::deserialize(j.at("loss_shaper_input_tensor"));
    loss.lossTensor = loss.lossShaperInput;
    // Without this flag stamp would refuse the restored layer as a compound loss.
    loss.rawLossAddedToNetwork = true;
    loss.network = network;
    loss.featureInput = loss.predictionsTensor;
    loss.initialized = true;
    // Comes last, once the fields above are filled in.
    loss.addToNetwork(network);
}

// ---- Builder ----

BinaryCrossEntropy BinaryCrossEntropy::Builder::build() {
    const bool hasDensePredictions = _predictions.has_value();
    const bool hasDenseLabels = _labels.has_value();
    const bool hasRaggedPredictions = _raggedPredictions.has_value();
    const bool hasRaggedLabels = _raggedLabels.has_value();
    VEXA_CHECK(_network.has_value());
    // Together these three checks demand one complete pair of a single kind. Dense predictions
    // with ragged labels fail the first, and giving both pairs, or neither, fails the third.
    VEXA_CHECK(hasDensePredictions == hasDenseLabels);
    VEXA_CHECK(hasRaggedPredictions == hasRaggedLabels);
    VEXA_CHECK(hasDensePredictions != hasRaggedPredictions);
    // The default is stored in the builder itself. The one-layer form accepts only PER_EXAMPLE, so
    // a caller who wants it must choose that shape explicitly, as BATCH fails the check further
    // down.
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;
    BinaryCrossEntropy binaryCrossEntropy;
    binaryCrossEntropy.rawLossAddedToNetwork = _rawLossAddedToNetwork.value_or(false);
    if (hasRaggedPredictions) {
        const RaggedTensor &predictions = _raggedPredictions.value();
        const RaggedTensor &labels = _raggedLabels.value();
        VEXA_CHECK(predictions.isInitialized() && labels.isInitialized());
        VEXA_CHECK(predictions.getValues() != labels.getValues());
        VEXA_CHECK(predictions.getValuesDataType() == DataType::FP16 || predictions.getValuesDataType() == DataType::FP32);
        // Equal row lengths are not the criterion: both tensors must share one partition, so that
        // a value's position means the same row in each.
        if (!predictions.sharesPartitionWith(labels))
            throw std::invalid_argument("BinaryCrossEntropy ragged predictions and labels must use the exact same row partition.");
        if (predictions.getBatchSize() != labels.getBatchSize() || predictions.getMaxTotalValues() != labels.getMaxTotalValues() ||
            predictions.getTrailingDimensions() != labels.getTrailingDimensions())
            throw std::invalid_argument("BinaryCrossEntropy ragged predictions and labels must have identical value geometry.");
        if (_lossShape == LossShape::PER_OUTPUT)
            throw std::invalid_argument("BinaryCrossEntropy LossShape::PER_OUTPUT is undefined for ragged sequences.");
        // Ragged inputs have no one-layer form; they go through the support layers.
        VEXA_CHECK(!binaryCrossEntropy.rawLossAddedToNetwork);
        // The dense fields are filled with the value tensors too, so code common to both kinds,
        // such as the featureInput assignment below, needs no branch.
        binaryCrossEntropy.predictionsTensor = predictions.getValues();
        binaryCrossEntropy.labelsTensor = labels.getValues();
        binaryCrossEntropy.raggedPredictions = predictions;
        binaryCrossEntropy.raggedLabels = labels;
    } else {
        VEXA_CHECK(_predictions.value() != _labels.value());
        const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
        const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
        VEXA_CHECK(!predictionDimensions.empty());
        // Shapes must match exactly, with no broadcasting: predictions of {10} with labels of {1}
        // are refused.
        VEXA_CHECK(predictionDimensions == labelDimensions);
        binaryCrossEntropy.predictionsTensor = _predictions.value();
        binaryCrossEntropy.labelsTensor = _labels.value();
    }
    // Only these two types are accepted for the loss, and FP32 is used when none was chosen.
    if (_lossDataType.has_value())
        VEXA_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    else
        _lossDataType = DataType::FP32;
    binaryCrossEntropy.lossDataType = _lossDataType.value();
    binaryCrossEntropy.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    binaryCrossEntropy.lossShape = _lossShape.value();
    binaryCrossEntropy.network = _network.value();
    binaryCrossEntropy.featureInput = binaryCrossEntropy.predictionsTensor;
    binaryCrossEntropy.initialized = true;
    // The fields set above must be complete before this point, since both branches add layers to
    // the network using them.
    if (binaryCrossEntropy.rawLossAddedToNetwork) {
        VEXA_CHECK(hasDensePredictions);
        VEXA_CHECK(binaryCrossEntropy.lossShape == LossShape::PER_EXAMPLE);
        // See Note [Binary cross entropy: support layers or one layer].
        if (binaryCrossEntropy.lossWeight.has_value())
            throw std::invalid_argument("BinaryCrossEntropy with rawLossAddedToNetwork() takes no loss weight: its one-layer loss "
                                        "applies none.");
        // The one-layer loss yields one value per prediction, so its output copies the prediction
        // dimensions: {10} in gives {10} out, in the loss data type.
        binaryCrossEntropy.lossShaperInput =
            Tensor(binaryCrossEntropy.lossDataType, binaryCrossEntropy.predictionsTensor.getDimensions());
        binaryCrossEntropy.lossTensor = binaryCrossEntropy.lossShaperInput;
        binaryCrossEntropy.addToNetwork(binaryCrossEntropy.network);
    } else {
        binaryCrossEntropy.buildSupportLayersAndAddToNetwork();
    }
    return binaryCrossEntropy;
}

void BinaryCrossEntropy::Builder::checkLossDataType(DataType _lossDataType) const {
    VEXA_CHECK(_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16);
}

BinaryCrossEntropy::Builder &BinaryCrossEntropy::Builder::rawLossAddedToNetwork() {
    // The option may be given once per builder; a second call fails the check. Left unset, build
    // treats it as false.
    VEXA_CHECK(!_rawLossAddedToNetwork.has_value());
    _rawLossAddedToNetwork = true;
    return *this;
}

}  // namespace Vexa
