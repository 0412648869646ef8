// The builder of the 2-D and 3-D convolution layers: options, defaults, padding and output geometry,
// parameters and outputs (see SpatialConvolution.h).
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// The largest accepted value is 2147483647; 2147483648 is the first one refused.
constexpr uint64_t kInt32Limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

/// See Note [Convolution axes].
void requireInt32Extent(uint64_t value, const std::string &label) {
    // The parameter is 64-bit so that a tensor dimension is compared before build() narrows it to
    // 32 bits; a value already narrowed could pass with its high bits lost.
    if (value > kInt32Limit)
        throw std::invalid_argument(label + " spatial extents, strides, dilations and paddings must be below 2^31.");
}

}  // namespace

// Shared body of the scalar setters. An empty optional means "not given", so a repeated call fails
// even with the same value. Strides and dilations pass nonZero as true and fail a check on 0,
// while a zero filter size is stored here and refused later by build().
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::setOnce(std::optional<uint32_t> &field,
                                                                                        uint32_t value, bool nonZero) {
    VEXA_CHECK(!field.has_value());
    if (nonZero)
        VEXA_CHECK(value != 0);
    field = value;
    return *this;
}

// Only the address is kept, so the network must stay alive until build() has run.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

// The expected rank is the spatial axes plus one channel axis. The input is stored before it is
// compared, so front() exists even for the first input, which is then compared with itself.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::featureInput(Tensor input) {
    VEXA_CHECK(input.getDimensions().size() == Rank + 1);
    _featureInputs.push_back(input);
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    VEXA_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::numOutputChannels(uint32_t value) {
    return setOnce(_numOutputChannels, value, false);
}

// Zero is refused here because build() takes both channel counts modulo this value and divides the
// input channels by it.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::groups(uint32_t value) {
    VEXA_CHECK(value > 0);
    return setOnce(_groups, value, false);
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::dilation(uint32_t value) {
    VEXA_CHECK(value != 0);
    // The axes are checked in one loop and written in another, so a call refused because one axis
    // is already set leaves the others unset.
    for (const std::optional<uint32_t> &axis : _dilation)
        VEXA_CHECK(!axis.has_value());
    for (std::optional<uint32_t> &axis : _dilation)
        axis = value;
    return *this;
}

// Only the mode is recorded. Explicit padding sets the mode as well, so the mode check alone keeps
// the three ways of padding from being mixed.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::validPadding() {
    VEXA_CHECK(!_paddingMode.has_value());
    _paddingMode = ConvolutionPaddingMode::VALID;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::samePadding() {
    VEXA_CHECK(!_paddingMode.has_value());
    _paddingMode = ConvolutionPaddingMode::SAME;
    return *this;
}

// The lists are in axis order, one per side, not in the argument order of padding(). For example,
// the 2-D padding(1, 2, 3, 4) means top 1, bottom 2, left 3, right 4 and arrives as before {1, 3}
// and after {2, 4}.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::explicitPadding(
    std::initializer_list<uint32_t> before, std::initializer_list<uint32_t> after) {
    // The elements are read below through begin()[axis], which has no bounds check, so both
    // lengths must be proved first.
    VEXA_CHECK(before.size() == Rank && after.size() == Rank);
    VEXA_CHECK(!_paddingMode.has_value());
    for (uint32_t axis = 0; axis < Rank; ++axis)
        VEXA_CHECK(!_padBefore[axis].has_value() && !_padAfter[axis].has_value());
    _paddingMode = ConvolutionPaddingMode::EXPLICIT;
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        _padBefore[axis] = before.begin()[axis];
        _padAfter[axis] = after.begin()[axis];
    }
    return *this;
}

// The first call switches the mode to EXPLICIT, and later calls for other axes are accepted
// because the mode is already that. Axes never set become 0 in build(): depthPadding(2) alone
// gives {2, 0, 0} on both sides.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::axisPadding(uint32_t axis, uint32_t value) {
    VEXA_CHECK(!_paddingMode.has_value() || _paddingMode.value() == ConvolutionPaddingMode::EXPLICIT);
    VEXA_CHECK(!_padBefore[axis].has_value() && !_padAfter[axis].has_value());
    _paddingMode = ConvolutionPaddingMode::EXPLICIT;
    _padBefore[axis] = value;
    _padAfter[axis] = value;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::hasBias(bool value) {
    VEXA_CHECK(!this->_hasBias.has_value());
    _hasBias = value;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::computeDataType(DataType value) {
    VEXA_CHECK(!this->_computeDataType.has_value());
    // This restricts only the type of the arithmetic. Whether it suits the storage type of the
    // inputs is checked in build(), because the inputs may be given after this call.
    if (value != DataType::FP32 && value != DataType::TF32)
        throw std::invalid_argument(layerLabel() + " computeDataType must be fp32 or tf32.");
    _computeDataType = value;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::weightsInitializer(
    std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(this->_weightsInitializer == nullptr);
    // A null pointer is how the builder marks this option as unset, so a null argument is refused;
    // it would otherwise be dereferenced by the clone.
    VEXA_CHECK(initializer != nullptr);
    _weightsInitializer = initializer->clone();
    return *this;
}

// The initializer is kept whether or not a bias is requested; build() declares a biases parameter
// from it only when hasBias is true.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::biasInitializer(
    std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(this->_biasesInitializer == nullptr);
    VEXA_CHECK(initializer != nullptr);
    _biasesInitializer = initializer->clone();
    return *this;
}

// Excludes noActivation() in either order. The pointer is shared with the caller, not cloned as
// the initializers are.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::activation(
    std::shared_ptr<Activation> activation) {
    VEXA_CHECK(!this->_activation);
    VEXA_CHECK(!_activationExplicitlyRemoved);
    VEXA_CHECK(activation != nullptr);
    _activation = std::move(activation);
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::noActivation() {
    VEXA_CHECK(!this->_activation);
    // A null activation alone means "use the default", so removal needs its own flag;
    // fillDefaults() reads it to tell the two apart.
    _activationExplicitlyRemoved = true;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::epilogue(
    const VexaImplementation::Expression &expression) {
    VEXA_CHECK(!this->_epilogue.has_value());
    // Checks against the auxiliary inputs bound so far. More may be bound afterwards, so build()
    // repeats the check with the final list of names.
    nameRules().validateExpression(expression, epilogueBindingNames(_epilogueInputs));
    _epilogue = expression;
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::epilogueInput(const std::string &name,
                                                                                              Tensor tensor) {
    // The check receives both the inputs already bound and the epilogue, which may still be empty,
    // since the two setters can be called in either order.
    nameRules().validateAddedAuxInput(name, tensor, _epilogueInputs, _epilogue);
    _epilogueInputs.emplace_back(name, tensor);
    return *this;
}

// A null optimizer is accepted and leaves the option unset; build() then gives the parameter no
// optimizer of its own.
template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::weightsOptimizer(
    std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_weightsOptimizer == nullptr);
    _weightsOptimizer = std::move(optimizer);
    return *this;
}

template <uint32_t Rank>
typename SpatialConvolution<Rank>::Builder &SpatialConvolution<Rank>::Builder::biasesOptimizer(
    std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_biasesOptimizer == nullptr);
    _biasesOptimizer = std::move(optimizer);
    return *this;
}

// The output count is the input size divided by the stride, rounded up; the padding is what the
// last filter position lacks. For input 224, stride 2, filter 7 and dilation 1 there are 112
// outputs, which need 2 * 111 + 6 + 1 = 229 positions, so 5 are added as (2, 3).
template <uint32_t Rank>
std::pair<uint32_t, uint32_t> SpatialConvolution<Rank>::Builder::computeSamePadding(uint32_t inputSize, Geometry stride,
                                                                                   uint32_t filterSize, Geometry dilation) {
    VEXA_CHECK(inputSize > 0);
    // Both branches make the same two checks; the order decides which one fails first when stride
    // and filter size are both invalid.
    if constexpr (Rank == 2) {
        VEXA_CHECK(stride > 0);
        VEXA_CHECK(filterSize > 0);
    } else {
        VEXA_CHECK(filterSize > 0);
        VEXA_CHECK(stride > 0);
    }
    VEXA_CHECK(dilation > 0);
    // The casts come after the positivity checks because a negative signed value would turn into a
    // huge unsigned one. In 64 bits the products below cannot overflow for 32-bit operands.
    const uint64_t step = static_cast<uint64_t>(stride), spread = static_cast<uint64_t>(dilation);
    const uint64_t outputs = (static_cast<uint64_t>(inputSize) + step - 1) / step;
    const uint64_t needed = step * (outputs - 1) + static_cast<uint64_t>(filterSize - 1) * spread + 1;
    // A stride larger than the filter's reach can leave input to spare: input 6, stride 4, filter
    // 1 gives 2 outputs needing 5 positions. Returning here also keeps the unsigned subtraction
    // below from wrapping.
    if (inputSize >= needed)
        return {0, 0};
    const uint64_t total = needed - inputSize;
    // Filter and dilation may each be in range while their product is not, so the derived total
    // needs its own limit. Once it passes, both halves fit a signed 32-bit field.
    requireInt32Extent(total, layerLabel());
    return {static_cast<uint32_t>(total / 2), static_cast<uint32_t>(total - total / 2)};
}

// Counts the filter positions that fit in the padded input. Division rounds down, so a remainder
// shorter than a stride is dropped: padded input 10, filter 3, stride 2 gives 7 / 2 + 1 = 4.
template <uint32_t Rank>
uint32_t SpatialConvolution<Rank>::Builder::computeOutputDimension(uint32_t inputSize, Geometry stride,
                                                                   uint32_t filterSize, Geometry prePadding,
                                                                   Geometry postPadding, Geometry dilation) {
    VEXA_CHECK(inputSize > 0);
    VEXA_CHECK(filterSize > 0);
    VEXA_CHECK(stride > 0);
    VEXA_CHECK(dilation > 0);
    // Only the signed geometry type can hold a negative padding; for the unsigned one these checks
    // would always be true.
    if constexpr (std::is_signed_v<Geometry>) {
        VEXA_CHECK(prePadding >= 0);
        VEXA_CHECK(postPadding >= 0);
    }
    const int64_t paddedInput = static_cast<int64_t>(prePadding) + static_cast<int64_t>(postPadding) + inputSize;
    // The span of the dilated filter: filter 3 with dilation 2 covers 5 positions. When called
    // from build() both factors are below 2^31, so the product stays well inside 64 bits.
    const int64_t effectiveFilter = static_cast<int64_t>(dilation) * (static_cast<int64_t>(filterSize) - 1) + 1;
    // The filter must fit at least once. An exact fit gives an output of 1, and the numerator
    // below cannot become negative.
    VEXA_CHECK(effectiveFilter <= paddedInput);
    return static_cast<uint32_t>((paddedInput - effectiveFilter) / static_cast<int64_t>(stride) + 1);
}

// Writes into the builder itself, so afterwards these options count as set and their set-once
// setters refuse a further call. The inner builder made by buildWithSupportLayers() is a copy and
// inherits the filled values. Filter sizes and output channels have no default and are checked
// before this runs.
template <uint32_t Rank>
void SpatialConvolution<Rank>::Builder::fillDefaults() {
    for (std::optional<uint32_t> &axis : _stride)
        axis = axis.value_or(1);
    for (std::optional<uint32_t> &axis : _dilation)
        axis = axis.value_or(1);
    if (!_paddingMode.has_value())
        _paddingMode = ConvolutionPaddingMode::VALID;
    _groups = _groups.value_or(1);
    _hasBias = _hasBias.value_or(false);
    _computeDataType = _computeDataType.value_or(DataType::FP32);
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    if (_biasesInitializer == nullptr)
        _biasesInitializer = Glorot::Builder().build();
    if (_activation == nullptr && !_activationExplicitlyRemoved)
        _activation = Gelu::Builder().build();
}

// Required options are checked first, then defaults filled, the configuration validated and the
// geometry resolved. Only then are parameters and outputs created and the layer added, or the work
// handed to buildWithSupportLayers(). A new check belongs before that handover, so that a refusal
// comes before any layer is added.
template <uint32_t Rank>
SpatialConvolution<Rank> SpatialConvolution<Rank>::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(!_featureInputs.empty());
    VEXA_CHECK(_numOutputChannels.has_value());
    for (const std::optional<uint32_t> &axis : _filter)
        VEXA_CHECK(axis.has_value());
    fillDefaults();

    if (!_epilogueInputs.empty()) {
        if (_featureInputs.size() != 1)
            throw std::invalid_argument(layerLabel() + " epilogue auxiliary inputs currently require exactly one feature input.");
        if (!_epilogue.has_value())
            throw std::invalid_argument(layerLabel() + " epilogue_inputs were provided without an epilogue expression.");
    }
    std::vector<std::string> auxiliaryNames;
    for (const auto &[name, tensor] : _epilogueInputs)
        auxiliaryNames.push_back(name);
    // Repeated here because auxiliary inputs may have been bound after epilogue() made its own
    // check.
    if (_epilogue.has_value())
        nameRules().validateExpression(*_epilogue, auxiliaryNames);
    // A learning layer fuses toExpression without configuring the activation; a gated linear unit
    // cannot produce one that way.
    if (_activation != nullptr && !_activation->supportsLearningLayerFusion())
        throw std::invalid_argument(layerLabel() + " activation " + _activation->getLayerType() +
                                    " cannot be fused into a learning layer.");

    const Tensor &first = _featureInputs.front();
    // Index 0 is the channel count, so spatial axis i is found at i + 1 throughout this method.
    const std::vector<uint64_t> inputDims = first.getDimensions();
    // See Note [Convolution axes].
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        if (_filter[axis].value() == 0)
            throw std::invalid_argument(layerLabel() + " filter sizes must be non-zero.");
        // The input dimensions are 64-bit and are cast to 32 bits further down, so they must be
        // bounded here. Paddings left empty under VALID or SAME count as 0; the SAME amounts are
        // bounded by computeSamePadding().
        for (const uint64_t value : {inputDims[axis + 1], static_cast<uint64_t>(_filter[axis].value()),
                                     static_cast<uint64_t>(_stride[axis].value()),
                                     static_cast<uint64_t>(_dilation[axis].value()),
                                     static_cast<uint64_t>(_padBefore[axis].value_or(0)),
                                     static_cast<uint64_t>(_padAfter[axis].value_or(0))})
            requireInt32Extent(value, layerLabel());
    }

    SpatialConvolution layer;
    layer.epilogue = _epilogue;
    layer.epilogueInputBindings = _epilogueInputs;
    layer.featureInputs = _featureInputs;
    layer.numOutputChannels = _numOutputChannels.value();
    layer.groups = _groups.value();
    layer.paddingMode = _paddingMode.value();
    for (uint32_t axis = 0; axis < Rank; ++axis) {
        layer.filter[axis] = _filter[axis].value();
        layer.stride[axis] = _stride[axis].value();
        layer.dilation[axis] = _dilation[axis].value();
        // VALID writes nothing because the layer's padding arrays start at zero.
        switch (layer.paddingMode) {
            case ConvolutionPaddingMode::VALID:
                break;
            case ConvolutionPaddingMode::SAME: {
                const auto [before, after] = computeSamePadding(static_cast<uint32_t>(inputDims[axis + 1]),
                                                                Geometry(layer.stride[axis]), layer.filter[axis],
                                                                Geometry(layer.dilation[axis]));
                layer.padBefore[axis] = before;
                layer.padAfter[axis] = after;
                break;
            }
            case ConvolutionPaddingMode::EXPLICIT:
                // An axis can be empty here when only some of the per-axis padding setters were
                // called.
                layer.padBefore[axis] = _padBefore[axis].value_or(0);
                layer.padAfter[axis] = _padAfter[axis].value_or(0);
                break;
        }
    }
    // One shape serves every output, since all inputs have equal dimensions. A [3, 224, 224] input
    // with 64 output channels, filter 7, stride 2 and SAME padding gives [64, 112, 112].
    std::vector<uint64_t> outputDims = {layer.numOutputChannels};
    for (uint32_t axis = 0; axis < Rank; ++axis)
        outputDims.push_back(computeOutputDimension(static_cast<uint32_t>(inputDims[axis + 1]), Geometry(layer.stride[axis]),
                                                    layer.filter[axis], Geometry(layer.padBefore[axis]),
                                                    Geometry(layer.padAfter[axis]), Geometry(layer.dilation[axis])));
    layer.hasBias = _hasBias.value();
    layer.computeDataType = _computeDataType.value();
    layer.weightsInitializer = _weightsInitializer;
    layer.biasesInitializer = _biasesInitializer;
    layer.activation = _activation;
    layer.weightsOptimizer = _weightsOptimizer;
    layer.biasesOptimizer = _biasesOptimizer;

    const DataType dataType = first.getDataType();
    if (layer.computeDataType == DataType::TF32 && dataType != DataType::FP32)
        throw std::invalid_argument(layerLabel() + " TF32 compute requires FP32 input/weights/output storage.");
    const uint64_t inputChannels = inputDims[0];
    if (inputChannels % layer.groups != 0 || layer.numOutputChannels % layer.groups != 0)
        throw std::invalid_argument(layerLabel() + " requires input and output channels divisible by groups.");
    // Checked here, before the handover, so that a proportion above 1 is refused while the network
    // is still unchanged. An unset proportion counts as 0 and adds no dropout.
    VEXA_CHECK(_dropProportion.value_or(0.0f) <= 1.0f);
    // The local layer is abandoned on this path. It has served to validate the options and
    // geometry, and the inner build makes its own layer and parameters.
    if (_dropProportion.value_or(0.0f) > 0.0f || _batchNormalization.has_value())
        return buildWithSupportLayers();

    // Each filter sees only the input channels of its own group: 32 input channels, 64 output
    // channels, 4 groups and a 3 by 3 filter give [64, 8, 3, 3].
    std::vector<uint64_t> weightsShape = {layer.numOutputChannels, inputChannels / layer.groups};
    weightsShape.insert(weightsShape.end(), layer.filter.begin(), layer.filter.end());
    // Parameters are stored in the data type of the inputs, even when the compute type is TF32.
    // Each gets its own clone of the initializer, while the optimizer is shared and set only when
    // one was given.
    const auto declare = [&](const std::string &name, const std::vector<uint64_t> &shape,
                             const std::shared_ptr<Initializer> &initializer, const std::shared_ptr<Optimizer> &optimizer) {
        ParameterSpecification::Builder parameter;
        parameter.name(name).shape(shape).dtype(dataType).initializer(initializer->clone()).trainable(true);
        if (optimizer != nullptr)
            parameter.optimizer(std::shared_ptr<Optimizer>(optimizer));
        layer.addParameter(std::make_shared<ParameterSpecification>(parameter.build()));
    };
    declare("weights", weightsShape, layer.weightsInitializer, layer.weightsOptimizer);
    if (layer.hasBias)
        declare("biases", {layer.numOutputChannels}, layer.biasesInitializer, layer.biasesOptimizer);
    layer.initialized = true;

    // The output is constructed inside the loop because it is a key of the reverse map; one tensor
    // shared by all inputs would leave only the last input reachable from it.
    for (const Tensor &input : layer.featureInputs) {
        const Tensor output(dataType, outputDims);
        layer.featureOutputs.push_back(output);
        layer.outputTensorFromInputTensor[input] = output;
        layer.inputTensorFromOutputTensor[output] = input;
    }
    layer.connectEpilogueInputs();
    layer.addToNetwork(_network.value());
    return layer;
}

// Note [Convolution with input support layers]
// A 2-D convolution with input batch normalization or dropout is a chain: one batch normalization
// over every input, then one dropout layer per input, then an inner plain convolution with every
// option of this builder (its compute type included) over what they give. Every option was checked
// before any layer is added (the batch normalization's settings by its builder's setters, before it
// builds), so a refused configuration leaves the network as it was. The layer returned is a handle:
// the inner convolution (its id, parameters and outputs) with the user's inputs in front, each
// paired with its own output; it is not added to the network itself.
template <uint32_t Rank>
SpatialConvolution<Rank> SpatialConvolution<Rank>::Builder::buildWithSupportLayers() {
    Network &network = *_network.value();
    // Holds the tensors the next stage reads, in the order of the user's inputs. Each stage keeps
    // that order, which the pairing by index at the end relies on.
    std::vector<Tensor> current = _featureInputs;
    if (_batchNormalization.has_value()) {
        BatchNormalization::Builder batchNorm;
        batchNorm.network(network);
        for (const Tensor &input : current)
            batchNorm.featureInput(input);
        if (_batchNormalization->exponentialRunningAverageFactor.has_value())
            batchNorm.exponentialRunningAverageFactor(*_batchNormalization->exponentialRunningAverageFactor);
        if (_batchNormalization->epsilon.has_value())
            batchNorm.epsilon(*_batchNormalization->epsilon);
        current = batchNorm.build().getFeatureOutputs();
    }
    // The same condition as in build(), so a proportion of 0 combined with batch normalization
    // adds no dropout layers. Each tensor is replaced in place by its dropout output.
    if (_dropProportion.value_or(0.0f) > 0.0f)
        for (Tensor &input : current)
            input = DropOut::Builder()
                        .network(network)
                        .dropProportion(_dropProportion.value())
                        .featureInput(input)
                        .build()
                        .getFeatureOutput()
                        .value();
    // Working on a copy leaves this builder's inputs and options as they were. Both support
    // options must be cleared, or the inner build() would come back to this method without end.
    Builder inner = *this;
    inner._dropProportion.reset();
    inner._batchNormalization.reset();
    // Assigned directly because featureInput() appends, and the copied list already holds the
    // user's inputs.
    inner._featureInputs = current;
    SpatialConvolution handle = inner.build();
    handle.featureInputs = _featureInputs;
    // The inner maps are keyed by the tensors the support layers produced. They are emptied first
    // so that those entries do not remain beside the user's tensors.
    handle.outputTensorFromInputTensor.clear();
    handle.inputTensorFromOutputTensor.clear();
    for (size_t k = 0; k < handle.featureInputs.size(); ++k) {
        handle.outputTensorFromInputTensor[handle.featureInputs[k]] = handle.featureOutputs[k];
        handle.inputTensorFromOutputTensor[handle.featureOutputs[k]] = handle.featureInputs[k];
    }
    // Runs again because clearing the maps discarded whatever the inner build had put in them.
    handle.connectEpilogueInputs();
    return handle;
}

// The member bodies live in this source file and the header declares these instantiations extern,
// so another rank would need its own traits and a line here.
template class SpatialConvolution<2>::Builder;
template class SpatialConvolution<3>::Builder;

}  // namespace Vexa
