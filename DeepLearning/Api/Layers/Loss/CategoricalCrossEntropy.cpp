// See CategoricalCrossEntropy.h.
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"

#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"
#include "DeepLearning/Implementation/Layers/Loss/SparseCategoricalCrossEntropyWithLogits.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;

namespace {
// The comma expression runs both registrations while this constant is initialised, before yielding
// true. The two names must stay equal to the layer_type strings written by architectureJson and to
// the expected types passed by the two deserialize methods, or saved networks no longer load.
const bool categoricalCrossEntropyRegistered =
    (Loss::register_layer("categorical_cross_entropy", CategoricalCrossEntropy::deserialize),
     Loss::register_layer("sparse_categorical_cross_entropy", SparseCategoricalCrossEntropy::deserialize), true);

// The helper takes labels first and predictions second, the reverse of this function's own order.
// populateAndAdd uses it for dense masks as well as labels, so both follow one shape rule.
bool sparseLabelDimensionsMatchPredictionPrefix(const std::vector<uint64_t> &predictionDimensions,
                                                const std::vector<uint64_t> &labelDimensions) {
    VEXA_CHECK(!predictionDimensions.empty());
    return VexaImplementation::SparseCategoricalCrossEntropyWithLogits::sparseLabelOrMaskDimensionsMatchFeaturePrefix(
        labelDimensions, predictionDimensions);
}

std::string labelWord(Loss::LabelType labelType) {
    return labelType == Loss::LabelType::SPARSE ? "SparseCategoricalCrossEntropy" : "CategoricalCrossEntropy";
}
}  // namespace

std::string CategoricalCrossEntropy::classWord() const { return labelWord(labelType); }

// The one-hot compound form over dense tensors returns the output of the softmax it added. The
// class-index compound form and the ragged compound forms leave softmaxOutputTensor unset in
// populateAndAdd, so they return the logits. A fused class-index loss also yields logits, because
// there the field is an alias of predictionsTensor.
Tensor CategoricalCrossEntropy::getPredictions() const {
    return softmaxOutputTensor.isInitialized() ? softmaxOutputTensor : predictionsTensor;
}

// The order is predictions, labels, the optional mask, then the row partition token. A new input
// must also be added to getInputPortName, getConnectionType and the check in stamp, which
// recognise the same tensors one by one.
std::vector<Tensor> CategoricalCrossEntropy::getLossInputTensors() const {
    std::vector<Tensor> inputs{predictionsTensor, labelsTensor};
    if (maskTensor.has_value())
        inputs.push_back(maskTensor.value());
    // Only a class-index loss over ragged logits takes the partition as an extra input. The ragged
    // one-hot form hands its partition to RaggedCustomLoss instead.
    if (isRagged() && labelType == LabelType::SPARSE)
        inputs.push_back(raggedPredictionsTensor->getRowPartitionToken());
    return inputs;
}

std::optional<std::string> CategoricalCrossEntropy::getInputPortName(const Tensor &tensor) const {
    if (maskTensor.has_value() && tensor == maskTensor.value())
        return "mask";
    if (isRagged() && labelType == LabelType::SPARSE && tensor == raggedPredictionsTensor->getRowPartitionToken())
        return "active_count";
    return Loss::getInputPortName(tensor);
}

// Maps an input tensor to its connection kind by identity, not by position in getLossInputTensors.
// Predictions and labels must therefore be different tensors, which populateAndAdd checks for both
// the dense and the ragged case.
int CategoricalCrossEntropy::getConnectionType(Tensor connectingTensor) const {
    if (maskTensor.has_value() && connectingTensor == maskTensor.value())
        return kMaskConnectionType;
    if (isRagged() && labelType == LabelType::SPARSE &&
        connectingTensor == raggedPredictionsTensor->getRowPartitionToken())
        return kActiveCountConnectionType;
    if (connectingTensor == labelsTensor)
        return kLabelsConnectionType;
    if (connectingTensor == predictionsTensor)
        return kPredictionsConnectionType;
    getRawLoss();
    return 0;
}

// Decides in populateAndAdd whether the loss becomes one layer or is built from support layers.
// With the default shape BATCH the answer is true. The inner losses use RAW plus the flag that
// fits their label type, so the answer is false for them and the recursion stops after one level.
bool CategoricalCrossEntropy::isMultiLayer() const {
    if (lossShape != LossShape::RAW)
        return true;
    // Ragged one-hot labels have no single-layer form, so they are compound even with shape RAW.
    // Ragged class indices become one layer once the logits-native flag is set.
    if (isRagged())
        return !(labelType == LabelType::SPARSE && logitsNativeLossAddedToNetwork);
    if (labelType == LabelType::SPARSE)
        return !logitsNativeLossAddedToNetwork;
    return !softmaxAddedToNetwork;
}

// The partition token is requested as an active count on the device. Predictions, labels and mask
// values have no partition requirement of their own.
int CategoricalCrossEntropy::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && labelType == LabelType::SPARSE && tensor == raggedPredictionsTensor->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

// The fused ragged loss writes one value per packed token, in a tensor of shape
// [max_total_values]. That size already covers the whole batch, so no batch dimension may be added
// to it. With a capacity of 100 tokens the output is [100], whatever the number of rows.
bool CategoricalCrossEntropy::outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const {
    if (!isRaggedLogitsNativeSparse())
        return false;
    VEXA_CHECK(raggedRawLossTensor.has_value());
    VEXA_CHECK(outputTensor == raggedRawLossTensor->getValues());
    return true;
}

// batchSize is left out for the ragged case because the packed values tensor already spans the
// batch. Multiplying by it would count the same storage once per row.
uint64_t CategoricalCrossEntropy::getOutputTensorBytes(uint32_t batchSize) const {
    if (!isRaggedLogitsNativeSparse())
        return Layer::getOutputTensorBytes(batchSize);
    VEXA_CHECK(raggedRawLossTensor.has_value());
    return raggedRawLossTensor->getValues().getTotalSizeInBytes();
}

// For the fused ragged loss this is the raw loss plus an amount equal to the prediction values.
// Both are sized by packed capacity, so batchSize does not enter the sum.
uint64_t CategoricalCrossEntropy::getFirstInstanceMemRequirementInBytes(
    uint32_t batchSize, VexaImplementation::TensorPlacement placement) const {
    if (!isRaggedLogitsNativeSparse())
        return Loss::getFirstInstanceMemRequirementInBytes(batchSize, placement);
    VEXA_CHECK(raggedRawLossTensor.has_value());
    return raggedRawLossTensor->getValues().getTotalSizeInBytes() +
           raggedPredictionsTensor->getValues().getTotalSizeInBytes();
}

std::shared_ptr<VexaImplementation::Layer> CategoricalCrossEntropy::stamp(
    VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // Stamping may be triggered from whichever input is connected, so each tensor that
    // getLossInputTensors can return must be accepted here.
    VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor ||
               (maskTensor.has_value() && connectingApiTensor == maskTensor.value()) ||
               (isRagged() && labelType == LabelType::SPARSE &&
                connectingApiTensor == raggedPredictionsTensor->getRowPartitionToken()));
    std::shared_ptr<VexaImplementation::Loss> physical;
    // The fused implementation takes logits with the ignore index and, for ragged input, the row
    // count. The other branch is the plain cross entropy, which is told through its third argument
    // whether the labels are class indices.
    if (isLogitsNativeSparse()) {
        std::optional<uint32_t> raggedBatchSize;
        if (isRagged()) {
            // The range check must come before the cast, since a row count of 4294967296 would
            // otherwise wrap to 0 in 32 bits.
            VEXA_CHECK(raggedPredictionsTensor->getBatchSize() <= std::numeric_limits<uint32_t>::max());
            raggedBatchSize = static_cast<uint32_t>(raggedPredictionsTensor->getBatchSize());
        }
        physical = std::make_shared<VexaImplementation::SparseCategoricalCrossEntropyWithLogits>(
            lossDataType, lossWeight, ignoreIndex, raggedBatchSize);
    } else {
        physical = std::make_shared<VexaImplementation::CrossEntropy>(
            CrossEntropyLossType::CATEGORICAL, lossDataType, labelType == LabelType::SPARSE,
            lossWeight);
    }
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

namespace {

/// Ragged one-hot labels and their logits are fp16 or fp32.
void validateDenseTargetRaggedDType(const std::string &name, DataType type) {
    if (type != DataType::FP16 && type != DataType::FP32)
        throw std::runtime_error("Unsupported ragged CategoricalCrossEntropy " + name +
                                 " dtype: " + VexaImplementation::TensorDescriptor::getElementTypeName(type));
}

}  // namespace

// One-hot labels over ragged logits: -y log softmax(p) per class element, gradient softmax(p) - y,
// computed by a ragged custom loss over the active values.
RaggedTensor CategoricalCrossEntropy::buildRaggedOneHotRawLoss(float innerWeight) const {
    VEXA_CHECK(labelType == LabelType::DENSE);
    validateDenseTargetRaggedDType("predictions", raggedPredictionsTensor->getValuesDataType());
    validateDenseTargetRaggedDType("labels", raggedLabelsTensor->getValuesDataType());
    // Both inputs are declared as FP32 in the expression even when the stored values are FP16. The
    // results are converted at the end, the loss to lossDataType and the gradient to the type of
    // the predictions.
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression y = Expression::input("labels", DataType::FP32, DataType::FP32);
    // With logits [0, 0] and labels [1, 0], log softmax is about [-0.693, -0.693], so the loss is
    // about [0.693, 0]. The class axis is kept here and the elements are not summed by this
    // expression.
    const Expression loss = (-(y * p.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL))).withOutputDType(lossDataType);
    // For the same logits and labels the softmax is [0.5, 0.5] and the gradient is [-0.5, 0.5]. It
    // takes the type of the predictions because it is the gradient with respect to those values.
    const Expression gradient = ((p.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL) - y) * Expression(1.0))
                                    .withOutputDType(raggedPredictionsTensor->getValuesDataType());
    // Wraps one named expression as a definition of its own, so that the loss and the gradient can
    // be passed to the builder separately.
    const auto single = [](const std::string &name, const Expression &e) {
        return DynamicExpression::fromExpressionDefinition(
            VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, e}})));
    };
    // The four names given below must match the input and output names used in the expressions
    // above. Renaming one side alone leaves the builder with a name that the expressions do not
    // define.
    return RaggedCustomLoss::Builder()
        .network(*network)
        .lossExpression(single("loss", loss))
        .gradientExpression(single("predictions_grad", gradient))
        .predictions(raggedPredictionsTensor.value())
        .labels(raggedLabelsTensor.value())
        .predictionsName("predictions")
        .labelsName("labels")
        .lossName("loss")
        .gradientName("predictions_grad")
        .lossDataType(lossDataType)
        .lossWeight(innerWeight)
        .build()
        .getRaggedRawLoss();
}

// Adds the single fused class-index layer that a compound loss reports from. Mask, ignore index,
// weight and loss type are handed to that layer, so they act on the raw loss before it is shaped
// for reporting.
SparseCategoricalCrossEntropy CategoricalCrossEntropy::buildClassIndexSupportLoss(float innerWeight) const {
    // A loss that carries this flag is itself the support layer. Reaching this point with it set
    // means the flag was combined with a shape other than RAW, which has no single-layer form.
    VEXA_CHECK(!logitsNativeLossAddedToNetwork);
    SparseCategoricalCrossEntropy::Builder inner;
    inner.network(*network);
    if (isRagged())
        inner.predictions(raggedPredictionsTensor.value()).labels(raggedLabelsTensor.value());
    else
        inner.predictions(predictionsTensor).labels(labelsTensor);
    // RAW together with the logits-native flag makes isMultiLayer false for the inner loss.
    // Dropping either one would send the inner populateAndAdd back into building support layers.
    inner.numClasses(numClasses).logitsNativeLossAddedToNetwork().reportsRawLoss().lossDataType(lossDataType).lossWeight(innerWeight);
    if (ignoreIndex.has_value())
        inner.ignoreIndex(ignoreIndex.value());
    // The ragged mask must be tested first. For ragged input maskTensor is also set, to the values
    // of that mask, and passing it on as a dense mask would make the inner populateAndAdd throw.
    if (raggedMaskTensor.has_value())
        inner.mask(raggedMaskTensor.value());
    else if (maskTensor.has_value())
        inner.mask(maskTensor.value());
    SparseCategoricalCrossEntropy innerLoss;
    inner.populateAndAdd(innerLoss, LabelType::SPARSE, numClasses);
    return innerLoss;
}

void CategoricalCrossEntropy::buildSupportLayersAndAddToNetwork() {
    // populateAndAdd stores a weight of 1 as an empty optional, so an empty value means 1 here.
    // The weight goes to the inner loss, which is where it is applied.
    const float innerWeight = lossWeight.value_or(1.0f);
    if (isRagged()) {
        if (labelType == LabelType::DENSE) {
            raggedRawLossTensor = buildRaggedOneHotRawLoss(innerWeight);
        } else {
            raggedRawLossTensor = buildClassIndexSupportLoss(innerWeight).getRaggedRawLoss();
            // The reporting step below needs the row partition as well as the values, so a raw
            // loss without a ragged view cannot be used.
            if (!raggedRawLossTensor.has_value())
                throw std::runtime_error("CategoricalCrossEntropy raw loss is dense.");
        }
        lossShaperInput = raggedRawLossTensor->getValues();
        lossTensor = addRaggedLossReporting(*network, raggedRawLossTensor.value(), lossShape);
        return;
    }
    // The flag promises that the predictions are already softmax output. Going on with it set
    // would add a second softmax on top of the first.
    if (labelType == LabelType::DENSE) {
        VEXA_CHECK(!softmaxAddedToNetwork);
        // The inner loss writes p - y, the gradient with respect to the logits, so the softmax
        // must hand it on instead of applying its own Jacobian once more.
        const std::shared_ptr<Activation> softmax = Softmax::Builder().backwardComputedExternally(true).build();
        softmaxOutputTensor = softmax->addToNetwork(predictionsTensor, network);
        // The inner loss reads the softmax output and has both the softmax flag and shape RAW, so
        // it is added as one layer. Its raw loss then becomes the shaper input of this outer loss.
        CategoricalCrossEntropy::Builder inner;
        inner.network(*network)
            .predictions(softmaxOutputTensor)
            .labels(labelsTensor)
            .softmaxAddedToNetwork()
            .reportsRawLoss()
            .lossDataType(lossDataType)
            .lossWeight(innerWeight);
        CategoricalCrossEntropy innerLoss;
        inner.populateAndAdd(innerLoss, LabelType::DENSE, std::nullopt);
        lossShaperInput = innerLoss.getLoss();
        finalizeLossReporting();
        return;
    }
    // No softmax layer is added for class indices, since the fused inner loss takes the logits
    // directly.
    lossShaperInput = buildClassIndexSupportLoss(innerWeight).getLoss();
    finalizeLossReporting();
}

// Writes one of two layouts, and deserializeInto tells them apart by the key ragged_predictions. A
// key changed here has to be changed in the matching reader too.
nlohmann::json CategoricalCrossEntropy::architectureJson() const {
    if (isRagged()) {
        nlohmann::json j = Loss::architectureJson();
        j["layer_type"] = labelType == LabelType::SPARSE ? "sparse_categorical_cross_entropy" : "categorical_cross_entropy";
        // The real shape is saved for ragged losses because deserializeRagged replays it on a
        // builder, which then recreates the reporting layers.
        j["loss_shape"] = lossShape;
        j["ragged_predictions"] = raggedPredictionsTensor->architectureJson();
        j["ragged_labels"] = raggedLabelsTensor->architectureJson();
        if (raggedMaskTensor.has_value())
            j["ragged_mask"] = raggedMaskTensor->architectureJson();
        // The fused ragged form needs this entry when it is loaded again. The compound forms
        // create a new raw loss through their builder and do not read it.
        if (raggedRawLossTensor.has_value())
            j["ragged_raw_loss"] = raggedRawLossTensor->architectureJson();
        j["num_classes"] = numClasses;
        j["logits_native"] = logitsNativeLossAddedToNetwork;
        if (ignoreIndex.has_value())
            j["ignore_index"] = ignoreIndex.value();
        return j;
    }
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = labelType == LabelType::SPARSE ? "sparse_categorical_cross_entropy" : "categorical_cross_entropy";
    j["layer_name"] = "layer" + std::to_string(getId());
    // The dense layout records RAW whatever lossShape holds. deserializeInto restores it as a
    // layer of its own, with the loss tensor equal to the shaper input, and builds no support
    // layers from it.
    j["loss_shape"] = LossShape::RAW;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    j["labels_tensor"] = labelsTensor.architectureJson();
    j["predictions_tensor"] = predictionsTensor.architectureJson();
    j["num_classes"] = numClasses;
    j["logits_native"] = logitsNativeLossAddedToNetwork;
    if (ignoreIndex.has_value())
        j["ignore_index"] = ignoreIndex.value();
    if (maskTensor.has_value())
        j["mask_tensor"] = maskTensor->architectureJson();
    j["softmax_output_tensor"] = softmaxOutputTensor.architectureJson();
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    return j;
}

// The local object is a blank that deserializeInto fills in. Ragged compound losses leave it
// untouched and build an object of their own through the builder.
void CategoricalCrossEntropy::deserialize(const nlohmann::json &j, Network *network) {
    CategoricalCrossEntropy loss;
    deserializeInto(j, network, loss, LabelType::DENSE, "categorical_cross_entropy");
}

// The object is passed on by reference, so it keeps its derived type while the shared code fills
// in the base fields.
void SparseCategoricalCrossEntropy::deserialize(const nlohmann::json &j, Network *network) {
    SparseCategoricalCrossEntropy loss;
    deserializeInto(j, network, loss, LabelType::SPARSE, "sparse_categorical_cross_entropy");
}

namespace {

/// Calls the shape setter of `shape` on a cross-entropy builder.
template <typename Builder>
void setLossShape(Builder &builder, Loss::LossShape shape) {
    // PER_OUTPUT has no meaning for ragged sequences and leads to the unreachable marker.
    // deserializeRagged, which calls this function, rejects that shape beforehand with a readable
    // error.
    switch (shape) {
        case Loss::LossShape::NONE: builder.reportsNoLoss(); return;
        case Loss::LossShape::BATCH: builder.reportsBatchLoss(); return;
        case Loss::LossShape::PER_EXAMPLE: builder.reportsPerExampleLoss(); return;
        case Loss::LossShape::RAW: builder.reportsRawLoss(); return;
        case Loss::LossShape::PER_OUTPUT: break;
    }
    VEXA_UNREACHABLE();
}

// Trailing dimensions are those of a single token. [] and [1] both mean one scalar per token,
// while [2] is refused.
bool scalarPerToken(const RaggedTensor &tensor) {
    const std::vector<uint64_t> trailing = tensor.getTrailingDimensions();
    return trailing.empty() || trailing == std::vector<uint64_t>{1};
}

// Tokens are matched by their packed position, so entry i of both tensors must belong to the same
// row and step. Equal capacities alone do not ensure that, which is why the partition has to be
// shared as well.
bool onePartitionAndCapacity(const RaggedTensor &a, const RaggedTensor &b) {
    return a.sharesPartitionWith(b) && a.getBatchSize() == b.getBatchSize() && a.getMaxTotalValues() == b.getMaxTotalValues();
}

}  // namespace

// A compound ragged loss's own document rebuilds its support layers through its builder; the fused
// class-index loss over ragged logits is the one ragged form that is a layer of the network itself.
void CategoricalCrossEntropy::deserializeRagged(const nlohmann::json &j, Network *network, CategoricalCrossEntropy &templateLoss,
                                                LabelType labelType) {
    const RaggedTensor predictions =
        SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, "CategoricalCrossEntropy");
    const RaggedTensor labels = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, "CategoricalCrossEntropy");
    const LossShape shape = j.at("loss_shape").get<LossShape>();
    if (shape == LossShape::PER_OUTPUT)
        throw std::runtime_error("Serialized ragged CategoricalCrossEntropy cannot use LossShape::PER_OUTPUT.");
    // The builder takes a plain number, so a missing weight becomes 1, which populateAndAdd turns
    // back into an empty optional. The fused path further down keeps the optional as it was read.
    const float weight = VexaImplementation::lossWeightFromJson(j).value_or(1.0f);
    const DataType lossType = dataTypeFromJson(j.at("loss_data_type"));
    // One-hot losses are replayed through the builder, which repeats its own checks and takes the
    // class count from the predictions. The stored num_classes is therefore not read on this path.
    if (labelType == LabelType::DENSE) {
        CategoricalCrossEntropy::Builder builder;
        builder.network(*network).predictions(predictions).labels(labels).lossDataType(lossType).lossWeight(weight);
        setLossShape(builder, shape);
        CategoricalCrossEntropy loss;
        builder.populateAndAdd(loss, LabelType::DENSE, std::nullopt);
        return;
    }
    // These checks repeat rules of populateAndAdd because the fused path below sets the fields
    // directly and does not go through the builder. A rule changed in one place should be changed
    // in the other.
    const std::vector<uint64_t> classes = predictions.getTrailingDimensions();
    if (classes.size() != 1 || classes[0] <= 1)
        throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy predictions must have trailing shape [C] with C > 1.");
    if (!scalarPerToken(labels))
        throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy labels must have scalar trailing shape [] or [1].");
    if (!onePartitionAndCapacity(predictions, labels))
        throw std::runtime_error(
            "Serialized ragged SparseCategoricalCrossEntropy predictions and labels must share one row partition and capacity.");
    const DataType labelsType = labels.getValuesDataType();
    if (labelsType != DataType::UINT8 && labelsType != DataType::UINT16 && labelsType != DataType::UINT32)
        throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy labels must use UINT8, UINT16, or UINT32.");
    const uint32_t numClasses = VexaImplementation::checkedJsonMember<uint32_t>(
        j, "num_classes", "Saved CategoricalCrossEntropy loss document");
    // With predictions of trailing shape [5] the document must say 5. A different count would
    // disagree with the class axis that the labels index into.
    if (numClasses < 2 || numClasses != classes[0])
        throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy num_classes must match the prediction class dimension.");
    std::optional<RaggedTensor> mask;
    if (j.contains("ragged_mask"))
        mask = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_mask"), network, "SparseCategoricalCrossEntropy");
    std::optional<uint32_t> ignoreIndex;
    if (j.contains("ignore_index"))
        ignoreIndex = VexaImplementation::checkedJsonMember<uint32_t>(j, "ignore_index",
                                                                      "Saved CategoricalCrossEntropy loss document");

    // A missing flag counts as false, so the document is read as a compound loss and its support
    // layers are built afresh.
    if (!j.value("logits_native", false)) {
        SparseCategoricalCrossEntropy::Builder builder;
        builder.network(*network).predictions(predictions).labels(labels).numClasses(numClasses).lossDataType(lossType).lossWeight(weight);
        if (ignoreIndex.has_value())
            builder.ignoreIndex(ignoreIndex.value());
        if (mask.has_value())
            builder.mask(mask.value());
        setLossShape(builder, shape);
        SparseCategoricalCrossEntropy loss;
        builder.populateAndAdd(loss, LabelType::SPARSE, numClasses);
        return;
    }
    // A fused layer produces the raw loss and nothing else. Any other shape would need reporting
    // layers, which this path does not add.
    if (shape != LossShape::RAW)
        throw std::runtime_error("Serialized ragged logits-native SparseCategoricalCrossEntropy must use LossShape::RAW.");
    if (lossType != DataType::FP16 && lossType != DataType::FP32)
        throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy loss dtype must be FP16 or FP32.");
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_raw_loss"), j.at("ragged_predictions"), predictions,
                                                                   "SparseCategoricalCrossEntropy");
    const Tensor rawLoss = Tensor::deserialize(j.at("ragged_raw_loss").at("values"));
    // There must be one scalar per packed token, the same shape that populateAndAdd gives a new
    // fused loss. A capacity of 100 requires exactly [100], so [100, 1] is refused.
    if (rawLoss.getDimensions() != std::vector<uint64_t>{predictions.getMaxTotalValues()} || rawLoss.getDataType() != lossType)
        throw std::runtime_error(
            "Serialized ragged SparseCategoricalCrossEntropy raw loss must have packed scalar shape [max_total_values].");
    CategoricalCrossEntropy &loss = templateLoss;
    loss.labelType = LabelType::SPARSE;
    loss.logitsNativeLossAddedToNetwork = true;
    loss.lossShape = LossShape::RAW;
    loss.numClasses = numClasses;
    loss.lossDataType = lossType;
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    loss.ignoreIndex = ignoreIndex;
    loss.predictionsTensor = predictions.getValues();
    loss.labelsTensor = labels.getValues();
    // The fused loss has no softmax layer, so this field points at the logits, just as
    // populateAndAdd sets it.
    loss.softmaxOutputTensor = predictions.getValues();
    loss.raggedPredictionsTensor = predictions;
    loss.raggedLabelsTensor = labels;
    // On the compound path the builder validates the mask, so this check serves the fused path. It
    // runs before addToNetwork, and a bad mask therefore throws without the loss having been
    // added.
    if (mask.has_value()) {
        if (!scalarPerToken(mask.value()) || !onePartitionAndCapacity(predictions, mask.value()))
            throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy mask must be scalar per token on the prediction partition.");
        const DataType maskType = mask->getValuesDataType();
        if (maskType != DataType::UINT8 && maskType != DataType::BOOLEAN && maskType != DataType::FP16 && maskType != DataType::FP32)
            throw std::runtime_error("Serialized ragged SparseCategoricalCrossEntropy mask dtype is unsupported.");
        // Both views are needed: the ragged one for saving, and its values as the tensor that is
        // connected as an input.
        loss.raggedMaskTensor = mask;
        loss.maskTensor = mask->getValues();
    }
    loss.lossShaperInput = rawLoss;
    loss.lossTensor = rawLoss;
    // The stored loss values are placed on the partition of the predictions, which was compared
    // with the document above.
    loss.raggedRawLossTensor = predictions.withValues(rawLoss);
    loss.featureInput = loss.predictionsTensor;
    loss.network = network;
    loss.initialized = true;
    // This comes last because the layer has to be complete when the network receives it.
    loss.addToNetwork(network);
}

void CategoricalCrossEntropy::deserializeInto(const nlohmann::json &j, Network *network,
                                              CategoricalCrossEntropy &templateLoss, LabelType labelType,
                                              const std::string &expectedLayerType) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    // The version is compared as a whole string, so even a small change of number is refused until
    // this reader accepts it.
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in CategoricalCrossEntropy::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != expectedLayerType)
        throw std::runtime_error("Layer type mismatch in CategoricalCrossEntropy::deserialize: " + layerType);
    // The presence of this key alone selects the ragged reader. The version and layer type have
    // been checked by then for both layouts.
    if (j.contains("ragged_predictions")) {
        deserializeRagged(j, network, templateLoss, labelType);
        return;
    }

    CategoricalCrossEntropy &loss = templateLoss;
    loss.labelType = labelType;
    loss.lossShape = j.at("loss_shape").get<LossShape>();
    loss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    // A dense document without num_classes loads with 0, while the ragged reader treats a missing
    // count as an error.
    loss.numClasses = VexaImplementation::checkedJsonMemberOr<uint32_t>(j, "num_classes", 0u,
                                                                        "Saved CategoricalCrossEntropy loss document");
    loss.logitsNativeLossAddedToNetwork = j.value("logits_native", false);
    if (j.contains("ignore_index"))
        loss.ignoreIndex = VexaImplementation::checkedJsonMember<uint32_t>(
            j, "ignore_index", "Saved CategoricalCrossEntropy loss document");
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    // A fused loss was connected to the logits, the other form to the softmax output. The matching
    // key must be used, or the restored layer would read a tensor from the wrong side of the
    // softmax.
    const char *predictionsKey = loss.logitsNativeLossAddedToNetwork ? "predictions_tensor" : "softmax_output_tensor";
    loss.softmaxAddedToNetwork = !loss.logitsNativeLossAddedToNetwork;
    // Inputs are looked up in the network by their stored id, so they must already be known to it.
    // The loss output, in contrast, is read from the document itself further down.
    loss.predictionsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at(predictionsKey), "id", "Saved CategoricalCrossEntropy loss document"));
    loss.softmaxOutputTensor = loss.predictionsTensor;
    loss.labelsTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("labels_tensor"), "id", "Saved CategoricalCrossEntropy loss document"));
    if (j.contains("mask_tensor"))
        loss.maskTensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            j.at("mask_tensor"), "id", "Saved CategoricalCrossEntropy loss document"));
    loss.lossShaperInput = Tensor::deserialize(j.at("loss_shaper_input_tensor"));
    // The shaper input is also the loss output here, in line with the shape RAW that the dense
    // layout records.
    loss.lossTensor = loss.lossShaperInput;
    loss.featureInput = loss.predictionsTensor;
    loss.network = network;
    loss.initialized = true;
    loss.addToNetwork(network);
}

// ---- Builder ----

void CategoricalCrossEntropy::Builder::checkLossDataType(DataType _lossDataType) const {
    VEXA_CHECK(_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16);
}

// States that the predictions already went through a softmax, so that a RAW one-hot loss is added
// as one layer. The one-hot support path above sets it on its inner loss.
CategoricalCrossEntropy::Builder &CategoricalCrossEntropy::Builder::softmaxAddedToNetwork() {
    VEXA_CHECK(!_softmaxAddedToNetwork.has_value());
    _softmaxAddedToNetwork = true;
    return *this;
}

// States that the predictions are logits and the loss is the fused layer itself. It needs shape
// RAW, since another shape leads to buildClassIndexSupportLoss, which refuses a loss with this
// flag.
CategoricalCrossEntropy::Builder &CategoricalCrossEntropy::Builder::logitsNativeLossAddedToNetwork() {
    VEXA_CHECK(!_logitsNativeLossAddedToNetwork.has_value());
    _logitsNativeLossAddedToNetwork = true;
    return *this;
}

// May be set once and must be at least 2. populateAndAdd later compares it with the last dimension
// of the predictions.
SparseCategoricalCrossEntropy::Builder &SparseCategoricalCrossEntropy::Builder::numClasses(uint32_t numClasses) {
    VEXA_CHECK(!this->_numClasses.has_value());
    this->_numClasses = numClasses;
    VEXA_CHECK(_numClasses > 1);
    return *this;
}

// Any 32-bit value is accepted, 0 included. Neither this setter nor populateAndAdd compares it
// with the class count.
SparseCategoricalCrossEntropy::Builder &SparseCategoricalCrossEntropy::Builder::ignoreIndex(uint32_t ignoreIndex) {
    VEXA_CHECK(!this->_ignoreIndex.has_value());
    this->_ignoreIndex = ignoreIndex;
    return *this;
}

// A loss has at most one mask, dense or ragged, and a second call of either overload fails.
// Whether the kind fits the predictions is checked in populateAndAdd, so the setters can be called
// in any order.
SparseCategoricalCrossEntropy::Builder &SparseCategoricalCrossEntropy::Builder::mask(Tensor _mask) {
    VEXA_CHECK(!this->_raggedMask.has_value());
    VEXA_CHECK(!this->_mask.has_value());
    VEXA_CHECK(!_mask.getDimensions().empty());
    this->_mask = _mask;
    return *this;
}

SparseCategoricalCrossEntropy::Builder &SparseCategoricalCrossEntropy::Builder::mask(RaggedTensor mask) {
    VEXA_CHECK(!this->_raggedMask.has_value());
    VEXA_CHECK(!this->_mask.has_value());
    VEXA_CHECK(mask.isInitialized());
    this->_raggedMask = mask;
    return *this;
}

// Note [Checks before the network changes]
// Every refusal of populateAndAdd comes before the loss or a support layer is added, so a refused
// loss leaves the network as it was.
void CategoricalCrossEntropy::Builder::populateAndAdd(CategoricalCrossEntropy &loss, LabelType labelType,
                                                      std::optional<uint32_t> sparseNumClasses) {
    const bool hasDensePredictions = _predictions.has_value();
    const bool hasDenseLabels = _labels.has_value();
    const bool hasRaggedPredictions = _raggedPredictions.has_value();
    const bool hasRaggedLabels = _raggedLabels.has_value();
    VEXA_CHECK(_network.has_value());
    // Together these three checks leave two valid cases: a dense pair or a ragged pair. A lone
    // tensor, a mix of dense and ragged, both pairs at once and no input at all are refused.
    VEXA_CHECK(hasDensePredictions == hasDenseLabels);
    VEXA_CHECK(hasRaggedPredictions == hasRaggedLabels);
    VEXA_CHECK(hasDensePredictions != hasRaggedPredictions);
    VEXA_CHECK(labelType == LabelType::SPARSE || labelType == LabelType::DENSE);
    const std::string word = labelWord(labelType);

    std::vector<uint64_t> predictionDimensions;
    DataType labelsDataType;
    uint32_t classCount = 0;
    if (hasDensePredictions) {
        if (_raggedMask.has_value())
            throw std::invalid_argument("SparseCategoricalCrossEntropy dense predictions require a dense mask tensor.");
        VEXA_CHECK(_predictions.value() != _labels.value());
        predictionDimensions = _predictions->getDimensions();
        const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
        VEXA_CHECK(!predictionDimensions.empty() && predictionDimensions.back() > 1);
        // One-hot labels need a value for each class, so predictions [8, 10] require labels [8,
        // 10]. Class-index labels have no class axis and are compared with the leading dimensions
        // instead.
        if (labelType == LabelType::DENSE)
            VEXA_CHECK(predictionDimensions == labelDimensions);
        else
            VEXA_CHECK(sparseLabelDimensionsMatchPredictionPrefix(predictionDimensions, labelDimensions));
        labelsDataType = _labels->getDataType();
    } else {
        const RaggedTensor &predictions = _raggedPredictions.value();
        const RaggedTensor &labels = _raggedLabels.value();
        if (_mask.has_value())
            throw std::invalid_argument("SparseCategoricalCrossEntropy ragged predictions require a ragged mask tensor.");
        VEXA_CHECK(predictions.isInitialized() && labels.isInitialized());
        VEXA_CHECK(predictions.getValues() != labels.getValues());
        predictionDimensions = predictions.getTrailingDimensions();
        const std::vector<uint64_t> labelDimensions = labels.getTrailingDimensions();
        if (predictionDimensions.size() != 1 || predictionDimensions[0] <= 1)
            throw std::invalid_argument(word + " ragged predictions must have exactly one trailing class dimension greater than one.");
        // Equal row lengths are not enough, as the two tensors must refer to the same partition.
        // The loss carries a single partition token, taken from the predictions, for all its
        // ragged inputs.
        if (!predictions.sharesPartitionWith(labels))
            throw std::invalid_argument(word + " ragged predictions and labels must use the exact same row partition.");
        const std::string geometryMessage =
            labelType == LabelType::DENSE
                ? "CategoricalCrossEntropy ragged predictions and labels must have identical value geometry."
                : "SparseCategoricalCrossEntropy ragged predictions and labels must have the same batch size and packed capacity.";
        if (predictions.getBatchSize() != labels.getBatchSize() ||
            predictions.getMaxTotalValues() != labels.getMaxTotalValues())
            throw std::invalid_argument(geometryMessage);
        if (labelType == LabelType::DENSE) {
            // One-hot labels need the same class axis as the predictions, for example [5] and [5].
            // Class indices take the branch below, which allows one scalar per token.
            if (labelDimensions != predictionDimensions)
                throw std::invalid_argument(geometryMessage);
        } else if (!labelDimensions.empty() && labelDimensions != std::vector<uint64_t>{1}) {
            throw std::invalid_argument(
                "SparseCategoricalCrossEntropy ragged labels must be scalar per active token (trailing shape [] or [1]).");
        }
        labelsDataType = labels.getValuesDataType();
    }
    // The class count of one-hot labels follows from the last dimension. For class indices the
    // caller states it, and it must agree with that dimension.
    if (labelType == LabelType::DENSE) {
        classCount = static_cast<uint32_t>(predictionDimensions.back());
    } else {
        VEXA_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 ||
                   labelsDataType == DataType::UINT32);
        VEXA_CHECK(sparseNumClasses.has_value());
        VEXA_CHECK(sparseNumClasses.value() > 1);
        VEXA_CHECK(predictionDimensions.back() == sparseNumClasses.value());
        classCount = sparseNumClasses.value();
        if (_mask.has_value()) {
            VEXA_CHECK(sparseLabelDimensionsMatchPredictionPrefix(predictionDimensions, _mask.value().getDimensions()));
            const DataType maskDataType = _mask->getDataType();
            VEXA_CHECK(maskDataType == DataType::BOOLEAN || maskDataType == DataType::UINT8 ||
                       maskDataType == DataType::FP16 || maskDataType == DataType::FP32);
        }
        if (_raggedMask.has_value()) {
            const RaggedTensor &mask = _raggedMask.value();
            if (!_raggedPredictions->sharesPartitionWith(mask))
                throw std::invalid_argument(
                    "SparseCategoricalCrossEntropy ragged predictions and mask must use the exact same row partition.");
            if (_raggedPredictions->getBatchSize() != mask.getBatchSize() ||
                _raggedPredictions->getMaxTotalValues() != mask.getMaxTotalValues())
                throw std::invalid_argument(
                    "SparseCategoricalCrossEntropy ragged predictions and mask must have the same batch size and packed capacity.");
            const std::vector<uint64_t> maskTrailing = mask.getTrailingDimensions();
            if (!maskTrailing.empty() && maskTrailing != std::vector<uint64_t>{1})
                throw std::invalid_argument(
                    "SparseCategoricalCrossEntropy ragged mask must be scalar per token (trailing shape [] or [1]).");
            const DataType maskDataType = mask.getValuesDataType();
            VEXA_CHECK(maskDataType == DataType::BOOLEAN || maskDataType == DataType::UINT8 ||
                       maskDataType == DataType::FP16 || maskDataType == DataType::FP32);
        }
    }

    // Filling the loss starts here, yet some refusals still follow, so on a throw the object may
    // be partly set. The network is still unchanged at that point.
    loss.numClasses = classCount;
    loss.softmaxAddedToNetwork = _softmaxAddedToNetwork.value_or(false);
    loss.logitsNativeLossAddedToNetwork = _logitsNativeLossAddedToNetwork.value_or(false);
    loss.ignoreIndex = _ignoreIndex;
    loss.maskTensor = _mask;
    if (hasDensePredictions) {
        loss.predictionsTensor = _predictions.value();
        loss.labelsTensor = _labels.value();
    } else {
        // The plain tensor fields hold the packed values of the ragged tensors, so the methods
        // that compare or list inputs work the same way in both cases.
        loss.predictionsTensor = _raggedPredictions->getValues();
        loss.labelsTensor = _raggedLabels->getValues();
        loss.raggedPredictionsTensor = _raggedPredictions;
        loss.raggedLabelsTensor = _raggedLabels;
        if (_raggedMask.has_value()) {
            loss.raggedMaskTensor = _raggedMask;
            // This replaces the empty dense mask copied above with the packed mask values. The
            // ragged view is kept beside it because buildClassIndexSupportLoss has to pass on the
            // partition too.
            loss.maskTensor = _raggedMask->getValues();
        }
        if (_lossShape == LossShape::PER_OUTPUT)
            throw std::invalid_argument(word + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
    }
    loss.featureInput = loss.predictionsTensor;
    // In these forms the given predictions already are what the loss layer consumes, so the two
    // fields name one tensor. For a compound one-hot loss over dense tensors the field is filled
    // when the softmax is added.
    if (loss.softmaxAddedToNetwork || loss.logitsNativeLossAddedToNetwork)
        loss.softmaxOutputTensor = loss.predictionsTensor;

    if (_lossDataType.has_value())
        VEXA_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
    else
        _lossDataType = DataType::FP32;
    loss.lossDataType = _lossDataType.value();
    if (_lossWeight.has_value()) {
        VexaImplementation::validateLossWeight(_lossWeight.value());
        // A weight of 1 is stored as no weight, so an explicit 1 and an unset weight give the same
        // loss object.
        loss.lossWeight = _lossWeight.value() == 1.0f ? std::nullopt : _lossWeight;
    }
    if (_lossShape.has_value())
        VEXA_CHECK(_lossShape.value() == LossShape::NONE || _lossShape.value() == LossShape::BATCH ||
                   _lossShape.value() == LossShape::PER_OUTPUT || _lossShape.value() == LossShape::PER_EXAMPLE ||
                   _lossShape.value() == LossShape::RAW);
    else
        _lossShape = LossShape::BATCH;
    loss.lossShape = _lossShape.value();
    loss.labelType = labelType;
    loss.initialized = true;
    loss.network = _network.value();

    // isMultiLayer reads the shape, the label type, both flags and the ragged predictions, so it
    // must not be called before they are all set.
    if (loss.isMultiLayer()) {
        loss.buildSupportLayersAndAddToNetwork();
        return;
    }
    // A one-hot loss keeps the class axis, so predictions [8, 10] give a raw loss of [8, 10]. The
    // fused ragged loss has one scalar per packed token, and the fused dense loss takes its shape
    // from the implementation class.
    std::vector<uint64_t> rawLossDimensions;
    if (hasDensePredictions)
        rawLossDimensions = labelType == LabelType::DENSE
                                ? predictionDimensions
                                : VexaImplementation::SparseCategoricalCrossEntropyWithLogits::rawLossDimensionsForFeatureInput(
                                      predictionDimensions);
    else
        rawLossDimensions = {_raggedPredictions->getMaxTotalValues()};
    loss.lossShaperInput = Tensor(loss.lossDataType, rawLossDimensions);
    loss.lossTensor = loss.lossShaperInput;
    // The ragged view shares the new output tensor and adds the partition of the predictions.
    // outputTensorDimensionsIncludeBatch later checks that this same tensor is the layer's output.
    if (hasRaggedPredictions)
        loss.raggedRawLossTensor = _raggedPredictions->withValues(loss.lossShaperInput);
    loss.addToNetwork(loss.network);
}

}  // namespace Vexa
