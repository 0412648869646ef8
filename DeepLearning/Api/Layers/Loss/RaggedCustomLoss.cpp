// See RaggedCustomLoss.h.
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::RegressionLossDType;

namespace {

// Ties predictions, labels, optional example weights and further differentiable inputs, all on one
// row partition, into a graph node whose loss and gradient are two caller-supplied expressions.
// build() and deserialize both run the static require checks, fill a local object field by field,
// set initialized and only then add it to the network. From then on the port and connection
// lookups identify a tensor by comparing it with the stored ones, which is why the checks insist
// on distinct values tensors. stamp and architectureJson refuse an object that was never
// initialized. The registration here uses the same type string that architectureJson writes, so a
// saved layer finds its way back to deserialize.
const bool raggedCustomLossRegistered =
    (Loss::register_layer("ragged_custom_loss", RaggedCustomLoss::deserialize), true);

constexpr const char *kOwner = "RaggedCustomLoss";
// Must keep the numeric value of DEVICE_ACTIVE_COUNT, because
// getRaggedPartitionRequirementForInput returns a plain int. It is a kind of requirement and has
// nothing to do with the token's connection type, which also happens to be 2.
constexpr int kDeviceActiveCount = 2;

// Compares static sizes only, not row lengths; the callers test sharesPartitionWith separately for
// those. Two tensors of batch 4, capacity 100 and trailing {8} match, while trailing {8} against
// {1} does not.
bool sameGeometry(const RaggedTensor &a, const RaggedTensor &b) {
    return a.getBatchSize() == b.getBatchSize() && a.getMaxTotalValues() == b.getMaxTotalValues() &&
           a.getTrailingDimensions() == b.getTrailingDimensions();
}

uint64_t tensorBytes(const Tensor &tensor) { return tensor.getTotalSizeInBytes(); }

}  // namespace

// Stores the two expressions and nothing else. The tensors, names and initialized flag are private
// or inherited state that build() and deserialize fill in afterwards, so an object made directly
// through this constructor cannot be stamped or saved.
RaggedCustomLoss::RaggedCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression)
    : lossExpression(std::move(lossExpression)), gradientExpression(std::move(gradientExpression)) {}

// ---- Compatibility of the ragged inputs ----

void RaggedCustomLoss::requireSamePartitionAndShape(const RaggedTensor &predictions, const RaggedTensor &labels) {
    // Comes first because the checks after it read the values tensors and the partition.
    if (!predictions.isInitialized() || !labels.isInitialized())
        throw std::invalid_argument("RaggedCustomLoss predictions and labels must be initialized RaggedTensor objects.");
    // getConnectionType tests the predictions first, so labels sharing their values tensor would
    // be reported as predictions and the labels connection could never be found.
    if (predictions.getValues() == labels.getValues())
        throw std::invalid_argument("RaggedCustomLoss predictions and labels values must be distinct graph tensors.");
    // The layer takes one partition token, that of the predictions, as an input; the labels' rows
    // must therefore be described by that same token.
    if (!predictions.sharesPartitionWith(labels))
        throw std::invalid_argument("RaggedCustomLoss predictions and labels must use the exact same row partition.");
    if (!sameGeometry(predictions, labels))
        throw std::invalid_argument("RaggedCustomLoss predictions and labels must have identical ragged value geometry.");
}

// Expects predictions and labels to have passed requireSamePartitionAndShape, so comparing
// partition and geometry with the predictions covers the labels too. It does not compare secondary
// inputs with one another; build() and deserialize do that in their own loops.
void RaggedCustomLoss::requireSecondaryCompatible(const RaggedTensor &predictions, const RaggedTensor &labels,
                                                  const RaggedTensor &secondary) {
    if (!secondary.isInitialized())
        throw std::invalid_argument("RaggedCustomLoss secondary input must be an initialized RaggedTensor.");
    if (secondary.getValues() == predictions.getValues() || secondary.getValues() == labels.getValues())
        throw std::invalid_argument("RaggedCustomLoss secondary input values must be distinct from predictions and labels values.");
    if (!secondary.sharesPartitionWith(predictions))
        throw std::invalid_argument("RaggedCustomLoss secondary input must use the exact same row partition as predictions.");
    if (!sameGeometry(secondary, predictions))
        throw std::invalid_argument("RaggedCustomLoss secondary input must have identical ragged value geometry to predictions.");
}

// The secondaries passed in must be the complete accepted list, since the weights are compared
// with each of them. Both callers therefore check the weights after their secondary loop.
void RaggedCustomLoss::requireExampleWeightsCompatible(const RaggedTensor &predictions, const RaggedTensor &labels,
                                                       const std::vector<RaggedTensor> &secondaries,
                                                       const RaggedTensor &exampleWeights) {
    if (!exampleWeights.isInitialized())
        throw std::invalid_argument("RaggedCustomLoss example_weights must be an initialized RaggedTensor.");
    bool reused = exampleWeights.getValues() == predictions.getValues() || exampleWeights.getValues() == labels.getValues();
    for (const RaggedTensor &secondary : secondaries)
        reused = reused || exampleWeights.getValues() == secondary.getValues();
    if (reused)
        throw std::invalid_argument("RaggedCustomLoss example_weights values must be distinct from differentiable input values.");
    if (!exampleWeights.sharesPartitionWith(predictions))
        throw std::invalid_argument("RaggedCustomLoss example_weights must use the exact same row partition as predictions.");
    // sameGeometry does not fit here because the trailing dimensions are meant to differ. With
    // capacity 100 and predictions of trailing {8}, the weights must have trailing {1}: 100
    // weights for 800 predicted values.
    if (exampleWeights.getBatchSize() != predictions.getBatchSize() ||
        exampleWeights.getMaxTotalValues() != predictions.getMaxTotalValues() ||
        exampleWeights.getTrailingDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument("RaggedCustomLoss example_weights must contain one scalar weight per packed token.");
    RegressionLossDType::validateExampleWeightDType(kOwner, exampleWeights.getValuesDataType());
}

// ---- Ports ----

std::vector<Tensor> RaggedCustomLoss::getLossInputTensors() const {
    // One token is enough because the require checks put the other inputs on the same partition. A
    // position in this list is not a connection type: with two secondary inputs, they sit at
    // indices 3 and 4 but have types 4 and 5, while the weights sit at index 5 and have type 3.
    std::vector<Tensor> tensors = {raggedPredictions.getValues(), raggedLabels.getValues(),
                                   raggedPredictions.getRowPartitionToken()};
    for (const RaggedTensor &secondary : secondaryInputs)
        tensors.push_back(secondary.getValues());
    if (raggedExampleWeights.has_value())
        tensors.push_back(raggedExampleWeights->getValues());
    return tensors;
}

bool RaggedCustomLoss::readsOnlyForTraining(const Tensor &tensor) const {
    using Physical = VexaImplementation::RaggedCustomLoss;
    // Throws for a tensor that is not connected, rather than answering false. The raw loss output
    // maps to 0 and so gives false.
    const int type = getConnectionType(tensor);
    // The number of secondary inputs is open, so they are matched as a range from the first
    // secondary type upwards. The example weights are numbered just below that range and need a
    // test of their own.
    return type == Physical::labelsConnectionType || type == Physical::exampleWeightsConnectionType ||
           type >= Physical::firstSecondaryConnectionType;
}

// Compares the tensor with each stored one in turn and returns at the first match, so the result
// is unambiguous only while the values tensors are distinct.
int RaggedCustomLoss::getConnectionType(Tensor connectingTensor) const {
    VEXA_CHECK(raggedPredictions.isInitialized());
    VEXA_CHECK(raggedLabels.isInitialized());
    if (connectingTensor == raggedPredictions.getValues())
        return VexaImplementation::RaggedCustomLoss::predictionsConnectionType;
    if (connectingTensor == raggedLabels.getValues())
        return VexaImplementation::RaggedCustomLoss::labelsConnectionType;
    if (connectingTensor == raggedPredictions.getRowPartitionToken())
        return VexaImplementation::RaggedCustomLoss::activeCountConnectionType;
    if (raggedExampleWeights.has_value() && connectingTensor == raggedExampleWeights->getValues())
        return VexaImplementation::RaggedCustomLoss::exampleWeightsConnectionType;
    // The number encodes the position in secondaryInputs, so the third secondary input (i = 2)
    // gets type 6. stamp passes the secondary names in the same order; reordering one vector alone
    // would pair a tensor with another input's name.
    for (size_t i = 0; i < secondaryInputs.size(); ++i)
        if (connectingTensor == secondaryInputs[i].getValues())
            return VexaImplementation::RaggedCustomLoss::firstSecondaryConnectionType + static_cast<int>(i);
    // The output shares 0 with the predictions, so the number alone does not tell the two apart;
    // use the port-name methods for that.
    if (raggedRawLoss.isInitialized() && connectingTensor == raggedRawLoss.getValues())
        return 0;
    throw std::runtime_error("Tensor is not connected to this RaggedCustomLoss layer.");
}

// Answers nullopt for an uninitialized layer or an unknown tensor, where getConnectionType would
// fail, so it can be used to ask whether a tensor is an input at all.
std::optional<std::string> RaggedCustomLoss::getInputPortName(const Tensor &tensor) const {
    if (!raggedPredictions.isInitialized())
        return std::nullopt;
    if (tensor == raggedPredictions.getValues())
        return predictionsName;
    if (tensor == raggedLabels.getValues())
        return labelsName;
    // This name is fixed, whereas the other ports use names that the builder can change.
    if (tensor == raggedPredictions.getRowPartitionToken())
        return std::string("offsets");
    if (raggedExampleWeights.has_value() && tensor == raggedExampleWeights->getValues())
        return exampleWeightsName;
    // Indexing the names by the tensor's position relies on both vectors having equal length.
    // build() verifies this, and deserialize appends to them together.
    for (size_t i = 0; i < secondaryInputs.size(); ++i)
        if (tensor == secondaryInputs[i].getValues())
            return secondaryInputNames[i];
    return std::nullopt;
}

// The raw loss is the one output with a port; the gradient names are not reported here.
std::optional<std::string> RaggedCustomLoss::getOutputPortName(const Tensor &tensor) const {
    if (raggedRawLoss.isInitialized() && tensor == raggedRawLoss.getValues())
        return lossName;
    return std::nullopt;
}

int RaggedCustomLoss::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (raggedPredictions.isInitialized() && tensor == raggedPredictions.getRowPartitionToken())
        return kDeviceActiveCount;
    return 0;
}

// True because the values are laid out over the packed capacity for the whole batch, so a size
// taken from the tensor must not be multiplied by the batch size. Inputs are refused as well as
// unrelated tensors.
bool RaggedCustomLoss::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    if (raggedRawLoss.isInitialized() && tensor == raggedRawLoss.getValues())
        return true;
    throw std::invalid_argument("Tensor is not an output of this RaggedCustomLoss layer.");
}

// ---- Memory, stamping ----

uint64_t RaggedCustomLoss::getOutputTensorBytes(uint32_t) const { return tensorBytes(raggedRawLoss.getValues()); }

// Each gradient is counted at the size of the values it belongs to; labels and example weights add
// nothing because they get no gradient. With 100 packed FP32 scalars, an FP32 loss and two FP32
// secondary inputs this gives 400 + 400 + 2 * 400 = 1600 bytes. The batch size does not change the
// result.
uint64_t RaggedCustomLoss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    uint64_t bytes = getOutputTensorBytes(batchSize) + tensorBytes(raggedPredictions.getValues());
    for (const RaggedTensor &secondary : secondaryInputs)
        bytes += tensorBytes(secondary.getValues());
    return bytes;
}

// Calls getConnectionType purely for its exception: the number is dropped, but an unrelated tensor
// stops the stamp before an implementation layer is created.
std::shared_ptr<VexaImplementation::Layer> RaggedCustomLoss::stamp(VexaImplementation::TensorPlacement,
                                                                   std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                   std::shared_ptr<Layer> drivingApiLayer,
                                                                   Tensor connectingApiTensor, bool inferenceOnly) const {
    (void)getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    // The implementation layer receives names and sizes, not API tensors. Among these arguments
    // the optional weights name is the sole sign of whether example weights exist, so it must be
    // nullopt when there are none, even though exampleWeightsName still holds its default.
    auto physical = std::make_shared<VexaImplementation::RaggedCustomLoss>(
        lossExpression, gradientExpression, raggedPredictions.getBatchSize(), raggedPredictions.getMaxTotalValues(),
        predictionsName, labelsName, lossName, gradientName, lossDataType, lossWeight,
        raggedExampleWeights.has_value() ? std::optional<std::string>(exampleWeightsName) : std::nullopt,
        secondaryInputNames, secondaryGradientNames);
    // Not a constructor argument, so it is set here, before the layer is connected.
    physical->setConstructForInferenceOnly(inferenceOnly);
    physical->setName(getLayerType());
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// ---- JSON ----

nlohmann::json RaggedCustomLoss::architectureJson() const {
    VEXA_CHECK(initialized);
    // Tested up front because both definitions are dereferenced below. build() does not make this
    // test, so a loss whose expressions lack a definition can be built and yet fail when it is
    // saved.
    if (lossExpression.getExpressionDefinition() == nullptr || gradientExpression.getExpressionDefinition() == nullptr)
        throw std::runtime_error("RaggedCustomLoss expressions must be serialization-backed ExpressionDefinitions.");
    nlohmann::json j{{"factory", Layer::Factory::Loss.value()},
                     {"version", getLayerVersion()},
                     {"layer_type", "ragged_custom_loss"},
                     {"loss_shape", LossShape::RAW},
                     {"loss_data_type", dataTypeToJson(lossDataType)},
                     {"predictions_name", predictionsName},
                     {"labels_name", labelsName},
                     {"loss_name", lossName},
                     {"gradient_name", gradientName},
                     {"ragged_predictions", raggedPredictions.architectureJson()},
                     {"ragged_labels", raggedLabels.architectureJson()},
                     {"ragged_raw_loss", raggedRawLoss.architectureJson()},
                     {"loss_expression", lossExpression.getExpressionDefinition()->architectureJson()},
                     {"gradient_expression", gradientExpression.getExpressionDefinition()->architectureJson()}};
    // The keys are left out entirely when there are no weights; deserialize decides by their
    // presence.
    if (raggedExampleWeights.has_value()) {
        j["example_weights_name"] = exampleWeightsName;
        j["ragged_example_weights"] = raggedExampleWeights->architectureJson();
    }
    // The array order is significant: after loading, entry i again becomes connection type 4 + i.
    if (!secondaryInputs.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < secondaryInputs.size(); ++i)
            list.push_back({{"input_name", secondaryInputNames[i]},
                            {"gradient_name", secondaryGradientNames[i]},
                            {"tensor", secondaryInputs[i].architectureJson()}});
        j["ragged_secondary_inputs"] = list;
    }
    // A single secondary input is also written under the singular keys. deserialize reads those
    // only when the list is absent, so the input is not loaded twice. With two or more inputs the
    // list stands alone.
    if (secondaryInputs.size() == 1) {
        j["secondary_input_name"] = secondaryInputNames[0];
        j["secondary_gradient_name"] = secondaryGradientNames[0];
        j["ragged_secondary_input"] = secondaryInputs[0].architectureJson();
    }
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    return j;
}

// The expressions are read with loaded kernel sources refused, as every loss reads them (Note
// [Protected kernel sources on load]).
void RaggedCustomLoss::deserialize(const nlohmann::json &j, Network *network) {
    checkSerializedVersionAndType(j, kOwner, "ragged_custom_loss");
    // No other shape can be represented by this class, so a mismatch is refused before any tensor
    // is rebuilt.
    if (j.at("loss_shape").get<LossShape>() != LossShape::RAW)
        throw std::runtime_error("Serialized RaggedCustomLoss must report raw loss.");
    const RaggedTensor predictions = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, kOwner);
    const RaggedTensor labels = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, kOwner);
    // The shared checks throw std::invalid_argument, while the checks written out in this function
    // throw std::runtime_error, so a caller handling bad input has to expect both.
    requireSamePartitionAndShape(predictions, labels);

    // Gathered in locals so that the loss object is created only after the checks have passed.
    std::vector<RaggedTensor> secondaries;
    std::vector<std::string> secondaryNames, secondaryGradientNames;
    if (j.contains("ragged_secondary_inputs")) {
        for (const nlohmann::json &entry : j.at("ragged_secondary_inputs")) {
            const RaggedTensor secondary = SegmentedPrimitiveDetail::reconstructInput(entry.at("tensor"), network, kOwner);
            requireSecondaryCompatible(predictions, labels, secondary);
            // Two entries with one values tensor would make the later one unreachable, since
            // lookups stop at the first match.
            for (const RaggedTensor &earlier : secondaries)
                if (earlier.getValues() == secondary.getValues())
                    throw std::runtime_error("Serialized RaggedCustomLoss secondary inputs must use distinct values tensors.");
            secondaries.push_back(secondary);
            secondaryNames.push_back(entry.at("input_name").get<std::string>());
            secondaryGradientNames.push_back(entry.at("gradient_name").get<std::string>());
        }
    } else if (j.contains("ragged_secondary_input")) {
        // Singular form, used when the list is missing. It yields a one-element vector, so the
        // rest of the function need not distinguish the two layouts.
        const RaggedTensor secondary = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_secondary_input"), network, kOwner);
        requireSecondaryCompatible(predictions, labels, secondary);
        secondaries.push_back(secondary);
        secondaryNames.push_back(j.value("secondary_input_name", std::string("secondary_input")));
        // The default is derived from the name pushed just before, so the order of these two
        // pushes matters. With neither key present the names become "secondary_input" and
        // "secondary_input_grad".
        secondaryGradientNames.push_back(j.value("secondary_gradient_name", secondaryNames.back() + "_grad"));
    }
    std::optional<RaggedTensor> exampleWeights;
    if (j.contains("ragged_example_weights")) {
        exampleWeights = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_example_weights"), network, kOwner);
        requireExampleWeightsCompatible(predictions, labels, secondaries, exampleWeights.value());
    }
    RegressionLossDType::validatePredictionsDType(kOwner, predictions.getValuesDataType());
    RegressionLossDType::validateLabelsDType(kOwner, labels.getValuesDataType());
    const DataType lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    RegressionLossDType::validateLossDType(kOwner, lossDataType);
    // Compares the saved raw loss with the saved predictions because the partition stored for the
    // raw loss is not used later: raggedRawLoss is rebuilt on the predictions' own partition.
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_raw_loss"), j.at("ragged_predictions"),
                                                                   predictions, kOwner);
    const Tensor rawLossValues = Tensor::deserialize(j.at("ragged_raw_loss").at("values"));
    // The same two properties build() gives a new raw loss tensor: the predictions' dimensions and
    // the loss type, which need not be the predictions' type.
    if (rawLossValues.getDimensions() != predictions.getValuesDimensions() || rawLossValues.getDataType() != lossDataType)
        throw std::runtime_error("RaggedCustomLoss serialized raw loss values do not match prediction geometry/loss dtype.");
    const auto lossDefinition = VexaImplementation::ExpressionDefinition::deserialize(j.at("loss_expression"));
    const auto gradientDefinition = VexaImplementation::ExpressionDefinition::deserialize(j.at("gradient_expression"));

    RaggedCustomLoss loss(DynamicExpression::fromExpressionDefinition(lossDefinition),
                          DynamicExpression::fromExpressionDefinition(gradientDefinition));
    loss.raggedPredictions = predictions;
    loss.raggedLabels = labels;
    loss.secondaryInputs = secondaries;
    loss.secondaryInputNames = secondaryNames;
    loss.secondaryGradientNames = secondaryGradientNames;
    // Two fields hold the weights: the ragged one declared by this class and the inherited plain
    // tensor. They must be set together.
    if (exampleWeights.has_value()) {
        loss.raggedExampleWeights = exampleWeights;
        loss.exampleWeights = exampleWeights->getValues();
        loss.exampleWeightsName = j.value("example_weights_name", std::string("example_weights"));
    }
    loss.raggedRawLoss = predictions.withValues(rawLossValues);
    // Inherited plain-tensor fields, which have to mirror the ragged members set above.
    loss.predictionsTensor = predictions.getValues();
    loss.labelsTensor = labels.getValues();
    loss.lossTensor = rawLossValues;
    // The same tensor as lossTensor, since this layer does no reduction of its own.
    loss.lossShaperInput = rawLossValues;
    loss.lossShape = LossShape::RAW;
    loss.lossDataType = lossDataType;
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    loss.predictionsName = j.value("predictions_name", std::string("predictions"));
    loss.labelsName = j.value("labels_name", std::string("labels"));
    loss.lossName = j.value("loss_name", std::string("loss"));
    // Falls back on the name loaded above, so predictionsName must be set first: "scores" without
    // a saved gradient name gives "scores_grad".
    loss.gradientName = j.value("gradient_name", loss.predictionsName + "_grad");
    loss.network = network;
    // Set once the fields are complete and before the object is handed to the network.
    loss.initialized = true;
    loss.addToNetwork(network);
}

// ---- Builder ----

RaggedCustomLoss RaggedCustomLoss::Builder::build() {
    if (!_network.has_value() || !_lossExpression.has_value() || !_gradientExpression.has_value() ||
        !_predictions.has_value() || !_labels.has_value())
        throw std::runtime_error("RaggedCustomLoss requires network, expressions, predictions, and labels.");
    const RaggedTensor &predictions = _predictions.value(), &labels = _labels.value();
    requireSamePartitionAndShape(predictions, labels);
    RegressionLossDType::validatePredictionsDType(kOwner, predictions.getValuesDataType());
    RegressionLossDType::validateLabelsDType(kOwner, labels.getValuesDataType());
    // value_or evaluates its argument even when a loss type was given, so defaultLossDType runs
    // every time. The predictions type is validated before this for that reason.
    const DataType lossDataType = _lossDataType.value_or(RegressionLossDType::defaultLossDType(predictions.getValuesDataType()));
    RegressionLossDType::validateLossDType(kOwner, lossDataType);

    RaggedCustomLoss loss(_lossExpression.value(), _gradientExpression.value());
    loss.raggedPredictions = predictions;
    loss.raggedLabels = labels;
    // secondaryInput appends to the three vectors together; this check protects the shared index
    // used in the loop below.
    if (_secondaryInputs.size() != _secondaryInputNames.size() || _secondaryInputs.size() != _secondaryGradientNames.size())
        throw std::runtime_error("RaggedCustomLoss secondary input metadata is inconsistent.");
    for (size_t i = 0; i < _secondaryInputs.size(); ++i) {
        requireSecondaryCompatible(predictions, labels, _secondaryInputs[i]);
        // Compares with the inputs accepted so far, which covers every pair: for A, B, A the third
        // one fails against the first.
        for (const RaggedTensor &accepted : loss.secondaryInputs)
            if (accepted.getValues() == _secondaryInputs[i].getValues())
                throw std::invalid_argument("RaggedCustomLoss secondary differentiable inputs must use distinct values tensors.");
        loss.secondaryInputs.push_back(_secondaryInputs[i]);
        loss.secondaryInputNames.push_back(_secondaryInputNames[i]);
        loss.secondaryGradientNames.push_back(_secondaryGradientNames[i]);
    }
    if (_exampleWeights.has_value()) {
        // Uses the list just filled, so this block has to stay after the loop.
        requireExampleWeightsCompatible(predictions, labels, loss.secondaryInputs, _exampleWeights.value());
        loss.raggedExampleWeights = _exampleWeights;
        loss.exampleWeights = _exampleWeights->getValues();
        loss.exampleWeightsName = _exampleWeightsName;
    }
    loss.predictionsTensor = predictions.getValues();
    loss.labelsTensor = labels.getValues();
    loss.lossDataType = lossDataType;
    if (_lossWeight.has_value())
        VexaImplementation::validateLossWeight(_lossWeight.value());
    // Receives the optional itself, set or not; a weight of exactly 1 counts as no weight.
    loss.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    loss.lossShape = LossShape::RAW;
    loss.predictionsName = _predictionsName;
    loss.labelsName = _labelsName;
    loss.lossName = _lossName;
    // Does not follow a changed predictions name: after predictionsName("scores") alone this is
    // still "predictions_grad".
    loss.gradientName = _gradientName;
    // Creates the output tensor; withValues then places it on the predictions' partition, so
    // consumers see the loss with the same rows.
    const Tensor rawLossValues(lossDataType, predictions.getValuesDimensions());
    loss.raggedRawLoss = predictions.withValues(rawLossValues);
    loss.lossTensor = rawLossValues;
    loss.lossShaperInput = rawLossValues;
    loss.network = _network.value();
    loss.initialized = true;
    loss.addToNetwork(loss.network);
    return loss;
}

// The check precedes the assignment, so a second call fails instead of replacing the first
// expression.
RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::lossExpression(DynamicExpression expression) {
    VEXA_CHECK(!_lossExpression.has_value());
    _lossExpression = std::move(expression);
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::gradientExpression(DynamicExpression expression) {
    VEXA_CHECK(!_gradientExpression.has_value());
    _gradientExpression = std::move(expression);
    return *this;
}

// Takes the tensor unchecked. Compatibility is tested in build(), which lets the setters be called
// in any order.
RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::predictions(RaggedTensor predictions) {
    VEXA_CHECK(!_predictions.has_value());
    _predictions = predictions;
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::labels(RaggedTensor labels) {
    VEXA_CHECK(!_labels.has_value());
    _labels = labels;
    return *this;
}

// Appends one entry to each of three parallel vectors. The call order fixes the connection types,
// and duplicates are found in build().
RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::secondaryInput(RaggedTensor input, std::string inputName,
                                                                     std::string gradientName) {
    _secondaryInputs.push_back(input);
    _secondaryInputNames.push_back(std::move(inputName));
    _secondaryGradientNames.push_back(std::move(gradientName));
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::exampleWeights(RaggedTensor exampleWeights) {
    VEXA_CHECK(!_exampleWeights.has_value());
    _exampleWeights = exampleWeights;
    return *this;
}

// Has no once-only check because the field holds a default name from the start.
RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::predictionsName(std::string name) {
    _predictionsName = std::move(name);
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::labelsName(std::string name) {
    _labelsName = std::move(name);
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::lossName(std::string name) {
    _lossName = std::move(name);
    return *this;
}

RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::gradientName(std::string name) {
    _gradientName = std::move(name);
    return *this;
}

// Takes effect only when example weights are set; otherwise build() leaves the name unused.
RaggedCustomLoss::Builder &RaggedCustomLoss::Builder::exampleWeightsName(std::string name) {
    _exampleWeightsName = std::move(name);
    return *this;
}

}  // namespace Vexa
