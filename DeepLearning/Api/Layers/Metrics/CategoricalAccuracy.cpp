// See CategoricalAccuracy.h.
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
const bool registered = (Metric::register_layer("categorical_accuracy", CategoricalAccuracy::deserialize), true);

const char *labelTypeName(CategoricalAccuracy::LabelType labelType) {
    return labelType == CategoricalAccuracy::LabelType::ONE_HOT ? "one_hot" : "index";
}
}  // namespace

nlohmann::json CategoricalAccuracy::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    j["label_type"] = labelTypeName(labelType);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> CategoricalAccuracy::stamp(
    VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
    auto physical = std::make_shared<VexaImplementation::CategoricalAccuracy>(
        VexaImplementation::CategoricalAccuracyDetail::makeExpression());
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void CategoricalAccuracy::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "CategoricalAccuracy", "categorical_accuracy");
    const std::string labelType = j.at("label_type").get<std::string>();
    if (labelType != "one_hot" && labelType != "index")
        throw std::runtime_error("Unknown CategoricalAccuracy label_type: " + labelType);
    refuseSerializedRaggedInputs(j, "CategoricalAccuracy", {"ragged_predictions", "ragged_labels"});
    const Tensor predictions = savedTensorInNetwork(j, "predictions", *network);
    const Tensor labels = savedTensorInNetwork(j, "labels", *network);
    checkSerializedAggregation(j, MetricAggregation::MEAN_BY_EXAMPLE, "CategoricalAccuracy");
    const Tensor metric = readSerializedScalarMetric(j, "CategoricalAccuracy");

    Builder builder;
    builder.network(*network).predictions(predictions).labels(labels);
    if (labelType == "one_hot")
        builder.receivesOneHotLabels();
    else
        builder.receivesClassIndexLabels(predictions.getDimensions().empty() ? 0 : predictions.getDimensions()[0]);
    builder._metric = metric;
    builder.build();
}

CategoricalAccuracy::Builder &CategoricalAccuracy::Builder::receivesClassIndexLabels(uint64_t numClasses) {
    VEXA_CHECK(!_labelType.has_value());
    VEXA_CHECK(numClasses > 1);
    _labelType = LabelType::INDEX;
    _numClasses = numClasses;
    return *this;
}

CategoricalAccuracy::Builder &CategoricalAccuracy::Builder::receivesOneHotLabels() {
    VEXA_CHECK(!_labelType.has_value());
    _labelType = LabelType::ONE_HOT;
    return *this;
}

CategoricalAccuracy CategoricalAccuracy::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_labelType.has_value());
    VEXA_CHECK(_labelType.value() == LabelType::INDEX || _labelType.value() == LabelType::ONE_HOT);
    if (!_predictions.has_value() || !_labels.has_value())
        throw std::invalid_argument(
            "CategoricalAccuracy requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels.");
    VEXA_CHECK(_predictions.value() != _labels.value());

    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    CategoricalAccuracy accuracy;
    if (_labelType.value() == LabelType::ONE_HOT) {
        VEXA_CHECK(labelDimensions.size() == 1 && labelDimensions[0] > 1);
        VEXA_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        accuracy.numClasses = labelDimensions[0];
    } else {
        const DataType labelsDataType = _labels->getDataType();
        VEXA_CHECK(labelDimensions.size() == 1 && labelDimensions[0] == 1);
        VEXA_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 ||
                   labelsDataType == DataType::UINT32);
        VEXA_CHECK(_numClasses.has_value());
        VEXA_CHECK(predictionDimensions.size() == 1 && predictionDimensions[0] == _numClasses.value());
        accuracy.numClasses = _numClasses.value();
    }
    accuracy.labelType = _labelType.value();
    accuracy.featureInput = _predictions;
    accuracy.labels = _labels.value();
    accuracy.metric = _metric.value_or(Tensor(DataType::FP32, {1}));
    accuracy.initialized = true;
    accuracy.addToNetwork(_network.value());
    return accuracy;
}

}  // namespace Vexa
