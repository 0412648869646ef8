// The layer-norm graphs: tensors with the primitive's uids, names prefixed by the descriptor's name,
// and the descriptor's dimensions and strides (row-major rows by default).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnLayerNormUids;

struct LayerNormShapes {
    std::vector<int64_t> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

std::vector<int64_t> asVector(const CudnnNormalizationDims &values) { return {values.begin(), values.end()}; }

LayerNormShapes shapesOf(const CudnnLayerNormDescriptor &d) {
    const auto outer = static_cast<int64_t>(d.outerSize), hidden = static_cast<int64_t>(d.normalizedFeatureCount);
    if (d.layout.ioDims)
        return {asVector(*d.layout.ioDims),        asVector(*d.layout.ioStrides), asVector(*d.layout.parameterDims),
                asVector(*d.layout.parameterStrides), asVector(*d.layout.statsDims), asVector(*d.layout.statsStrides)};
    return {{outer, hidden, 1, 1}, {hidden, 1, hidden, hidden}, {1, hidden, 1, 1},
            {hidden, 1, hidden, hidden}, {outer, 1, 1, 1}, {1, 1, 1, 1}};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeForwardGraph(const CudnnLayerNormDescriptor &d) {
    const LayerNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "LayerNorm");
    const auto param = toFrontendDataType(d.parameterDataType, "LayerNorm");
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "LayerNorm"));
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto bias = normalizationGraphInput(*graph, d.name + "_bias", s.parameterDims, s.parameterStrides, U::bias, param);
    auto attributes = fe::graph::Layernorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [y, mean, invVariance] = graph->layernorm(x, scale, bias, attributes);
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "LayerNorm"));
    if (d.training) {
        markNormalizationGraphOutput(mean, s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
        markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeBackwardGraph(const CudnnLayerNormDescriptor &d) {
    const LayerNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "LayerNorm");
    const auto param = toFrontendDataType(d.parameterDataType, "LayerNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "LayerNorm");
    auto dy = normalizationGraphInput(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "LayerNorm"));
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto mean = normalizationGraphInput(*graph, d.name + "_mean", s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
    auto invVariance = normalizationGraphInput(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::Layernorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .set_saved_mean_and_inv_variance(mean, invVariance);
    auto [dx, dscale, dbias] = graph->layernorm_backward(dy, x, scale, attributes);
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    markNormalizationGraphOutput(dbias, s.parameterDims, s.parameterStrides, U::dbias, param);
    return graph;
}

}  // namespace VexaImplementation
