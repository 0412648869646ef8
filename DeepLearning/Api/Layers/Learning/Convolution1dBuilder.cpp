// The 1-D convolution's builder and geometry (see Convolution1d.h).
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::ConvolutionSpatial1d;
using VexaImplementation::DataType;

namespace {

// Held as uint64_t so that both 32-bit arguments and 64-bit sums can be compared with it before
// they are narrowed to int32_t.
constexpr uint64_t kInt32Limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Looks the rules up under the same owner that the layer's constructor hands to ConvolutionLayer,
// so the builder and the layer agree on which epilogue names are legal.
const EpilogueNameRules &conv1dRules() { return epilogueNameRules(EpilogueOwner::CONVOLUTION_1D); }

// Guards the extents that later code lowers by one in unsigned arithmetic, where 0 would wrap to
// 4294967295. `name` only goes into the message.
void requirePositiveExtent(uint32_t extent, const char *name) {
    if (extent == 0)
        throw std::invalid_argument(std::string("ConvolutionSpatial1d ") + name + " must be positive.");
}

// Takes the padding in 64 bits and checks it before the cast, because a value above the int32
// maximum would otherwise turn into a wrong, possibly negative, padding.
int32_t paddingInRange(uint64_t padding) {
    if (padding > kInt32Limit)
        throw std::overflow_error("ConvolutionSpatial1d padding exceeds int32_t range.");
    return static_cast<int32_t>(padding);
}

/// dilation (filter - 1) + 1, or 1 for a filter of 1.
uint64_t effectiveFilter(uint32_t filterWidth, uint32_t dilation) {
    // The cast comes before the multiplication so that the product is formed in 64 bits. With a
    // filter of 3 and a dilation of 2 the filter spans 2 * 2 + 1 = 5 inputs. The filter must be at
    // least 1, which both callers check first; the result is then at least 1 too, so a caller may
    // subtract 1 from it.
    return filterWidth == 1 ? 1 : static_cast<uint64_t>(dilation) * (filterWidth - 1) + 1;
}

// Backs the rule that an option is given once. build() writes its defaults straight into the same
// optionals, so after a build even an option the caller never set counts as set, and its setter
// fails the check.
template <typename T>
void setOnce(std::optional<T> &field, T value) {
    VEXA_CHECK(!field.has_value());
    field = value;
}

}  // namespace

// Pads the left by the filter's span minus one, so an output position sees only its own input and
// earlier ones and the width is unchanged at stride 1. For a filter of 3 and a dilation of 2 the
// left padding is 5 - 1 = 4, and a width of 10 gives (14 - 5) / 1 + 1 = 10.
ConvolutionSpatial1d Convolution1d::causalSpatial(uint32_t filterWidth, uint32_t dilation) {
    requirePositiveExtent(filterWidth, "kernel_width");
    ConvolutionSpatial1d spatial;
    spatial.stride = 1;
    spatial.dilation = static_cast<int32_t>(dilation);
    spatial.pre_padding = paddingInRange(effectiveFilter(filterWidth, dilation) - 1);
    spatial.post_padding = 0;
    return spatial;
}

// Checks stride and dilation for every mode, since both are narrowed to int32_t below and
// SAME_UPPER divides by the stride. `left` and `right` are read in explicit mode only, and
// `inputWidth` in SAME_UPPER only.
ConvolutionSpatial1d Convolution1d::resolveSpatial(Convolution1dPaddingMode mode, uint32_t inputWidth, uint32_t filterWidth,
                                                   uint32_t stride, uint32_t dilation, uint32_t left, uint32_t right) {
    if (stride == 0 || stride > kInt32Limit)
        throw std::invalid_argument("ConvolutionSpatial1d stride must be positive.");
    if (dilation == 0 || dilation > kInt32Limit)
        throw std::invalid_argument("ConvolutionSpatial1d dilation must be positive.");
    ConvolutionSpatial1d spatial;
    spatial.stride = static_cast<int32_t>(stride);
    spatial.dilation = static_cast<int32_t>(dilation);
    switch (mode) {
        case Convolution1dPaddingMode::VALID:
            // Both paddings stay as ConvolutionSpatial1d initializes them.
            break;
        case Convolution1dPaddingMode::SAME_UPPER: {
            requirePositiveExtent(inputWidth, "input_width");
            requirePositiveExtent(filterWidth, "kernel_width");
            // The padded width at which the last filter placement starts at the largest multiple
            // of the stride inside the input, which makes the output width inputWidth / stride
            // rounded up. Width 10, filter 4, stride 3 and dilation 1 need 9 / 3 * 3 + 4 = 13.
            const uint64_t needed = static_cast<uint64_t>((inputWidth - 1) / stride) * stride + effectiveFilter(filterWidth, dilation);
            // A stride larger than the filter's span can need less than the input already has:
            // width 10, filter 1 and stride 4 need only 9. The test also keeps the unsigned
            // subtraction below from wrapping.
            if (inputWidth < needed) {
                const uint64_t total = needed - inputWidth;
                // The halves add up to the total even when it is odd, with the extra element on
                // the right: a total of 3 gives 1 on the left and 2 on the right.
                spatial.pre_padding = paddingInRange(total / 2);
                spatial.post_padding = paddingInRange(total - total / 2);
            }
            break;
        }
        case Convolution1dPaddingMode::CAUSAL:
            // Only the left padding is taken over, because causalSpatial fixes the stride at 1
            // while a dense causal layer keeps the stride the caller asked for.
            spatial.pre_padding = causalSpatial(filterWidth, dilation).pre_padding;
            break;
        case Convolution1dPaddingMode::EXPLICIT:
            if (left > kInt32Limit || right > kInt32Limit)
                throw std::invalid_argument("ConvolutionSpatial1d explicit padding must be non-negative.");
            spatial.pre_padding = static_cast<int32_t>(left);
            spatial.post_padding = static_cast<int32_t>(right);
            break;
        default:
            throw std::runtime_error("Unknown Convolution1d padding mode.");
    }
    return spatial;
}

// Counts the filter placements that fit the padded input; the integer division drops a tail too
// short for another step. Width 10 with left padding 4, filter 3, dilation 2 and stride 2 gives
// (14 - 5) / 2 + 1 = 5. `filterWidth` must be at least 1, which build() checks before it calls
// this.
uint32_t Convolution1d::computeOutputWidth(uint32_t inputWidth, uint32_t filterWidth, const ConvolutionSpatial1d &spatial) {
    VEXA_CHECK(spatial.stride > 0);
    VEXA_CHECK(spatial.dilation > 0);
    // A negative padding would wrap to a huge value when added to the unsigned 64-bit sum below.
    VEXA_CHECK(spatial.pre_padding >= 0);
    VEXA_CHECK(spatial.post_padding >= 0);
    const uint64_t paddedInput = static_cast<uint64_t>(inputWidth) + spatial.pre_padding + spatial.post_padding;
    const uint64_t effective = static_cast<uint64_t>(filterWidth - 1) * spatial.dilation + 1;
    // Without this the unsigned subtraction in the return would wrap for a filter wider than the
    // padded input.
    VEXA_CHECK(effective <= paddedInput);
    return static_cast<uint32_t>((paddedInput - effective) / spatial.stride + 1);
}

Convolution1d::Builder &Convolution1d::Builder::network(Network &network) {
    setOnce(_network, &network);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::featureInput(Tensor input) {
    VEXA_CHECK(input.isInitialized());
    // Appends without a limit here; build() is what insists on exactly one input, so a second
    // call, or a mix of dense and ragged inputs, fails there.
    _featureInputs.push_back(input);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::featureInput(RaggedTensor input) {
    VEXA_CHECK(input.isInitialized());
    setOnce(_raggedFeatureInput, input);
    // The values tensor joins the ordinary inputs, so the input count and the tensor maps in
    // build() work the same way for both kinds of layer.
    _featureInputs.push_back(input.getValues());
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::numOutputChannels(uint32_t value) {
    setOnce(_numOutputChannels, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::filterWidth(uint32_t value) {
    setOnce(_filterWidth, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::stride(uint32_t value) {
    setOnce(_stride, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::dilation(uint32_t value) {
    setOnce(_dilation, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::groups(uint32_t value) {
    setOnce(_groups, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::paddingMode(Convolution1dPaddingMode mode) {
    setOnce(_paddingMode, mode);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::padding(uint32_t left, uint32_t right) {
    // Both sides are set together, so a second call fails on the left one.
    setOnce(_prePadding, left);
    setOnce(_postPadding, right);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::hasBias(bool value) {
    setOnce(_hasBias, value);
    return *this;
}

// Note [Convolution1d compute types]
// Only fp32 and tf32 compute are accepted, as the loader accepts: a layer built with another compute
// type would save a file that cannot be loaded again.
Convolution1d::Builder &Convolution1d::Builder::computeDataType(DataType value) {
    if (value != DataType::FP32 && value != DataType::TF32)
        throw std::invalid_argument("Convolution1d computeDataType must be fp32 or tf32.");
    setOnce(_computeDataType, value);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::weightsInitializer(std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(_weightsInitializer == nullptr && initializer != nullptr);
    // The clone keeps later changes to the caller's initializer out of this builder.
    _weightsInitializer = initializer->clone();
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::biasInitializer(std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(_biasInitializer == nullptr && initializer != nullptr);
    _biasInitializer = initializer->clone();
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::activation(std::shared_ptr<Activation> activation) {
    // activation() and noActivation() exclude each other in either order. The activation is shared
    // with the caller, not cloned.
    VEXA_CHECK(_activation == nullptr && !_activationExplicitlyRemoved && activation != nullptr);
    _activation = std::move(activation);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::noActivation() {
    VEXA_CHECK(_activation == nullptr);
    _activationExplicitlyRemoved = true;
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::weightsOptimizer(std::shared_ptr<Optimizer> optimizer) {
    // A null optimizer is accepted and leaves the field as it was; build() then sets no optimizer
    // on the weights.
    VEXA_CHECK(_weightsOptimizer == nullptr);
    _weightsOptimizer = std::move(optimizer);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::biasesOptimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(_biasesOptimizer == nullptr);
    _biasesOptimizer = std::move(optimizer);
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::epilogue(const VexaImplementation::Expression &expression) {
    VEXA_CHECK(!_epilogue.has_value());
    // Only the names bound so far are known here, so build() validates the expression again
    // against the full list.
    conv1dRules().validateExpression(expression, epilogueBindingNames(_epilogueInputs));
    _epilogue = expression;
    return *this;
}

Convolution1d::Builder &Convolution1d::Builder::epilogueInput(const std::string &name, Tensor tensor) {
    // Gets the current bindings and the epilogue, if one is set, since inputs may be added before
    // or after the expression.
    conv1dRules().validateAddedAuxInput(name, tensor, _epilogueInputs, _epilogue);
    _epilogueInputs.emplace_back(name, tensor);
    return *this;
}

// Must run after build() has filled in the defaults, because it reads the stride and padding mode
// with value().
void Convolution1d::Builder::checkRaggedConfiguration() const {
    const RaggedTensor &ragged = _raggedFeatureInput.value();
    if (!ragged.hasMaxValuesPerRow() || ragged.getMaxValuesPerRow() == 0)
        throw std::invalid_argument(
            "Convolution1d(RaggedTensor) requires max_values_per_row so placement can prebuild the finite causal Conv1D "
            "width family.");
    // build() reads the channel count from the single trailing dimension, so there must be exactly
    // one.
    if (ragged.getValuesDimensions().size() != 2 || ragged.getTrailingDimensions().size() != 1)
        throw std::invalid_argument("Convolution1d(RaggedTensor) currently requires packed values shaped [max_total_values, channels].");
    if (_stride.value() != 1)
        throw std::invalid_argument("Convolution1d(RaggedTensor) currently supports only stride=1.");
    // The default mode is VALID, so a ragged layer has to ask for causal padding explicitly.
    if (_paddingMode.value() != Convolution1dPaddingMode::CAUSAL)
        throw std::invalid_argument("Convolution1d(RaggedTensor) currently supports only causal padding.");
    if (_epilogue.has_value() || !_epilogueInputs.empty())
        throw std::invalid_argument("Convolution1d(RaggedTensor) does not support the dense Convolution1d custom epilogue surface.");
    // Applies to the default Gelu as well as to an activation the caller chose.
    if (_activation != nullptr && !_activation->supportsRaggedLearningLayerFusion())
        throw std::invalid_argument("Convolution1d(RaggedTensor) requires an activation that supports ragged learning-layer fusion.");
    const DataType values = ragged.getValuesDataType();
    if (values != DataType::FP16 && values != DataType::FP32 && values != DataType::BF16)
        throw std::invalid_argument(
            "Convolution1d(RaggedTensor) currently supports FP16, BF16, and FP32 values/weights/output storage only.");
}

// Works in stages: required options, defaults, validation, geometry, parameters, output tensors
// and finally registration with the network. The defaults come first because the later stages read
// the optionals with value().
Convolution1d Convolution1d::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInputs.size() == 1);
    VEXA_CHECK(_numOutputChannels.has_value());
    VEXA_CHECK(_filterWidth.has_value());
    _stride = _stride.value_or(1);
    _dilation = _dilation.value_or(1);
    _groups = _groups.value_or(1);
    _paddingMode = _paddingMode.value_or(Convolution1dPaddingMode::VALID);
    _hasBias = _hasBias.value_or(false);
    _computeDataType = _computeDataType.value_or(DataType::FP32);
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    if (_biasInitializer == nullptr)
        _biasInitializer = Glorot::Builder().build();
    // An activation that is merely absent becomes Gelu; only noActivation() leaves the layer
    // without one.
    if (_activation == nullptr && !_activationExplicitlyRemoved)
        _activation = Gelu::Builder().build();

    if (_raggedFeatureInput.has_value())
        checkRaggedConfiguration();
    if (!_epilogueInputs.empty()) {
        if (_featureInputs.size() != 1)
            throw std::invalid_argument("Convolution1d epilogue auxiliary inputs currently require exactly one feature input.");
        // Auxiliary inputs are of use only to an expression, so bindings without one are rejected
        // instead of being ignored.
        if (!_epilogue.has_value())
            throw std::invalid_argument("Convolution1d epilogue_inputs were provided without an epilogue expression.");
    }
    std::vector<std::string> names;
    for (const auto &[name, tensor] : _epilogueInputs)
        names.push_back(name);
    // Repeats the check from epilogue(), now with inputs that were added after it.
    if (_epilogue.has_value())
        conv1dRules().validateExpression(*_epilogue, names);
    // The checks the geometry needs before anything divides by it or wraps it (see Note
    // [Convolution axes] in SpatialConvolution.h).
    if (_groups.value() == 0)
        throw std::invalid_argument("Convolution1d groups must be non-zero.");
    if (_filterWidth.value() == 0)
        throw std::invalid_argument("Convolution1d filterWidth must be non-zero.");
    if (_filterWidth.value() > kInt32Limit)
        throw std::invalid_argument("Convolution1d filterWidth must be below 2^31.");
    // Checked for dense and ragged layers alike; the ragged path has already applied its own test
    // on top.
    if (_activation != nullptr && !_activation->supportsLearningLayerFusion())
        throw std::invalid_argument("Convolution1d activation " + _activation->getLayerType() +
                                    " cannot be fused into a learning layer.");

    Convolution1d layer;
    layer.epilogue = _epilogue;
    layer.epilogueInputBindings = _epilogueInputs;
    layer.featureInputs = _featureInputs;
    layer.raggedFeatureInput = _raggedFeatureInput;
    layer.numOutputChannels = _numOutputChannels.value();
    layer.filterWidth = _filterWidth.value();
    layer.groups = _groups.value();
    layer.paddingMode = _paddingMode.value();
    const Tensor &input = _featureInputs.front();
    // Stays 0 for a ragged input, whose output is sized by max_total_values and not by a width.
    uint32_t outputWidth = 0;
    if (_raggedFeatureInput.has_value()) {
        // The stride and mode need no reading here, as checkRaggedConfiguration() has already
        // required stride 1 and causal padding.
        layer.spatial = causalSpatial(layer.filterWidth, _dilation.value());
    } else {
        VEXA_CHECK(input.getDimensions().size() == 2);
        const uint64_t width = input.getDimensions()[1];
        // Tensor dimensions are 64-bit, so the limit has to be checked before the width is
        // narrowed for the geometry functions.
        if (width > kInt32Limit)
            throw std::invalid_argument("Convolution1d input width must be below 2^31.");
        layer.spatial = resolveSpatial(layer.paddingMode, static_cast<uint32_t>(width), layer.filterWidth, _stride.value(),
                                       _dilation.value(), _prePadding.value_or(0), _postPadding.value_or(0));
        outputWidth = computeOutputWidth(static_cast<uint32_t>(width), layer.filterWidth, layer.spatial);
    }
    layer.hasBias = _hasBias.value();
    // Each layer gets its own initializers, while the activation and the optimizers are shared
    // with the builder and with any other layer built from it.
    layer.weightsInitializer = _weightsInitializer->clone();
    layer.biasInitializer = _biasInitializer->clone();
    layer.activation = _activation;
    layer.weightsOptimizer = _weightsOptimizer;
    layer.biasesOptimizer = _biasesOptimizer;
    // The input's type becomes the storage type of the weights, biases and output; computeDataType
    // is kept separately and does not change it.
    const DataType dataType = input.getDataType();
    layer.computeDataType = _computeDataType.value();
    if (layer.computeDataType == DataType::TF32 && dataType != DataType::FP32)
        throw std::invalid_argument("Convolution1d TF32 compute requires FP32 input/weights/output storage.");
    // The channel axis differs by layout: the trailing dimension of [max_total_values, channels]
    // for ragged values, but the first one of [channels, width] for dense input.
    const uint64_t inputChannels =
        _raggedFeatureInput.has_value() ? _raggedFeatureInput->getTrailingDimensions()[0] : input.getDimensions()[0];
    if (inputChannels % layer.groups != 0 || layer.numOutputChannels % layer.groups != 0)
        throw std::invalid_argument("Convolution1d requires input and output channels divisible by groups.");

    // Captures the layer by reference and adds each parameter to it directly. The initializer is
    // cloned per parameter, and a null optimizer is left unset.
    const auto declare = [&](const std::string &name, const std::vector<uint64_t> &shape,
                             const std::shared_ptr<Initializer> &initializer, const std::shared_ptr<Optimizer> &optimizer) {
        ParameterSpecification::Builder parameter;
        parameter.name(name).shape(shape).dtype(dataType).initializer(initializer->clone()).trainable(true);
        if (optimizer != nullptr)
            parameter.optimizer(std::shared_ptr<Optimizer>(optimizer));
        layer.addParameter(std::make_shared<ParameterSpecification>(parameter.build()));
    };
    // Each filter sees only its own group's input channels, which is why divisibility was checked
    // first: 8 input channels, 16 output channels, 4 groups and a filter of 3 give weights of [16,
    // 2, 3].
    declare("weights", {layer.numOutputChannels, inputChannels / layer.groups, layer.filterWidth}, layer.weightsInitializer,
            layer.weightsOptimizer);
    if (layer.hasBias)
        declare("biases", {layer.numOutputChannels}, layer.biasInitializer, layer.biasesOptimizer);
    layer.initialized = true;

    if (_raggedFeatureInput.has_value()) {
        // Causal padding at stride 1 keeps every row's length, so the output holds as many values
        // as the input and only the channel count changes.
        const Tensor values(dataType, {_raggedFeatureInput->getMaxTotalValues(), layer.numOutputChannels});
        layer.featureOutputs.push_back(values);
        layer.raggedFeatureOutput = _raggedFeatureInput->withValues(values);
    } else {
        VEXA_CHECK(outputWidth != 0);
        layer.featureOutputs.push_back(Tensor(dataType, {layer.numOutputChannels, outputWidth}));
    }
    // Links input and output in both directions, so the output must already be in featureOutputs.
    // For a ragged layer the linked input is the values tensor.
    layer.outputTensorFromInputTensor[input] = layer.featureOutputs.front();
    layer.inputTensorFromOutputTensor[layer.featureOutputs.front()] = input;
    layer.connectEpilogueInputs();
    // Comes last so that the network is handed a layer whose fields, parameters and tensor maps
    // are all filled in.
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Vexa
