// The RMS-norm graphs: tensors with the primitive's uids and the descriptor's names, dimensions and
// strides; with a fused SiLU the normalised rows feed a swish node whose output is y.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnRmsNormUids;
// Builds the RMS-norm forward and backward graphs directly, since this node has neither a bias nor
// a mean and does not fit the shared mean-and-variance builders. Both methods get their layouts
// from shapesOf, declare inputs under fixed uids, add the node and mark its results as outputs.
// Those uids are the keys under which a run later binds its pointers, so the two sides must agree.
const char *const wordCudnnRmsNormGraphs = "RMSNorm";

std::vector<int64_t> asVectorCudnnRmsNormGraphs(const CudnnNormalizationDims &values) {
    return {values.begin(), values.end()};
}

/// outerSize is converted (and refused) even when an explicit layout gives the statistics' dims.
NormalizationGraphShapes shapesOf(const CudnnRmsNormDescriptor &d) {
    const CudnnNormalizationChecks checks(wordCudnnRmsNormGraphs);
    const int64_t outer = checks.checkedI64(d.outerSize, "outerSize");
    const int64_t hidden = checks.checkedI64(d.normalizedFeatureCount, "normalizedFeatureCount");
    // ioDims stands for the whole layout: once it is set the other five arrays are dereferenced as
    // well, so an explicit layout has to carry all six.
    if (d.layout.ioDims)
        return {
            asVectorCudnnRmsNormGraphs(*d.layout.ioDims),        asVectorCudnnRmsNormGraphs(*d.layout.ioStrides),
            asVectorCudnnRmsNormGraphs(*d.layout.parameterDims), asVectorCudnnRmsNormGraphs(*d.layout.parameterStrides),
            asVectorCudnnRmsNormGraphs(*d.layout.statsDims),     asVectorCudnnRmsNormGraphs(*d.layout.statsStrides)};
    // Rows are packed: with outer=4 and hidden=8 the io strides are {8, 1, 8, 8}, so element (2,
    // 3) lies at 2*8+3 = 19. The trailing dims are 1, so their strides never move the offset.
    // Statistics hold one value per row.
    return {{outer, hidden, 1, 1}, {hidden, 1, hidden, hidden}, {1, hidden, 1, 1},
            {hidden, 1, hidden, hidden}, {outer, 1, 1, 1}, {1, 1, 1, 1}};
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeForwardGraph(const CudnnRmsNormDescriptor &d) const {
    const NormalizationGraphShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, wordCudnnRmsNormGraphs);
    auto x = ioTensor(graph, d.name + "_x", U::x, s.ioDims, s.ioStrides);
    auto scale = tensor(graph, d.name + "_scale", U::scale, s.parameterDims, s.parameterStrides, d.parameterDataType);
    auto epsilon = graph->tensor(d.epsilon);
    auto attributes = fe::graph::Rmsnorm_attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(epsilon)
                          .set_compute_data_type(toFrontendDataType(d.computeDataType, wordCudnnRmsNormGraphs));
    auto [normalized, invVariance] = graph->rmsnorm(x, scale, attributes);
    // y stands for whichever node comes last, so the marking below serves both the plain and the
    // fused graph.
    fe::graph::TensorPointer y = normalized;
    if (d.fusedActivation == CudnnRmsNormFusedActivation::swish) {
        // The normalised rows stay a virtual intermediate; the swish output is y.
        normalized->set_dim(s.ioDims).set_stride(s.ioStrides);
        y = graph->pointwise(normalized, fe::graph::Pointwise_attributes()
                                             .set_name(d.name + "_swish")
                                             .set_mode(fe::PointwiseMode_t::SWISH_FWD));
    }
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, normalizationOutputType(d, wordCudnnRmsNormGraphs));
    if (d.training) {
        // Checked only in training, where the output is needed; marking it dereferences the
        // pointer.
        requireNormalizationNodeOutput(invVariance, "invVariance != nullptr", "makeForwardGraph");
        markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeBackwardGraph(const CudnnRmsNormDescriptor &d) const {
    const NormalizationGraphShapes s = shapesOf(d);
    auto graph = newNormalizationGraph(d, wordCudnnRmsNormGraphs);
    auto dy = ioTensor(graph, d.name + "_dy", U::dy, s.ioDims, s.ioStrides);
    // dy follows y's type: with bf16 input and fp32 output it becomes FLOAT, while dx, marked
    // without a type, is left to the graph's io type.
    if (const auto outputType = normalizationOutputType(d, wordCudnnRmsNormGraphs))
        dy->set_data_type(*outputType);
    auto x = ioTensor(graph, d.name + "_x", U::x, s.ioDims, s.ioStrides);
    auto scale = tensor(graph, d.name + "_scale", U::scale, s.parameterDims, s.parameterStrides, d.parameterDataType);
    // Has the same uid, dims, strides and fp32 type as the forward graph's training output, so
    // that tensor can be bound here as it is.
    auto invVariance = tensor(graph, d.name + "_inv_variance", U::invVariance, s.statsDims, s.statsStrides, DataType::FP32);
    auto attributes = fe::graph::Rmsnorm_backward_attributes()
                          .set_name(d.name + "_backward")
                          .has_dbias(false)
                          .set_saved_inv_variance(invVariance);
    auto [dx, dscale, dbias] = graph->rmsnorm_backward(dy, x, scale, attributes);
    // The node was told to produce no bias gradient. One that appeared anyway would have no uid
    // here and no pointer in the run's pack, so the build stops.
    if (dbias != nullptr) VexaError::throwFailedCheck("dbias == nullptr", __FILE__, __LINE__, "makeBackwardGraph");
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, std::nullopt);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale,
                                 toFrontendDataType(d.parameterDataType, wordCudnnRmsNormGraphs));
    return graph;
}

}  // namespace VexaImplementation
