// See BatchNormalization.h.
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <array>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// The comma expression runs the registration while this constant is being initialised and then
// yields true, so the variable exists only for that side effect. The key has to stay equal to the
// type string written by architectureJson and checked by deserialize, or saved layers no longer
// match their loader.
const bool batchNormalizationRegistered =
    (TrainableLayer::register_layer("batch_normalization", BatchNormalization::deserialize), true);

/// A parameter of the layer, its constant start value and whether it trains.
struct ParameterRow {
    // Doubles as the parameter's name in the saved document, so renaming one makes deserialize
    // reject layers saved under the old name.
    const char *name;
    // The builder passes this as both the minimum and the maximum of a uniform initializer, which
    // turns the random range into a constant.
    float initialValue;
    // Also decides whether the builder hands the layer's optimizer to the parameter; the two
    // running statistics are false and get none.
    bool trainable;
};

// An identity normalisation of zero-mean, unit-variance data until training moves it.
constexpr std::array<ParameterRow, 4> kParameters = {{{"weights", 1.0f, true},
                                                      {"biases", 0.0f, true},
                                                      {"running_mean", 0.0f, false},
                                                      {"running_variance", 1.0f, false}}};

/// The implementation layer normalises [N, C], [N, C, H, W] and [N, C, D, H, W] batches.
bool isSupportedRank(size_t rank) { return rank == 1 || rank == 3 || rank == 4; }

/// The rules of the settings a layer is built or loaded with; the first broken one as its message.
std::optional<std::string> settingsFault(double factor, double epsilon, const std::vector<uint64_t> &inputDims) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well. Zero is refused and exactly 1 is accepted.
    if (!(factor > 0.0 && factor <= 1.0))
        return "BatchNormalization exponentialRunningAverageFactor must be in (0, 1].";
    // The implementation layer's own texts: a loaded document is refused as its stamp would be.
    if (epsilon < 0.0)
        return "BatchNormalization epsilon must be >= CUDNN_BN_MIN_EPSILON for cuDNN batch normalization.";
    // After the negative case above, this catches zero and NaN.
    if (!(epsilon > 0.0))
        return "BatchNormalization epsilon must be > 0.";
    // The dimensions exclude the batch, so an [N, C, H, W] batch arrives here as three dimensions.
    // Two dimensions, or none, are refused.
    if (!isSupportedRank(inputDims.size()))
        return "BatchNormalization feature inputs must have dimensions [C], [C, H, W] or [C, D, H, W].";
    return std::nullopt;
}

/// The saved count of observed batches; a fractional, negative or out-of-range count is refused.
uint64_t readNumItemsObserved(const nlohmann::json &savedLayer) {
    return VexaImplementation::checkedJsonMember<uint64_t>(savedLayer, "num_items_observed",
                                                           "Saved BatchNormalization layer document");
}

}  // namespace

// Writes the count held by this API object, which in this file only deserialize assigns. The count
// reached by a stamped layer is written by serialize instead.
nlohmann::json BatchNormalization::architectureJson() const {
    nlohmann::json j = normalizationArchitectureJson("batch_normalization");
    j["exponential_running_average_factor"] = exponentialRunningAverageFactor;
    j["epsilon"] = epsilon;
    j["num_items_observed"] = numItemsObserved;
    return j;
}

nlohmann::json BatchNormalization::serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                             bool saveOptimizerState,
                                             VexaImplementation::StampedNetwork &stampedNetwork) const {
    // The stamped network maps API layer ids to implementation layers, so this layer must have
    // been stamped into that network before it can be saved.
    const auto stamped = stampedNetwork.apiLayerToPhysicalLayerShared.find(getId());
    VEXA_CHECK(stamped != stampedNetwork.apiLayerToPhysicalLayerShared.end());
    const auto batchNorm = std::dynamic_pointer_cast<VexaImplementation::BatchNormalization>(stamped->second);
    VEXA_CHECK(batchNorm != nullptr);
    nlohmann::json j = TrainableLayer::serialize(archiveWriter, stream, saveOptimizerState, stampedNetwork);
    // Set after the base class has built the document, so the live count from the implementation
    // layer is the one that ends up saved.
    j["num_items_observed"] = batchNorm->getNumItemsObserved();
    return j;
}

// Works in two steps: the count is read and checked now, while the returned function applies it to
// an implementation layer later. A malformed document therefore fails before any layer is changed.
// The function captures the number by value and does not need the document to outlive this call.
std::function<void(VexaImplementation::TrainableLayer &physical)> BatchNormalization::checkedRunningState(
    const nlohmann::json &savedLayer) const {
    const uint64_t observed = readNumItemsObserved(savedLayer);
    return [observed](VexaImplementation::TrainableLayer &physical) {
        auto *batchNorm = dynamic_cast<VexaImplementation::BatchNormalization *>(&physical);
        VEXA_CHECK(batchNorm != nullptr);
        batchNorm->setNumItemsObserved(observed);
    };
}

std::shared_ptr<VexaImplementation::Layer> BatchNormalization::stamp(VexaImplementation::TensorPlacement placement,
                                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                     std::shared_ptr<Layer> drivingApiLayer,
                                                                     Tensor connectingApiTensor, bool inferenceOnly) const {
    // Parameters are stamped first because the implementation layer takes them in its constructor,
    // along with the observed batch count that the running statistics depend on.
    const auto parameters = stampParameters(connectingApiTensor);
    auto physical = std::make_shared<VexaImplementation::BatchNormalization>(
        placement, inferenceOnly, numItemsObserved, exponentialRunningAverageFactor, epsilon, DataType::FP32, parameters,
        static_cast<int64_t>(getId()));
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// Note [Running statistics survive a reload]
// The implementation layer moves the running statistics by max(factor, 1 / batches seen), so its
// first training batch replaces them outright. The count of batches seen is saved with the layer
// and handed back to the implementation layer when a loaded network is stamped: without it the
// first batch after a reload would overwrite the trained running statistics.
void BatchNormalization::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                                     Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "BatchNormalization", "batch_normalization");
    BatchNormalization layer;
    layer.exponentialRunningAverageFactor = VexaImplementation::checkedJsonMember<double>(
        j, "exponential_running_average_factor", "Saved BatchNormalization layer document");
    layer.epsilon = VexaImplementation::checkedJsonMember<double>(j, "epsilon", "Saved BatchNormalization layer document");
    layer.numItemsObserved = readNumItemsObserved(j);
    layer.readInputsAndOutputs(j, network, "BatchNormalization");
    // Must come before the calls to front() below, which are undefined on an empty vector.
    if (layer.featureInputs.empty())
        throw std::runtime_error("BatchNormalization deserialize requires at least one input.");
    const std::vector<uint64_t> inputDims = layer.featureInputs.front().getDimensions();
    // Builder setters never ran for a loaded layer, so the same limits are applied here, reported
    // as std::runtime_error. Passing also guarantees at least one dimension, which the parameter
    // check below relies on when it takes the first one as C.
    if (const std::optional<std::string> fault =
            settingsFault(layer.exponentialRunningAverageFactor, layer.epsilon, inputDims))
        throw std::runtime_error(*fault);
    for (const Tensor &input : layer.featureInputs)
        if (input.getDimensions() != inputDims || input.getDataType() != layer.featureInputs.front().getDataType())
            throw std::runtime_error("BatchNormalization serialized inputs must share one type and dimensions.");

    std::vector<std::string> order;
    for (const ParameterRow &row : kParameters)
        order.emplace_back(row.name);
    layer.readParameters(j, archiveReader, "BatchNormalization", order);
    for (const ParameterRow &row : kParameters) {
        if (!layer.hasParameter(row.name))
            throw std::runtime_error(std::string("BatchNormalization deserialize did not find required parameter '") +
                                     row.name + "'.");
        // Each parameter holds one value per channel: for inputs of [64, 32, 32] the only accepted
        // shape is [64].
        const std::shared_ptr<ParameterSpecification> parameter = layer.getParameterSpecification(row.name);
        if (parameter->getShape() != std::vector<uint64_t>{inputDims.front()} || parameter->getDtype() != DataType::FP32)
            throw std::runtime_error(std::string("BatchNormalization parameter '") + row.name +
                                     "' must be fp32 of dimensions [C].");
    }
    // All four names were found above, so a different count here means the document carries extra
    // parameters.
    if (layer.getParameters().size() != kParameters.size())
        throw std::runtime_error(
            "BatchNormalization deserialize expected exactly weights, biases, running_mean, and running_variance parameters.");
    layer.initialized = true;
    layer.addToNetwork(network);
}

BatchNormalization::Builder &BatchNormalization::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

BatchNormalization::Builder &BatchNormalization::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    _featureInputs.push_back(featureInput);
    // The new tensor is compared with the first one after being appended, so the first call
    // compares it with itself and needs no special case. Later inputs must match its type and
    // dimensions.
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    VEXA_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    return *this;
}

BatchNormalization::Builder &BatchNormalization::Builder::exponentialRunningAverageFactor(double exponentialRunningAverageFactor) {
    // Can be set only once, and the accepted range (0, 1] is the one settingsFault applies to
    // loaded layers.
    VEXA_CHECK(!_exponentialRunningAverageFactor.has_value());
    VEXA_CHECK(exponentialRunningAverageFactor > 0.0);
    VEXA_CHECK(exponentialRunningAverageFactor <= 1.0);
    _exponentialRunningAverageFactor = exponentialRunningAverageFactor;
    return *this;
}

BatchNormalization::Builder &BatchNormalization::Builder::epsilon(double epsilon) {
    VEXA_CHECK(!_epsilon.has_value());
    VEXA_CHECK(epsilon > 0.0);
    _epsilon = epsilon;
    return *this;
}

BatchNormalization::Builder &BatchNormalization::Builder::optimizer(std::shared_ptr<Optimizer> optimizer) {
    // A null pointer means no optimizer was chosen; build then leaves the parameters without one.
    VEXA_CHECK(this->_layerOptimizer == nullptr);
    _layerOptimizer = std::move(optimizer);
    return *this;
}

BatchNormalization BatchNormalization::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(!_featureInputs.empty());
    BatchNormalization layer;
    layer.featureInputs = _featureInputs;
    // Under the rule in the note above, the default takes over from the 20th batch, since 1 / 20 =
    // 0.05; before that the larger 1 / batches seen is used.
    layer.exponentialRunningAverageFactor = _exponentialRunningAverageFactor.value_or(0.05);
    layer.epsilon = _epsilon.value_or(0.0001);
    const std::vector<uint64_t> inputDims = _featureInputs.front().getDimensions();
    VEXA_CHECK(!inputDims.empty());
    // Dereferencing the result is sound because settingsFault returns a message at the latest for
    // the rank that just failed here.
    if (!isSupportedRank(inputDims.size()))
        throw std::invalid_argument(
            *settingsFault(layer.exponentialRunningAverageFactor, layer.epsilon, inputDims));

    // Creates the same four fp32 parameters of shape [C] that deserialize insists on, so a change
    // to shape, type or table must suit both paths.
    for (const ParameterRow &row : kParameters) {
        ParameterSpecification::Builder parameter;
        parameter.name(row.name)
            .shape({inputDims.front()})
            .dtype(DataType::FP32)
            .initializer(UniformRandom::Builder().minValue(row.initialValue).maxValue(row.initialValue).build())
            .trainable(row.trainable);
        if (row.trainable && _layerOptimizer != nullptr)
            parameter.optimizer(std::shared_ptr<Optimizer>(_layerOptimizer));
        layer.addParameter(std::make_shared<ParameterSpecification>(parameter.build()));
    }
    // Every input gets its output before the layer is added to the network.
    layer.createOutputsForInputs();
    layer.initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Vexa
