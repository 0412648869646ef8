// The layer-norm graphs: tensors with the primitive's uids, names prefixed by the descriptor's name,
// and the descriptor's dimensions and strides (row-major rows by default).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
const char *const wordCudnnLayerNormGraphs = "LayerNorm";

std::vector<int64_t> asVector(const CudnnNormalizationDims &values) { return {values.begin(), values.end()}; }

/// Sizes are converted (and refused) before anything is declared; an explicit layout replaces every
/// default array.
NormalizationGraphShapes shapesOf(const CudnnLayerNormDescriptor &d) {
    const CudnnNormalizationChecks checks(wordCudnnLayerNormGraphs);
    const int64_t outer = checks.checkedI64(d.outerSize, "outerSize");
    const int64_t hidden = checks.checkedI64(d.normalizedFeatureCount, "normalizedFeatureCount");
    if (d.layout.ioDims)
        return {asVector(*d.layout.ioDims),        asVector(*d.layout.ioStrides), asVector(*d.layout.parameterDims),
                asVector(*d.layout.parameterStrides), asVector(*d.layout.statsDims), asVector(*d.layout.statsStrides)};
    return {{outer, hidden, 1, 1}, {hidden, 1, hidden, hidden}, {1, hidden, 1, 1},
            {hidden, 1, hidden, hidden}, {outer, 1, 1, 1}, {1, 1, 1, 1}};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeForwardGraph(const CudnnLayerNormDescriptor &d) const {
    return makeMeanVarianceForwardGraph<fe::graph::Layernorm_attributes>(
        *this, d, shapesOf(d), d.parameterDataType, wordCudnnLayerNormGraphs,
        [](auto &graph, auto x, auto scale, auto bias, auto attributes) {
            return graph.layernorm(x, scale, bias, attributes);
        });
}

std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeBackwardGraph(const CudnnLayerNormDescriptor &d) const {
    return makeMeanVarianceBackwardGraph<fe::graph::Layernorm_backward_attributes>(
        *this, d, shapesOf(d), d.parameterDataType, wordCudnnLayerNormGraphs,
        [](auto &graph, auto dy, auto x, auto scale, auto attributes) {
            return graph.layernorm_backward(dy, x, scale, attributes);
        });
}

}  // namespace VexaImplementation
