// See BinaryAccuracy.h.
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::ExprOp;

namespace {
// Measures how often a prediction thresholded at 0.5 equals its label. Builder::build validates a
// dense or a ragged pair, fills in the metric and adds it to the network; deserialize feeds a
// saved file through that same builder, so loaded metrics meet the same checks. When the network
// is stamped, a dense metric gets a layer around the masked expression below, and a ragged one
// goes through the base's stampRagged.
const bool binaryAccuracyRegistered = (Metric::register_layer("binary_accuracy", BinaryAccuracy::deserialize), true);

/// The masked fraction of items whose prediction, thresholded at 0.5, equals the label exactly; a
/// batch without valid items gives 0 rather than the NaN of 0 / 0, as categorical accuracy does.
VexaImplementation::DynamicExpression binaryAccuracyExpression() {
    constexpr DataType fp32 = DataType::FP32;
    const Expression one(1.0), zero(0.0), threshold(0.5);
    // The comparison includes the threshold, so 0.5 is class 1 and 0.49 is class 0.
    const Expression predictedClass = Expression::where(Expression::input("predictions", fp32, fp32) >= threshold, one, zero);
    // Labels are not thresholded: a label of 0.9 matches neither class and counts as a miss.
    const Expression hit = Expression::where(predictedClass == Expression::input("labels", fp32, fp32), one, zero);
    const Expression mask = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
    // A masked hit of 0 or 1 is exact in FP16, but the sum is taken in FP32, as a large batch's
    // count could pass what FP16 holds exactly (2048).
    const Expression maskedHit = (hit * mask).withOutputDType(DataType::FP16);
    const Expression numerator = maskedHit.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
    const Expression denominator = mask.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
    // Hits 1, 0, 1 under mask 1, 1, 0 give 1 / 2 = 0.5; the third item counts in neither sum.
    const Expression metric = Expression::where(denominator == zero, zero, numerator / denominator);
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"metric", metric}})));
}
}  // namespace

std::shared_ptr<VexaImplementation::Layer> BinaryAccuracy::stamp(VexaImplementation::TensorPlacement,
                                                                 std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                 std::shared_ptr<Layer> drivingApiLayer,
                                                                 Tensor connectingApiTensor, bool inferenceOnly) const {
    if (isRagged())
        return stampRagged("BinaryAccuracy", VexaImplementation::RaggedAccuracyDetail::Kind::BINARY,
                           VexaImplementation::RaggedCategoricalLabelFormat::PER_CLASS, drivingLayer, drivingApiLayer,
                           connectingApiTensor, inferenceOnly);
    VEXA_CHECK(initialized);
    // Either dense input may drive the stamping, but no other tensor.
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
    auto physical = std::make_shared<VexaImplementation::BinaryAccuracy>(binaryAccuracyExpression());
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void BinaryAccuracy::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "BinaryAccuracy", "binary_accuracy");
    const auto ragged = readSerializedInputs(j, "BinaryAccuracy", network);
    const Tensor metric = readSerializedScalarMetric(j, "BinaryAccuracy");
    Builder builder;
    builder.network(*network);
    if (ragged.has_value())
        builder.predictions(ragged->first).labels(ragged->second);
    else
        builder.predictions(savedTensorInNetwork(j, "predictions", *network)).labels(savedTensorInNetwork(j, "labels", *network));
    // Handing over the saved metric tensor makes build keep it; otherwise value_or would create a
    // new one, and the loaded metric would no longer be the tensor the file describes.
    builder._metric = metric;
    refusingSerialized([&] { builder.build(); });
}

BinaryAccuracy BinaryAccuracy::Builder::build() {
    VEXA_CHECK(_network.has_value());
    // This must come first: past it exactly one form is complete or, for ragged inputs, at least
    // begun, and checkRaggedPair then catches a missing half.
    requireOnePair();
    BinaryAccuracy accuracy;
    if (raggedInputsGiven()) {
        checkRaggedScalars();
        accuracy.takeRaggedPair(*_raggedPredictions, *_raggedLabels);
    } else {
        VEXA_CHECK(_predictions.value() != _labels.value());
        // Dense inputs hold one scalar per example, which is why the expression can divide by the
        // plain sum of the mask.
        VEXA_CHECK(_predictions.value().getDimensions() == std::vector<uint64_t>{1});
        VEXA_CHECK(_labels.value().getDimensions() == _predictions.value().getDimensions());
        accuracy.featureInput = _predictions;
        accuracy.labels = _labels.value();
    }
    // A fresh one-element FP32 metric is made unless deserialize supplied one.
    accuracy.metric = _metric.value_or(Tensor(DataType::FP32, {1}));
    accuracy.initialized = true;
    accuracy.addToNetwork(_network.value());
    return accuracy;
}

void BinaryAccuracy::Builder::checkRaggedScalars() const {
    // The shared checks run first because they prove that both optionals are set and limit the
    // predictions to FP16 or FP32; only the trailing shape and the label type remain to be tested.
    checkRaggedPair("BinaryAccuracy", _raggedPredictions, _raggedLabels);
    const std::vector<uint64_t> scalar{1};
    if (_raggedPredictions->getTrailingDimensions() != scalar || _raggedLabels->getTrailingDimensions() != scalar)
        throw std::invalid_argument("BinaryAccuracy ragged predictions and labels must contain one scalar per token.");
    // Labels may also be integers of up to 32 bits; 64-bit types are refused.
    const DataType type = _raggedLabels->getValuesDataType();
    const bool supported = type == DataType::FP16 || type == DataType::FP32 || type == DataType::INT8 ||
                           type == DataType::INT16 || type == DataType::INT32 || type == DataType::UINT8 ||
                           type == DataType::UINT16 || type == DataType::UINT32;
    if (!supported)
        throw std::invalid_argument("BinaryAccuracy ragged labels use an unsupported dtype.");
}

}  // namespace Vexa
