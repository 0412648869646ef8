// See ReductionMetrics.h.
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedReductionMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedWeightedMean.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::ReductionMetricDType;

namespace {
// Implements mean, sum, min, max and weighted mean as scalar fp32 metrics over either dense
// tensors or ragged ones. A builder or a saved document fills in the inputs, the metric tensor and
// the initialized flag before the metric joins the network; stamping later checks that flag and
// creates the matching implementation layer. A ragged metric takes its row-partition token as an
// additional input, so the input list, ports and memory estimate all branch on isRagged().
// Weighted mean keeps its weights in the inherited labels member and thereby reuses the base
// class's label handling.
const bool reductionMetricsRegistered =
    (Metric::register_layer("mean", Mean::deserialize), Metric::register_layer("sum", Sum::deserialize),
     Metric::register_layer("min", Min::deserialize), Metric::register_layer("max", Max::deserialize),
     Metric::register_layer("weighted_mean", WeightedMean::deserialize), true);

/// The network's tensor of the saved id under `key`, whose type the reduction metrics can read.
Tensor savedValueTensor(const nlohmann::json &j, const std::string &key, Network &network, const std::string &owner) {
    // Only the id is taken from the document; the type that gets validated is that of the
    // network's live tensor.
    const Tensor tensor = network.getApiTensorByOriginalId(Tensor::deserialize(j.at(key)).getOriginalId());
    ReductionMetricDType::validateValueDType(owner, key, tensor.getDataType());
    return tensor;
}

// Built here instead of calling Metric::architectureJson because that writes the inputs as
// "predictions" and "labels", while these metrics save them as "values" and "weights" or their
// ragged forms.
nlohmann::json baseKeys(const Metric &metric) {
    return {{"factory", Layer::Factory::Metric.value()},
            {"version", metric.getLayerVersion()},
            {"layer_type", Layer::to_snake_case(metric.getLayerType())},
            {"aggregation", metricAggregationJsonName(metric.getAggregation())}};
}
}  // namespace

// The ragged form lists the token as a second input, so the base class holds back the metric until
// both the values and the token are connected.
std::vector<Tensor> UnaryReductionMetric::getAllInputTensors() const {
    if (!isRagged())
        return Metric::getAllInputTensors();
    return {raggedValues->getValues(), raggedValues->getRowPartitionToken()};
}

int UnaryReductionMetric::getConnectionType(Tensor connectingTensor) const {
    // The token must be tested before delegating, since the base class knows only predictions,
    // labels and the metric and treats any other tensor as unreachable. The ragged values need no
    // case of their own: they are the feature input and get the predictions port.
    if (isRagged() && connectingTensor == raggedValues->getRowPartitionToken())
        return VexaImplementation::RaggedReductionMetric::offsetsConnectionType;
    return Metric::getConnectionType(connectingTensor);
}

std::optional<std::string> UnaryReductionMetric::getInputPortName(const Tensor &tensor) const {
    if (tensor == getValues())
        return "values";
    if (isRagged() && tensor == raggedValues->getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

// Only the token asks for device offsets; the values tensor carries no partition requirement even
// when the metric is ragged.
int UnaryReductionMetric::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && tensor == raggedValues->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

uint64_t UnaryReductionMetric::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                     VexaImplementation::TensorPlacement placement) const {
    if (!isRagged())
        return Metric::getFirstInstanceMemRequirementInBytes(batchSize, placement);
    const uint64_t metricBytes = metric.getTotalSizeInBytes();
    // The ragged estimate does not grow with the batch: min and max add 8 bytes to the metric
    // tensor, RATIO adds 16 and other aggregations add nothing. The dense estimate above adds 4
    // bytes per example instead.
    if (aggregation == MetricAggregation::MIN || aggregation == MetricAggregation::MAX)
        return metricBytes + 8;
    return metricBytes + (aggregation == MetricAggregation::RATIO ? 16 : 0);
}

nlohmann::json UnaryReductionMetric::architectureJson() const {
    nlohmann::json j = baseKeys(*this);
    // Exactly one of the two keys is written, and readSerialized tells the forms apart by the
    // presence of "ragged_values".
    if (isRagged())
        j["ragged_values"] = raggedValues->architectureJson();
    else
        j["values"] = getValues().architectureJson();
    j["metric"] = metric.architectureJson();
    return j;
}

// Sets the three members that must agree for a ragged metric. The values tensor becomes the
// feature input so that base class code finds it, and the aggregation replaces the dense one,
// which affects the JSON, the memory estimate and the check on loading.
void UnaryReductionMetric::setRaggedValues(const RaggedTensor &values, MetricAggregation raggedAggregation) {
    raggedValues = values;
    featureInput = values.getValues();
    aggregation = raggedAggregation;
}

// Turns the API metric into an implementation layer and connects it behind the driving layer. The
// ragged branch sizes its expression from the logical batch size and the value capacity; the dense
// branch needs only the operation. Both set the inference flag before connecting.
std::shared_ptr<VexaImplementation::Layer> UnaryReductionMetric::stampReduction(
    VexaImplementation::ExprOp op, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, const Tensor &connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    if (isRagged()) {
        using Kind = VexaImplementation::RaggedReductionMetric::Kind;
        // Stamping can be reached through either input, so both the values and the token are
        // accepted; connectStampedMetric then uses the port belonging to whichever one arrived.
        if (!(connectingApiTensor == raggedValues->getValues()) &&
            !(connectingApiTensor == raggedValues->getRowPartitionToken()))
            throw std::invalid_argument(getLayerType() + " ragged stamp received an unrelated tensor.");
        // These are two separate limits: the number of rows, which must fit 32 bits, and the total
        // number of values across all rows. For example, 4 rows with a capacity of 100 can hold
        // rows of unequal length that together have at most 100 values.
        const uint64_t batchSize = raggedValues->getBatchSize(), capacity = raggedValues->getMaxTotalValues();
        if (batchSize == 0 || batchSize > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument("Ragged reduction metric logical batch size must fit uint32 and be non-zero.");
        if (capacity == 0)
            throw std::invalid_argument("Ragged reduction metric max_total_values must be non-zero.");
        // Sum, mean and min are matched explicitly and everything else becomes Max, so a new
        // reduction operation needs its own case here.
        const Kind kind = op == VexaImplementation::ExprOp::RSUM   ? Kind::Sum
                          : op == VexaImplementation::ExprOp::RAVG ? Kind::Mean
                          : op == VexaImplementation::ExprOp::RMIN ? Kind::Min
                                                                   : Kind::Max;
        // One state object is shared by the expression and the physical layer, so both see the
        // same valid row count. Giving each its own copy would cut that link.
        auto state = std::make_shared<VexaImplementation::ReductionMetricDetail::RaggedReductionRuntimeState>();
        // Starts with every row counted as valid.
        state->validRowCount = batchSize;
        auto physical = std::make_shared<VexaImplementation::RaggedReductionMetric>(
            VexaImplementation::ReductionMetricDetail::makeRaggedReductionExpression(op, batchSize, capacity, state), kind,
            batchSize, capacity, state);
        physical->setConstructForInferenceOnly(inferenceOnly);
        connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
        return physical;
    }
    // A dense reduction is stamped through its values tensor alone; any other tensor fails the
    // check.
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value());
    auto physical = std::make_shared<VexaImplementation::ReductionMetricDetail::UnaryReductionMetric>(
        VexaImplementation::ReductionMetricDetail::makeUnaryReductionExpression(op), getLayerType(), aggregation);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// Fills this object from a saved document without adding it to a network. The inputs are read
// before the aggregation is checked because setRaggedValues changes the aggregation that the
// document is compared with.
void UnaryReductionMetric::readSerialized(const nlohmann::json &j, Network &network, MetricAggregation raggedAggregation) {
    const std::string className = getLayerType();
    checkSerializedVersionAndType(j, className, to_snake_case(className));
    if (j.contains("ragged_values")) {
        const RaggedTensor values = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_values"), &network, className.c_str());
        ReductionMetricDType::validateValueDType(className, "values", values.getValuesDataType());
        setRaggedValues(values, raggedAggregation);
    } else {
        featureInput = savedValueTensor(j, "values", network, className);
    }
    // Compares with the member, not with raggedAggregation, so a dense document is held to the
    // dense aggregation and a ragged one to the ragged aggregation.
    checkSerializedAggregation(j, aggregation, className);
    metric = readSerializedScalarMetric(j, className);
    initialized = true;
}

// Bypasses the builder, which would create a new metric tensor; readSerialized keeps the saved
// one. The metric joins the network only after every check has passed, so a rejected document adds
// nothing.
template <typename Traits>
void UnaryReductionMetricOf<Traits>::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    UnaryReductionMetricOf reduction;
    reduction.readSerialized(j, *network, Traits::raggedAggregation);
    reduction.addToNetwork(network);
}

template <typename Traits>
typename UnaryReductionMetricOf<Traits>::Builder &UnaryReductionMetricOf<Traits>::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

template <typename Traits>
typename UnaryReductionMetricOf<Traits>::Builder &UnaryReductionMetricOf<Traits>::Builder::values(Tensor values) {
    // Looks at both members, so a second call fails whichever overload was used first. The metric
    // therefore never holds dense and ragged values at once.
    VEXA_CHECK(!this->_values.has_value() && !this->_raggedValues.has_value());
    ReductionMetricDType::validateValueDType(Traits::name, "values", values.getDataType());
    this->_values = values;
    return *this;
}

template <typename Traits>
typename UnaryReductionMetricOf<Traits>::Builder &UnaryReductionMetricOf<Traits>::Builder::values(RaggedTensor values) {
    VEXA_CHECK(!this->_values.has_value() && !this->_raggedValues.has_value());
    // An uninitialized ragged tensor is refused before its value type is read.
    VEXA_CHECK(values.isInitialized());
    ReductionMetricDType::validateValueDType(Traits::name, "values", values.getValuesDataType());
    this->_raggedValues = values;
    return *this;
}

// Needs a network and one form of values. The ragged path goes through setRaggedValues so that the
// aggregation switches along with the input; the dense path leaves the aggregation at its default.
template <typename Traits>
UnaryReductionMetricOf<Traits> UnaryReductionMetricOf<Traits>::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_values.has_value() || _raggedValues.has_value());
    UnaryReductionMetricOf reduction;
    if (_raggedValues.has_value())
        reduction.setRaggedValues(*_raggedValues, Traits::raggedAggregation);
    else
        reduction.featureInput = _values;
    // The same type and shape that readSerializedScalarMetric demands, so what is built here can
    // be saved and loaded again.
    reduction.metric = Tensor(DataType::FP32, {1});
    reduction.initialized = true;
    reduction.addToNetwork(_network.value());
    return reduction;
}

// The template's members are defined in this source file, so other files can link only against the
// instantiations listed here. A new traits type needs its own line, and a registration above if it
// is to be loadable.
template class UnaryReductionMetricOf<MeanTraits>;
template class UnaryReductionMetricOf<SumTraits>;
template class UnaryReductionMetricOf<MinTraits>;
template class UnaryReductionMetricOf<MaxTraits>;

std::vector<Tensor> WeightedMean::getAllInputTensors() const {
    if (!isRagged())
        return Metric::getAllInputTensors();
    VEXA_CHECK(raggedWeights.has_value());
    // Three inputs but only one token, because build() requires values and weights to share a
    // partition. The metric is driven after the third connection.
    return {raggedValues->getValues(), raggedWeights->getValues(), raggedValues->getRowPartitionToken()};
}

int WeightedMean::getConnectionType(Tensor connectingTensor) const {
    // Only the token needs a case of its own. Values are the feature input and weights are the
    // labels, in the ragged form too, so the base class gives them ports 12 and 13.
    if (isRagged() && connectingTensor == raggedValues->getRowPartitionToken())
        return VexaImplementation::RaggedWeightedMean::offsetsConnectionType;
    return Metric::getConnectionType(connectingTensor);
}

std::optional<std::string> WeightedMean::getInputPortName(const Tensor &tensor) const {
    if (tensor == getValues())
        return "values";
    // Compares with labels, which holds the dense weights or the values tensor of the ragged
    // weights, so one test covers both forms.
    if (tensor == labels)
        return "weights";
    if (isRagged() && tensor == raggedValues->getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

int WeightedMean::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && tensor == raggedValues->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

// Both forms add 16 bytes, but only the dense one also grows with the batch: for 100 examples it
// is the metric tensor plus 400 plus 16 bytes, while the ragged form stays at the metric tensor
// plus 16.
uint64_t WeightedMean::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                             VexaImplementation::TensorPlacement placement) const {
    if (isRagged())
        return metric.getTotalSizeInBytes() + 16;
    return Metric::getFirstInstanceMemRequirementInBytes(batchSize, placement) + 16;
}

nlohmann::json WeightedMean::architectureJson() const {
    nlohmann::json j = baseKeys(*this);
    // The ragged keys are written as a pair, which is what deserialize looks for when choosing the
    // ragged path.
    if (isRagged()) {
        VEXA_CHECK(raggedValues.has_value() && raggedWeights.has_value());
        j["ragged_values"] = raggedValues->architectureJson();
        j["ragged_weights"] = raggedWeights->architectureJson();
    } else {
        j["values"] = getValues().architectureJson();
        j["weights"] = labels.architectureJson();
    }
    j["metric"] = metric.architectureJson();
    return j;
}

// Follows the same steps as stampReduction, with a third accepted tensor for the weights. Each
// branch creates a different implementation layer, and the flag and the connection are then
// handled once for both.
std::shared_ptr<VexaImplementation::Layer> WeightedMean::stamp(VexaImplementation::TensorPlacement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    std::shared_ptr<VexaImplementation::Layer> physical;
    if (isRagged()) {
        VEXA_CHECK(raggedWeights.has_value());
        if (!(connectingApiTensor == getValues()) && !(connectingApiTensor == labels) &&
            !(connectingApiTensor == raggedValues->getRowPartitionToken()))
            throw std::invalid_argument("WeightedMean ragged stamp received an unrelated tensor.");
        const uint64_t batchSize = raggedValues->getBatchSize(), capacity = raggedValues->getMaxTotalValues();
        if (batchSize == 0 || batchSize > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument("Ragged WeightedMean logical batch size must fit uint32 and be non-zero.");
        if (capacity == 0)
            throw std::invalid_argument("Ragged WeightedMean max_total_values must be non-zero.");
        // Shared between the expression and the layer, as in the unary reductions, and likewise
        // starts with all rows valid.
        auto state = std::make_shared<VexaImplementation::ReductionMetricDetail::RaggedWeightedMeanRuntimeState>();
        state->validRowCount = batchSize;
        physical = std::make_shared<VexaImplementation::RaggedWeightedMean>(
            VexaImplementation::ReductionMetricDetail::makeRaggedWeightedMeanExpression(batchSize, capacity, state),
            batchSize, capacity, state);
    } else {
        // Either dense input may be the one through which stamping arrives; its port is looked up
        // when the layer is connected.
        VEXA_CHECK(connectingApiTensor == getFeatureInput().value() || connectingApiTensor == labels);
        physical = std::make_shared<VexaImplementation::WeightedMean>(
            VexaImplementation::ReductionMetricDetail::makeWeightedMeanExpression());
    }
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedMetric(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// Goes through the builder so that a loaded metric meets the same pairing rules as one built in
// code. The aggregation must be RATIO for the dense and the ragged form alike.
void WeightedMean::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "WeightedMean", "weighted_mean");
    if (metricAggregationFromJsonName(j.at("aggregation").get<std::string>()) != MetricAggregation::RATIO)
        throw std::runtime_error("Serialized WeightedMean must use RATIO aggregation.");
    Builder builder;
    builder.network(*network);
    // Both keys must be present for the ragged path. With just one of them the dense path is
    // taken, and looking up "values" throws if that key is absent.
    if (j.contains("ragged_values") && j.contains("ragged_weights")) {
        builder.values(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_values"), network, "WeightedMean"))
            .weights(SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_weights"), network, "WeightedMean"));
    } else {
        const Tensor values = savedValueTensor(j, "values", *network, "WeightedMean");
        const Tensor weights = savedValueTensor(j, "weights", *network, "WeightedMean");
        // Repeats the builder's conditions ahead of it so that a bad document gives an error
        // naming the fields and their dimensions, instead of a failed check. Values of [8, 1] with
        // weights of [8] are rejected, although both hold 8 elements.
        if (values == weights || values.getDimensions() != weights.getDimensions())
            throw std::runtime_error(
                "Saved WeightedMean metric document fields 'values' and 'weights' must name distinct tensors of equal "
                "dimensions, got " + nlohmann::json(values.getDimensions()).dump() + " and " +
                nlohmann::json(weights.getDimensions()).dump() + ".");
        builder.values(values).weights(weights);
    }
    // Handing the saved tensor to the builder stops build() from creating a new one, so the metric
    // keeps its saved identity.
    builder._metric = readSerializedScalarMetric(j, "WeightedMean");
    builder.build();
}

WeightedMean::Builder &WeightedMean::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

WeightedMean::Builder &WeightedMean::Builder::values(Tensor values) {
    VEXA_CHECK(!this->_values.has_value() && !this->_raggedValues.has_value());
    ReductionMetricDType::validateValueDType("WeightedMean", "values", values.getDataType());
    this->_values = values;
    return *this;
}

WeightedMean::Builder &WeightedMean::Builder::weights(Tensor weights) {
    // Guards only against setting weights twice. Ragged values combined with dense weights pass
    // both setters and are caught in build().
    VEXA_CHECK(!this->_weights.has_value() && !this->_raggedWeights.has_value());
    ReductionMetricDType::validateValueDType("WeightedMean", "weights", weights.getDataType());
    this->_weights = weights;
    return *this;
}

WeightedMean::Builder &WeightedMean::Builder::values(RaggedTensor values) {
    VEXA_CHECK(!this->_values.has_value() && !this->_raggedValues.has_value());
    VEXA_CHECK(values.isInitialized());
    ReductionMetricDType::validateValueDType("WeightedMean", "values", values.getValuesDataType());
    this->_raggedValues = values;
    return *this;
}

WeightedMean::Builder &WeightedMean::Builder::weights(RaggedTensor weights) {
    VEXA_CHECK(!this->_weights.has_value() && !this->_raggedWeights.has_value());
    VEXA_CHECK(weights.isInitialized());
    ReductionMetricDType::validateValueDType("WeightedMean", "weights", weights.getValuesDataType());
    this->_raggedWeights = weights;
    return *this;
}

// Validates the pair as a whole, which the separate setters cannot do, then stores it so that
// later code treats values as the feature input and weights as labels in either form.
WeightedMean WeightedMean::Builder::build() {
    VEXA_CHECK(_network.has_value());
    WeightedMean weightedMean;
    if (_raggedValues.has_value() || _raggedWeights.has_value()) {
        // Any ragged member selects this branch, so every mixture is refused here: ragged values
        // with dense weights, for instance, leaves _raggedWeights empty and throws.
        if (!_raggedValues.has_value() || !_raggedWeights.has_value() || _values.has_value() || _weights.has_value())
            throw std::invalid_argument("WeightedMean requires exactly one dense Tensor pair or RaggedTensor pair for values/weights.");
        // The metric has a single offsets input taken from the values, so weights split into rows
        // differently would be paired with the wrong rows. Equal row lengths are not enough; the
        // partition itself must be shared.
        if (!_raggedValues->sharesPartitionWith(*_raggedWeights))
            throw std::invalid_argument("WeightedMean ragged values and weights must use the exact same row partition.");
        // Inputs are told apart by comparing tensors. If one tensor served as both, it would
        // resolve to the values port each time and the weights port would stay unconnected.
        if (_raggedValues->getValues() == _raggedWeights->getValues() ||
            _raggedValues->getValuesDimensions() != _raggedWeights->getValuesDimensions())
            throw std::invalid_argument("WeightedMean ragged values and weights must be distinct tensors of equal dimensions.");
        weightedMean.raggedValues = _raggedValues;
        weightedMean.raggedWeights = _raggedWeights;
        weightedMean.featureInput = _raggedValues->getValues();
        weightedMean.labels = _raggedWeights->getValues();
    } else {
        // Reached when no ragged input was given, so a builder with nothing set, or with only one
        // dense tensor, fails here.
        VEXA_CHECK(_values.has_value());
        VEXA_CHECK(_weights.has_value());
        VEXA_CHECK(_values.value() != _weights.value());
        VEXA_CHECK(_values.value().getDimensions() == _weights.value().getDimensions());
        weightedMean.featureInput = _values;
        weightedMean.labels = _weights.value();
    }
    // Holds the saved tensor when called from deserialize; otherwise a new fp32 scalar is created.
    weightedMean.metric = _metric.value_or(Tensor(DataType::FP32, {1}));
    weightedMean.initialized = true;
    weightedMean.addToNetwork(_network.value());
    return weightedMean;
}

}  // namespace Vexa
