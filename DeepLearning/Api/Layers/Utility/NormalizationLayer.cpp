// See NormalizationLayer.h.
#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Holds what normalization layers share: shape checks, input port numbering, release of outputs
// while a graph is traversed, saving and loading, and builder options. In a traversal where all
// inputs must be connected, informThatInputConnectionMade() records ports and
// getOutputsFromInput() releases outputs whose ports are complete, until
// resetGraphTraversalState() clears that state. On loading, readInputsAndOutputs() has to precede
// readRaggedMetadata(), which checks against the tensors it restored. The dense and ragged input
// and output lists run in parallel, with index k meaning the same application in each.
constexpr int kDeviceActiveCount = 2;

// Shape errors surface as std::invalid_argument, while the other explicit throws in this layer are
// std::runtime_error.
[[noreturn]] void refuseNormalizationLayer(const std::string &message) { throw std::invalid_argument(message); }

}  // namespace

bool NormalizationLayer::isNormalizationInputDataType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16;
}

// Multiplies the dimensions together, so {4, 8, 16} gives 4, then 32, then 512. An empty list is
// refused instead of counting as 1.
uint64_t NormalizationLayer::checkedFeatureCount(const std::string &layer, const std::vector<uint64_t> &dims,
                                                 const std::string &label) {
    if (dims.empty())
        refuseNormalizationLayer(layer + " " + label + " must contain at least one dimension.");
    uint64_t count = 1;
    for (const uint64_t dim : dims) {
        // A zero has to be caught by itself: it would turn the product into 0 without triggering
        // the overflow test.
        if (dim == 0)
            refuseNormalizationLayer(layer + " " + label + " dimensions must be non-zero.");
        // The builtin returns true when the product does not fit, for example for {2^32, 2^32},
        // and otherwise leaves the new product in count.
        if (__builtin_mul_overflow(count, dim, &count))
            refuseNormalizationLayer(layer + " " + label + " feature count overflows uint64_t.");
    }
    return count;
}

void NormalizationLayer::validateNormalizedShapeForInput(const std::string &layer, const std::vector<uint64_t> &inputDims,
                                                         const std::vector<uint64_t> &normalizedShape) {
    if (inputDims.empty())
        refuseNormalizationLayer(layer + " feature input must have at least one feature dimension.");
    // Has to come before the comparison below, which steps back from the end of inputDims by the
    // rank of normalizedShape and would otherwise start before its beginning.
    if (normalizedShape.size() > inputDims.size())
        refuseNormalizationLayer(layer + " normalizedShape rank cannot exceed feature input rank.");
    // For input {4, 8, 16} the shape {8, 16} is compared from index 1 and accepted, while {4, 8}
    // is refused. An empty shape compares equal and passes here; checkedFeatureCount() is the
    // check that refuses an empty list.
    if (!std::equal(normalizedShape.begin(), normalizedShape.end(), inputDims.end() - normalizedShape.size()))
        refuseNormalizationLayer(layer + " normalizedShape must match trailing feature input dimensions.");
}

// A ragged input takes two ports, its values and its row partition token, so three ragged inputs
// give six ports. Auxiliary inputs are not counted.
uint32_t NormalizationLayer::featurePortCount() const {
    return static_cast<uint32_t>(isRagged() ? 2 * raggedFeatureInputs.size() : featureInputs.size());
}

// The position in this list is the port number that the rest of the class works with. Ragged input
// k has its values at port 2k and its token at 2k + 1, and getOutputsFromInput() relies on that
// layout.
std::vector<Tensor> NormalizationLayer::getFeatureInputs() const {
    std::vector<Tensor> ports;
    if (isRagged()) {
        for (const RaggedTensor &input : raggedFeatureInputs) {
            ports.push_back(input.getValues());
            ports.push_back(input.getRowPartitionToken());
        }
    } else {
        ports = featureInputs;
    }
    // Auxiliary inputs go last, so their ports start at featurePortCount() and leave the feature
    // port numbers unchanged.
    for (const Tensor &auxiliary : auxiliaryInputs())
        ports.push_back(auxiliary);
    return ports;
}

// One tensor can occupy several ports: two ragged inputs sharing a row partition token yield ports
// 1 and 3 for it. An empty result means that the tensor is not an input of this layer.
std::vector<uint32_t> NormalizationLayer::inputPortIndicesForTensor(const Tensor &tensor) const {
    // Dense ports match by id, ragged ones by original id (Note [Normalisation ports]).
    const std::vector<Tensor> inputs = getFeatureInputs();
    std::vector<uint32_t> ports;
    for (uint32_t port = 0; port < inputs.size(); ++port)
        if (isRagged() ? inputs[port].getOriginalId() == tensor.getOriginalId() : inputs[port].getId() == tensor.getId())
            ports.push_back(port);
    return ports;
}

Tensor NormalizationLayer::getFeatureOutput(Tensor input) const {
    const auto it = outputTensorFromInputTensor.find(input);
    if (it == outputTensorFromInputTensor.end())
        throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
    return it->second;
}

// Hands out the ports of a tensor in turn, so repeated connections of one tensor land on different
// ports. A token on ports 1 and 3 gets 1, then 3, then 1 again. The caller supplies the cursors,
// which keeps separate sequences independent.
std::optional<uint32_t> NormalizationLayer::nextPort(const Tensor &tensor, std::map<uint64_t, uint32_t> &cursors) const {
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (ports.empty())
        return std::nullopt;
    // A tensor seen for the first time starts at cursor 0. Unknown tensors have already returned,
    // so they leave no entry behind.
    uint32_t &cursor = cursors[tensor.getOriginalId()];
    return ports[cursor++ % ports.size()];
}

// Has to be called for a connection before getOutputsFromInput() can count it. When a single input
// is enough to drive its output there is nothing to record.
void NormalizationLayer::informThatInputConnectionMade(Tensor tensor) {
    if (!mustConnectAllInputsToDriveOutput())
        return;
    const std::optional<uint32_t> port = nextPort(tensor, connectionMadeCursor);
    if (!port.has_value())
        throw std::runtime_error(getLayerType() + " informed of connection for unknown " +
                                 std::string(isRagged() ? "ragged input tensor." : "input tensor."));
    // Records the port and not the tensor, since a tensor feeding two ports must be connected
    // twice.
    connectedPorts.insert(*port);
}

// Returns the outputs that have become ready, which may be none or several. Inputs that need no
// partner release their own output at once.
std::vector<Tensor> NormalizationLayer::getOutputsFromInput(Tensor tensor) {
    if (!mustConnectAllInputsToDriveOutput())
        return {getFeatureOutput(tensor)};
    if (inputPortIndicesForTensor(tensor).empty())
        throw std::runtime_error(getLayerType() + " received an unknown " +
                                 std::string(isRagged() ? "ragged input tensor." : "input tensor."));
    // With auxiliary inputs there is one output, held back until all ports are connected. One
    // dense feature input and two auxiliaries need 1 + 2 = 3 connected ports.
    if (!auxiliaryInputs().empty()) {
        if (auxiliaryOutputEmitted || connectedPorts.size() != featurePortCount() + auxiliaryInputs().size())
            return {};
        // Later calls in the same traversal now return nothing, so the output is not released
        // twice.
        auxiliaryOutputEmitted = true;
        return {featureOutputs.front()};
    }
    std::vector<Tensor> released;
    for (uint32_t applicationIndex = 0; applicationIndex < raggedFeatureInputs.size(); ++applicationIndex) {
        // An application is ready when both its values port and its token port are connected. With
        // ports 0, 1 and 2 connected, application 0 is released and application 1 waits for port
        // 3. All applications are scanned because they do not depend on the order in which ports
        // arrive.
        if (emittedApplications.count(applicationIndex) != 0 || connectedPorts.count(2 * applicationIndex) == 0 ||
            connectedPorts.count(2 * applicationIndex + 1) == 0)
            continue;
        VEXA_CHECK(applicationIndex < featureOutputs.size());
        emittedApplications.insert(applicationIndex);
        released.push_back(featureOutputs[applicationIndex]);
    }
    return released;
}

// Inputs are searched before outputs, and the result is the port or list index of the match. An
// input port and an output index can therefore be the same number.
int NormalizationLayer::getConnectionType(Tensor connectingTensor) const {
    if (mustConnectAllInputsToDriveOutput()) {
        // Uses its own cursor, so asking for a connection type does not advance the sequence that
        // informThatInputConnectionMade() follows. Both give the same ports if they are called in
        // the same order for a tensor.
        if (const std::optional<uint32_t> port = nextPort(connectingTensor, connectionTypeCursor))
            return static_cast<int>(*port);
    } else {
        for (size_t i = 0; i < featureInputs.size(); ++i)
            if (featureInputs[i].getId() == connectingTensor.getId())
                return static_cast<int>(i);
    }
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i].getId() == connectingTensor.getId())
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
}

// Needed before the layer is traversed again. Left-over emitted marks would hold back outputs, old
// ports would release them too early, and the cursors would resume in the middle of a tensor's
// ports.
void NormalizationLayer::resetGraphTraversalState() {
    connectedPorts.clear();
    emittedApplications.clear();
    auxiliaryOutputEmitted = false;
    connectionTypeCursor.clear();
    connectionMadeCursor.clear();
}

// Row partition tokens get the special requirement; values and auxiliary tensors that are not such
// a token get 0. Matching is by original id, as for ragged ports.
int NormalizationLayer::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    for (const RaggedTensor &input : raggedFeatureInputs)
        if (input.getRowPartitionToken().getOriginalId() == tensor.getOriginalId())
            return kDeviceActiveCount;
    return 0;
}

bool NormalizationLayer::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    const bool isFeatureOutput = std::find(featureOutputs.begin(), featureOutputs.end(), tensor) != featureOutputs.end();
    VEXA_CHECK(isFeatureOutput);
    // A ragged values tensor spans the whole batch, so its dimensions already include it, whereas
    // dense dimensions leave the batch out.
    return isRagged();
}

// In the ragged case batchSize is ignored, because multiplying by it would count the batch twice.
uint64_t NormalizationLayer::getOutputTensorBytes(uint32_t batchSize) const {
    if (!isRagged())
        return TrainableLayer::getOutputTensorBytes(batchSize);
    VEXA_CHECK(!featureOutputs.empty());
    // The builder options require inputs of equal type and dimensions, and outputs copy them, so
    // the first size stands for all. Two outputs of 4096 bytes give 8192.
    return featureOutputs.size() * featureOutputs.front().getTotalSizeInBytes();
}

nlohmann::json NormalizationLayer::normalizationArchitectureJson(const std::string &layerType) const {
    nlohmann::json j = TrainableLayer::architectureJson();
    // Set after the base document is built, so the name given by the derived layer replaces any
    // type the base wrote.
    j["layer_type"] = layerType;
    addFeatureTensorArraysJson(j, featureInputs, featureOutputs);
    return j;
}

void NormalizationLayer::writeRaggedMetadata(nlohmann::json &j) const {
    // Written for dense layers too; readRaggedMetadata() reads false, or a missing key, as dense.
    j["use_ragged"] = isRagged();
    if (!isRagged())
        return;
    j["ragged_inputs"] = nlohmann::json::array();
    j["ragged_outputs"] = nlohmann::json::array();
    for (size_t k = 0; k < raggedFeatureInputs.size(); ++k) {
        j["ragged_inputs"].push_back(raggedFeatureInputs[k].architectureJson());
        j["ragged_outputs"].push_back(raggedFeatureOutputs[k].architectureJson());
    }
}

// Expects featureInputs to be filled, along with raggedFeatureInputs in the same order if the
// layer is ragged. It appends to the output lists, so it must run once per layer.
void NormalizationLayer::createOutputsForInputs() {
    for (size_t k = 0; k < featureInputs.size(); ++k) {
        const Tensor &input = featureInputs[k];
        // Normalization keeps type and shape, so the output differs from its input just in being a
        // new tensor.
        const Tensor output(input.getDataType(), input.getDimensions());
        featureOutputs.push_back(output);
        outputTensorFromInputTensor[input] = output;
        inputTensorFromOutputTensor[output] = input;
        // The ragged output wraps the new values around the input's row partition, so rows keep
        // their boundaries.
        if (isRagged())
            raggedFeatureOutputs.push_back(raggedFeatureInputs[k].withValues(output));
    }
}

// Inputs are looked up in the network by saved id, so their producers must be loaded first, while
// outputs are rebuilt from the document.
void NormalizationLayer::readInputsAndOutputs(const nlohmann::json &j, Network *network, const std::string &className) {
    VEXA_CHECK(network != nullptr);
    for (const nlohmann::json &input : j.at("inputs"))
        featureInputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved normalization layer document")));
    for (const nlohmann::json &output : j.at("outputs"))
        featureOutputs.push_back(Tensor::deserialize(output));
    // The loop below indexes both lists with one counter, so their lengths must agree before it
    // starts.
    if (featureInputs.size() != featureOutputs.size())
        throw std::runtime_error(className + " deserialize expected equal numbers of inputs and outputs.");
    for (size_t k = 0; k < featureInputs.size(); ++k) {
        if (featureOutputs[k].getDataType() != featureInputs[k].getDataType() ||
            featureOutputs[k].getDimensions() != featureInputs[k].getDimensions())
            throw std::runtime_error(className + " serialized outputs must have their inputs' type and dimensions.");
        outputTensorFromInputTensor[featureInputs[k]] = featureOutputs[k];
        inputTensorFromOutputTensor[featureOutputs[k]] = featureInputs[k];
    }
}

// Rebuilds the ragged view over tensors that readInputsAndOutputs() has restored, and compares the
// redundant saved fields with the result, so a document that contradicts itself is refused.
void NormalizationLayer::readRaggedMetadata(const nlohmann::json &j, Network *network, const std::string &className) {
    if (!j.value("use_ragged", false))
        return;
    // Presence and length are settled here, so the indexed reads in the loop stay within the
    // arrays.
    if (!j.contains("ragged_inputs") || !j.contains("ragged_outputs") ||
        j.at("ragged_inputs").size() != featureInputs.size() || j.at("ragged_outputs").size() != featureOutputs.size())
        throw std::runtime_error(className + " serialized ragged metadata does not match its input/output arity.");
    for (size_t k = 0; k < featureInputs.size(); ++k) {
        const nlohmann::json &stored = j.at("ragged_inputs").at(k);
        // The document holds ids from when the network was saved, so the comparison is with the
        // original id and not the current one.
        if (stored.at("values").at("id") != featureInputs[k].getOriginalId())
            throw std::runtime_error(className + " serialized ragged input values must match the corresponding feature input.");
        const Tensor offsets = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            stored.at("offsets"), "id", "Saved normalization layer document"));
        // The bound on values per row is optional. When it is absent the tensor is built without
        // one, so hasMaxValuesPerRow() has to be asked before the bound is read.
        const RaggedTensor input =
            stored.contains("max_values_per_row")
                ? RaggedTensor(featureInputs[k], offsets,
                               VexaImplementation::checkedJsonMember<uint64_t>(stored, "max_values_per_row",
                                                                               "Saved normalization layer document"))
                : RaggedTensor(featureInputs[k], offsets);
        // Batch size and total capacity are not passed to the constructor, so the saved numbers
        // serve as a cross-check on the rebuilt tensor.
        if (input.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                        stored, "batch_size", "Saved normalization layer document") ||
            input.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                             stored, "max_total_values", "Saved normalization layer document"))
            throw std::runtime_error(className + " serialized ragged input metadata does not match reconstructed tensors.");
        const nlohmann::json &output = j.at("ragged_outputs").at(k);
        // An output that names no bound is accepted. One that names 128 needs an input bound of
        // 128; an input bound of 64, or none, is a mismatch.
        const bool sameBound =
            !output.contains("max_values_per_row") ||
            (input.hasMaxValuesPerRow() &&
             VexaImplementation::checkedJsonMember<uint64_t>(
                 output, "max_values_per_row", "Saved normalization layer document") == input.getMaxValuesPerRow());
        // The output must carry the values restored for index k and share the input's offsets,
        // because withValues() below reuses the input's row partition.
        if (!sameBound || output.at("values").at("id") != featureOutputs[k].getOriginalId() ||
            output.at("offsets").at("id") != stored.at("offsets").at("id") ||
            VexaImplementation::checkedJsonMember<uint64_t>(
                output, "batch_size", "Saved normalization layer document") != input.getBatchSize() ||
            VexaImplementation::checkedJsonMember<uint64_t>(
                output, "max_total_values", "Saved normalization layer document") != input.getMaxTotalValues())
            throw std::runtime_error(className +
                                     " serialized ragged output must preserve the input row partition and capacity metadata.");
        raggedFeatureInputs.push_back(input);
        raggedFeatureOutputs.push_back(input.withValues(featureOutputs[k]));
    }
}

// Restores parameters with the names in order first and the remaining ones after them. Order
// matters because stampParameters() returns the physical parameters in the sequence of
// getParameters().
void NormalizationLayer::readParameters(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                        const std::string &className, const std::vector<std::string> &order) {
    // A document without parameters is accepted and adds none.
    if (!j.contains("parameters"))
        return;
    const nlohmann::json &parameters = j.at("parameters");
    if (!parameters.is_object())
        throw std::runtime_error(className + " parameters must be an object keyed by parameter name.");
    std::map<std::string, std::shared_ptr<ParameterSpecification>> byName;
    for (const auto &[key, stored] : parameters.items()) {
        std::shared_ptr<ParameterSpecification> parameter = ParameterSpecification::deserialize(stored, archiveReader);
        // The name is stored twice, as key and inside the parameter. They must agree because the
        // ordering below goes by the key.
        if (parameter->getName() != key)
            throw std::runtime_error(className + " parameter key/name mismatch for '" + key + "'.");
        byName.emplace(key, std::move(parameter));
    }
    // JSON objects iterate by sorted key, which would put "biases" before "weights". With order
    // {weights, biases} and an extra saved "scale", the result is weights, biases, scale. Names in
    // order that were not saved are skipped.
    for (const std::string &name : order)
        if (const auto found = byName.find(name); found != byName.end()) {
            addParameter(found->second);
            // Removing the entry keeps the loop below from adding the parameter a second time.
            byName.erase(found);
        }
    for (const auto &[name, parameter] : byName)
        addParameter(parameter);
}

std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> NormalizationLayer::stampParameters(
    const Tensor &connectingApiTensor) const {
    VEXA_CHECK(initialized);
    // Ragged layers accept a values tensor, a token or an auxiliary input here, since any port may
    // be the connecting one. Dense layers need a feature input that has an output in the map.
    if (isRagged())
        VEXA_CHECK(!inputPortIndicesForTensor(connectingApiTensor).empty());
    else
        VEXA_CHECK(outputTensorFromInputTensor.find(connectingApiTensor) != outputTensorFromInputTensor.end());
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> physical;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        physical.push_back(parameter->stamp());
    }
    return physical;
}

// ---- The shared builder options ----

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::network(Network &network) {
    // The setters that guard a single value accept one call per builder; a second call fails the
    // check instead of replacing the first value.
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return self();
}

// May be called repeatedly, adding one application per call. Dense and ragged inputs cannot be
// mixed in one layer.
template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::featureInput(Tensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    VEXA_CHECK(this->_raggedFeatureInputs.empty());
    _featureInputs.push_back(featureInput);
    // Comparing with the first input is enough to keep all of them alike; for the first call it
    // compares the tensor with itself.
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    VEXA_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    return self();
}

// The constraint removes this overload from builders without ragged support, so such a call fails
// at compile time.
template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::featureInput(RaggedTensor featureInput)
    requires WithRagged
{
    VEXA_CHECK(featureInput.isInitialized());
    // Ragged calls fill both lists, so feature inputs without ragged ones can have come from the
    // dense overload alone. After one dense call the sizes are 1 and 0 and the check fails; after
    // one ragged call they are 1 and 1 and it passes.
    VEXA_CHECK(this->_featureInputs.empty() || !this->_raggedFeatureInputs.empty());
    _raggedFeatureInputs.push_back(featureInput);
    // The values tensor also enters the dense list, which keeps index k aligned for
    // createOutputsForInputs().
    _featureInputs.push_back(featureInput.getValues());
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    VEXA_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    // Applications share batch size, capacity and offsets type, in addition to the type and
    // dimensions of their values.
    VEXA_CHECK(_raggedFeatureInputs.back().getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
    VEXA_CHECK(_raggedFeatureInputs.back().getMaxTotalValues() == _raggedFeatureInputs.front().getMaxTotalValues());
    VEXA_CHECK(_raggedFeatureInputs.back().getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
    return self();
}

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::epsilon(double epsilon) {
    VEXA_CHECK(!this->_epsilon.has_value());
    _epsilon = epsilon;
    return self();
}

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::parameterDataType(DataType dataType) {
    VEXA_CHECK(!this->_parameterDataType.has_value());
    _parameterDataType = dataType;
    return self();
}

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::weightsInitializer(std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(this->_weightsInitializer == nullptr);
    _weightsInitializer = std::move(initializer);
    return self();
}

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::weightsOptimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_weightsOptimizer == nullptr);
    _weightsOptimizer = std::move(optimizer);
    return self();
}

// Exists just for builders with biases, as does biasesOptimizer().
template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::biasesInitializer(std::shared_ptr<Initializer> initializer)
    requires WithBiases
{
    VEXA_CHECK(this->_biasesInitializer == nullptr);
    _biasesInitializer = std::move(initializer);
    return self();
}

template <typename Derived, bool WithBiases, bool WithRagged>
Derived &NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::biasesOptimizer(std::shared_ptr<Optimizer> optimizer)
    requires WithBiases
{
    VEXA_CHECK(this->_biasesOptimizer == nullptr);
    _biasesOptimizer = std::move(optimizer);
    return self();
}

// Has to run before addParameters(), which reads the data type and dereferences the initializers.
// Values already set by the caller are kept.
template <typename Derived, bool WithBiases, bool WithRagged>
void NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::fillDefaults() {
    if (!_epsilon.has_value())
        _epsilon = 1e-5;
    if (!_parameterDataType.has_value())
        _parameterDataType = DataType::FP32;
    // Equal bounds turn the uniform draw into a constant, so weights start at 1 and, below, biases
    // at 0.
    if (_weightsInitializer == nullptr)
        _weightsInitializer = UniformRandom::Builder().minValue(1.0f).maxValue(1.0f).build();
    // This is an ordinary condition, so the bias members must exist even when WithBiases is false;
    // the initializer then stays null.
    if (WithBiases && _biasesInitializer == nullptr)
        _biasesInitializer = UniformRandom::Builder().minValue(0.0f).maxValue(0.0f).build();
}

// Adds trainable parameters of the given shape to the layer, using one data type for weights and
// biases.
template <typename Derived, bool WithBiases, bool WithRagged>
void NormalizationBuilderOptions<Derived, WithBiases, WithRagged>::addParameters(TrainableLayer &layer,
                                                                                const std::vector<uint64_t> &shape) const {
    const auto add = [&](const char *name, const std::shared_ptr<Initializer> &initializer,
                         const std::shared_ptr<Optimizer> &optimizer) {
        ParameterSpecification::Builder parameter;
        // The initializer is cloned, so the parameter does not share it with the builder or with a
        // layer built from the same options.
        parameter.name(name).shape(shape).dtype(_parameterDataType.value()).initializer(initializer->clone()).trainable(true);
        // An optimizer is optional. The cast makes a copy of the pointer to hand over, and the
        // builder keeps its own.
        if (optimizer != nullptr)
            parameter.optimizer(std::shared_ptr<Optimizer>(optimizer));
        layer.addParameter(std::make_shared<ParameterSpecification>(parameter.build()));
    };
    // Weights are added before biases, which fixes their order in the layer's parameter list.
    add("weights", _weightsInitializer, _weightsOptimizer);
    if (WithBiases)
        add("biases", _biasesInitializer, _biasesOptimizer);
}

// The builders that share the options, instantiated here so the setters are compiled once.
template class NormalizationBuilderOptions<LayerNorm::Builder, true, true>;
// Takes biases but no ragged inputs, so the ragged featureInput() overload is left out of this
// instantiation.
template class NormalizationBuilderOptions<InstanceNorm::Builder, true, false>;
// Takes ragged inputs but no biases. Since the setters are defined in a source file, another
// builder that uses these options needs its own instantiation here, or its calls will not link.
template class NormalizationBuilderOptions<RMSNorm::Builder, false, true>;

}  // namespace Vexa
