// The adaptive-layer-norm graphs: packed {B, L, H} io tensors whose rows are normalised over H, with
// a scale and bias per sample ({B, 1, H}) and statistics per row ({B, L, 1}).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
// Builds the adaptive-layer-norm graphs by handing the shared mean-and-variance builders this
// primitive's shapes, parameter type and node call. shapesOf converts the descriptor's sizes
// first, so a refused size stops the build before a graph exists.
const char *const word = "AdaptiveLayerNorm";

NormalizationGraphShapes shapesOf(const CudnnAdaptiveLayerNormDescriptor &d) {
    const CudnnNormalizationChecks checks(word);
    const int64_t b = checks.checkedI64(d.batchSize, "batchSize");
    const int64_t l = checks.checkedI64(d.leadingFeatureCount, "leadingFeatureCount");
    const int64_t h = checks.checkedI64(d.normalizedFeatureCount, "normalizedFeatureCount");
    // The order is io, scale and bias, then statistics, each as dims followed by strides. Strides
    // count elements: for b=2, l=3, h=4 the io strides are {12, 4, 1}, so the next sample starts
    // 12 elements on.
    return {{b, l, h}, {l * h, h, 1}, {b, 1, h}, scaleBiasStrides(d), {b, l, 1}, statsStrides(d)};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeForwardGraph(
    const CudnnAdaptiveLayerNormDescriptor &d) const {
    return makeMeanVarianceForwardGraph<fe::graph::AdaLayernorm_attributes>(
        *this, d, shapesOf(d), d.scaleBiasDataType, word, [](auto &graph, auto x, auto scale, auto bias, auto attributes) {
            return graph.adalayernorm(x, scale, bias, attributes);
        });
}

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeBackwardGraph(
    const CudnnAdaptiveLayerNormDescriptor &d) const {
    return makeMeanVarianceBackwardGraph<fe::graph::AdaLayernorm_backward_attributes>(
        *this, d, shapesOf(d), d.scaleBiasDataType, word, [](auto &graph, auto dy, auto x, auto scale, auto attributes) {
            // The node takes no bias, whose value does not affect the gradients; the builder
            // supplies the saved mean and inverse variance through the attributes.
            return graph.adalayernorm_backward(dy, x, scale, attributes);
        });
}

}  // namespace VexaImplementation
