// The 2-D and 3-D convolution layers' ports, stamping and JSON (see SpatialConvolution.h).
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"

#include "DeepLearning/Api/Layers/Learning/ConvolutionExpressions.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {

// Stamps, saves and loads the 2-D and 3-D convolution layers from one template over the number of
// spatial axes. Strides, filters, dilations and paddings sit in arrays with one entry per axis,
// and the JSON key tables and getSpatial() rely on the same axis order. Stamping turns these
// fields into expression options, wraps the resulting expression in a CustomLayer and connects it
// to the layer that drives it. Loading reads the fields back, recomputes the output shape and
// compares it with the stored one, then marks the layer initialized, which stamping requires, and
// adds it to the network.
const bool spatialConvolutionRegistered =
    (TrainableLayer::register_layer("convolution_2d", Convolution2d::deserialize),
     TrainableLayer::register_layer("convolution_3d", Convolution3d::deserialize), true);

/// The JSON keys of one axis.
struct AxisKeys {
    const char *filter;
    const char *stride;
    const char *dilation;
    // Before and after mean the low-index and high-index side of the axis: front/back, top/bottom
    // or left/right.
    const char *paddingBefore;
    const char *paddingAfter;
};

// The order must match the per-axis arrays of the layer: width is last in both ranks, so index 0
// is height in 2-D and depth in 3-D. A different order would load one axis's numbers into another.
template <uint32_t Rank>
std::array<AxisKeys, Rank> axisKeys() {
    constexpr AxisKeys depth{"filter_depth", "depth_stride", "depth_dilation", "padding_front", "padding_back"};
    constexpr AxisKeys height{"filter_height", "vertical_stride", "vertical_dilation", "padding_top", "padding_bottom"};
    constexpr AxisKeys width{"filter_width", "horizontal_stride", "horizontal_dilation", "padding_left", "padding_right"};
    if constexpr (Rank == 3)
        return {depth, height, width};
    else
        return {height, width};
}

// These words are what deserialize() parses. SAME is stored as "same_upper", not as its enumerator
// name.
const char *paddingModeName(ConvolutionPaddingMode mode) {
    switch (mode) {
        case ConvolutionPaddingMode::VALID:
            return "valid";
        case ConvolutionPaddingMode::SAME:
            return "same_upper";
        case ConvolutionPaddingMode::EXPLICIT:
            return "explicit";
    }
    VEXA_UNREACHABLE();
}

}  // namespace

// Maps the per-axis arrays to the named fields of the expression's spatial struct. Counting from
// the end lets both ranks share the height and width lines: Rank - 2 and Rank - 1 are 0 and 1 in
// 2-D, 1 and 2 in 3-D.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Spatial SpatialConvolution<Rank>::getSpatial() const {
    Spatial spatial;
    // The cast keeps the value for loaded layers, because deserialize() refuses anything above
    // 2^31 - 1.
    const auto signedOf = [](uint32_t value) { return static_cast<int32_t>(value); };
    // Depth exists only in 3-D, and the constexpr branch keeps these member names from being
    // compiled for rank 2.
    if constexpr (Rank == 3) {
        spatial.stride_d = signedOf(stride[0]);
        spatial.dilation_d = signedOf(dilation[0]);
        spatial.pre_padding_d = signedOf(padBefore[0]);
        spatial.post_padding_d = signedOf(padAfter[0]);
    }
    spatial.stride_h = signedOf(stride[Rank - 2]);
    spatial.stride_w = signedOf(stride[Rank - 1]);
    spatial.dilation_h = signedOf(dilation[Rank - 2]);
    spatial.dilation_w = signedOf(dilation[Rank - 1]);
    spatial.pre_padding_h = signedOf(padBefore[Rank - 2]);
    spatial.post_padding_h = signedOf(padAfter[Rank - 2]);
    spatial.pre_padding_w = signedOf(padBefore[Rank - 1]);
    spatial.post_padding_w = signedOf(padAfter[Rank - 1]);
    return spatial;
}

template <uint32_t Rank>
std::shared_ptr<VexaImplementation::Layer> SpatialConvolution<Rank>::stamp(
    VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // The connecting tensor has to be a key of this map. In a loaded layer that covers the feature
    // inputs and also the epilogue inputs, so either kind can drive the stamp.
    VEXA_CHECK(outputTensorFromInputTensor.count(connectingApiTensor) == 1);
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> physicalParameters;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        physicalParameters.push_back(parameter->stamp());
    }
    // The feature input comes first and the epilogue inputs follow. The same
    // epilogueAuxInputNames() list goes into the options below, which keeps the layer's input
    // names and the expression's in step.
    std::vector<std::string> inputNames = {"feature_input"};
    for (const std::string &name : epilogueAuxInputNames())
        inputNames.push_back(name);

    ConvolutionExpressionOptions<Spatial> options;
    options.hasBias = hasBias;
    options.groups = groups;
    options.spatial = getSpatial();
    options.dataType = computeDataType;
    options.placement = placement;
    // The callback captures its own copy of the activation pointer instead of `this`, so it does
    // not read the layer's fields when the expression calls it. Without an activation the option
    // keeps its default.
    if (activation != nullptr)
        options.activation = [activation = activation](const VexaImplementation::Expression &x) {
            return activation->toExpression(x);
        };
    options.epilogue = epilogue;
    options.epilogueInputNames = epilogueAuxInputNames();
    // The lambda is invoked at once so that `if constexpr` can choose the builder while the
    // expression is still initialised in one step. It moves from options, which must not be read
    // afterwards.
    VexaImplementation::DynamicExpression expression = [&] {
        if constexpr (Rank == 3)
            return buildConvolution3dExpression(std::move(options));
        else
            return buildConvolution2dExpression(std::move(options));
    }();
    auto layer = std::make_shared<VexaImplementation::CustomLayer>(std::move(expression), inputNames,
                                                                   std::vector<std::string>{"feature_output"}, placement,
                                                                   physicalParameters, inferenceOnly,
                                                                   static_cast<int64_t>(getId()));
    layer->setLayerTypeName(layerLabel());
    connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
    return layer;
}

// Saves the resolved padding numbers along with the padding mode. That redundancy is deliberate
// input for deserialize(), which checks the numbers against the mode.
template <uint32_t Rank>
json SpatialConvolution<Rank>::architectureJson() const {
    json j = TrainableLayer::architectureJson();
    j["layer_type"] = Traits::layerType;
    j["data_layout"] = Traits::dataLayout;
    using Geometry = typename Builder::Geometry;
    const std::array<AxisKeys, Rank> keys = axisKeys<Rank>();
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        j[keys[axis].filter] = filter[axis];
        j[keys[axis].stride] = stride[axis];
        j[keys[axis].dilation] = dilation[axis];
        j[keys[axis].paddingBefore] = padBefore[axis];
        j[keys[axis].paddingAfter] = padAfter[axis];
    }
    j["padding_mode"] = paddingModeName(paddingMode);
    j["num_output_channels"] = numOutputChannels;
    j["groups"] = groups;
    j["has_bias"] = hasBias;
    j["compute_data_type"] = dataTypeToJson(computeDataType);
    // Null stands for no activation; the loader accepts null and an absent key alike.
    j["activation"] = activation != nullptr ? activation->architectureJson() : json(nullptr);
    writeEpilogueJson(j);
    writeFeatureTensorsJson(j);
    return j;
}

// Note [Convolution files are checked as builds are]
// A stored layer is refused unless its geometry is one build() could have made: positive strides
// and dilations, non-zero filters and groups, extents below 2^31, paddings that its mode resolves
// to, and outputs of exactly the computed shape and the input's type. Both ranks check the outputs,
// so an edited file cannot give the stamped expression another shape than the graph was sized for.
template <uint32_t Rank>
void SpatialConvolution<Rank>::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const json &j,
                                           Network *network) {
    VEXA_CHECK(network != nullptr);
    const auto refuse = [](const std::string &words) { throw std::runtime_error(layerLabel() + words); };
    checkStoredHeader(j, layerLabel(), Traits::version, Traits::layerType, Traits::dataLayout);

    // Everything is read into a local layer, and addToNetwork() is the last step, so a file
    // refused on the way does not leave this layer in the network.
    SpatialConvolution layer;
    layer.readEpilogueJson(j, network);

    using Geometry = typename Builder::Geometry;
    const std::array<AxisKeys, Rank> keys = axisKeys<Rank>();
    // Held as int64_t until the range checks are done. Read straight into uint32_t, a stored -1
    // could turn into 4294967295 and look like a huge but positive stride.
    std::array<int64_t, Rank> filters{}, strides{}, dilations{}, before{}, after{};
    const auto readInteger = [&j](const char *key) {
        return VexaImplementation::checkedJsonMember<int64_t>(j, key, "Saved SpatialConvolution layer document");
    };
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        filters[axis] = readInteger(keys[axis].filter);
        strides[axis] = readInteger(keys[axis].stride);
        dilations[axis] = readInteger(keys[axis].dilation);
        before[axis] = readInteger(keys[axis].paddingBefore);
        after[axis] = readInteger(keys[axis].paddingAfter);
    }
    const std::string modeName = j.at("padding_mode").get<std::string>();
    if (modeName == "valid")
        layer.paddingMode = ConvolutionPaddingMode::VALID;
    else if (modeName == "same_upper")
        layer.paddingMode = ConvolutionPaddingMode::SAME;
    else if (modeName == "explicit")
        layer.paddingMode = ConvolutionPaddingMode::EXPLICIT;
    else
        throw std::runtime_error(Traits::unknownPaddingModePrefix + modeName);
    // 2147483647, the largest value getSpatial() can carry over into its int32_t fields.
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        if (strides[axis] < 1 || strides[axis] > kLimit)
            refuse(" serialized stride must be positive.");
        if (dilations[axis] < 1 || dilations[axis] > kLimit)
            refuse(" serialized dilation must be positive.");
        if (before[axis] < 0 || after[axis] < 0 || before[axis] > kLimit || after[axis] > kLimit)
            refuse(" serialized padding must be non-negative.");
        // VALID can be judged from the numbers alone. SAME depends on the input extent and is
        // checked further down; EXPLICIT accepts any padding in range.
        if (layer.paddingMode == ConvolutionPaddingMode::VALID && (before[axis] != 0 || after[axis] != 0))
            refuse(" serialized VALID padding must resolve to zero padding.");
    }
    const int64_t outputChannels = VexaImplementation::checkedJsonMember<int64_t>(
        j, "num_output_channels", "Saved SpatialConvolution layer document");
    const int64_t groups =
        VexaImplementation::checkedJsonMember<int64_t>(j, "groups", "Saved SpatialConvolution layer document");
    // Gives 2-D its own message; in 3-D the shared check below catches the same case. Either way
    // groups is at least 1 before it is used as a divisor.
    if (Rank == 2 && groups < 1)
        refuse(" serialized groups must be positive.");
    // The three filter indexes cover depth, width and height in 3-D. In 2-D, index 0 and Rank - 2
    // are the same axis, so height is merely tested twice.
    for (const int64_t value : {filters[0], filters[Rank - 1], filters[Rank - 2], outputChannels, groups})
        if (value < 1 || value > kLimit)
            refuse(" serialized filter dimensions, num_output_channels, and groups must be positive.");
    layer.hasBias = j.at("has_bias").get<bool>();
    // A 2-D file from before the key existed computes in tf32; the 3-D layer always wrote it.
    layer.computeDataType = Rank == 2 && !j.contains("compute_data_type") ? DataType::TF32
                                                                           : dataTypeFromJson(j.at("compute_data_type"));
    if (layer.computeDataType != DataType::FP32 && layer.computeDataType != DataType::TF32)
        refuse(" serialized compute_data_type must be fp32 or tf32.");
    if (j.contains("activation") && !j.at("activation").is_null())
        layer.activation = Activation::deserializeTemplate(j.at("activation"));

    for (const json &input : j.at("inputs"))
        layer.featureInputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved SpatialConvolution layer document")));
    if (layer.featureInputs.empty())
        refuse(" serialized layer requires at least one feature input.");
    const std::vector<uint64_t> inputDims = layer.featureInputs.front().getDimensions();
    // Expects channels plus the spatial axes and no batch: 3 dimensions for CHW, 4 for CDHW. The
    // upper bound on each extent also makes the later cast to uint32_t exact.
    bool nonEmpty = inputDims.size() == Rank + 1;
    for (const uint64_t dim : inputDims)
        nonEmpty = nonEmpty && dim != 0 && dim <= static_cast<uint64_t>(kLimit);
    if (!nonEmpty)
        refuse(std::string(" serialized feature input must be a non-empty ") + (Rank == 3 ? "CDHW" : "CHW") + " tensor.");
    // All inputs go through the same weights, and one outputDims is computed from the first input
    // for all of them, so they must not differ.
    for (const Tensor &input : layer.featureInputs) {
        if (input.getDimensions() != inputDims)
            refuse(Traits::unequalInputDimensionsText);
        if (input.getDataType() != layer.featureInputs.front().getDataType())
            refuse(" serialized feature inputs must have identical dimensions and data types.");
    }
    // Each group takes an equal share of the channels. With 64 inputs and 128 outputs, 32 groups
    // pass, while 3 groups are refused because 64 % 3 is 1.
    if (inputDims[0] % groups != 0 || outputChannels % groups != 0)
        refuse(Traits::groupedChannelsText);
    const DataType dataType = layer.featureInputs.front().getDataType();
    if (layer.computeDataType == DataType::TF32 && dataType != DataType::FP32)
        refuse(" serialized TF32 compute requires FP32 input/weights/output storage.");

    // Narrowing starts only here, after the range checks, so these casts and those in the loop
    // lose nothing.
    layer.numOutputChannels = static_cast<uint32_t>(outputChannels);
    layer.groups = static_cast<uint32_t>(groups);
    std::vector<uint64_t> outputDims = {layer.numOutputChannels};
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        layer.filter[axis] = static_cast<uint32_t>(filters[axis]);
        layer.stride[axis] = static_cast<uint32_t>(strides[axis]);
        layer.dilation[axis] = static_cast<uint32_t>(dilations[axis]);
        layer.padBefore[axis] = static_cast<uint32_t>(before[axis]);
        layer.padAfter[axis] = static_cast<uint32_t>(after[axis]);
        // Dimension 0 is the channel count, hence the shift by one.
        const uint32_t extent = static_cast<uint32_t>(inputDims[axis + 1]);
        // Recomputes the SAME padding from the stored geometry and the actual input extent. A
        // padding pair that is merely in range is not enough.
        if (layer.paddingMode == ConvolutionPaddingMode::SAME &&
            Builder::computeSamePadding(extent, Geometry(layer.stride[axis]), layer.filter[axis], Geometry(layer.dilation[axis])) !=
                std::make_pair(layer.padBefore[axis], layer.padAfter[axis]))
            refuse(" serialized SAME_UPPER padding does not match its input shape, stride, dilation, and filter.");
        // Summed in 64 bits, since an extent and two paddings near the limit add up to about 6.4
        // billion and would wrap in uint32_t.
        const uint64_t padded = static_cast<uint64_t>(extent) + layer.padBefore[axis] + layer.padAfter[axis];
        // The span a dilated filter covers: filter 3 with dilation 2 reaches over 2 * 2 + 1 = 5
        // elements. A padded extent of 7 holds it, 4 does not. The filter is at least 1 by now, so
        // the subtraction cannot wrap.
        const uint64_t effectiveFilter = static_cast<uint64_t>(layer.dilation[axis]) * (layer.filter[axis] - 1) + 1;
        if (effectiveFilter > padded)
            refuse(" serialized feature output shape does not match its spatial geometry.");
        outputDims.push_back(Builder::computeOutputDimension(extent, Geometry(layer.stride[axis]), layer.filter[axis],
                                                             Geometry(layer.padBefore[axis]), Geometry(layer.padAfter[axis]),
                                                             Geometry(layer.dilation[axis])));
    }

    for (const json &output : j.at("outputs"))
        layer.featureOutputs.push_back(Tensor::deserialize(output));
    if (layer.featureOutputs.size() != layer.featureInputs.size())
        refuse(" deserialize expected equal numbers of inputs and outputs.");
    // Inputs and outputs pair up by their position in the file, which is why the counts are
    // compared first.
    for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
        if (layer.featureOutputs[i].getDimensions() != outputDims)
            refuse(" serialized feature output shape does not match its spatial geometry.");
        if (layer.featureOutputs[i].getDataType() != dataType)
            refuse(" serialized feature output dtype must match its feature input dtype.");
        layer.outputTensorFromInputTensor[layer.featureInputs[i]] = layer.featureOutputs[i];
        layer.inputTensorFromOutputTensor[layer.featureOutputs[i]] = layer.featureInputs[i];
    }
    // An epilogue input maps to a single output, so the layer may have only one. It must match
    // that output's type and shape. Only the input-to-output map gains an entry; the reverse map
    // still leads to the feature input.
    if (!layer.epilogueInputBindings.empty()) {
        if (layer.featureOutputs.size() != 1)
            refuse(" serialized epilogue_inputs require exactly one primary convolution output.");
        for (const auto &[name, tensor] : layer.epilogueInputBindings) {
            if (tensor.getDataType() != dataType)
                refuse(" serialized epilogue input dtype does not match the convolution output dtype.");
            if (tensor.getDimensions() != outputDims)
                refuse(" serialized epilogue input shape does not match the convolution output shape.");
            layer.outputTensorFromInputTensor[tensor] = layer.featureOutputs.front();
        }
    }
    if (j.contains("parameters")) {
        if (!j.at("parameters").is_object())
            refuse(" parameters must be an object keyed by parameter name.");
        // Iterating a JSON object yields its values, so the key is not passed on and each
        // specification is rebuilt from its own content.
        for (const json &parameter : j.at("parameters"))
            layer.addParameter(ParameterSpecification::deserialize(parameter, archiveReader));
    }
    // Output channels, input channels per group, then the filter axes. With 64 inputs, 128
    // outputs, 32 groups and a 3 x 3 filter that is {128, 2, 3, 3}.
    std::vector<uint64_t> weightsShape = {layer.numOutputChannels, inputDims[0] / layer.groups};
    weightsShape.insert(weightsShape.end(), layer.filter.begin(), layer.filter.end());
    if (!layer.hasParameter("weights"))
        refuse(" deserialize did not find required weights parameter.");
    if (layer.getParameterSpecification("weights")->getShape() != weightsShape)
        refuse(" serialized weights shape does not match its channels, groups and filter.");
    if (layer.hasBias && !layer.hasParameter("biases"))
        refuse(" deserialize did not find required biases parameter.");
    // The reverse case is refused as well: a stored bias would otherwise be loaded as a parameter
    // that the stamped expression, built with hasBias false, is told not to have.
    if (!layer.hasBias && layer.hasParameter("biases"))
        refuse(" saved document field 'has_bias' is false, yet the layer saves a 'biases' parameter.");
    // Set only after the last check, because stamp() takes this flag as proof that the layer is
    // complete.
    layer.initialized = true;
    layer.addToNetwork(network);
}

// The member templates are defined in this source file, so other translation units can link only
// against the ranks instantiated here.
template class SpatialConvolution<2>;
template class SpatialConvolution<3>;

}  // namespace Vexa
