// The plain 2-D convolution layer; see Convolution2d.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Convolution2d.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/ConvolutionLayerSupport.h"

namespace VexaImplementation {

namespace {

// The rank counts N and C beside the two spatial axes. The shared builder compares tensor ranks
// with it and quotes the texts in its errors.
const ConvolutionLayerKind kConvolution2d{"Convolution2d", 4, "NCHW", "KCRS"};

}  // namespace

// Both helpers are static, so they can run in the base initialiser before this object exists. The
// filter size goes to the parameters only; the expression reads it back from the bound weights.
Convolution2d::Convolution2d(uint32_t filterWidth, uint32_t filterHeight, ConvolutionSpatial2d spatial,
                             uint32_t numOutputChannels, bool hasBias, std::optional<DataType> weightsDataType,
                             const TensorPlacement &placement, bool inferenceOnly, int64_t id, uint32_t groups)
    : CustomLayer(buildExpression(hasBias, groups, spatial, placement), placement,
                  defineParameters(numOutputChannels, hasBias, filterWidth, filterHeight, weightsDataType, groups),
                  inferenceOnly, id) {}

Convolution2d::~Convolution2d() = default;

std::vector<std::shared_ptr<PhysicalParameter>> Convolution2d::defineParameters(uint32_t numOutputChannels, bool hasBias,
                                                                                uint32_t filterWidth,
                                                                                uint32_t filterHeight,
                                                                                std::optional<DataType> weightsDataType,
                                                                                uint32_t groups) {
    // Height goes before width, the reverse of the argument order, because these become the
    // trailing weight dimensions: a filter 5 wide and 3 high is stored as [K, C / groups, 3, 5].
    return defineConvolutionParameters(kConvolution2d, numOutputChannels, hasBias, {filterHeight, filterWidth},
                                       weightsDataType, groups);
}

DynamicExpression Convolution2d::buildExpression(bool hasBias, uint32_t groups, ConvolutionSpatial2d spatial,
                                                 TensorPlacement placement) {
    // The order must be H, then W: the shape check pairs axes[i] with tensor dimension 2 + i.
    const std::vector<ConvolutionAxis> axes{{spatial.stride_h, spatial.dilation_h, spatial.pre_padding_h, spatial.post_padding_h},
                                            {spatial.stride_w, spatial.dilation_w, spatial.pre_padding_w, spatial.post_padding_w}};
    // The lambdas copy `spatial` and `groups` because they are kept in the returned expression and
    // called after this function has ended. The axes feed the output-shape check and `spatial`
    // feeds the convolution, so both must describe the same geometry.
    return buildConvolutionExpression(
        kConvolution2d, hasBias, groups, axes, [spatial, groups] { validateConvolutionArguments(spatial, groups); },
        [spatial, groups](const Expression &x, const Expression &w) {
            return Expression::conv2d(x, w, spatial, DataType::FP32, std::nullopt, groups);
        },
        placement);
}

}  // namespace VexaImplementation
