// The adaptive-layer-norm graphs: packed {B, L, H} activations, {B, 1, H} scale and bias and
// {B, L, 1} statistics, with the primitive's uids and names prefixed by the descriptor's name.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnAdaptiveLayerNormUids;

struct AdaptiveLayerNormShapes {
    std::vector<int64_t> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

AdaptiveLayerNormShapes shapesOf(const CudnnAdaptiveLayerNormDescriptor &d) {
    const auto b = static_cast<int64_t>(d.batchSize), l = static_cast<int64_t>(d.leadingFeatureCount),
               h = static_cast<int64_t>(d.normalizedFeatureCount);
    return {{b, l, h}, {l * h, h, 1}, {b, 1, h}, {h, h, 1}, {b, l, 1}, {l, 1, 1}};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeForwardGraph(const CudnnAdaptiveLayerNormDescriptor &d) {
    const AdaptiveLayerNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "AdaptiveLayerNorm");
    const auto param = toFrontendDataType(d.scaleBiasDataType, "AdaptiveLayerNorm");
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "AdaptiveLayerNorm"));
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto bias = normalizationGraphInput(*graph, d.name + "_bias", s.parameterDims, s.parameterStrides, U::bias, param);
    auto attributes = fe::graph::AdaLayernorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [y, mean, invVariance] = graph->adalayernorm(x, scale, bias, attributes);
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "AdaptiveLayerNorm"));
    if (d.training) {
        markNormalizationGraphOutput(mean, s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
        markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeBackwardGraph(const CudnnAdaptiveLayerNormDescriptor &d) {
    const AdaptiveLayerNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "AdaptiveLayerNorm");
    const auto param = toFrontendDataType(d.scaleBiasDataType, "AdaptiveLayerNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "AdaptiveLayerNorm");
    auto dy = normalizationGraphInput(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "AdaptiveLayerNorm"));
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto mean = normalizationGraphInput(*graph, d.name + "_mean", s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
    auto invVariance = normalizationGraphInput(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::AdaLayernorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .set_saved_mean_and_inv_variance(mean, invVariance);
    auto [dx, dscale, dbias] = graph->adalayernorm_backward(dy, x, scale, attributes);
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    markNormalizationGraphOutput(dbias, s.parameterDims, s.parameterStrides, U::dbias, param);
    return graph;
}

}  // namespace VexaImplementation
