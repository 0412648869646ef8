// The instance-norm graphs: packed {N, C, S, 1} activations, {1, C, 1, 1} parameters and
// {N, C, 1, 1} statistics, with the primitive's uids and names prefixed by the descriptor's name.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnInstanceNormUids;

struct InstanceNormShapes {
    std::vector<int64_t> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

InstanceNormShapes shapesOf(const CudnnInstanceNormDescriptor &d) {
    const auto n = static_cast<int64_t>(d.batchSize), c = static_cast<int64_t>(d.channelCount),
               s = static_cast<int64_t>(d.spatialElementCount);
    return {{n, c, s, 1}, {c * s, s, 1, 1}, {1, c, 1, 1}, {c, 1, 1, 1}, {n, c, 1, 1}, {c, 1, 1, 1}};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> InstanceNormPlanRepository::makeForwardGraph(const CudnnInstanceNormDescriptor &d) {
    const InstanceNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "InstanceNorm");
    const auto param = toFrontendDataType(d.parameterDataType, "InstanceNorm");
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "InstanceNorm"));
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto bias = normalizationGraphInput(*graph, d.name + "_bias", s.parameterDims, s.parameterStrides, U::bias, param);
    auto attributes = fe::graph::Instancenorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [y, mean, invVariance] = graph->instancenorm(x, scale, bias, attributes);
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "InstanceNorm"));
    if (d.training) {
        markNormalizationGraphOutput(mean, s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
        markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> InstanceNormPlanRepository::makeBackwardGraph(const CudnnInstanceNormDescriptor &d) {
    const InstanceNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "InstanceNorm");
    const auto param = toFrontendDataType(d.parameterDataType, "InstanceNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "InstanceNorm");
    auto dy = normalizationGraphInput(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "InstanceNorm"));
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto mean = normalizationGraphInput(*graph, d.name + "_mean", s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
    auto invVariance = normalizationGraphInput(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::Instancenorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .set_saved_mean_and_inv_variance(mean, invVariance);
    auto [dx, dscale, dbias] = graph->instancenorm_backward(dy, x, scale, attributes);
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    markNormalizationGraphOutput(dbias, s.parameterDims, s.parameterStrides, U::dbias, param);
    return graph;
}

}  // namespace VexaImplementation
