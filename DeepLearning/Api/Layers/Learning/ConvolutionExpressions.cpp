/*
 * Builds one fused expression for 1-D, 2-D and 3-D convolution from a single template, with a
 * traits type per spatial struct supplying the axis list, the convolve call and the error texts.
 * The public functions forward to that template, which returns a DynamicExpression made of the
 * input names and a builder lambda. Once the lambda is given concrete tensors, it checks their
 * shapes, works out the output extents, chains convolution, bias, activation and epilogue, and
 * compiles the result. The extents serve only to check a supplied output and the epilogue inputs,
 * or to refuse impossible geometry.
 */
#include "DeepLearning/Api/Layers/Learning/ConvolutionExpressions.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {
namespace {

using VexaImplementation::ConvolutionSpatial1d;
using VexaImplementation::ConvolutionSpatial2d;
using VexaImplementation::ConvolutionSpatial3d;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;
using TensorMap = std::unordered_map<std::string, Tensor>;

/// One spatial axis of a convolution's geometry.
struct SpatialAxis {
    const char *name;
    int32_t stride;
    int32_t dilation;
    int32_t prePadding;
    int32_t postPadding;
};

// What differs between the three convolution twins; the builder below is written once over them.
template <typename Spatial>
struct ConvolutionTraits;

template <>
struct ConvolutionTraits<ConvolutionSpatial1d> {
    static constexpr const char *layer = "Convolution1d";
    static constexpr const char *dataLayout = "3D NCW";
    static constexpr const char *filterLayout = "3D KCW";
    // Placeholder through which an epilogue reads the convolution result. The builder substitutes
    // the real expression for this exact name, so an epilogue has to spell it the same way.
    static constexpr const char *epilogueInput = "__convolution_1d_epilogue_input";
    static std::vector<SpatialAxis> axes(const ConvolutionSpatial1d &s) {
        return {{"width", s.stride, s.dilation, s.pre_padding, s.post_padding}};
    }
    static Expression convolve(const Expression &x, const Expression &w, const ConvolutionSpatial1d &s,
                               DataType compute, std::optional<DataType> output, uint64_t groups) {
        return Expression::conv1d(x, w, s, compute, output, groups);
    }
    // An effective filter too big for 64 bits gets the same message as one that merely exceeds the
    // padded input; the 3-D traits word the two cases differently.
    static std::string invalidGeometry(const char *axis) { return filterTooLarge(axis); }
    static std::string filterTooLarge(const char *) {
        return "Convolution1d effective filter is larger than the padded input width.";
    }
};

template <>
struct ConvolutionTraits<ConvolutionSpatial2d> {
    static constexpr const char *layer = "Convolution2d";
    static constexpr const char *dataLayout = "4D NCHW";
    static constexpr const char *filterLayout = "4D KCRS";
    static constexpr const char *epilogueInput = "__convolution_2d_epilogue_input";
    // The order matters: the builder pairs entry a with tensor dimension a + 2, so height must
    // come first to meet dimension 2 of NCHW and width second to meet dimension 3.
    static std::vector<SpatialAxis> axes(const ConvolutionSpatial2d &s) {
        return {{"height", s.stride_h, s.dilation_h, s.pre_padding_h, s.post_padding_h},
                {"width", s.stride_w, s.dilation_w, s.pre_padding_w, s.post_padding_w}};
    }
    static Expression convolve(const Expression &x, const Expression &w, const ConvolutionSpatial2d &s,
                               DataType compute, std::optional<DataType> output, uint64_t groups) {
        return Expression::conv2d(x, w, s, compute, output, groups);
    }
    static std::string invalidGeometry(const char *axis) { return filterTooLarge(axis); }
    static std::string filterTooLarge(const char *) {
        return "Convolution2d effective filter is larger than the padded input.";
    }
};

template <>
struct ConvolutionTraits<ConvolutionSpatial3d> {
    static constexpr const char *layer = "Convolution3d";
    static constexpr const char *dataLayout = "5D NCDHW";
    static constexpr const char *filterLayout = "5D KCDHW";
    static constexpr const char *epilogueInput = "__convolution_3d_epilogue_input";
    static std::vector<SpatialAxis> axes(const ConvolutionSpatial3d &s) {
        return {{"depth", s.stride_d, s.dilation_d, s.pre_padding_d, s.post_padding_d},
                {"height", s.stride_h, s.dilation_h, s.pre_padding_h, s.post_padding_h},
                {"width", s.stride_w, s.dilation_w, s.pre_padding_w, s.post_padding_w}};
    }
    static Expression convolve(const Expression &x, const Expression &w, const ConvolutionSpatial3d &s,
                               DataType compute, std::optional<DataType> output, uint64_t groups) {
        return Expression::conv3d(x, w, s, compute, output, groups);
    }
    // With three axes the message names the one at fault, for example "Convolution3d has invalid
    // depth spatial geometry."
    static std::string invalidGeometry(const char *axis) {
        return std::string("Convolution3d has invalid ") + axis + " spatial geometry.";
    }
    static std::string filterTooLarge(const char *axis) {
        return std::string("Convolution3d effective ") + axis + " filter is larger than the padded input.";
    }
};

/// The output extent of one axis, after its geometry passed the convolution argument checks.
template <typename Traits>
uint64_t outputExtent(const SpatialAxis &axis, uint64_t inputExtent, uint64_t filterExtent) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const auto dilation = static_cast<uint64_t>(axis.dilation);
    // Tests by division whether dilation * (filterExtent - 1) + 1 fits in 64 bits, so the test
    // itself cannot overflow; dilation must already be known to be positive. A filter extent of 0
    // is refused here too, because 0 - 1 wraps to kMax, which exceeds the bound for every
    // dilation.
    if (filterExtent - 1 > (kMax - 1) / dilation)
        throw std::runtime_error(Traits::invalidGeometry(axis.name));
    // Dilation spreads the filter taps apart: 3 taps with dilation 2 cover 2 * 2 + 1 = 5
    // positions.
    const uint64_t effectiveFilter = dilation * (filterExtent - 1) + 1;
    const uint64_t padded = inputExtent + static_cast<uint64_t>(axis.prePadding) + static_cast<uint64_t>(axis.postPadding);
    // Has to precede the unsigned subtraction below, which would otherwise wrap. Equality is
    // allowed and yields an extent of 1.
    if (effectiveFilter > padded)
        throw std::runtime_error(Traits::filterTooLarge(axis.name));
    // The division drops a last partial stride. Input 10 with padding 1 and 1, filter 3, dilation
    // 2 and stride 2 gives padded 12, effective filter 5, and 7 / 2 + 1 = 4.
    return (padded - effectiveFilter) / static_cast<uint64_t>(axis.stride) + 1;
}

// Only the input names are settled here; whatever depends on shapes, data types or the supplied
// output waits for the builder.
template <typename Spatial>
VexaImplementation::DynamicExpression buildConvolutionExpression(ConvolutionExpressionOptions<Spatial> options,
                                                                 LayerEquationCompiler compile) {
    using Traits = ConvolutionTraits<Spatial>;
    const std::string layer = Traits::layer;
    // These are the names the builder looks up with inputs.at, which throws std::out_of_range when
    // the map lacks one. Biases are listed only with hasBias, matching the lookup further down.
    std::vector<std::string> inputNames{"feature_input", "weights"};
    if (options.hasBias)
        inputNames.push_back("biases");
    inputNames.insert(inputNames.end(), options.epilogueInputNames.begin(), options.epilogueInputNames.end());

    // The lambda owns its copies of options and layer and takes over compile, so it can run after
    // this function has returned.
    auto builder = [options, layer, compile = std::move(compile)](const TensorMap &inputs, const TensorMap &outputs,
                                                                  VexaImplementation::Stream &) {
        const TensorPlacement placement = options.placement;
        const Tensor &featureInputTensor = inputs.at("feature_input");
        const Tensor &wTensor = inputs.at("weights");
        VEXA_CHECK(wTensor.getPlacement() == placement);
        const std::vector<uint64_t> inputDims = featureInputTensor.getDimensions();
        const std::vector<uint64_t> filterDims = wTensor.getDimensions();
        const std::vector<SpatialAxis> axes = Traits::axes(options.spatial);
        // Batch and channel dimensions plus the spatial axes: 3, 4 or 5. Both ranks are checked
        // before any dimension is indexed.
        const size_t rank = axes.size() + 2;
        if (inputDims.size() != rank)
            throw std::runtime_error(layer + " expects feature_input to be " + Traits::dataLayout + ".");
        if (filterDims.size() != rank)
            throw std::runtime_error(layer + " expects weights to be " + Traits::filterLayout + ".");
        const uint64_t groups = options.groups;
        const uint64_t channels = inputDims[1];
        const uint64_t filters = filterDims[0];
        // The zero test comes first so that short-circuiting keeps the modulo from dividing by
        // zero. With groups 2, 8 input channels need weights whose second dimension is 4, and the
        // filter count must be even.
        if (groups == 0 || channels != groups * filterDims[1] || filters % groups != 0)
            throw std::runtime_error(layer + " grouped channel geometry is invalid.");
        VEXA_CHECK(featureInputTensor.getPlacement() == placement);

        // Note [Convolution geometry before extents]
        VexaImplementation::validateConvolutionArguments(options.spatial, groups);
        // Batch size and filter count lead, then one extent per axis. Input [2, 8, 32, 32] and
        // weights [16, 8, 3, 3] with stride 1, dilation 1, groups 1 and padding 1 on each side
        // give [2, 16, 32, 32].
        std::vector<uint64_t> outputDims{inputDims[0], filters};
        for (size_t a = 0; a < axes.size(); ++a)
            outputDims.push_back(outputExtent<Traits>(axes[a], inputDims[a + 2], filterDims[a + 2]));

        // Stays empty when the caller supplies no feature_output. Then convolve receives no output
        // type, the epilogue inputs' data types go unchecked here, and the final type is not
        // forced.
        std::optional<DataType> outputDataType;
        if (const auto it = outputs.find("feature_output"); it != outputs.end()) {
            const Tensor &featureOutputTensor = it->second;
            if (featureOutputTensor.getDimensions().size() != rank)
                throw std::runtime_error(layer + " expects feature_output to be " + Traits::dataLayout + ".");
            if (featureOutputTensor.getDimensions() != outputDims)
                throw std::runtime_error(layer + " feature_output shape does not match the implied convolution output shape.");
            VEXA_CHECK(featureOutputTensor.getPlacement() == placement);
            outputDataType = featureOutputTensor.getDataType();
        }

        // The declared weight type follows the actual tensor, while options.dataType goes to
        // convolve separately as the compute type.
        const DataType filterType = wTensor.getDataType();
        const Expression x = Expression::input("feature_input");
        const Expression w = Expression::input("weights", filterType, filterType);
        Expression y = Traits::convolve(x, w, options.spatial, options.dataType, outputDataType, groups);

        if (options.hasBias) {
            const Tensor &biasTensor = inputs.at("biases");
            if (biasTensor.getDimensions().size() != 1)
                throw std::runtime_error(layer + " expects biases to be 1D [K].");
            if (biasTensor.getDimensions()[0] != filters)
                throw std::runtime_error(layer + " bias size must match number of output channels.");
            // Lists each axis except channel axis 1, so [K] lines up with the output channels. For
            // rank 4 the list is {0, 2, 3} and the biases act as [1, K, 1, 1].
            std::vector<uint64_t> broadcastAxes{0};
            for (uint64_t a = 2; a < rank; ++a)
                broadcastAxes.push_back(a);
            const DataType biasType = biasTensor.getDataType();
            y = y + Expression::input("biases", biasType, biasType).unsqueeze(broadcastAxes);
        }
        // Runs after the bias and before the epilogue, so an epilogue sees the activated value. An
        // empty activation leaves y unchanged.
        if (options.activation)
            y = options.activation(y);

        // Epilogue inputs must have exactly the output's shape; even one that could be broadcast
        // is refused.
        for (const std::string &name : options.epilogueInputNames) {
            const Tensor &auxTensor = inputs.at(name);
            if (auxTensor.getDimensions() != outputDims)
                throw std::runtime_error(layer + " epilogue auxiliary input '" + name +
                                         "' shape must match the convolution feature output shape.");
            if (outputDataType.has_value() && auxTensor.getDataType() != *outputDataType)
                throw std::runtime_error(layer + " epilogue auxiliary input '" + name +
                                         "' dtype must match the convolution feature output dtype.");
            VEXA_CHECK(auxTensor.getPlacement() == placement);
        }
        // Puts y in place of the placeholder, which makes convolution and epilogue a single
        // expression to compile. The epilogue's other inputs keep their own names, which is why
        // they appear in inputNames.
        if (options.epilogue.has_value())
            y = options.epilogue->substituteInput(Traits::epilogueInput, y);
        // convolve was already given this type, but bias, activation and epilogue were applied
        // afterwards, so it is set again on the final expression.
        if (outputDataType.has_value())
            y = y.withOutputDType(*outputDataType);

        const VexaImplementation::Outputs named = Expression::outputs({{"feature_output", y}});
        VexaImplementation::DynamicExpressionBuild build;
        // Compilation comes last, after the shape, type and placement checks above have passed.
        build.equation = std::make_shared<VexaImplementation::FusedEquation>(
            compile(named.physicalOutputs(), placement.getDeviceNum(), false));
        build.stampInputs = inputs;
        // Passed on as received: a supplied feature_output travels with the build, and otherwise
        // the map has no entry for it.
        build.preallocatedOutputs = outputs;
        return build;
    };
    return VexaImplementation::DynamicExpression(std::move(inputNames), {"feature_output"}, std::move(builder));
}

}  // namespace

// The template's Spatial is deduced from the options type, and that alone selects the matching
// traits.
VexaImplementation::DynamicExpression buildConvolution1dExpression(
    ConvolutionExpressionOptions<ConvolutionSpatial1d> options, LayerEquationCompiler compile) {
    return buildConvolutionExpression(std::move(options), std::move(compile));
}

VexaImplementation::DynamicExpression buildConvolution2dExpression(
    ConvolutionExpressionOptions<ConvolutionSpatial2d> options, LayerEquationCompiler compile) {
    return buildConvolutionExpression(std::move(options), std::move(compile));
}

VexaImplementation::DynamicExpression buildConvolution3dExpression(
    ConvolutionExpressionOptions<ConvolutionSpatial3d> options, LayerEquationCompiler compile) {
    return buildConvolutionExpression(std::move(options), std::move(compile));
}

}  // namespace Vexa
