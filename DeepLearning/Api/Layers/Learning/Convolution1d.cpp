// The 1-D convolution's ports, stamping and JSON (see Convolution1d.h; the builder is in
// Convolution1dBuilder.cpp).
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"

#include "DeepLearning/Api/Layers/Learning/ConvolutionExpressions.h"
#include "DeepLearning/Api/Layers/Learning/PortTurns.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {

// A 1-D convolution layer in two forms: dense, with one channels-by-width feature tensor, and
// ragged, with a values tensor and a row partition token as two ports. The port methods test
// raggedFeatureInput and leave the dense case to ConvolutionLayer; in the ragged case both ports
// must be connected before the output is emitted, once. Stamping turns the API layer into an
// implementation layer built from an expression. architectureJson and deserialize are a pair, and
// the latter recomputes the geometry before the layer joins a network. The comma expression here
// registers deserialize under its type string during static initialization.
const bool convolution1dRegistered =
    (TrainableLayer::register_layer("convolution_1d", Convolution1d::deserialize), true);

// The index of a name is the numeric value of its Convolution1dPaddingMode. Saving indexes by the
// enum and loading casts the index back, so the entries must stay in the enum's order.
constexpr std::array<const char *, 4> kPaddingModeNames = {"valid", "same_upper", "causal", "explicit"};

}  // namespace

// Ragged port 0 is the values tensor and port 1 the row partition token. The two tests are
// independent, so a tensor that filled both roles would get both ports. An empty result means the
// tensor is not an input, and the callers rely on that.
std::vector<uint32_t> Convolution1d::inputPortIndicesForTensor(const Tensor &tensor) const {
    if (!raggedFeatureInput.has_value())
        return ConvolutionLayer::inputPortIndicesForTensor(tensor);
    std::vector<uint32_t> ports;
    if (tensor.getOriginalId() == raggedFeatureInput->getValues().getOriginalId())
        ports.push_back(0);
    if (tensor.getOriginalId() == raggedFeatureInput->getRowPartitionToken().getOriginalId())
        ports.push_back(1);
    return ports;
}

std::vector<Tensor> Convolution1d::getFeatureInputs() const {
    if (!raggedFeatureInput.has_value())
        return ConvolutionLayer::getFeatureInputs();
    // The order matches the port numbers: values at 0, partition token at 1.
    return {raggedFeatureInput->getValues(), raggedFeatureInput->getRowPartitionToken()};
}

bool Convolution1d::mustConnectAllInputsToDriveOutput() const {
    return raggedFeatureInput.has_value() || ConvolutionLayer::mustConnectAllInputsToDriveOutput();
}

void Convolution1d::informThatInputConnectionMade(Tensor tensor) {
    if (!raggedFeatureInput.has_value()) {
        ConvolutionLayer::informThatInputConnectionMade(tensor);
        return;
    }
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (ports.empty())
        throw std::runtime_error("Convolution1d informed of connection for unknown ragged input tensor.");
    // The count starts at 0 for a tensor not seen before and picks which of its ports this
    // connection fills. A tensor with ports {0, 1} fills 0 on the first call and 1 on the second;
    // a tensor with one port gets that port each time.
    uint32_t &count = raggedConnectionCount[tensor.getOriginalId()];
    connectedInputPorts.insert(ports[count % ports.size()]);
    ++count;
}

std::vector<Tensor> Convolution1d::getOutputsFromInput(Tensor input) {
    if (!raggedFeatureInput.has_value())
        return ConvolutionLayer::getOutputsFromInput(input);
    if (inputPortIndicesForTensor(input).empty())
        throw std::runtime_error("Convolution1d received an unknown ragged input tensor.");
    // Both distinct ports must be connected, whichever came first. The call that finds them
    // complete returns the output, and outputEmitted keeps later calls from returning it again.
    if (outputEmitted || connectedInputPorts.size() != 2)
        return {};
    outputEmitted = true;
    return {featureOutputs.front()};
}

int Convolution1d::getConnectionType(Tensor tensor) const {
    if (!raggedFeatureInput.has_value())
        return ConvolutionLayer::getConnectionType(tensor);
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (!ports.empty()) {
        // The cursor is kept per tensor, so repeated queries for a tensor with several ports can
        // be answered with different ports. It is separate from the connection count, so asking
        // for a type does not alter which port gets connected.
        return static_cast<int>(nextPortInTurn(ports, connectionTypeCursor[tensor.getOriginalId()]));
    }
    if (tensor == featureOutputs.front())
        return 0;
    throw std::runtime_error("Tensor is not connected to this Convolution1d layer.");
}

void Convolution1d::resetGraphTraversalState() {
    ConvolutionLayer::resetGraphTraversalState();
    // The counts must go with the rest of the traversal state, otherwise the next traversal would
    // begin its port turns where the last one stopped instead of at the first port.
    raggedConnectionCount.clear();
}

int Convolution1d::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    constexpr int kHostExtentAndDeviceOffsets = 5;
    // Only the row partition token of a ragged input carries a requirement; its values tensor and
    // the dense inputs report 0.
    if (raggedFeatureInput.has_value() && tensor == raggedFeatureInput->getRowPartitionToken())
        return kHostExtentAndDeviceOffsets;
    return 0;
}

std::shared_ptr<VexaImplementation::Layer> Convolution1d::stamp(VexaImplementation::TensorPlacement placement,
                                                                std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                std::shared_ptr<Layer> drivingApiLayer,
                                                                Tensor connectingApiTensor, bool inferenceOnly) const {
    // Builds the implementation layer for one placement. The connecting tensor must already be
    // known: in the ragged form as one of the two ports, in the dense form as a key of
    // outputTensorFromInputTensor, which also holds the epilogue's auxiliary inputs.
    VEXA_CHECK(initialized);
    if (raggedFeatureInput.has_value())
        VEXA_CHECK(!inputPortIndicesForTensor(connectingApiTensor).empty());
    else
        VEXA_CHECK(outputTensorFromInputTensor.count(connectingApiTensor) == 1);
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> physicalParameters;
    // Parameters are stamped before the two forms part, so the dense and the ragged layer receive
    // the same list in the order of getParameters.
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        physicalParameters.push_back(parameter->stamp());
    }
    if (raggedFeatureInput.has_value()) {
        std::shared_ptr<VexaImplementation::Layer> layer = stampRagged(placement, physicalParameters, inferenceOnly);
        connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
        return layer;
    }
    // The feature input comes first and the auxiliary inputs follow. The same auxiliary names go
    // into the expression options below, so the layer's input list and the expression agree on
    // them.
    std::vector<std::string> inputNames = {"feature_input"};
    for (const std::string &name : epilogueAuxInputNames())
        inputNames.push_back(name);
    ConvolutionExpressionOptions<VexaImplementation::ConvolutionSpatial1d> options;
    options.hasBias = hasBias;
    options.groups = groups;
    options.spatial = spatial;
    options.dataType = computeDataType;
    options.placement = placement;
    // The closure holds the activation itself rather than this layer, so it does not depend on the
    // layer object when the expression is built. Without an activation the option stays unset.
    if (activation != nullptr)
        options.activation = [activation = activation](const VexaImplementation::Expression &x) {
            return activation->toExpression(x);
        };
    options.epilogue = epilogue;
    options.epilogueInputNames = epilogueAuxInputNames();
    auto layer = std::make_shared<VexaImplementation::CustomLayer>(
        buildConvolution1dExpression(std::move(options)), inputNames, std::vector<std::string>{"feature_output"}, placement,
        physicalParameters, inferenceOnly, static_cast<int64_t>(getId()));
    layer->setLayerTypeName("Convolution1d");
    connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
    return layer;
}

// The causal convolution along each row, then the bias on every value and the activation's ragged
// form, over the live values of the row partition.
std::shared_ptr<VexaImplementation::Layer> Convolution1d::stampRagged(
    VexaImplementation::TensorPlacement placement,
    const std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> &physicalParameters, bool inferenceOnly) const {
    // Builds the ragged layer but does not connect it; stamp does that for both forms. The
    // epilogue plays no part here, which is why deserialize refuses one on a ragged layer.
    VEXA_CHECK(raggedFeatureOutput.has_value());
    const uint64_t inputChannels = raggedFeatureInput->getTrailingDimensions().at(0);
    const uint64_t outputChannels = raggedFeatureOutput->getTrailingDimensions().at(0);
    const DataType valuesType = raggedFeatureInput->getValuesDataType();
    // The two input names must match the list given to RaggedCustomLayer below, values first and
    // offsets second.
    const VexaImplementation::RaggedExpression x =
        VexaImplementation::RaggedExpression::input("feature_input", "feature_offsets", raggedFeatureInput->getDescriptor(),
                                                    VexaImplementation::RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const VexaImplementation::Expression weights = VexaImplementation::Expression::input("weights", valuesType, valuesType);
    // The compute type and the storage type are passed separately because they can differ, for
    // instance FP16 values with FP32 compute. The spatial settings are derived again from filter
    // width and dilation, since the ragged form has only causal stride-1 geometry.
    VexaImplementation::RaggedExpression result = x.conv1d(weights, outputChannels, filterWidth,
                                                           causalSpatial(filterWidth, static_cast<uint32_t>(spatial.dilation)),
                                                           computeDataType, valuesType, groups);
    // The bias must be added before the activation is applied, because the activation works on the
    // biased values.
    if (hasBias) {
        const VexaImplementation::Expression biases = VexaImplementation::Expression::input("biases", valuesType, valuesType);
        result = result.mapValues([&biases](const VexaImplementation::Expression &values) { return values + biases; });
    }
    if (activation != nullptr)
        result = activation->toRaggedExpression(result);
    // The API output was described before this expression existed. Comparing the descriptors here
    // stops a layer whose computed output would disagree with what its consumers were told.
    if (!(result.getDescriptor() == raggedFeatureOutput->getDescriptor()))
        throw std::runtime_error("Ragged Convolution1d expression output descriptor does not match its API output.");
    const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        VexaImplementation::Expression::outputs({{"feature_output", result.getValues()}}));
    // The declared output takes its type and shape from the API tensor. Its first dimension is a
    // capacity, the maximum total of values, and not the number of live values in a given run.
    const Tensor output = raggedFeatureOutput->getValues();
    auto layer = std::make_shared<VexaImplementation::RaggedCustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
        std::vector<std::string>{"feature_input", "feature_offsets"}, std::vector<std::string>{"feature_output"}, placement,
        physicalParameters, inferenceOnly, raggedFeatureInput->getMaxTotalValues(), std::vector<uint64_t>{inputChannels},
        std::vector<uint64_t>{outputChannels}, std::vector<uint32_t>{0}, 1u, static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{{output.getDataType(), output.getDimensions(), true}});
    layer->setName("Convolution1d#" + std::to_string(getId()));
    return layer;
}

json Convolution1d::architectureJson() const {
    json j = TrainableLayer::architectureJson();
    j["layer_type"] = "convolution_1d";
    j["data_layout"] = "NCW";
    j["filter_width"] = filterWidth;
    j["stride"] = spatial.stride;
    j["dilation"] = spatial.dilation;
    // The mode is checked against the table size before it is used as an index, so an out-of-range
    // enum value throws instead of reading past the names.
    const auto mode = static_cast<uint32_t>(paddingMode);
    if (mode >= kPaddingModeNames.size())
        throw std::runtime_error("Unknown Convolution1d padding mode.");
    j["padding_mode"] = kPaddingModeNames[mode];
    // The resolved padding is stored even for modes that imply it. On load it is computed again
    // from the mode and compared, so a document whose mode and padding disagree is refused.
    j["padding_left"] = spatial.pre_padding;
    j["padding_right"] = spatial.post_padding;
    j["num_output_channels"] = numOutputChannels;
    j["groups"] = groups;
    j["has_bias"] = hasBias;
    j["compute_data_type"] = dataTypeToJson(computeDataType);
    // A missing activation is written as an explicit null, which deserialize treats the same as an
    // absent key.
    j["activation"] = activation != nullptr ? activation->architectureJson() : json(nullptr);
    // This flag selects the branch taken on load. The ragged metadata is written only when it is
    // true, and a dense document that contains such keys is refused.
    j["use_ragged"] = raggedFeatureInput.has_value();
    if (raggedFeatureInput.has_value()) {
        VEXA_CHECK(raggedFeatureOutput.has_value());
        j["ragged_input"] = raggedFeatureInput->architectureJson();
        j["ragged_output"] = raggedFeatureOutput->architectureJson();
    }
    writeEpilogueJson(j);
    writeFeatureTensorsJson(j);
    return j;
}

// See Note [Convolution files are checked as builds are] in SpatialConvolution.cpp.
void Convolution1d::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const json &j, Network *network) {
    // Rebuilds a layer in stages: header, epilogue, scalar settings, feature tensors, geometry,
    // then parameters. Each stage throws on a mismatch, and addToNetwork is the last step, so a
    // refused document never adds its layer to the network.
    VEXA_CHECK(network != nullptr);
    const auto refuse = [](const std::string &words) { throw std::runtime_error("Convolution1d" + words); };
    checkStoredHeader(j, "Convolution1d", "1.0.0", "convolution_1d", "NCW");
    // A document without the key is read as dense.
    const bool ragged = j.value("use_ragged", false);

    Convolution1d layer;
    // The epilogue is read first because the two ragged refusals below inspect what this call
    // filled in.
    layer.readEpilogueJson(j, network);
    if (ragged && !layer.epilogueInputBindings.empty())
        throw std::runtime_error("Ragged Convolution1d archives cannot contain dense custom epilogue inputs.");
    if (ragged && layer.epilogue.has_value())
        throw std::runtime_error("Ragged Convolution1d archives cannot contain the dense custom epilogue surface.");

    // Integers are read as signed 64-bit so that the range tests see the stored value. Narrowed to
    // uint32_t first, a stored -1 would become 4294967295 and look like a positive size.
    const auto integer = [&j](const char *key) {
        return VexaImplementation::checkedJsonMember<int64_t>(j, key, "Saved Convolution1d layer document");
    };
    const int64_t filterWidth = integer("filter_width");
    const int64_t outputChannels = integer("num_output_channels");
    const int64_t groups = integer("groups");
    layer.hasBias = j.at("has_bias").get<bool>();
    layer.computeDataType = dataTypeFromJson(j.at("compute_data_type"));
    if (layer.computeDataType != DataType::FP32 && layer.computeDataType != DataType::TF32)
        refuse(" serialized compute_data_type must be fp32 or tf32.");
    // The int32 maximum bounds the sizes and the spatial values alike. It makes the later casts to
    // uint32_t lossless and keeps products such as dilation * (filterWidth - 1) below 2^62.
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    for (const int64_t value : {filterWidth, outputChannels, groups})
        if (value < 1 || value > kLimit)
            refuse(" serialized filter_width, num_output_channels, and groups must be positive.");
    const std::string modeName = j.at("padding_mode").get<std::string>();
    bool knownMode = false;
    for (uint32_t mode = 0; mode < kPaddingModeNames.size(); ++mode)
        if (modeName == kPaddingModeNames[mode]) {
            layer.paddingMode = static_cast<Convolution1dPaddingMode>(mode);
            knownMode = true;
        }
    if (!knownMode)
        throw std::runtime_error("Unknown Convolution1d padding_mode: " + modeName);
    const int64_t stride = integer("stride");
    const int64_t dilation = integer("dilation");
    const int64_t left = integer("padding_left");
    const int64_t right = integer("padding_right");
    // Stride and dilation must be at least 1, while padding may be 0. Once this holds, left +
    // right cannot overflow.
    if (stride < 1 || dilation < 1 || left < 0 || right < 0 || stride > kLimit || dilation > kLimit || left > kLimit ||
        right > kLimit)
        refuse(" serialized spatial geometry is invalid.");
    if (j.contains("activation") && !j.at("activation").is_null()) {
        layer.activation = Activation::deserializeTemplate(j.at("activation"));
        // stampRagged applies the activation through its ragged form, so an activation without
        // that support is refused on load rather than at stamping.
        if (ragged && !layer.activation->supportsRaggedLearningLayerFusion())
            throw std::runtime_error("Ragged Convolution1d serialized activation does not support ragged learning-layer fusion.");
    }
    // The list holds the primary feature tensor alone, even for a ragged layer. The offsets tensor
    // is named in ragged_input, and the epilogue inputs were read earlier.
    if (j.at("inputs").size() != 1)
        refuse(" deserialize expected exactly one feature input.");
    // The input is looked up among the network's tensors by its stored id, so whatever produces it
    // must be loaded before this layer. The output is instead created from its own stored
    // description.
    const Tensor input = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("inputs").at(0), "id", "Saved Convolution1d layer document"));
    if (layer.computeDataType == DataType::TF32 && input.getDataType() != DataType::FP32)
        refuse(" serialized TF32 compute requires FP32 input/weights/output storage.");
    if (j.at("outputs").size() != 1)
        refuse(" deserialize expected exactly one feature output.");
    const Tensor output = Tensor::deserialize(j.at("outputs").at(0));
    layer.filterWidth = static_cast<uint32_t>(filterWidth);
    layer.numOutputChannels = static_cast<uint32_t>(outputChannels);
    layer.groups = static_cast<uint32_t>(groups);

    uint64_t inputChannels = 0;
    if (!ragged) {
        if (j.contains("ragged_input") || j.contains("ragged_output"))
            throw std::runtime_error("Dense Convolution1d 1.0.0 archives cannot contain ragged_input/ragged_output metadata.");
        // The dense feature tensor is [channels, width] with no batch dimension. The width is
        // bounded too, because it is cast to uint32_t for the geometry functions.
        const std::vector<uint64_t> dims = input.getDimensions();
        if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0 || dims[1] > static_cast<uint64_t>(kLimit))
            refuse(" serialized feature input must be a non-empty CW tensor.");
        inputChannels = dims[0];
        // Both channel counts must divide evenly among the groups: 8 channels in 4 groups give 2
        // per group, while 6 in 4 are refused. The weights shape below relies on this exact
        // division.
        if (inputChannels % groups != 0 || outputChannels % groups != 0)
            refuse(" serialized grouped channel geometry is invalid.");
        // The padding is derived afresh from the mode and input width, and the stored pair must
        // equal it. The derived value is the one kept in the layer.
        const VexaImplementation::ConvolutionSpatial1d resolved =
            resolveSpatial(layer.paddingMode, static_cast<uint32_t>(dims[1]), layer.filterWidth, static_cast<uint32_t>(stride),
                           static_cast<uint32_t>(dilation), static_cast<uint32_t>(left), static_cast<uint32_t>(right));
        if (resolved.pre_padding != left || resolved.post_padding != right)
            refuse(" serialized padding does not match its padding mode, input shape, stride, dilation, and filter.");
        layer.spatial = resolved;
        const uint64_t padded = dims[1] + static_cast<uint64_t>(left + right);
        // The left side is the width the dilated filter spans: filter 3 with dilation 2 covers 2 *
        // 2 + 1 = 5 positions. It must fit the padded input, and since this test comes first,
        // computeOutputWidth is not reached when it does not.
        if (static_cast<uint64_t>(dilation) * (filterWidth - 1) + 1 > padded ||
            output.getDimensions() !=
                std::vector<uint64_t>{layer.numOutputChannels, computeOutputWidth(static_cast<uint32_t>(dims[1]), layer.filterWidth, resolved)} ||
            output.getDataType() != input.getDataType())
            refuse(" serialized input/output shape is inconsistent with its convolution geometry.");
    } else {
        const json &storedInput = j.at("ragged_input");
        const json &storedOutput = j.at("ragged_output");
        // The object test has to come before the value() calls below, because the JSON library
        // throws its own type error when value() is used on something that is not an object.
        if (!storedInput.is_object() || !storedOutput.is_object())
            throw std::runtime_error("Ragged Convolution1d 1.0.0 requires ragged_input and ragged_output metadata.");
        if (storedInput.value("version", "") != "1.1.0" || storedOutput.value("version", "") != "1.1.0")
            throw std::runtime_error("Ragged Convolution1d 1.0.0 requires RaggedTensor 1.1.0 metadata.");
        if (!storedInput.contains("max_values_per_row") || !storedOutput.contains("max_values_per_row"))
            throw std::runtime_error("Ragged Convolution1d 1.0.0 requires max_values_per_row on both input and output metadata.");
        // A missing ragged_rank reads as 0 and is therefore refused together with any rank other
        // than 1.
        if (VexaImplementation::checkedJsonMemberOr<uint32_t>(storedInput, "ragged_rank", 0,
                                                              "Saved Convolution1d layer document") != 1 ||
            VexaImplementation::checkedJsonMemberOr<uint32_t>(storedOutput, "ragged_rank", 0,
                                                              "Saved Convolution1d layer document") != 1)
            throw std::runtime_error("Ragged Convolution1d 1.0.0 requires ragged_rank=1.");
        // The output reuses the input's row offsets, so each row must keep its length. Causal
        // padding with stride 1 does that; a larger stride would shorten the rows.
        if (layer.paddingMode != Convolution1dPaddingMode::CAUSAL || stride != 1)
            throw std::runtime_error("Ragged Convolution1d 1.0.0 supports only causal stride-1 geometry.");
        const VexaImplementation::ConvolutionSpatial1d causal = causalSpatial(layer.filterWidth, static_cast<uint32_t>(dilation));
        if (causal.pre_padding != left || causal.post_padding != right)
            throw std::runtime_error("Ragged Convolution1d serialized padding does not match causal geometry.");
        layer.spatial = causal;
        // The same tensors are named twice in the document, once in the primary lists and once in
        // the ragged metadata. Their ids must agree, or the layer would be wired to one tensor and
        // described by another.
        if (storedInput.at("values").at("id") != j.at("inputs").at(0).at("id") ||
            storedOutput.at("values").at("id") != j.at("outputs").at(0).at("id"))
            throw std::runtime_error("Ragged Convolution1d serialized ragged values must match its primary input/output tensors.");
        // Sharing the offsets tensor is what lets the output be rebuilt below from the input's
        // partition, with only the values replaced.
        if (storedOutput.at("offsets").at("id") != storedInput.at("offsets").at("id"))
            throw std::runtime_error("Ragged Convolution1d serialized output must preserve the exact input offsets tensor.");
        if (storedOutput.at("max_values_per_row") != storedInput.at("max_values_per_row"))
            throw std::runtime_error("Ragged Convolution1d serialized output must preserve max_values_per_row exactly.");
        // The ragged input is rebuilt from tensors the network already holds. The stored batch
        // size and capacity are then used only as a cross-check on what those tensors yield.
        const RaggedTensor raggedInput(
            input,
            network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                storedInput.at("offsets"), "id", "Saved Convolution1d layer document")),
            VexaImplementation::checkedJsonMember<uint64_t>(storedInput, "max_values_per_row",
                                                            "Saved Convolution1d layer document"));
        if (raggedInput.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                              storedInput, "batch_size", "Saved Convolution1d layer document") ||
            raggedInput.getMaxTotalValues() !=
                VexaImplementation::checkedJsonMember<uint64_t>(storedInput, "max_total_values",
                                                                "Saved Convolution1d layer document"))
            throw std::runtime_error("Ragged Convolution1d serialized input metadata does not match reconstructed tensors.");
        // The rank is checked here because the channel count is read from the second dimension
        // below.
        if (input.getDimensions().size() != 2)
            throw std::runtime_error("Ragged Convolution1d serialized input values must be [max_total_values, channels].");
        const DataType values = input.getDataType();
        if (values != DataType::FP16 && values != DataType::FP32 && values != DataType::BF16)
            throw std::runtime_error("Ragged Convolution1d serialized input storage must be FP16, BF16, or FP32.");
        // Ragged values are laid out as [max_total_values, channels], so the channel count is
        // dimension 1, where the dense form has it in dimension 0.
        inputChannels = input.getDimensions()[1];
        if (inputChannels % groups != 0 || outputChannels % groups != 0)
            throw std::runtime_error("Ragged Convolution1d serialized grouped channel geometry is invalid.");
        // The output keeps the input's capacity and storage type and changes only the channels. A
        // capacity of 100 with 16 output channels requires [100, 16].
        if (output.getDimensions() != std::vector<uint64_t>{raggedInput.getMaxTotalValues(), layer.numOutputChannels} ||
            output.getDataType() != values)
            throw std::runtime_error(
                "Ragged Convolution1d serialized output values descriptor is inconsistent with its input/capacity geometry.");
        layer.raggedFeatureInput = raggedInput;
        // The output takes over the input's row partition and differs only in its values tensor.
        layer.raggedFeatureOutput = raggedInput.withValues(output);
    }
    layer.featureInputs = {input};
    layer.featureOutputs = {output};
    // The forward map is what stamp consults for a dense layer, so without this entry the
    // connecting tensor would be rejected there.
    layer.outputTensorFromInputTensor[input] = output;
    layer.inputTensorFromOutputTensor[output] = input;
    // Each auxiliary tensor must match the output in type and shape. It gets a forward entry only,
    // so the output still maps back to the feature input. A ragged layer has no bindings by now,
    // and the loop does nothing.
    for (const auto &[name, tensor] : layer.epilogueInputBindings) {
        if (tensor.getDataType() != output.getDataType() || tensor.getDimensions() != output.getDimensions())
            refuse(" serialized epilogue input does not match the convolution output.");
        layer.outputTensorFromInputTensor[tensor] = output;
    }
    if (j.contains("parameters")) {
        if (!j.at("parameters").is_object())
            refuse(" parameters must be an object keyed by parameter name.");
        // Iterating a JSON object yields its values, so the keys are not passed on. A document
        // without parameters skips this block and is refused by the weights check that follows.
        for (const json &parameter : j.at("parameters"))
            layer.addParameter(ParameterSpecification::deserialize(parameter, archiveReader));
    }
    if (!layer.hasParameter("weights"))
        refuse(" deserialize did not find required weights parameter.");
    // The shape is [output channels, input channels per group, filter width]. With 16 outputs, 8
    // inputs, 4 groups and filter 3 it must be [16, 2, 3].
    if (layer.getParameterSpecification("weights")->getShape() !=
        std::vector<uint64_t>{layer.numOutputChannels, inputChannels / layer.groups, layer.filterWidth})
        refuse(" serialized weights shape does not match its channels, groups and filter.");
    // The flag and the stored parameters must agree both ways. stampRagged, for one, refers to a
    // biases input when the flag is set, and a biases parameter without the flag would have no
    // use.
    if (layer.hasBias && !layer.hasParameter("biases"))
        refuse(" deserialize did not find required biases parameter.");
    if (!layer.hasBias && layer.hasParameter("biases"))
        refuse(" saved document field 'has_bias' is false, yet the layer saves a 'biases' parameter.");
    // stamp checks this flag, so it is set only after the whole document has been accepted.
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
