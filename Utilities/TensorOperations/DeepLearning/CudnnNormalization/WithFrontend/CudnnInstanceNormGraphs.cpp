// The instance-norm graphs: every (sample, channel) normalised over its spatial elements, with packed
// {N, C, S, 1} io tensors, per-channel parameters and per-(sample, channel) statistics.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
const char *const wordCudnnInstanceNormGraphs = "InstanceNorm";

/// N, then C, then S are converted, so of several zero sizes the first in this order is reported.
NormalizationGraphShapes shapesOf(const CudnnInstanceNormDescriptor &d) {
    const CudnnNormalizationChecks checks(wordCudnnInstanceNormGraphs);
    const int64_t n = checks.checkedI64(d.batchSize, "batchSize");
    const int64_t c = checks.checkedI64(d.channelCount, "channelCount");
    const int64_t s = checks.checkedI64(d.spatialElementCount, "spatialElementCount");
    return {{n, c, s, 1}, {c * s, s, 1, 1}, parameterDims(d), parameterStrides(d), {n, c, 1, 1}, parameterStrides(d)};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> InstanceNormPlanRepository::makeForwardGraph(const CudnnInstanceNormDescriptor &d) const {
    return makeMeanVarianceForwardGraph<fe::graph::Instancenorm_attributes>(
        *this, d, shapesOf(d), d.parameterDataType, wordCudnnInstanceNormGraphs,
        [](auto &graph, auto x, auto scale, auto bias, auto attributes) {
            return graph.instancenorm(x, scale, bias, attributes);
        });
}

std::shared_ptr<CudnnFrontendGraph> InstanceNormPlanRepository::makeBackwardGraph(const CudnnInstanceNormDescriptor &d) const {
    return makeMeanVarianceBackwardGraph<fe::graph::Instancenorm_backward_attributes>(
        *this, d, shapesOf(d), d.parameterDataType, wordCudnnInstanceNormGraphs,
        [](auto &graph, auto dy, auto x, auto scale, auto attributes) {
            return graph.instancenorm_backward(dy, x, scale, attributes);
        });
}

}  // namespace VexaImplementation
