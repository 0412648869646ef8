// The RMS-norm graphs: tensors with the primitive's uids and the descriptor's names, dimensions and
// strides; with a fused SiLU the normalised rows feed a swish node whose output is y.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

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

}  // namespace

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeForwardGraph(const CudnnRmsNormDescriptor &d) {
    const RmsNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "RMSNorm");
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, toFrontendDataType(d.inputDataType, "RMSNorm"));
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale,
                       toFrontendDataType(d.parameterDataType, "RMSNorm"));
    auto attributes = fe::graph::Rmsnorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(graph->tensor(d.epsilon));
    auto [normalized, invVariance] = graph->rmsnorm(x, scale, attributes);
    fe::graph::TensorPointer y = normalized;
    if (d.fusedActivation == CudnnRmsNormFusedActivation::swish)
        y = graph->pointwise(normalized, fe::graph::Pointwise_attributes().set_name(d.name + "_swish").set_mode(fe::PointwiseMode_t::SWISH_FWD));
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, toFrontendDataType(d.outputDataType, "RMSNorm"));
    if (d.training) markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeBackwardGraph(const CudnnRmsNormDescriptor &d) {
    const RmsNormShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, "RMSNorm");
    const auto param = toFrontendDataType(d.parameterDataType, "RMSNorm");
    const auto inputType = toFrontendDataType(d.inputDataType, "RMSNorm");
    auto dy = normalizationGraphInput(*graph, d.name + "_dy", s.ioDims, s.ioStrides, U::dy, toFrontendDataType(d.outputDataType, "RMSNorm"));
    auto x = normalizationGraphInput(*graph, d.name + "_x", s.ioDims, s.ioStrides, U::x, inputType);
    auto scale = normalizationGraphInput(*graph, d.name + "_scale", s.parameterDims, s.parameterStrides, U::scale, param);
    auto invVariance = normalizationGraphInput(*graph, d.name + "_inv_variance", s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    auto attributes = fe::graph::Rmsnorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .has_dbias(false)
                          .set_saved_inv_variance(invVariance);
    auto [dx, dscale, dbias] = graph->rmsnorm_backward(dy, x, scale, attributes);
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, inputType);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, param);
    return graph;
}

}  // namespace VexaImplementation
