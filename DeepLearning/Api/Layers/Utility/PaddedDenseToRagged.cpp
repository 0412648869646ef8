// See PaddedDenseToRagged.h.
#include "DeepLearning/Api/Layers/Utility/PaddedDenseToRagged.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/PaddedDenseToRagged.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;

namespace {

// Runs during static initialisation. The comma expression registers deserialize under the
// "layer_type" string and then yields true, so the constant exists for that side effect alone. The
// string has to stay equal to the one architectureJson writes and the one deserialize checks, or
// saved layers can no longer be loaded.
const bool paddedDenseToRaggedRegistered =
    (Layer::register_layer("padded_dense_to_ragged", PaddedDenseToRagged::deserialize), true);

// Swaps the padded width for the partition's total capacity and keeps the trailing dimensions:
// dense [8, 16] over a partition of at most 100 values gives [100, 16]. The dense tensor needs at
// least one dimension because begin() + 1 is taken unconditionally; build and deserialize both
// test for that before calling.
std::vector<uint64_t> raggedValuesDimensions(const Tensor &featureInput, const RaggedTensor &partitionInput) {
    const std::vector<uint64_t> dense = featureInput.getDimensions();
    std::vector<uint64_t> dimensions = {partitionInput.getMaxTotalValues()};
    dimensions.insert(dimensions.end(), dense.begin() + 1, dense.end());
    return dimensions;
}

/// A loaded layer is held to the placement capacity of 32 bits as a built one is.
void requirePlaceableBatch(const RaggedTensor &partitionInput) {
    if (partitionInput.getBatchSize() == 0 || partitionInput.getBatchSize() > kRaggedBatchCapacity)
        throw std::invalid_argument(
            "PaddedDenseToRagged requires a non-zero partition batch size within uint32 placement capacity.");
}

}  // namespace

// Does no validation itself; build and deserialize check shapes and capacities first. withValues
// places the output values on the input's own partition, so both ragged tensors describe the same
// rows.
PaddedDenseToRagged::PaddedDenseToRagged(Tensor featureInput, RaggedTensor partitionInput, Tensor outputValues)
    : featureInput(featureInput), partitionInput(partitionInput), output(partitionInput.withValues(outputValues)) {
    // The order is a contract with getInputPortName: index 0 holds the padded values, index 1 the
    // row-partition token. The partition's own values are not an input, since only its row
    // structure is needed.
    featureInputs = {featureInput, partitionInput.getRowPartitionToken()};
    featureOutputs = {output.getValues()};
    initialized = true;
}

std::vector<Tensor> PaddedDenseToRagged::rowPartitionTokenInputs() const {
    // The token is read only from an initialized partition; otherwise the layer reports no token
    // inputs.
    if (!partitionInput.isInitialized())
        return {};
    return {partitionInput.getRowPartitionToken()};
}

// A tensor at neither port gets an empty result rather than an exception, unlike
// outputTensorDimensionsIncludeBatch, which throws for a foreign tensor.
std::optional<std::string> PaddedDenseToRagged::getInputPortName(const Tensor &tensor) const {
    if (tensor == featureInputs[0])
        return "padded_values";
    if (tensor == featureInputs[1])
        return "offsets";
    return std::nullopt;
}

std::optional<std::string> PaddedDenseToRagged::getOutputPortName(const Tensor &tensor) const {
    if (tensor == featureOutputs.front())
        return "values";
    return std::nullopt;
}

bool PaddedDenseToRagged::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    // The leading dimension is already the capacity for the whole batch, so a caller must not
    // multiply by the batch size again: values of [100, 16] are 1600 elements for the batch as a
    // whole.
    if (tensor == featureOutputs.front())
        return true;
    throw std::invalid_argument("Tensor is not an output of this PaddedDenseToRagged layer.");
}

uint64_t PaddedDenseToRagged::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                    VexaImplementation::TensorPlacement) const {
    const uint64_t bytes = getOutputTensorBytes(batchSize);
    // Tested before the addition because unsigned arithmetic would wrap silently: UINT64_MAX - 3
    // plus 4 gives 0, which would pass for a tiny requirement.
    if (bytes > UINT64_MAX - 4)
        throw std::overflow_error("PaddedDenseToRagged output size overflows uint64_t.");
    return bytes + 4;
}

PaddedDenseToRagged::Builder &PaddedDenseToRagged::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("PaddedDenseToRagged network may only be set once.");
    // Only the address is kept, so the network has to outlive the builder's use.
    _network = &network;
    return *this;
}

PaddedDenseToRagged::Builder &PaddedDenseToRagged::Builder::featureInput(Tensor featureInput) {
    if (_featureInput.has_value())
        throw std::runtime_error("PaddedDenseToRagged feature input may only be set once.");
    // A tensor without dimensions is refused because dimension 0 is read as the padded width.
    if (!featureInput.isInitialized() || featureInput.getDimensions().empty())
        throw std::invalid_argument(
            "PaddedDenseToRagged feature input must be an initialized padded tensor with shape [width, ...].");
    _featureInput = featureInput;
    return *this;
}

PaddedDenseToRagged::Builder &PaddedDenseToRagged::Builder::partitionInput(RaggedTensor partitionInput) {
    if (_partitionInput.has_value())
        throw std::runtime_error("PaddedDenseToRagged partition input may only be set once.");
    if (!partitionInput.isInitialized())
        throw std::invalid_argument("PaddedDenseToRagged partition input must be initialized.");
    // Whether the partition carries max_values_per_row, and whether its batch size fits, is left
    // to build.
    _partitionInput = partitionInput;
    return *this;
}

// Every check comes before addToNetwork, so a refused configuration leaves the network as it was.
PaddedDenseToRagged PaddedDenseToRagged::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value() || !_partitionInput.has_value())
        throw std::runtime_error("PaddedDenseToRagged requires network, featureInput, and partitionInput.");
    if (!_partitionInput->hasMaxValuesPerRow())
        throw std::invalid_argument("PaddedDenseToRagged requires partitionInput.max_values_per_row.");
    requirePlaceableBatch(*_partitionInput);
    const std::vector<uint64_t> dense = _featureInput->getDimensions();
    if (dense.empty())
        throw std::invalid_argument("PaddedDenseToRagged feature input must have logical shape [padded_width, ...].");
    // A full row needs a padded position for each of its values: width 8 accepts a maximum of 5 or
    // 8 and refuses 9. Surplus width is allowed.
    if (dense.front() < _partitionInput->getMaxValuesPerRow())
        throw std::invalid_argument("PaddedDenseToRagged padded width must be at least partitionInput.max_values_per_row.");
    PaddedDenseToRagged layer(*_featureInput, *_partitionInput,
                              Tensor(_featureInput->getDataType(), raggedValuesDimensions(*_featureInput, *_partitionInput)));
    layer.addToNetwork(_network.value());
    return layer;
}

// Both ragged tensors are written whole, although they share a partition, because deserialize
// compares the two descriptions.
json PaddedDenseToRagged::architectureJson() const {
    VEXA_CHECK(initialized);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "padded_dense_to_ragged"},
                {"feature_input", featureInput.architectureJson()},
                {"partition_input", partitionInput.architectureJson()},
                {"ragged_feature_output", output.architectureJson()}};
}

// Repeats build's rules on the stored document, then goes through the same constructor, so a
// loaded layer meets the same shape and capacity conditions as a built one.
void PaddedDenseToRagged::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "PaddedDenseToRagged", "padded_dense_to_ragged");
    VEXA_CHECK(network != nullptr);
    // Looked up by its saved id, so the network must already know this tensor when the layer is
    // loaded.
    const Tensor featureInput = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved PaddedDenseToRagged layer document"));
    const RaggedTensor partitionInput =
        SegmentedPrimitiveDetail::reconstructInput(j.at("partition_input"), network, "PaddedDenseToRagged");
    if (!partitionInput.hasMaxValuesPerRow())
        throw std::runtime_error("PaddedDenseToRagged serialized partition must carry max_values_per_row.");
    requirePlaceableBatch(partitionInput);
    const std::vector<uint64_t> dense = featureInput.getDimensions();
    // The empty test has to come first, as front() on an empty vector is undefined.
    if (dense.empty() || dense.front() < partitionInput.getMaxValuesPerRow())
        throw std::runtime_error("PaddedDenseToRagged serialized dense input is narrower than partition.max_values_per_row.");
    // After this check only the values tensor of the stored output is used; the constructor
    // derives the output's partition again from partitionInput.
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_feature_output"), j.at("partition_input"),
                                                                   partitionInput, "PaddedDenseToRagged");
    const Tensor outputValues = Tensor::deserialize(j.at("ragged_feature_output").at("values"));
    // The expected shape comes from the same helper as in build. For dense [8, 16] and capacity
    // 100, the stored values must be [100, 16] and of the dense input's data type.
    if (outputValues.getDataType() != featureInput.getDataType() ||
        outputValues.getDimensions() != raggedValuesDimensions(featureInput, partitionInput))
        throw std::runtime_error(
            "PaddedDenseToRagged serialized output values do not match dense input geometry and partition capacity.");
    PaddedDenseToRagged(featureInput, partitionInput, outputValues).addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> PaddedDenseToRagged::stamp(VexaImplementation::TensorPlacement,
                                                                      std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                      std::shared_ptr<Layer> drivingApiLayer,
                                                                      Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    // The API shape leaves out the batch, so it is put in front here: batch 4 with [8, 16] becomes
    // [4, 8, 16]. The partition and output descriptors are passed on without such a step.
    std::vector<uint64_t> dimensions = {partitionInput.getBatchSize()};
    for (const uint64_t dimension : featureInput.getDimensions())
        dimensions.push_back(dimension);
    auto physical = std::make_shared<VexaImplementation::PaddedDenseToRagged>(
        VexaImplementation::TensorDescriptor(featureInput.getDataType(), dimensions), partitionInput.getDescriptor(),
        output.getDescriptor());
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
