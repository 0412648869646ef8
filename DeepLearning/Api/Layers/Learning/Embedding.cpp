// The embedding layer's ports, memory, stamping and JSON (see Embedding.h; the builder is in
// EmbeddingBuilder.cpp).
#include "DeepLearning/Api/Layers/Learning/Embedding.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Layers/Learning/PortTurns.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Embedding.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {
// Runs the graph side of the embedding layer: it tracks ragged input ports, reports output memory,
// creates the device layer, and writes and reads the layer's JSON. A non-empty raggedFeatureInputs
// switches the methods from dense handling to port bookkeeping. In a ragged traversal,
// informThatInputConnectionMade records a port, getOutputsFromInput then releases outputs whose
// two ports are recorded, and getConnectionType names the port for a connection. These steps share
// sets and cursors that resetGraphTraversalState must clear before another traversal. The comma
// expression registers deserialize and then gives the constant its value.
const bool embeddingRegistered = (TrainableLayer::register_layer("embedding", Embedding::deserialize), true);
}  // namespace

// Does not stop at the first match, because one tensor can fill several ports. If ragged inputs 0
// and 1 share a row-partition token, that token yields ports {1, 3}, in ascending order. An
// unknown tensor yields an empty list, which callers test to reject it.
std::vector<uint32_t> Embedding::inputPortIndicesForTensor(const Tensor &tensor) const {
    std::vector<uint32_t> ports;
    for (size_t n = 0; n < raggedFeatureInputs.size(); ++n) {
        if (tensor.getOriginalId() == raggedFeatureInputs[n].getValues().getOriginalId())
            ports.push_back(static_cast<uint32_t>(2 * n));
        if (tensor.getOriginalId() == raggedFeatureInputs[n].getRowPartitionToken().getOriginalId())
            ports.push_back(static_cast<uint32_t>(2 * n + 1));
    }
    return ports;
}

// Lists values and token in turn, so a tensor's position here equals its port number. A token
// shared by two ragged inputs appears twice, once for each port.
std::vector<Tensor> Embedding::getFeatureInputs() const {
    if (raggedFeatureInputs.empty())
        return featureInputs;
    std::vector<Tensor> inputs;
    for (const RaggedTensor &ragged : raggedFeatureInputs) {
        inputs.push_back(ragged.getValues());
        inputs.push_back(ragged.getRowPartitionToken());
    }
    return inputs;
}

void Embedding::informThatInputConnectionMade(Tensor tensor) {
    if (raggedFeatureInputs.empty())
        return;
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (ports.empty())
        throw std::runtime_error("Embedding informed of a connection for an unknown ragged input tensor.");
    // A tensor with several ports reports one connection per call, so the cursor, which starts at
    // 0 for a new tensor id, selects the port that this call marks.
    connectedRaggedPorts.insert(nextPortInTurn(ports, connectionMadeCursor[tensor.getOriginalId()]));
}

// On the ragged path the input serves only to reject unknown tensors; readiness is judged from the
// recorded ports. With two ragged inputs and ports {0, 1, 2} recorded, only output 0 is returned,
// and output 1 follows once port 3 is recorded.
std::vector<Tensor> Embedding::getOutputsFromInput(Tensor input) {
    if (raggedFeatureInputs.empty())
        return TrainableLayer::getOutputsFromInput(input);
    if (inputPortIndicesForTensor(input).empty())
        throw std::runtime_error("Embedding received an unknown ragged input tensor.");
    std::vector<Tensor> ready;
    // The insert must stay last in the condition: it marks the output as emitted, so running it
    // before both ports are connected would lose that output for the rest of the traversal. Its
    // second result is false on a repeat, which keeps an output from being released twice.
    for (uint32_t n = 0; n < raggedFeatureInputs.size(); ++n)
        if (connectedRaggedPorts.count(2 * n) != 0 && connectedRaggedPorts.count(2 * n + 1) != 0 &&
            emittedRaggedOutputs.insert(n).second)
            ready.push_back(featureOutputs[n]);
    return ready;
}

// For a ragged layer this has a side effect despite being const: it passes a mutable cursor, so
// repeated calls for a tensor with several ports go through them in turn. That cursor is separate
// from the one for connections made, so the two sequences do not disturb each other. Inputs are
// searched before outputs.
int Embedding::getConnectionType(Tensor tensor) const {
    if (!raggedFeatureInputs.empty()) {
        const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
        if (!ports.empty()) {
            return static_cast<int>(nextPortInTurn(ports, connectionTypeCursor[tensor.getOriginalId()]));
        }
    } else {
        for (size_t i = 0; i < featureInputs.size(); ++i)
            if (featureInputs[i] == tensor)
                return static_cast<int>(i);
    }
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i] == tensor)
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this Embedding layer.");
}

// Leftover entries in emittedRaggedOutputs would keep a second traversal from releasing those
// outputs, and leftover cursors would start shared tensors at a later port.
void Embedding::resetGraphTraversalState() {
    connectedRaggedPorts.clear();
    emittedRaggedOutputs.clear();
    connectionTypeCursor.clear();
    connectionMadeCursor.clear();
}

int Embedding::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    constexpr int kDeviceActiveCount = 2;
    for (const RaggedTensor &ragged : raggedFeatureInputs)
        if (tensor == ragged.getRowPartitionToken())
            return kDeviceActiveCount;
    return 0;
}

// The tensor must be one of this layer's outputs or the check fails. The answer then depends only
// on whether the layer is ragged, not on which output was given.
bool Embedding::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    bool isFeatureOutput = false;
    for (const Tensor &output : featureOutputs)
        isFeatureOutput = isFeatureOutput || output == tensor;
    VEXA_CHECK(isFeatureOutput);
    return !raggedFeatureOutputs.empty();
}

uint64_t Embedding::getOutputTensorBytes(uint32_t batchSize) const {
    if (raggedFeatureOutputs.empty())
        return TrainableLayer::getOutputTensorBytes(batchSize);
    // Multiplying the first output's size by the count works because the inputs must agree in type
    // and dimensions, so the outputs do too. Two outputs of 128,000 bytes each give 256,000,
    // whatever batchSize is.
    VEXA_CHECK(!featureOutputs.empty());
    return featureOutputs.size() * featureOutputs.front().getTotalSizeInBytes();
}

std::shared_ptr<VexaImplementation::Layer> Embedding::stamp(VexaImplementation::TensorPlacement placement,
                                                            std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                            std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                            bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    if (raggedFeatureInputs.empty())
        VEXA_CHECK(outputTensorFromInputTensor.count(connectingApiTensor) == 1);
    else
        VEXA_CHECK(!inputPortIndicesForTensor(connectingApiTensor).empty());
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> physicalParameters;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        physicalParameters.push_back(parameter->stamp());
    }
    std::optional<VexaImplementation::RaggedEmbeddingConfig> raggedConfig;
    if (!raggedFeatureInputs.empty()) {
        const RaggedTensor &first = raggedFeatureInputs.front();
        const uint64_t capacity = first.getMaxTotalValues();
        // Capacity is checked before it is used as a divisor. With values of dimensions [1000, 3]
        // and a capacity of 1000, elements is 3000 and the config receives 3000 / 1000 = 3 indices
        // per packed row; one-dimensional values give 1.
        VEXA_CHECK(capacity != 0);
        uint64_t elements = 1;
        for (const uint64_t dim : first.getValuesDimensions())
            elements *= dim;
        VEXA_CHECK(elements % capacity == 0);
        raggedConfig = VexaImplementation::RaggedEmbeddingConfig{first.getBatchSize(), capacity, elements / capacity,
                                                                 first.getOffsetsDataType()};
    }
    auto layer = std::make_shared<VexaImplementation::Embedding>(placement, physicalParameters, vocabularySize, embeddingDim,
                                                                 weightsDataType, paddingIndex, sparseGradients,
                                                                 inferenceOnly, static_cast<int64_t>(getId()), raggedConfig);
    layer->setName(getLayerType());
    connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
    return layer;
}

json Embedding::architectureJson() const {
    json j = TrainableLayer::architectureJson();
    // The loader accepts only this lowercase form, which is also the registration key, while
    // getLayerType returns "Embedding".
    j["layer_type"] = "embedding";
    j["vocabulary_size"] = vocabularySize;
    j["embedding_dim"] = embeddingDim;
    j["weights_data_type"] = dataTypeToJson(weightsDataType);
    j["sparse_gradients"] = sparseGradients;
    j["use_ragged"] = !raggedFeatureInputs.empty();
    // A null stands for no padding index; the loader treats null and a missing key alike.
    j["padding_index"] = paddingIndex.has_value() ? json(*paddingIndex) : json(nullptr);
    addFeatureTensorArraysJson(j, featureInputs, featureOutputs);
    if (!raggedFeatureInputs.empty()) {
        j["ragged_inputs"] = json::array();
        j["ragged_outputs"] = json::array();
        for (size_t i = 0; i < raggedFeatureInputs.size(); ++i) {
            j["ragged_inputs"].push_back(raggedFeatureInputs[i].architectureJson());
            j["ragged_outputs"].push_back(raggedFeatureOutputs[i].architectureJson());
        }
    }
    return j;
}

// Note [Loaded embeddings are checked]
// A stored padding index or table shape is an index into the weights on the device: the loader runs
// the builder's configuration checks on the stored values and requires "weights" of exactly
// [vocabulary_size, embedding_dim] in weights_data_type, so no edited file can address rows outside
// the table.
void Embedding::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const json &j, Network *network) {
    // A local layer is filled in and added to the network last, so a document that fails a check
    // throws before the layer is added. The network must already hold the input tensors and the
    // offsets of ragged inputs, since these are looked up by id.
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0" && version != "1.1.0")
        throw std::runtime_error("Unsupported version in Embedding::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "embedding")
        throw std::runtime_error("Layer type mismatch in Embedding::deserialize: " + layerType);

    Embedding layer;
    layer.vocabularySize =
        VexaImplementation::checkedJsonMember<uint64_t>(j, "vocabulary_size", "Saved Embedding layer document");
    layer.embeddingDim =
        VexaImplementation::checkedJsonMember<uint64_t>(j, "embedding_dim", "Saved Embedding layer document");
    layer.weightsDataType = dataTypeFromJson(j.at("weights_data_type"));
    layer.sparseGradients = j.value("sparse_gradients", true);
    if (j.contains("padding_index") && !j.at("padding_index").is_null())
        layer.paddingIndex =
            VexaImplementation::checkedJsonMember<uint64_t>(j, "padding_index", "Saved Embedding layer document");
    for (const json &input : j.at("inputs"))
        layer.featureInputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved Embedding layer document")));
    for (const json &output : j.at("outputs"))
        layer.featureOutputs.push_back(Tensor::deserialize(output));
    // Later loops pair inputs and outputs by index, so the counts must agree first.
    if (layer.featureInputs.size() != layer.featureOutputs.size())
        throw std::runtime_error("Embedding deserialize expected equal numbers of inputs and outputs.");

    // See Note [Loaded embeddings are checked].
    Builder configuration;
    // This builder only carries values into verifyConfig and is never built. It needs the network
    // because verifyConfig refuses a configuration without one.
    configuration.network(*network).vocabularySize(layer.vocabularySize).embeddingDim(layer.embeddingDim);
    configuration.weightsDataType(layer.weightsDataType).sparseGradients(layer.sparseGradients);
    if (layer.paddingIndex.has_value())
        configuration.paddingIndex(*layer.paddingIndex);
    // Assigning the member directly bypasses the checks in featureInput(), so unsuitable index
    // tensors are reported by verifyConfig inside runAsStoredFileCheck.
    configuration._featureInputs = layer.featureInputs;
    runAsStoredFileCheck("Saved Embedding layer document", [&] { configuration.verifyConfig(); });

    if (j.value("use_ragged", false)) {
        if (version == "1.0.0")
            throw std::runtime_error("Embedding 1.0.0 archives cannot contain ragged metadata.");
        if (!j.contains("ragged_inputs") || !j.contains("ragged_outputs") ||
            j.at("ragged_inputs").size() != layer.featureInputs.size() ||
            j.at("ragged_outputs").size() != layer.featureOutputs.size())
            throw std::runtime_error("Embedding serialized ragged metadata does not match its input/output arity.");
        for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
            const json &stored = j.at("ragged_inputs").at(i);
            const Tensor offsets = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                stored.at("offsets"), "id", "Saved Embedding layer document"));
            // The ragged tensor is built from the values, the offsets and the optional row bound;
            // the stored batch size and total capacity are then only compared with what it
            // reports.
            const RaggedTensor input =
                stored.contains("max_values_per_row")
                    ? RaggedTensor(layer.featureInputs[i], offsets,
                                   VexaImplementation::checkedJsonMember<uint64_t>(stored, "max_values_per_row",
                                                                                   "Saved Embedding layer document"))
                    : RaggedTensor(layer.featureInputs[i], offsets);
            if (input.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                            stored, "batch_size", "Saved Embedding layer document") ||
                input.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                                 stored, "max_total_values", "Saved Embedding layer document"))
                throw std::runtime_error("Embedding serialized ragged input metadata does not match reconstructed tensors.");
            const json &output = j.at("ragged_outputs").at(i);
            // The bound must be present on both sides with equal values, or absent on both.
            // Testing presence first keeps the bound from being read when there is none.
            const bool sameBound =
                output.contains("max_values_per_row") == input.hasMaxValuesPerRow() &&
                (!input.hasMaxValuesPerRow() ||
                 VexaImplementation::checkedJsonMember<uint64_t>(
                     output, "max_values_per_row", "Saved Embedding layer document") == input.getMaxValuesPerRow());
            if (!sameBound || output.at("offsets").at("id") != stored.at("offsets").at("id") ||
                VexaImplementation::checkedJsonMember<uint64_t>(
                    output, "batch_size", "Saved Embedding layer document") != input.getBatchSize() ||
                VexaImplementation::checkedJsonMember<uint64_t>(
                    output, "max_total_values", "Saved Embedding layer document") != input.getMaxTotalValues())
                throw std::runtime_error("Embedding serialized ragged output must preserve the input row partition and capacity.");
            layer.raggedFeatureInputs.push_back(input);
            // Deriving the output from the input gives it the same row partition, which is why the
            // stored output metadata is compared but not used to build it.
            layer.raggedFeatureOutputs.push_back(input.withValues(layer.featureOutputs[i]));
        }
    }
    // An input of [16, 32] with embedding_dim 64 must have an output of [16, 32, 64]. The pair
    // enters both maps only after this check, and for ragged layers the keys are the values
    // tensors, not the tokens.
    for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
        std::vector<uint64_t> dims = layer.featureInputs[i].getDimensions();
        dims.push_back(layer.embeddingDim);
        if (layer.featureOutputs[i].getDimensions() != dims || layer.featureOutputs[i].getDataType() != layer.weightsDataType)
            throw std::runtime_error("Embedding serialized output does not match its input and embedding_dim.");
        layer.outputTensorFromInputTensor[layer.featureInputs[i]] = layer.featureOutputs[i];
        layer.inputTensorFromOutputTensor[layer.featureOutputs[i]] = layer.featureInputs[i];
    }
    if (j.contains("parameters")) {
        if (!j.at("parameters").is_object())
            throw std::runtime_error("Embedding parameters must be an object keyed by parameter name.");
        for (const json &parameter : j.at("parameters"))
            layer.addParameter(ParameterSpecification::deserialize(parameter, archiveReader));
    }
    // Catches a missing parameters section as well as one without the table, before the lookup
    // below.
    if (!layer.hasParameter("weights"))
        throw std::runtime_error("Embedding deserialize did not find required weights parameter.");
    const std::shared_ptr<ParameterSpecification> weights = layer.getParameterSpecification("weights");
    if (weights->getShape() != std::vector<uint64_t>{layer.vocabularySize, layer.embeddingDim} ||
        weights->getDtype() != layer.weightsDataType)
        throw std::runtime_error("Embedding serialized weights must be [vocabulary_size, embedding_dim] of weights_data_type.");
    // stamp refuses a layer without this flag, so it is set before the layer is added.
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
