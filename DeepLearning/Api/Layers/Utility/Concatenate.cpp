// See Concatenate.h.
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedConcatenate.h"

#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/Concatenate.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// Joins two or more tensors along one axis, either all dense or all ragged over one row partition.
// The builder and the JSON loader run their inputs through the same two check functions, which
// also compute the output dimensions, so a reloaded layer keeps the rules of a new one. Both then
// connect the inputs and add the layer to the network as their last step. Stamping picks the dense
// or the ragged physical layer and connects the driving layer to it. The comma expression below
// registers the loader while static objects are initialised, before any saved layer is looked up
// by that name.
const bool concatenateRegistered = (Layer::register_layer("concatenate", Concatenate::deserialize), true);

/// "{input[0]=[4,8], input[1]=[4,3]}".
std::string inputShapes(const std::vector<Tensor> &inputs) {
    std::string text = "{";
    for (size_t i = 0; i < inputs.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::string("input[") + std::to_string(i) + "]=[";
        const std::vector<uint64_t> dimensions = inputs[i].getDimensions();
        for (size_t d = 0; d < dimensions.size(); ++d)
            text += (d == 0 ? "" : ",") + std::to_string(dimensions[d]);
        text += "]";
    }
    return text + "}";
}

// Keeps the order of the inputs. Callers append the row-partition token afterwards, so with three
// ragged inputs the token stands fourth in the connected list.
std::vector<Tensor> valuesOf(const std::vector<RaggedTensor> &inputs) {
    std::vector<Tensor> values;
    for (const RaggedTensor &input : inputs)
        values.push_back(input.getValues());
    return values;
}

/// The checks of build() over ragged inputs; returns the output's values dimensions.
std::vector<uint64_t> raggedOutputValuesDimensions(const std::vector<RaggedTensor> &inputs, uint32_t axis) {
    // Comes before front(), which is undefined on an empty vector.
    VEXA_CHECK(inputs.size() >= 2);
    const RaggedTensor &first = inputs.front();
    const std::vector<uint64_t> trailing = first.getTrailingDimensions();
    if (axis >= trailing.size())
        throw std::logic_error("Concatenate ragged API concatenation axis " + std::to_string(axis) +
                               " is out of range for trailing rank " + std::to_string(trailing.size()) + ".");
    // Starts at 0 because the loop below visits the first input too; the dense version starts from
    // the first input's extent and loops from 1.
    uint64_t extent = 0;
    for (const RaggedTensor &input : inputs) {
        // Joining happens inside each packed value, so value k of every input has to belong to the
        // same row. That holds only if the inputs use one partition.
        if (!input.sharesPartitionWith(first))
            throw std::logic_error("Concatenate RaggedTensor inputs must share the exact same row partition.");
        // The maximum per row is optional. The comparison of hasMaxValuesPerRow() comes first, and
        // the short circuit then reads getMaxValuesPerRow() only when both inputs have one.
        if (input.getBatchSize() != first.getBatchSize() || input.getMaxTotalValues() != first.getMaxTotalValues() ||
            input.getOffsetsDataType() != first.getOffsetsDataType() ||
            input.getValuesDataType() != first.getValuesDataType() ||
            input.hasMaxValuesPerRow() != first.hasMaxValuesPerRow() ||
            (input.hasMaxValuesPerRow() && input.getMaxValuesPerRow() != first.getMaxValuesPerRow()))
            throw std::logic_error("Concatenate RaggedTensor inputs must share row-partition capacity metadata and values dtype.");
        // Equal rank is settled before the loop indexes both vectors with d and before own[axis]
        // is read, since axis was only checked against the first input's rank.
        const std::vector<uint64_t> own = input.getTrailingDimensions();
        if (own.size() != trailing.size())
            throw std::logic_error("Concatenate RaggedTensor inputs must have the same trailing rank.");
        for (size_t d = 0; d < own.size(); ++d)
            if (d != axis && own[d] != trailing[d])
                throw std::logic_error("Concatenate RaggedTensor non-concatenated trailing dimensions must match.");
        extent = checkedSum(extent, own[axis], "Concatenate output extent");
    }
    // A set drops repeated ids, so two inputs with ids 7 and 7 leave one entry against two inputs
    // and are refused.
    std::set<uint64_t> distinct;
    for (const RaggedTensor &input : inputs)
        distinct.insert(input.getValues().getId());
    if (distinct.size() != inputs.size())
        throw std::logic_error(
            "Concatenate RaggedTensor values inputs must be distinct tensors. Duplicate graph inputs cannot represent "
            "separate Concatenate ports.");
    // The values dimensions carry the packed-value axis in front of the trailing ones, hence axis
    // + 1. With trailing dimensions [8] and [3] and axis 0, the extent is 8 + 3 = 11 and [N, 8]
    // becomes [N, 11].
    std::vector<uint64_t> dimensions = first.getValuesDimensions();
    dimensions[axis + 1] = extent;
    return dimensions;
}

}  // namespace

// Compares each input with the first one and sums the extents along the axis, so [4, 8] and [4, 3]
// on axis 1 give [4, 11]. On axis 0 the same pair fails, because 8 and 3 differ off the axis. The
// shapes text is built before the checks so that the thrown messages can list every input.
std::vector<uint64_t> Concatenate::denseOutputDimensions(const std::vector<Tensor> &_featureInputs, uint32_t axis) {
    VEXA_CHECK(_featureInputs.size() >= 2);
    const std::string shapes = inputShapes(_featureInputs);
    const std::vector<uint64_t> first = _featureInputs.front().getDimensions();
    const size_t rank = first.size();
    // Must precede the read of first[axis]. An input of rank 0 fails here for every axis.
    if (axis >= rank)
        throw std::logic_error("Concatenate API concatenation axis " + std::to_string(axis) +
                               " is out of range for input rank " + std::to_string(rank) + ". input_shapes=" + shapes +
                               ". API tensor dimensions exclude the batch dimension, so valid axes are 0 through rank - 1.");
    uint64_t extent = first[axis];
    for (size_t i = 1; i < _featureInputs.size(); ++i) {
        const std::vector<uint64_t> own = _featureInputs[i].getDimensions();
        // The rank comes first among the checks of an input, because the loop over j and the read
        // of own[axis] below rely on own having rank entries.
        if (own.size() != rank)
            throw std::logic_error("Concatenate API rank mismatch at input[" + std::to_string(i) +
                                   "]. concatenation_axis=" + std::to_string(axis) + ", expected_rank=" +
                                   std::to_string(rank) + ", actual_rank=" + std::to_string(own.size()) +
                                   ", input_shapes=" + shapes +
                                   ". All inputs must have the same rank and identical logical dimensions except on the "
                                   "concatenation axis.");
        if (_featureInputs[i].getDataType() != _featureInputs.front().getDataType())
            throw std::logic_error("Concatenate API data type mismatch between input[0] and input[" + std::to_string(i) +
                                   "] (" +
                                   dataTypeMismatchDetail("input[0]", _featureInputs.front().getDataType(),
                                                          "input[" + std::to_string(i) + "]",
                                                          _featureInputs[i].getDataType()) +
                                   "). input_shapes=" + shapes +
                                   ". Convert inputs to the same storage data type before concatenating them.");
        for (size_t j = 0; j < rank; ++j)
            if (j != axis && own[j] != first[j])
                throw std::logic_error(
                    "Concatenate API input shape mismatch at input[" + std::to_string(i) + "], logical dimension " +
                    std::to_string(j) + ". concatenation_axis=" + std::to_string(axis) + ", expected_dimension=" +
                    std::to_string(first[j]) + ", actual_dimension=" + std::to_string(own[j]) + ", input_shapes=" +
                    shapes + ". All inputs must have identical logical dimensions except on concatenation axis " +
                    std::to_string(axis) +
                    ". Check sequence/window lengths, preserved prefix dimensions, and whether the intended axis was "
                    "selected.");
        // Plain uint64_t addition would wrap around silently, so the running extent goes through
        // checkedSum, with a label for its message.
        extent = checkedSum(extent, own[axis], "Concatenate output extent");
    }
    std::set<uint64_t> uniqueFeatureInputs;
    // Each input needs an id of its own, as in the ragged checks: feeding one tensor in twice
    // leaves fewer ids than inputs and fails the check below.
    for (const Tensor &input : _featureInputs)
        uniqueFeatureInputs.insert(input.getId());
    VEXA_CHECK(uniqueFeatureInputs.size() == _featureInputs.size());
    std::vector<uint64_t> dimensions = first;
    dimensions[axis] = extent;
    return dimensions;
}

// Only the first input's token is connected, since all the inputs share its partition, so it is
// the only tensor with a requirement here. isRagged() is tested first because front() on an empty
// vector is undefined for dense use.
int Concatenate::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && tensor.getId() == raggedFeatureInputs.front().getRowPartitionToken().getId())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT;
    return 0;
}

uint64_t Concatenate::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    requireBuilt();
    const std::string what = "Concatenate memory requirement";
    // If the first input takes 32 bytes and the output 44, dense use with a batch of 4 reports (32
    // + 44) * 4 = 304 bytes, while ragged use reports 76.
    const uint64_t bytes = checkedSum(checkedTensorBytes(featureInputs.front(), what),
                                      checkedTensorBytes(featureOutputs.front(), what), what);
    // Ragged tensor dimensions already include the batch through their packed-value axis, so
    // multiplying by batchSize would count it twice.
    return isRagged() ? bytes : checkedProduct(bytes, batchSize, what);
}

// The keys written here are those deserialize() reads, so a renamed key has to change in both
// places. Dense loading takes "inputs" and "outputs"; ragged loading ignores these and takes
// "ragged_inputs" and "ragged_output", which are written only when "use_ragged" is true.
nlohmann::json Concatenate::architectureJson() const {
    nlohmann::json j = operationJsonHeader();
    j["concatenation_axis"] = concatenationAxis;
    j["use_ragged"] = isRagged();
    j["inputs"] = nlohmann::json::array();
    for (const Tensor &input : featureInputs)
        j["inputs"].push_back(input.architectureJson());
    j["outputs"] = nlohmann::json::array({featureOutputs.front().architectureJson()});
    if (isRagged()) {
        j["ragged_inputs"] = nlohmann::json::array();
        for (const RaggedTensor &input : raggedFeatureInputs)
            j["ragged_inputs"].push_back(input.architectureJson());
        // The optional can be dereferenced because build() and deserializeRagged() both set the
        // ragged output whenever they set the ragged inputs.
        j["ragged_output"] = raggedFeatureOutput->architectureJson();
    }
    return j;
}

std::shared_ptr<VexaImplementation::Layer> Concatenate::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const {
    requireBuilt();
    // The port follows from which tensor is being connected, so the caller has to pass the tensor
    // this connection is for.
    const int port = getConnectionType(connectingApiTensor);
    // The implementation counts the batch (for ragged inputs the packed values) as axis 0.
    std::shared_ptr<VexaImplementation::Layer> physical;
    // For dense inputs of [4, 8], interface axis 1 becomes axis 2 of [batch, 4, 8]. The count
    // given to the ragged layer covers the values inputs only, without the row-partition token.
    if (isRagged())
        physical = std::make_shared<VexaImplementation::RaggedConcatenate>(
            static_cast<uint32_t>(raggedFeatureInputs.size()), concatenationAxis + 1, raggedFeatureInputs.front().getBatchSize());
    else
        physical = std::make_shared<VexaImplementation::Concatenate>(static_cast<uint32_t>(featureInputs.size()),
                                                                     concatenationAxis + 1);
    physical->setConstructForInferenceOnly(inferenceOnly);
    // Without a driving interface layer there is nothing to ask for an output port, so connection
    // type 0 is used.
    const int drivingConnectionType = drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(physical.get(), drivingConnectionType, port);
    return physical;
}

void Concatenate::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "Concatenate");
    // A document without "use_ragged" is read as dense.
    if (j.value("use_ragged", false)) {
        deserializeRagged(j, network);
        return;
    }
    const nlohmann::json &savedInputs = j.at("inputs");
    if (!savedInputs.is_array() || savedInputs.size() < 2)
        throw std::runtime_error("Concatenate::deserialize requires at least two inputs.");
    std::vector<Tensor> inputs;
    // Inputs are looked up in the network by their saved id instead of being created, which ties
    // the layer to tensors the network already knows. Their saved order is kept as the input
    // order.
    for (const nlohmann::json &input : savedInputs)
        inputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved Concatenate layer document")));
    const nlohmann::json &savedOutputs = j.at("outputs");
    if (!savedOutputs.is_array() || savedOutputs.size() != 1)
        throw std::runtime_error("Concatenate::deserialize requires exactly one output.");
    const Tensor output = Tensor::deserialize(savedOutputs.front());
    const uint32_t axis =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "concatenation_axis", "Saved Concatenate layer document");
    // A saved layer is held to the builder's rules.
    std::vector<uint64_t> dimensions;
    // The shared checks throw std::logic_error, which suits misuse of the builder. For a bad saved
    // document the error is rethrown as std::runtime_error with the loader's name in front.
    try {
        dimensions = denseOutputDimensions(inputs, axis);
    } catch (const std::exception &error) {
        throw std::runtime_error(std::string("Concatenate::deserialize: ") + error.what());
    }
    // The output dimensions are computed again rather than believed: for [4, 8] and [4, 3] on axis
    // 1, a saved output of [4, 12] is refused because the inputs give 11.
    if (dimensions != output.getDimensions() || output.getDataType() != inputs.front().getDataType())
        throw std::runtime_error("Concatenate::deserialize: the saved output does not match the concatenated inputs.");
    Concatenate concatenate;
    concatenate.concatenationAxis = axis;
    concatenate.connectSingleOutput(inputs, output);
    // Reached only once every check has passed, so a refused document adds no Concatenate layer to
    // the network.
    concatenate.addToNetwork(network);
}

// The ragged counterpart of the dense loading above. It rebuilds each ragged input from its own
// JSON, repeats the builder's checks, then restores the same fields build() sets.
void Concatenate::deserializeRagged(const nlohmann::json &j, Network *network) {
    const nlohmann::json &savedInputs = j.at("ragged_inputs");
    if (!savedInputs.is_array() || savedInputs.size() < 2)
        throw std::runtime_error("Concatenate::deserialize requires at least two ragged inputs.");
    std::vector<RaggedTensor> inputs;
    for (const nlohmann::json &input : savedInputs)
        inputs.push_back(SegmentedPrimitiveDetail::reconstructInput(input, network, "Concatenate"));
    const uint32_t axis =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "concatenation_axis", "Saved Concatenate layer document");
    // A saved layer is held to the builder's rules.
    std::vector<uint64_t> dimensions;
    try {
        dimensions = raggedOutputValuesDimensions(inputs, axis);
    } catch (const std::exception &error) {
        throw std::runtime_error(std::string("Concatenate::deserialize: ") + error.what());
    }
    // Comparing with the first input is enough, since the checks above have established that all
    // inputs share its partition.
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_output"), savedInputs.front(), inputs.front(),
                                                                   "Concatenate");
    const Tensor output = Tensor::deserialize(j.at("ragged_output").at("values"));
    if (dimensions != output.getDimensions() || output.getDataType() != inputs.front().getValuesDataType())
        throw std::runtime_error("Concatenate::deserialize: the saved output does not match the concatenated inputs.");
    Concatenate concatenate;
    concatenate.concatenationAxis = axis;
    // The order must match build(): the values tensors first, then the first input's token.
    // Otherwise a reloaded layer would have its inputs on other ports than the saved one.
    std::vector<Tensor> ports = valuesOf(inputs);
    ports.push_back(inputs.front().getRowPartitionToken());
    concatenate.raggedFeatureInputs = inputs;
    // The output takes the first input's row partition with new values, because joining inside
    // each value leaves the rows unchanged.
    concatenate.raggedFeatureOutput = inputs.front().withValues(output);
    concatenate.connectSingleOutput(ports, output);
    concatenate.addToNetwork(network);
}

Concatenate::Builder &Concatenate::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    // Only the address is kept, so the network must still exist when build() uses it.
    _network = &network;
    return *this;
}

Concatenate::Builder &Concatenate::Builder::featureInput(Tensor _featureInput) {
    // Once a ragged input has been given, a dense one is refused; the ragged overload has the
    // mirrored check.
    VEXA_CHECK(_raggedFeatureInputs.empty());
    VEXA_CHECK(_featureInput.isInitialized());
    VEXA_CHECK(!_featureInput.getDimensions().empty());
    _featureInputs.push_back(std::move(_featureInput));
    // Runs after the push because the parameter has been moved from by then. The first input is
    // compared with itself and passes.
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    return *this;
}

// Types and partitions are not compared here; build() does that for all ragged inputs together.
Concatenate::Builder &Concatenate::Builder::featureInput(RaggedTensor _featureInput) {
    VEXA_CHECK(_featureInputs.empty());
    VEXA_CHECK(_featureInput.isInitialized());
    _raggedFeatureInputs.push_back(std::move(_featureInput));
    return *this;
}

Concatenate::Builder &Concatenate::Builder::concatenationAxis(uint32_t axis) {
    VEXA_CHECK(!this->_concatenationAxis.has_value());
    // The range is not checked here, since the inputs may be given later; build() checks it
    // against their rank.
    _concatenationAxis = axis;
    return *this;
}

Concatenate Concatenate::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_concatenationAxis.has_value());
    // The two are equal when both lists are empty or both are filled. The setters already refuse a
    // mixture, so in practice this catches a builder that was given no input.
    if (_featureInputs.empty() == _raggedFeatureInputs.empty())
        throw std::logic_error("Concatenate requires either dense Tensor inputs or RaggedTensor inputs, but not a mixture.");
    Concatenate concatenate;
    concatenate.concatenationAxis = *_concatenationAxis;
    if (!_featureInputs.empty()) {
        const std::vector<uint64_t> dimensions = denseOutputDimensions(_featureInputs, *_concatenationAxis);
        // The output gets the inputs' common data type, which both the setter and
        // denseOutputDimensions() have checked.
        concatenate.connectSingleOutput(_featureInputs, Tensor(_featureInputs.front().getDataType(), dimensions));
    } else {
        const std::vector<uint64_t> dimensions = raggedOutputValuesDimensions(_raggedFeatureInputs, *_concatenationAxis);
        const Tensor output(_raggedFeatureInputs.front().getValuesDataType(), dimensions);
        std::vector<Tensor> inputs = valuesOf(_raggedFeatureInputs);
        // The token goes last, so input i keeps position i.
        inputs.push_back(_raggedFeatureInputs.front().getRowPartitionToken());
        concatenate.raggedFeatureInputs = _raggedFeatureInputs;
        concatenate.raggedFeatureOutput = _raggedFeatureInputs.front().withValues(output);
        concatenate.connectSingleOutput(inputs, output);
    }
    concatenate.addToNetwork(*_network);
    return concatenate;
}

}  // namespace Vexa
