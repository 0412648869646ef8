// The RMS-norm graphs: tensors with the primitive's uids and the descriptor's names, dimensions and
// strides; with a fused SiLU the normalised rows feed a swish node whose output is y.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnFrontendDataTypes.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnRmsNormUids;

struct RmsNormShapes {
    std::vector<int64_t> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

std::vector<int64_t> asVector(const CudnnNormalizationDims &values) { return {values.begin(), values.end()}; }

RmsNormShapes shapesOf(const CudnnRmsNormDescriptor &d) {
    const auto outer = static_cast<int64_t>(d.outerSize), hidden = static_cast<int64_t>(d.normalizedFeatureCount);
    if (d.layout.ioDims)
        return {asVector(*d.layout.ioDims),        asVector(*d.layout.ioStrides), asVector(*d.layout.parameterDims),
                asVector(*d.layout.parameterStrides), asVector(*d.layout.statsDims), asVector(*d.layout.statsStrides)};
    return {{outer, hidden, 1, 1}, {hidden, 1, hidden, hidden}, {1, hidden, 1, 1},
            {hidden, 1, hidden, hidden}, {outer, 1, 1, 1}, {1, 1, 1, 1}};
}

std::shared_ptr<fe::graph::Graph> newGraph(const CudnnRmsNormDescriptor &d) {
    auto graph = std::make_shared<fe::graph::Graph>();
    graph->set_io_data_type(toFrontendDataType(d.inputDataType, "RMSNorm"))
        .set_intermediate_data_type(fe::DataType_t::FLOAT)
        .set_compute_data_type(toFrontendDataType(d.computeDataType, "RMSNorm"));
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

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeForwardGraph(const CudnnRmsNormDescriptor &d) {
    const RmsNormShapes s = shapesOf(d);
    auto graph = newGraph(d);
    auto x = input(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "RMSNorm"));
    auto scale = input(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale,
                       toFrontendDataType(d.parameterDataType, "RMSNorm"));
    auto attributes = fe::graph::Rmsnorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [normalized, invVariance] = graph->rmsnorm(x, scale, attributes);
    fe::graph::TensorPointer y = normalized;
    if (d.fusedActivation == CudnnRmsNormFusedActivation::swish)
        y = graph->pointwise(normalized, fe::graph::Pointwise_attributes().set_name(d.name + "_swish").set_mode(fe::PointwiseMode_t::SWISH_FWD));
    markOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "RMSNorm"));
    if (d.training) markOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeBackwardGraph(const CudnnRmsNormDescriptor &d) {
    const RmsNormShapes s = shapesOf(d);
    auto graph = newGraph(d);
    const auto param = toFrontendDataType(d.parameterDataType, "RMSNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "RMSNorm");
    auto dy = input(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "RMSNorm"));
    auto x = input(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = input(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto invVariance = input(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::Rmsnorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .has_dbias(false)
                          .set_saved_inv_variance(invVariance);
    auto [dx, dscale, dbias] = graph->rmsnorm_backward(dy, x, scale, attributes);
    markOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    return graph;
}

}  // namespace VexaImplementation
