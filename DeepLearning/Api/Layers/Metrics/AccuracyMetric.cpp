// See AccuracyMetric.h.
#include "DeepLearning/Api/Layers/Metrics/AccuracyMetric.h"

#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

// Gives the accuracy metrics their two forms, with the presence of raggedPredictions choosing
// between them in nearly every method. Dense metrics mostly defer to the Metric base, while ragged
// ones expose a third input, the row-partition token, with its own connection type, port name and
// host-extent requirement. A subclass validates its pair with checkRaggedPair, stores it with
// takeRaggedPair, and later stamps the implementation layer through stampRagged. Loading goes
// through readSerializedInputs, which applies the same pair checks to a file.
MetricAggregation AccuracyMetric::getAggregation() const {
    return isRagged() ? MetricAggregation::RATIO : MetricAggregation::MEAN_BY_EXAMPLE;
}

std::vector<Tensor> AccuracyMetric::getAllInputTensors() const {
    if (!isRagged())
        return Metric::getAllInputTensors();
    VEXA_CHECK(raggedLabels.has_value());
    // The token is taken from the predictions alone, since checkRaggedPair has made sure that the
    // labels share the same partition.
    return {raggedPredictions->getValues(), raggedLabels->getValues(), raggedPredictions->getRowPartitionToken()};
}

int AccuracyMetric::getConnectionType(Tensor connectingTensor) const {
    // The token is tested first because the base is left to number the other tensors:
    // takeRaggedPair has stored both values tensors in the base's fields, but not the token.
    if (isRagged() && connectingTensor == raggedPredictions->getRowPartitionToken())
        return rowPartitionConnectionType;
    return Metric::getConnectionType(connectingTensor);
}

std::optional<std::string> AccuracyMetric::getInputPortName(const Tensor &tensor) const {
    // Dense inputs get no port name.
    if (!isRagged())
        return std::nullopt;
    if (tensor == raggedPredictions->getValues())
        return "predictions";
    if (raggedLabels.has_value() && tensor == raggedLabels->getValues())
        return "labels";
    if (tensor == raggedPredictions->getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

int AccuracyMetric::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && tensor == raggedPredictions->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::HOST_EXTENT;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

uint64_t AccuracyMetric::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                               VexaImplementation::TensorPlacement placement) const {
    if (!isRagged())
        return Metric::getFirstInstanceMemRequirementInBytes(batchSize, placement);
    // The workspace is sized by the most values the whole batch may hold and by the class width,
    // so neither batchSize nor placement affects the ragged figure.
    const VexaImplementation::TensorDescriptor workspace = VexaImplementation::raggedAccuracyStatisticsWorkspaceDescriptor(
        raggedPredictions->getMaxTotalValues(), raggedClassWidth());
    return workspace.getArraySizeInBytes() + metric.getTotalSizeInBytes() + 16;
}

nlohmann::json AccuracyMetric::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    if (isRagged()) {
        // The base has written the two values tensors as if they were dense inputs. Both keys must
        // go, because readSerializedInputs refuses a file that holds dense and ragged keys
        // together.
        j.erase("predictions");
        j.erase("labels");
        j["ragged_predictions"] = raggedPredictions->architectureJson();
        j["ragged_labels"] = raggedLabels->architectureJson();
    }
    return j;
}

void AccuracyMetric::checkRaggedPair(const std::string &className, const std::optional<RaggedTensor> &predictions,
                                     const std::optional<RaggedTensor> &labels) {
    // It always throws, so each later check may rely on the earlier ones: the optionals are known
    // to be set before they are dereferenced, and the tensors initialized before their values are
    // compared.
    auto refuse = [&](const std::string &what) { throw std::invalid_argument(className + " " + what); };
    if (!predictions.has_value() || !labels.has_value())
        refuse("ragged predictions and labels must both be provided.");
    if (!predictions->isInitialized() || !labels->isInitialized())
        refuse("ragged predictions and labels must be initialized.");
    if (predictions->getValues() == labels->getValues())
        refuse("predictions and labels values must be distinct graph tensors.");
    if (!predictions->sharesPartitionWith(*labels))
        refuse("ragged predictions and labels must use the exact same row partition.");
    // Both must lack a per-row bound, or both must have the same one: 8 and 8 match, while 8 and
    // 16, or 8 and none, do not. The bounds are read only once both are known to exist.
    const bool boundsMatch = predictions->hasMaxValuesPerRow() == labels->hasMaxValuesPerRow() &&
                             (!predictions->hasMaxValuesPerRow() ||
                              predictions->getMaxValuesPerRow() == labels->getMaxValuesPerRow());
    if (predictions->getBatchSize() != labels->getBatchSize() ||
        predictions->getMaxTotalValues() != labels->getMaxTotalValues() ||
        predictions->getOffsetsDataType() != labels->getOffsetsDataType() || !boundsMatch)
        refuse("ragged predictions and labels partition metadata must match.");
    const DataType predictionsType = predictions->getValuesDataType();
    if (predictionsType != DataType::FP16 && predictionsType != DataType::FP32)
        refuse("ragged predictions must be FP16 or FP32.");
}

// Filling the base's featureInput and labels as well lets the base methods that ragged metrics
// still call work on the values tensors. The pair must already have passed checkRaggedPair, as
// nothing is checked here.
void AccuracyMetric::takeRaggedPair(const RaggedTensor &predictions, const RaggedTensor &labels) {
    raggedPredictions = predictions;
    raggedLabels = labels;
    featureInput = predictions.getValues();
    this->labels = labels.getValues();
}

std::shared_ptr<VexaImplementation::Layer> AccuracyMetric::stampRagged(
    const std::string &className, VexaImplementation::RaggedAccuracyDetail::Kind kind,
    VexaImplementation::RaggedCategoricalLabelFormat labelFormat, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, const Tensor &connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(raggedLabels.has_value());
    // Any of the three inputs may drive the stamping, the token included. The test comes before
    // any layer is made, so an unrelated tensor leaves nothing half connected.
    if (!(connectingApiTensor == raggedPredictions->getValues()) && !(connectingApiTensor == raggedLabels->getValues()) &&
        !(connectingApiTensor == raggedPredictions->getRowPartitionToken()))
        throw std::invalid_argument(className + " ragged stamp received an unrelated tensor.");
    const uint64_t batchSize = raggedPredictions->getBatchSize(), capacity = raggedPredictions->getMaxTotalValues();
    const uint64_t classes = raggedClassWidth();
    // One state object goes to both the expression and the layer, so the two work on the same
    // runtime state; separate objects would cut that link.
    auto state = std::make_shared<VexaImplementation::RaggedAccuracyDetail::RuntimeState>();
    auto physical = std::make_shared<VexaImplementation::RaggedAccuracyMetric>(
        VexaImplementation::RaggedAccuracyDetail::makeExpression(kind, batchSize, capacity, classes, labelFormat, state),
        kind, batchSize, capacity, classes, labelFormat, state);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void AccuracyMetric::refusingSerialized(const std::function<void()> &check) {
    runAsStoredFileCheck(check);
}

std::optional<std::pair<RaggedTensor, RaggedTensor>> AccuracyMetric::readSerializedInputs(const nlohmann::json &j,
                                                                                          const std::string &className,
                                                                                          Network *network) {
    // These locals hide the members of the same names; the method is static and judges the form
    // from the JSON keys alone.
    const bool raggedPredictions = j.contains("ragged_predictions"), raggedLabels = j.contains("ragged_labels");
    const bool dense = j.contains("predictions") || j.contains("labels");
    std::optional<std::pair<RaggedTensor, RaggedTensor>> pair;
    if (raggedPredictions || raggedLabels) {
        // One dense key beside one ragged key is enough to be refused, even if neither pair is
        // complete.
        if (dense)
            throw std::runtime_error("Serialized " + className + " cannot mix dense and ragged inputs.");
        if (!raggedPredictions || !raggedLabels)
            throw std::runtime_error("Serialized " + className + " ragged predictions and labels must both be present.");
        const std::string name = className;
        pair.emplace(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, name.c_str()),
                     SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, name.c_str()));
        // The check runs inside refusingSerialized so that a mismatched pair is reported as a bad
        // file, not as a caller's bad argument.
        refusingSerialized([&] { checkRaggedPair(className, pair->first, pair->second); });
    }
    // This runs for dense files too. A file with no input keys at all counts as dense here and
    // returns an empty optional.
    checkSerializedAggregation(j, pair.has_value() ? MetricAggregation::RATIO : MetricAggregation::MEAN_BY_EXAMPLE,
                               className);
    return pair;
}

}  // namespace Vexa
