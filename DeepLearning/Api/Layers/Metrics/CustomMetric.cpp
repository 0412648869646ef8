// See CustomMetric.h.
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;

namespace {
// Turns a user expression over named predictions, labels and an optional validity mask into a
// metric. The constructor does the checking: it compares names, builds the expression on
// placeholder tensors of one example, and takes the type and dimensions of the metric tensor from
// the result. Stamping passes the same expression and names to an implementation layer. Saving
// works only for an expression that has a definition, and loading rebuilds that definition and
// goes through the constructor again, so saved metrics are checked like new ones.
const bool customMetricRegistered = (Metric::register_layer("custom_metric", CustomMetric::deserialize), true);

// An empty shape counts as scalar, as do [1] and [1, 1]; [1, 2] does not, and neither does a shape
// with a 0 in it.
bool isScalarShape(const std::vector<uint64_t> &dims) {
    for (const uint64_t dim : dims)
        if (dim != 1)
            return false;
    return true;
}

std::string braced(const std::set<std::string> &names) { return "{" + DynamicExpression::joinNames(names) + "}"; }
}  // namespace

// One leading underscore is allowed: "_x" passes and "__x" is refused. The length is tested before
// the two characters are read, so a name of one character is fine.
void CustomMetric::validateName(const std::string &name, const std::string &what) {
    if (name.empty())
        throw std::runtime_error("CustomMetric " + what + " name cannot be empty.");
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_')
        throw std::runtime_error("CustomMetric " + what + " names cannot start with __ that is reserved. Name " + name +
                                 " is illegal.");
}

// The string parameters and the expression are moved into members that mostly share their names,
// so the body has to read them through this->; the bare parameter names refer to moved-from
// objects.
CustomMetric::CustomMetric(DynamicExpression expression, Tensor predictions, Tensor labels, MetricAggregation aggregation,
                           std::string predictionsName, std::string labelsName, std::string metricName,
                           std::optional<Tensor> metricTensor, std::string displayName, bool usesBatchValidity)
    : expression(std::move(expression)),
      predictionsName(std::move(predictionsName)),
      labelsName(std::move(labelsName)),
      metricName(std::move(metricName)),
      displayName(displayName.empty() ? "Metric" : std::move(displayName)),
      aggregation(aggregation),
      usesBatchValidity(usesBatchValidity) {
    metricAggregationJsonName(aggregation);
    validateName(this->predictionsName, "predictions input");
    validateName(this->labelsName, "labels input");
    validateName(this->metricName, "metric output");
    if (this->predictionsName == this->labelsName)
        throw std::runtime_error("CustomMetric predictions and labels input names must be distinct.");
    // An expression that declares no input names skips this comparison. Otherwise the sets must be
    // equal, so a missing name and a surplus one both fail, while order does not matter. With
    // inputs "p" and "y" and batch validity on, the expression must declare p, y and the mask
    // name, and nothing else.
    if (!this->expression.inputNames().empty()) {
        const std::set<std::string> declared(this->expression.inputNames().begin(), this->expression.inputNames().end());
        std::set<std::string> ours = {this->predictionsName, this->labelsName};
        if (usesBatchValidity)
            ours.insert(BATCH_VALIDITY_MASK_NAME);
        if (declared != ours)
            throw std::runtime_error("CustomMetric expression input name mismatch. Expected " + braced(declared) + ", got " +
                                     braced(ours) + ".");
    }
    const std::set<std::string> expectedOutputs = expectedMetricOutputNames(this->metricName, aggregation);
    // Declared outputs are compared before the expression is built. An expression that declares
    // none passes here and is caught, if wrong, by the comparison with the built names in
    // inferMetricTensor.
    if (!this->expression.outputNames().empty()) {
        const std::set<std::string> declared(this->expression.outputNames().begin(), this->expression.outputNames().end());
        if (declared != expectedOutputs)
            throw std::runtime_error("CustomMetric expression output name mismatch. Expected " + braced(declared) + ", got " +
                                     braced(expectedOutputs) + ".");
    }
    // Both inputs must be set before inferMetricTensor runs, because it reads the predictions and
    // labels from this object.
    featureInput = predictions;
    this->labels = labels;
    const Tensor inferred = inferMetricTensor();
    // Inference runs even when a tensor is supplied, as it gives the type and dimensions to
    // compare with. A supplied fp16 [1] is refused when the expression yields fp32 [1]; a match is
    // kept in place of the inferred tensor, which preserves the identity of a saved metric.
    if (metricTensor.has_value()) {
        if (metricTensor->getDataType() != inferred.getDataType() || metricTensor->getDimensions() != inferred.getDimensions())
            throw std::runtime_error("CustomMetric metric tensor must match the expression output descriptor. Expected " +
                                     inferred.getDescriptorString() + ", got " + metricTensor->getDescriptorString() + ".");
        metric = *metricTensor;
    } else {
        metric = inferred;
    }
    initialized = true;
}

// The leading 1 is a batch of one example: an interface tensor [3, 4] becomes [1, 3, 4], and one
// without dimensions becomes [1].
VexaImplementation::Tensor CustomMetric::makeFakePlacedTensor(const Tensor &tensor) {
    std::vector<uint64_t> dims = {1};
    for (const uint64_t dim : tensor.getDimensions())
        dims.push_back(dim);
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(tensor.getDataType(), dims));
}

// Note [Ratio metric output in fp32]
// The executor checks each RATIO batch value against numerator / denominator at the precision of
// the value's storage, to 2^-18 relative: an fp16 value can never pass, so every batch of such a
// metric would fail at run time. The metric output of a RATIO metric must therefore be fp32 too,
// refused here when the metric is defined rather than in the middle of training.
Tensor CustomMetric::inferMetricTensor() const {
    // The result is found by building the expression on placeholders keyed by the input names,
    // then asking the built equation for its output shapes and types. The keys must be the names
    // the expression uses, or it cannot find its inputs.
    std::unordered_map<std::string, VexaImplementation::Tensor> inputs;
    const VexaImplementation::Tensor fakePredictions = makeFakePlacedTensor(getPredictions());
    inputs.emplace(predictionsName, fakePredictions);
    inputs.emplace(labelsName, makeFakePlacedTensor(getLabels()));
    if (usesBatchValidity) {
        // The mask keeps the batch axis and the rank of the predictions and sets every other axis
        // to 1, so it holds one fp32 value per example: predictions [1, 3, 4] give a mask of [1,
        // 1, 1].
        std::vector<uint64_t> maskDims = fakePredictions.getDescriptor().getDimensions();
        for (size_t axis = 1; axis < maskDims.size(); ++axis)
            maskDims[axis] = 1;
        inputs.emplace(BATCH_VALIDITY_MASK_NAME,
                       VexaImplementation::Tensor(fakePredictions.getPlacement(),
                                                  VexaImplementation::TensorDescriptor(DataType::FP32, maskDims)));
    }
    VexaImplementation::Stream stream(0);
    const VexaImplementation::DynamicExpressionBuild build = expression.build(inputs, {}, stream);
    VEXA_CHECK(build.equation != nullptr);
    const std::vector<std::string> builtNames = build.equation->getOutputNames();
    const std::set<std::string> built(builtNames.begin(), builtNames.end());
    const std::set<std::string> expected = expectedMetricOutputNames(metricName, aggregation);
    // This compares the names the equation really produces, so it also covers expressions that
    // declared no outputs and therefore skipped the constructor's comparison.
    if (built != expected)
        throw std::runtime_error("CustomMetric expression output name mismatch. Expected " + braced(expected) + ", got " +
                                 braced(built) + ".");
    const auto shapes = build.equation->getOutputShapes(build.stampInputs);
    const auto types = build.equation->getOutputDataTypes(build.stampInputs);
    // A lookup with find turns a missing entry into an error that names the output. The same holds
    // for typeOf below.
    auto shapeOf = [&](const std::string &name) {
        const auto found = shapes.find(name);
        if (found == shapes.end())
            throw std::runtime_error("CustomMetric failed to infer output shape for '" + name + "'.");
        return found->second;
    };
    auto typeOf = [&](const std::string &name) {
        const auto found = types.find(name);
        if (found == types.end())
            throw std::runtime_error("CustomMetric failed to infer output dtype for '" + name + "'.");
        return found->second;
    };
    const bool ratio = aggregation == MetricAggregation::RATIO;
    if (ratio) {
        // The numerator and denominator must each be a single fp32 number; a shape such as [1, 1]
        // is accepted, since only the element count matters.
        for (const char *name : {metricAggregationNumeratorOutputName, metricAggregationDenominatorOutputName}) {
            if (!isScalarShape(shapeOf(name)))
                throw std::runtime_error(std::string("CustomMetric ratio statistic output '") + name + "' must be scalar.");
            if (typeOf(name) != DataType::FP32)
                throw std::runtime_error(std::string("CustomMetric ratio statistic output '") + name + "' must be FP32.");
        }
    }
    const std::vector<uint64_t> metricDims = shapeOf(metricName);
    if (ratio && !isScalarShape(metricDims))
        throw std::runtime_error("CustomMetric ratio metric output '" + metricName + "' must be scalar.");
    const DataType metricType = typeOf(metricName);
    // See Note [Ratio metric output in fp32].
    if (ratio && metricType != DataType::FP32)
        throw std::runtime_error("CustomMetric ratio metric output '" + metricName + "' must be FP32.");
    // Dimensions are kept as the expression gives them, but an empty shape becomes [1] so that the
    // metric tensor has at least one axis. A scalar of shape [1, 1] stays [1, 1].
    return Tensor(metricType, metricDims.empty() ? std::vector<uint64_t>{1} : metricDims);
}

uint64_t CustomMetric::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    uint64_t bytes = metric.getTotalSizeInBytes();
    if (aggregation == MetricAggregation::RATIO)
        bytes += 16;
    // The mask costs one 4-byte value per batch item. An fp32 [1] metric with RATIO and batch
    // validity at batch size 32 needs 4 + 16 + 128 = 148 bytes. Widening batchSize before the
    // multiplication keeps large batches from wrapping at 32 bits.
    if (usesBatchValidity)
        bytes += 4 * static_cast<uint64_t>(batchSize);
    return bytes;
}

nlohmann::json CustomMetric::architectureJson() const {
    // The definition is the only form of the expression that can be written out, so its absence is
    // reported before any JSON is put together.
    const std::shared_ptr<VexaImplementation::ExpressionDefinition> definition = expression.getExpressionDefinition();
    if (definition == nullptr)
        throw std::runtime_error(
            "CustomMetric expression is not serializable. Construct it from a VexaImplementation::ExpressionDefinition or "
            "DynamicExpression::fromExpressionDefinition(...). Arbitrary DynamicExpression builders cannot be saved.");
    // Only this class's own fields are added below. deserialize also reads the aggregation,
    // predictions, labels and metric, which are not set here, and the key names on both sides must
    // stay the same.
    nlohmann::json j = Metric::architectureJson();
    j["predictions_name"] = predictionsName;
    j["labels_name"] = labelsName;
    j["metric_name"] = metricName;
    j["display_name"] = displayName;
    j["uses_batch_validity"] = usesBatchValidity;
    j["expression"] = definition->architectureJson();
    return j;
}

std::shared_ptr<VexaImplementation::Layer> CustomMetric::stamp(VexaImplementation::TensorPlacement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
    // The mask name is passed only when the metric uses batch validity; nullopt tells the layer
    // that the expression has no such input.
    auto physical = std::make_shared<VexaImplementation::CustomMetric>(
        expression, predictionsName, labelsName, metricName, displayName, aggregation,
        usesBatchValidity ? std::optional<std::string>(BATCH_VALIDITY_MASK_NAME) : std::nullopt);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// Kernel sources inside a loaded expression are not allowed to compile: a file is outside input,
// and compiling its code needs the caller's explicit consent, which the network load does not give.
void CustomMetric::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "CustomMetric", "custom_metric");
    // The four names fall back to defaults when absent, whereas uses_batch_validity, aggregation
    // and the expression are read with at() and make the load fail if missing.
    const std::string predictionsName = j.value("predictions_name", std::string("predictions"));
    const std::string labelsName = j.value("labels_name", std::string("labels"));
    const std::string metricName = j.value("metric_name", std::string("metric"));
    const std::string displayName = j.value("display_name", std::string("Metric"));
    // The mere presence of either key is refused, whatever its value, so that a setting is not
    // silently ignored.
    for (const char *retired : {"supports_partial_batches", "uses_batch_validity_mask"})
        if (j.contains(retired))
            throw std::runtime_error(std::string("CustomMetric field ") + retired +
                                     " is no longer supported; use uses_batch_validity.");
    const bool usesBatchValidity = j.at("uses_batch_validity").get<bool>();
    const MetricAggregation aggregation = metricAggregationFromJsonName(j.at("aggregation").get<std::string>());
    const Tensor predictions = savedTensorInNetwork(j, "predictions", *network);
    const Tensor labels = savedTensorInNetwork(j, "labels", *network);
    // The predictions and labels must already be tensors of the network, while the metric tensor
    // is the metric's own output and is rebuilt from its saved description.
    const Tensor metric = Tensor::deserialize(j.at("metric"));
    const auto definition = VexaImplementation::ExpressionDefinition::deserialize(j.at("expression"));
    // The constructor repeats the name checks and the inference, so a saved metric tensor that
    // disagrees with the saved expression is refused before the network is changed.
    CustomMetric customMetric(DynamicExpression::fromExpressionDefinition(definition), predictions, labels, aggregation,
                              predictionsName, labelsName, metricName, metric, displayName, usesBatchValidity);
    customMetric.addToNetwork(network);
}

}  // namespace Vexa
