// The adaptive-layer-norm graphs: packed {B, L, H} activations, {B, 1, H} scale and bias and
// {B, L, 1} statistics, with the primitive's uids and names prefixed by the descriptor's name.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnFrontendDataTypes.h"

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

std::shared_ptr<fe::graph::Graph> newGraph(const CudnnAdaptiveLayerNormDescriptor &d) {
    auto graph = std::make_shared<fe::graph::Graph>();
    graph->set_io_data_type(toFrontendDataType(d.inputDataType, "AdaptiveLayerNorm"))
        .set_intermediate_data_type(fe::DataType_t::FLOAT)
        .set_compute_data_type(toFrontendDataType(d.computeDataType, "AdaptiveLayerNorm"));
    return graph;
}

fe::graph::TensorPointer input(fe::graph::Graph &graph, const std::string &name, const std::vector<int64_t> &dims,
                               const std::vector<int64_t> &strides, int64_t uid, fe::DataType_t type) {
    return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_dim(dims).set_stride(strides).set_uid(uid).set_data_type(type));
}

void markOutput(const fe::graph::TensorPointer &tensor, const std::vector<int64_t> &dims, const std::vector<int64_t> &strides,
                int64_t uid, fe::DataType_t type) {
    tensor->set_output(true).set_dim(dims).set_stride(strides).set_uid(uid).set_data_type(type);
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeForwardGraph(const CudnnAdaptiveLayerNormDescriptor &d) {
    const AdaptiveLayerNormShapes s = shapesOf(d);
    auto graph = newGraph(d);
    const auto param = toFrontendDataType(d.scaleBiasDataType, "AdaptiveLayerNorm");
    auto x = input(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "AdaptiveLayerNorm"));
    auto scale = input(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto bias = input(*graph, d.name + "_bias", s.parameterDims, s.parameterStrides, U::bias, param);
    auto attributes = fe::graph::AdaLayernorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [y, mean, invVariance] = graph->adalayernorm(x, scale, bias, attributes);
    markOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "AdaptiveLayerNorm"));
    if (d.training) {
        markOutput(mean, s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
        markOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> AdaptiveLayerNormPlanRepository::makeBackwardGraph(const CudnnAdaptiveLayerNormDescriptor &d) {
    const AdaptiveLayerNormShapes s = shapesOf(d);
    auto graph = newGraph(d);
    const auto param = toFrontendDataType(d.scaleBiasDataType, "AdaptiveLayerNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "AdaptiveLayerNorm");
    auto dy = input(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "AdaptiveLayerNorm"));
    auto x = input(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = input(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto mean = input(*graph, d.name + "_mean", s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
    auto invVariance = input(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::AdaLayernorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .set_saved_mean_and_inv_variance(mean, invVariance);
    auto [dx, dscale, dbias] = graph->adalayernorm_backward(dy, x, scale, attributes);
    markOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    markOutput(dbias, s.parameterDims, s.parameterStrides, U::dbias, param);
    return graph;
}

}  // namespace VexaImplementation
