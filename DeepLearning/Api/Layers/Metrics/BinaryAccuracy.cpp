// See BinaryAccuracy.h.
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::ExprOp;

namespace {
const bool registered = (Metric::register_layer("binary_accuracy", BinaryAccuracy::deserialize), true);

/// The masked fraction of items whose prediction, thresholded at 0.5, equals the label exactly; a
/// batch without valid items gives 0 rather than the NaN of 0 / 0, as categorical accuracy does.
VexaImplementation::DynamicExpression binaryAccuracyExpression() {
    constexpr DataType fp32 = DataType::FP32;
    const Expression one(1.0), zero(0.0), threshold(0.5);
    const Expression predictedClass = Expression::where(Expression::input("predictions", fp32, fp32) >= threshold, one, zero);
    const Expression hit = Expression::where(predictedClass == Expression::input("labels", fp32, fp32), one, zero);
    const Expression mask = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
    const Expression maskedHit = (hit * mask).withOutputDType(DataType::FP16);
    const Expression numerator = maskedHit.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
    const Expression denominator = mask.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
    const Expression metric = Expression::where(denominator == zero, zero, numerator / denominator);
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"metric", metric}})));
}
}  // namespace

std::shared_ptr<VexaImplementation::Layer> BinaryAccuracy::stamp(VexaImplementation::TensorPlacement,
                                                                 std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                 std::shared_ptr<Layer> drivingApiLayer,
                                                                 Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
    auto physical = std::make_shared<VexaImplementation::BinaryAccuracy>(binaryAccuracyExpression());
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void BinaryAccuracy::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "BinaryAccuracy", "binary_accuracy");
    refuseSerializedRaggedInputs(j, "BinaryAccuracy", {"ragged_predictions", "ragged_labels"});
    const Tensor predictions = savedTensorInNetwork(j, "predictions", *network);
    const Tensor labels = savedTensorInNetwork(j, "labels", *network);
    checkSerializedAggregation(j, MetricAggregation::MEAN_BY_EXAMPLE, "BinaryAccuracy");
    const Tensor metric = readSerializedScalarMetric(j, "BinaryAccuracy");
    Builder builder;
    builder.network(*network).predictions(predictions).labels(labels);
    builder._metric = metric;
    builder.build();
}

BinaryAccuracy BinaryAccuracy::Builder::build() {
    VEXA_CHECK(_network.has_value());
    if (!_predictions.has_value() || !_labels.has_value())
        throw std::invalid_argument(
            "BinaryAccuracy requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels.");
    VEXA_CHECK(_predictions.value() != _labels.value());
    VEXA_CHECK(_predictions.value().getDimensions() == std::vector<uint64_t>{1});
    VEXA_CHECK(_labels.value().getDimensions() == _predictions.value().getDimensions());
    BinaryAccuracy accuracy;
    accuracy.featureInput = _predictions;
    accuracy.labels = _labels.value();
    accuracy.metric = _metric.value_or(Tensor(DataType::FP32, {1}));
    accuracy.initialized = true;
    accuracy.addToNetwork(_network.value());
    return accuracy;
}

}  // namespace Vexa
