// The plain 3-D convolution layer; see Convolution3d.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Convolution3d.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/ConvolutionLayerSupport.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"

namespace VexaImplementation {

namespace {

// Rank 5 counts N and C beside the three spatial axes, so the shared code expects exactly three
// filter dimensions and three axes.
const ConvolutionLayerKind kConvolution3d{"Convolution3d", 5, "NCDHW", "KCDHW"};

}  // namespace

// Strides and paddings arrive here in W, H, D order but are handed to buildExpression in D, H, W
// order. They are all uint32_t, so a swapped pair would compile without complaint.
Convolution3d::Convolution3d(uint32_t filterWidth, uint32_t filterHeight, uint32_t filterDepth, uint32_t strideW,
                             uint32_t strideH, uint32_t strideD, uint32_t paddingW, uint32_t paddingH,
                             uint32_t paddingD, uint32_t numOutputChannels, bool hasBias,
                             std::optional<DataType> weightsDataType, const TensorPlacement &placement,
                             bool inferenceOnly, int64_t id, uint32_t groups)
    : CustomLayer(buildExpression(hasBias, groups, strideD, strideH, strideW, paddingD, paddingH, paddingW, placement),
                  placement,
                  defineParameters(numOutputChannels, hasBias, filterWidth, filterHeight, filterDepth, weightsDataType,
                                   groups),
                  inferenceOnly, id) {}

Convolution3d::~Convolution3d() = default;

std::vector<std::shared_ptr<PhysicalParameter>> Convolution3d::defineParameters(uint32_t numOutputChannels, bool hasBias,
                                                                                uint32_t filterWidth,
                                                                                uint32_t filterHeight,
                                                                                uint32_t filterDepth,
                                                                                std::optional<DataType> weightsDataType,
                                                                                uint32_t groups) {
    // Depth comes first and width last, to give weights of [K, C / groups, D, H, W].
    return defineConvolutionParameters(kConvolution3d, numOutputChannels, hasBias, {filterDepth, filterHeight, filterWidth},
                                       weightsDataType, groups);
}

DynamicExpression Convolution3d::buildExpression(bool hasBias, uint32_t groups, uint32_t strideD, uint32_t strideH,
                                                 uint32_t strideW, uint32_t paddingD, uint32_t paddingH,
                                                 uint32_t paddingW, TensorPlacement placement) {
    // One padding value serves both ends of an axis and the dilation is fixed at 1: stride 2 with
    // padding 1 becomes {2, 1, 1, 1}. The braces widen uint32_t to int64_t, which cannot lose a
    // value.
    const auto symmetric = [](uint32_t stride, uint32_t padding) {
        return ConvolutionAxis{int64_t{stride}, 1, int64_t{padding}, int64_t{padding}};
    };
    // The D, H, W order matches tensor dimensions 2, 3 and 4, which the shape check reads by
    // position.
    const std::vector<ConvolutionAxis> axes{symmetric(strideD, paddingD), symmetric(strideH, paddingH),
                                            symmetric(strideW, paddingW)};
    // The same geometry again, in the form that conv3d and the argument validation take. A change
    // to a stride or padding has to reach both this and the axes above, or a preallocated output
    // would be checked against a different shape from the one computed. Dilation is not set here,
    // so the struct's default applies and has to agree with the 1 used in the axes.
    ConvolutionSpatial3d spatial;
    spatial.stride_d = static_cast<int32_t>(strideD);
    spatial.stride_h = static_cast<int32_t>(strideH);
    spatial.stride_w = static_cast<int32_t>(strideW);
    spatial.pre_padding_d = spatial.post_padding_d = static_cast<int32_t>(paddingD);
    spatial.pre_padding_h = spatial.post_padding_h = static_cast<int32_t>(paddingH);
    spatial.pre_padding_w = spatial.post_padding_w = static_cast<int32_t>(paddingW);
    // Validation is passed as a callable rather than run here, so bad arguments are reported when
    // the builder calls it, not when the layer is constructed. The captures are copies because
    // both lambdas outlive this call.
    return buildConvolutionExpression(
        kConvolution3d, hasBias, groups, axes, [spatial, groups] { validateConvolutionArguments(spatial, groups); },
        [spatial, groups](const Expression &x, const Expression &w) {
            return Expression::conv3d(x, w, spatial, DataType::FP32, std::nullopt, groups);
        },
        placement);
}

}  // namespace VexaImplementation
