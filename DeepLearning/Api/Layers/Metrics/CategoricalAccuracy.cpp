// See CategoricalAccuracy.h.
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"

#include <limits>

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// Builds, saves, reloads and stamps a metric that compares the arg-max class of the predictions
// with labels given as a class index or per class. The builder collects the inputs and one label
// format, build() checks them on a dense or a ragged path, and the finished metric is added to the
// network; stamp later makes the implementation layer and connects it to the driving layer.
// Reloading goes through the same builder, so a saved metric meets the builder's checks as well as
// those on the document. The comma expression here runs the registration while the constant is
// initialised, and the constant only holds the resulting true.
const bool categoricalAccuracyRegistered =
    (Metric::register_layer("categorical_accuracy", CategoricalAccuracy::deserialize), true);

// Every value but ONE_HOT is written as "index"; deserialize accepts exactly these two strings, so
// both places must change together.
const char *labelTypeName(CategoricalAccuracy::LabelType labelType) {
    return labelType == CategoricalAccuracy::LabelType::ONE_HOT ? "one_hot" : "index";
}
}  // namespace

nlohmann::json CategoricalAccuracy::architectureJson() const {
    nlohmann::json j = AccuracyMetric::architectureJson();
    j["label_type"] = labelTypeName(labelType);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> CategoricalAccuracy::stamp(
    VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    // Ragged metrics leave here, before the dense checks below. INDEX labels are passed on as
    // CLASS_INDEX and one-hot labels as PER_CLASS.
    if (isRagged())
        return stampRagged("CategoricalAccuracy", VexaImplementation::RaggedAccuracyDetail::Kind::CATEGORICAL,
                           labelType == LabelType::INDEX ? VexaImplementation::RaggedCategoricalLabelFormat::CLASS_INDEX
                                                         : VexaImplementation::RaggedCategoricalLabelFormat::PER_CLASS,
                           drivingLayer, drivingApiLayer, connectingApiTensor, inferenceOnly);
    VEXA_CHECK(initialized);
    // The layer can be driven through either dense input, so the connecting tensor must be the
    // predictions or the labels.
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
    auto physical = std::make_shared<VexaImplementation::CategoricalAccuracy>(
        VexaImplementation::CategoricalAccuracyDetail::makeExpression());
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

namespace {

/// Refuses saved dense inputs the builder would only catch by its internal checks: one-hot labels
/// shaped as the predictions [C], or index labels [1] of an unsigned type beside predictions [C],
/// with at least two classes.
void checkSavedDenseInputs(const std::string &labelType, const Tensor &predictions, const Tensor &labels) {
    const std::vector<uint64_t> classes = predictions.getDimensions(), labelDimensions = labels.getDimensions();
    const DataType labelsType = labels.getDataType();
    // The rank is tested before classes[0] is read, so an empty shape is refused without touching
    // an element. Predictions [10] fit one-hot labels [10] or unsigned index labels [1];
    // predictions [1] fail because a single class leaves nothing to choose between.
    const bool fits = classes.size() == 1 && classes[0] > 1 && predictions != labels &&
                      (labelType == "one_hot" ? labelDimensions == classes
                                              : labelDimensions == std::vector<uint64_t>{1} &&
                                                    (labelsType == DataType::UINT8 || labelsType == DataType::UINT16 ||
                                                     labelsType == DataType::UINT32));
    if (!fits)
        throw std::runtime_error("Saved CategoricalAccuracy metric document with label_type '" + labelType +
                                 "' has predictions " + nlohmann::json(classes).dump() + " and labels " +
                                 nlohmann::json(labelDimensions).dump() + " of " + dataTypeToJson(labelsType).dump() +
                                 ": one-hot labels must match predictions [C], index labels must be [1] of an "
                                 "unsigned type, with C at least 2.");
}

}  // namespace

void CategoricalAccuracy::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "CategoricalAccuracy", "categorical_accuracy");
    const std::string labelType = j.at("label_type").get<std::string>();
    // The later tests compare only with "one_hot" and treat the rest as index labels, so an
    // unknown string has to be stopped here.
    if (labelType != "one_hot" && labelType != "index")
        throw std::runtime_error("Unknown CategoricalAccuracy label_type: " + labelType);
    // A value here means the document holds a ragged pair; without one, the dense tensors are
    // looked up in the network further down.
    const auto ragged = readSerializedInputs(j, "CategoricalAccuracy", network);
    const Tensor metric = readSerializedScalarMetric(j, "CategoricalAccuracy");

    Builder builder;
    builder.network(*network);
    std::vector<uint64_t> classDimensions;
    if (ragged.has_value()) {
        builder.predictions(ragged->first).labels(ragged->second);
        classDimensions = ragged->first.getTrailingDimensions();
    } else {
        const Tensor predictions = savedTensorInNetwork(j, "predictions", *network);
        const Tensor labels = savedTensorInNetwork(j, "labels", *network);
        checkSavedDenseInputs(labelType, predictions, labels);
        builder.predictions(predictions).labels(labels);
        classDimensions = predictions.getDimensions();
    }
    // The class count comes from the shape of the predictions, not from a saved field: predictions
    // [10] give 10. An empty shape gives 0, which receivesClassIndexLabels refuses because it
    // needs more than one class.
    if (labelType == "one_hot")
        builder.receivesOneHotLabels();
    else
        builder.receivesClassIndexLabels(classDimensions.empty() ? 0 : classDimensions[0]);
    // Handing over the saved tensor makes build() keep it as the metric tensor instead of creating
    // a fresh one.
    builder._metric = metric;
    // The returned metric is dropped, since build() has already added it to the network.
    refusingSerialized([&] { builder.build(); });
}

// The label format can be chosen once. A second call to this method or to receivesOneHotLabels
// fails the has_value check, so the format and the class count cannot drift apart.
CategoricalAccuracy::Builder &CategoricalAccuracy::Builder::receivesClassIndexLabels(uint64_t numClasses) {
    VEXA_CHECK(!_labelType.has_value());
    VEXA_CHECK(numClasses > 1);
    _labelType = LabelType::INDEX;
    _numClasses = numClasses;
    return *this;
}

// No class count is stored here; the build step reads it from the tensor shapes, and the
// comparison with a declared count is skipped for ragged inputs.
CategoricalAccuracy::Builder &CategoricalAccuracy::Builder::receivesOneHotLabels() {
    VEXA_CHECK(!_labelType.has_value());
    _labelType = LabelType::ONE_HOT;
    return *this;
}

// The input path runs first and fills the inputs and the class count, then the shared fields are
// set, and addToNetwork comes last so that the network receives a complete metric that has passed
// its checks.
CategoricalAccuracy CategoricalAccuracy::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_labelType.has_value());
    VEXA_CHECK(_labelType.value() == LabelType::INDEX || _labelType.value() == LabelType::ONE_HOT);
    requireOnePair();
    CategoricalAccuracy accuracy;
    if (raggedInputsGiven()) {
        buildRagged(accuracy);
    } else {
        buildDense(accuracy);
    }
    accuracy.labelType = _labelType.value();
    accuracy.metric = _metric.value_or(Tensor(DataType::FP32, {1}));
    accuracy.initialized = true;
    accuracy.addToNetwork(_network.value());
    return accuracy;
}

// Unlike the dense path, which relies on VEXA_CHECK, the checks written out here throw
// std::invalid_argument with a sentence that says what is wrong.
void CategoricalAccuracy::Builder::buildRagged(CategoricalAccuracy &accuracy) const {
    checkRaggedPair("CategoricalAccuracy", _raggedPredictions, _raggedLabels);
    auto refuse = [](const std::string &what) { throw std::invalid_argument("CategoricalAccuracy " + what); };
    const std::vector<uint64_t> classDimensions = _raggedPredictions->getTrailingDimensions();
    // Trailing dimensions [5] pass, while [1] has too few classes and [5, 2] has too many axes.
    // The size is compared first, so classDimensions[0] exists whenever it is read, here and
    // below.
    if (classDimensions.size() != 1 || classDimensions[0] < 2)
        refuse("ragged predictions must have one trailing class dimension with at least two classes.");
    // The width is held as uint64 but may be at most 4294967295, the largest uint32.
    if (classDimensions[0] > std::numeric_limits<uint32_t>::max())
        refuse("ragged class width must fit uint32.");
    // Only receivesClassIndexLabels stores a count, so this comparison matters for index labels: a
    // declared 10 beside a ragged width of 8 is refused.
    if (_numClasses.has_value() && _numClasses.value() != classDimensions[0])
        refuse("num_classes must match ragged prediction class width.");
    const DataType labelsType = _raggedLabels->getValuesDataType();
    if (_labelType.value() == LabelType::INDEX) {
        if (!_numClasses.has_value())
            refuse("class-index labels require num_classes.");
        if (_raggedLabels->getTrailingDimensions() != std::vector<uint64_t>{1})
            refuse("ragged class-index labels must contain one scalar per token.");
        if (labelsType != DataType::UINT8 && labelsType != DataType::UINT16 && labelsType != DataType::UINT32)
            refuse("ragged class-index labels must use UINT8, UINT16, or UINT32.");
    } else {
        // Per-class labels need one value for each class of each token, so predictions of width 5
        // need labels with trailing dimensions [5].
        if (_raggedLabels->getTrailingDimensions() != classDimensions)
            refuse("ragged one-hot/per-class labels must match prediction class width.");
        const bool supported = labelsType == DataType::FP16 || labelsType == DataType::FP32 || labelsType == DataType::INT8 ||
                               labelsType == DataType::INT16 || labelsType == DataType::INT32 ||
                               labelsType == DataType::UINT8 || labelsType == DataType::UINT16 ||
                               labelsType == DataType::UINT32;
        if (!supported)
            refuse("ragged per-class labels use an unsupported dtype.");
    }
    // The pair is handed over only after all the checks above. The class count is then the width
    // of the predictions for both label formats, and raggedClassWidth reports it.
    accuracy.takeRaggedPair(*_raggedPredictions, *_raggedLabels);
    accuracy.numClasses = classDimensions[0];
}

void CategoricalAccuracy::Builder::buildDense(CategoricalAccuracy &accuracy) const {
    VEXA_CHECK(_predictions.has_value());
    VEXA_CHECK(_labels.has_value());
    VEXA_CHECK(_predictions.value() != _labels.value());
    const std::vector<uint64_t> predictionDimensions = _predictions->getDimensions();
    const std::vector<uint64_t> labelDimensions = _labels->getDimensions();
    if (_labelType.value() == LabelType::ONE_HOT) {
        VEXA_CHECK(labelDimensions.size() == 1 && labelDimensions[0] > 1);
        // With equal dimensions established, the count taken from the labels is also the width of
        // the predictions.
        VEXA_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        accuracy.numClasses = labelDimensions[0];
    } else {
        const DataType labelsDataType = _labels->getDataType();
        VEXA_CHECK(labelDimensions.size() == 1 && labelDimensions[0] == 1);
        VEXA_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 ||
                   labelsDataType == DataType::UINT32);
        VEXA_CHECK(_numClasses.has_value());
        // Index labels of shape [1] say nothing about the number of classes, so the declared count
        // is checked against the predictions: receivesClassIndexLabels(10) needs predictions of
        // [10].
        VEXA_CHECK(predictionDimensions.size() == 1 && predictionDimensions[0] == _numClasses.value());
        accuracy.numClasses = _numClasses.value();
    }
    accuracy.featureInput = _predictions;
    accuracy.labels = _labels.value();
}

}  // namespace Vexa
