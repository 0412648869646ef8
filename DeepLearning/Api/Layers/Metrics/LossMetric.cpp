// See LossMetric.h.
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
namespace BatchLossMetric = VexaImplementation::BatchLossMetric;

namespace {

// Offers mean squared, absolute and absolute percentage error as a metric averaged by example. The
// builder and the loader both end in initialize, which checks the inputs, fills in default names,
// settles the metric tensor and adds the metric to the network. Stamping has no layer type of its
// own: it generates an expression from the stored options and gives it to the implementation's
// custom metric. The loader first runs its own checks, so that an unfit document is refused with a
// message naming the field.
constexpr const char *kDocument = "Saved LossMetric metric document";
const bool lossMetricRegistered = (Metric::register_layer("loss_metric", LossMetric::deserialize), true);

// Names are matched against formulaJsonName, the function that also writes them, so saving and
// loading agree on spelling. A formula left out of this list could be saved but not loaded.
LossMetric::Formula formulaFromJsonName(const std::string &name) {
    for (const LossMetric::Formula formula : {LossMetric::Formula::MEAN_SQUARED_ERROR, LossMetric::Formula::MEAN_ABSOLUTE_ERROR,
                                              LossMetric::Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR})
        if (BatchLossMetric::formulaJsonName(formula) == name)
            return formula;
    throw std::invalid_argument("Unsupported loss expression formula: " + name);
}

// Here an empty string means "not given"; both build() and deserialize rely on that to get the
// default names.
std::string orDefault(std::string value, const char *fallback) { return value.empty() ? fallback : value; }

/// What initialize checks of a builder's tensors and values, refused with a sentence when a saved
/// document holds it.
void refuseUnfitSavedLossMetric(const Tensor &predictions, const Tensor &labels, const Tensor &metric, float epsilon,
                                float maxMagnitude) {
    const auto refuse = [](const std::string &what) {
        throw std::runtime_error("Saved LossMetric metric document " + what + ".");
    };
    const auto described = [](const Tensor &tensor) {
        return VexaImplementation::dataTypeJsonName(tensor.getDataType()) + " " +
               VexaImplementation::dimensionsText(tensor.getDimensions());
    };
    // Only the predictions are tested for an empty shape; the equality test that follows then
    // rules it out for the labels too.
    if (predictions.getDimensions().empty())
        refuse("field 'predictions' names a tensor without dimensions");
    if (predictions.getDimensions() != labels.getDimensions())
        refuse("fields 'predictions' and 'labels' name tensors of different dimensions, " + described(predictions) + " and " +
               described(labels));
    if (!BatchLossMetric::isPredictionDTypeSupported(predictions.getDataType()))
        refuse("field 'predictions' names a tensor of an unsupported data type, " + described(predictions));
    if (!BatchLossMetric::isLabelDTypeSupported(labels.getDataType()))
        refuse("field 'labels' names a tensor of an unsupported data type, " + described(labels));
    if (metric.getDataType() != DataType::FP32 || metric.getDimensions() != std::vector<uint64_t>{1})
        refuse("field 'metric' must be an fp32 tensor of dimensions [1], got " + described(metric));
    // The negated comparison also refuses NaN, for which epsilon >= 0 is false; epsilon < 0 would
    // let it through. Zero is accepted. The check on max_magnitude works the same way.
    if (!(epsilon >= 0.0f))
        refuse("field 'epsilon' must be at least 0, got " + std::to_string(epsilon));
    if (!(maxMagnitude >= 0.0f))
        refuse("field 'max_magnitude' must be at least 0, got " + std::to_string(maxMagnitude));
}
}  // namespace

// These are the conditions refuseUnfitSavedLossMetric words for saved documents, so a change to
// one belongs in the other as well. Initialisation is checked before the dimensions and types are
// read.
void LossMetric::validateInputs(const Tensor &predictions, const Tensor &labels) {
    VEXA_CHECK(predictions.isInitialized());
    VEXA_CHECK(labels.isInitialized());
    VEXA_CHECK(!predictions.getDimensions().empty());
    VEXA_CHECK(predictions.getDimensions() == labels.getDimensions());
    VEXA_CHECK(VexaImplementation::BatchLossMetric::isPredictionDTypeSupported(predictions.getDataType()));
    VEXA_CHECK(VexaImplementation::BatchLossMetric::isLabelDTypeSupported(labels.getDataType()));
}

// The shared last step of build() and deserialize. Adding to the network comes at the very end,
// once every field is set and every check has passed.
void LossMetric::initialize(Network *network, const Tensor &predictions, const Tensor &labels, Formula formula,
                            float epsilon, float maxMagnitude, std::string displayName,
                            std::optional<Tensor> metricTensorOverride, std::string predictionsName,
                            std::string labelsName, std::string metricName) {
    VEXA_CHECK(network != nullptr);
    validateInputs(predictions, labels);
    VEXA_CHECK(epsilon >= 0.0f);
    VEXA_CHECK(maxMagnitude >= 0.0f);
    featureInput = predictions;
    this->labels = labels;
    options.formula = formula;
    options.epsilon = epsilon;
    options.maxMagnitude = maxMagnitude;
    // An empty display name is replaced by the formula's own, so this default depends on the
    // formula, unlike the fixed defaults of the three names below.
    this->displayName = displayName.empty() ? BatchLossMetric::formulaDisplayName(formula) : std::move(displayName);
    options.predictionsName = orDefault(std::move(predictionsName), "predictions");
    options.labelsName = orDefault(std::move(labelsName), "labels");
    this->metricName = orDefault(std::move(metricName), "metric");
    // The comparison has to follow the defaults: a predictions name of "labels" with an empty
    // labels name looks distinct at first, but both end up as "labels".
    if (options.predictionsName == options.labelsName)
        throw std::invalid_argument("LossMetric predictions and labels input names must be distinct.");
    const Tensor inferredMetric(DataType::FP32, {1});
    // The metric is fp32 [1] for every formula. An override must have that form and is then kept,
    // which is how a loaded metric retains its saved tensor.
    if (metricTensorOverride.has_value()) {
        VEXA_CHECK(metricTensorOverride.value().getDataType() == inferredMetric.getDataType());
        VEXA_CHECK(metricTensorOverride.value().getDimensions() == inferredMetric.getDimensions());
    }
    metric = metricTensorOverride.value_or(inferredMetric);
    initialized = true;
    addToNetwork(network);
}

nlohmann::json LossMetric::architectureJson() const {
    nlohmann::json j = Metric::architectureJson();
    j["formula"] = BatchLossMetric::formulaJsonName(options.formula);
    j["epsilon"] = options.epsilon;
    j["max_magnitude"] = options.maxMagnitude;
    j["predictions_name"] = options.predictionsName;
    j["labels_name"] = options.labelsName;
    j["metric_name"] = metricName;
    j["display_name"] = displayName;
    // A fixed value that deserialize does not read, so changing it in a document has no effect on
    // the loaded metric.
    j["reduction"] = "batch";
    return j;
}

std::shared_ptr<VexaImplementation::Layer> LossMetric::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // The metric's own tensor is accepted as a connection here, besides the two inputs.
    VEXA_CHECK(connectingApiTensor == getPredictions() || connectingApiTensor == getLabels() ||
               connectingApiTensor == getMetric());
    // The expression and the layer get their names from the same options, which keeps the layer's
    // inputs and output in step with what the expression refers to. The validity mask name is
    // passed in every case, so there is no switch for it.
    auto physical = std::make_shared<VexaImplementation::CustomMetric>(
        BatchLossMetric::makeExpression(options, metricName), options.predictionsName, options.labelsName, metricName,
        displayName, MetricAggregation::MEAN_BY_EXAMPLE, options.batchValidityMaskName);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void LossMetric::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "LossMetric", "loss_metric");
    const Tensor predictions = savedTensorInNetwork(j, "predictions", *network);
    const Tensor labels = savedTensorInNetwork(j, "labels", *network);
    const Tensor metric = Tensor::deserialize(j.at("metric"));
    const Formula formula = formulaFromJsonName(j.at("formula").get<std::string>());
    // The formula is required, but epsilon and max_magnitude may be absent and then become 0.0001
    // and 1000.
    const float epsilon = VexaImplementation::checkedJsonMemberOr(j, "epsilon", 0.0001f, kDocument);
    const float maxMagnitude = VexaImplementation::checkedJsonMemberOr(j, "max_magnitude", 1000.0f, kDocument);
    // Must run before initialize, whose VEXA_CHECKs cover the same conditions without naming the
    // field of the document.
    refuseUnfitSavedLossMetric(predictions, labels, metric, epsilon, maxMagnitude);
    LossMetric lossMetric;
    // Missing names are passed as empty strings, which initialize replaces with its defaults.
    lossMetric.initialize(network, predictions, labels, formula, epsilon, maxMagnitude,
                          j.value("display_name", std::string()), metric, j.value("predictions_name", std::string()),
                          j.value("labels_name", std::string()), j.value("metric_name", std::string()));
}

// The builder keeps a pointer, so the network must stay alive until build() has run. The network,
// predictions and labels can each be set once; a second call fails the check.
LossMetric::Builder &LossMetric::Builder::network(Network &network) {
    VEXA_CHECK(!_network.has_value());
    _network = &network;
    return *this;
}

LossMetric::Builder &LossMetric::Builder::predictions(Tensor predictions) {
    VEXA_CHECK(!_predictions.has_value());
    _predictions = predictions;
    return *this;
}

LossMetric::Builder &LossMetric::Builder::labels(Tensor labels) {
    VEXA_CHECK(!_labels.has_value());
    _labels = labels;
    return *this;
}

LossMetric::Builder &LossMetric::Builder::formula(Formula formula) {
    BatchLossMetric::formulaJsonName(formula);
    _formula = formula;
    return *this;
}

// The value is stored unchecked and may be set again, the last call winning; a negative or NaN
// value is refused only when build() reaches initialize. The same goes for maxMagnitude.
LossMetric::Builder &LossMetric::Builder::epsilon(float epsilon) {
    _epsilon = epsilon;
    return *this;
}

LossMetric::Builder &LossMetric::Builder::maxMagnitude(float maxMagnitude) {
    _maxMagnitude = maxMagnitude;
    return *this;
}

LossMetric::Builder &LossMetric::Builder::displayName(std::string displayName) {
    _displayName = std::move(displayName);
    return *this;
}

LossMetric LossMetric::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_predictions.has_value());
    VEXA_CHECK(_labels.has_value());
    LossMetric lossMetric;
    // The nullopt asks for a fresh metric tensor, and the three empty strings select the names
    // "predictions", "labels" and "metric", which this call leaves no way to change.
    lossMetric.initialize(_network.value(), _predictions.value(), _labels.value(), _formula, _epsilon, _maxMagnitude,
                          _displayName, std::nullopt, "", "", "");
    return lossMetric;
}

}  // namespace Vexa
