// The pieces every normalisation graph factory uses: a graph with the descriptor's io, intermediate
// and compute types, graph inputs with assigned uids, output marks, and the two graph shapes shared by
// layer, instance and adaptive layer norm (x, scale, bias in; y and, in training, mean and inverse
// variance out; the backward graph mirrors it).
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnMeanVarianceNormalization.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnFrontendDataTypes.h"

#include <cudnn_frontend.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// `word` names the primitive in the refusal of an unsupported type.
template <typename Descriptor>
std::shared_ptr<cudnn_frontend::graph::Graph> newNormalizationGraph(const Descriptor &d, const std::string &word) {
    auto graph = std::make_shared<cudnn_frontend::graph::Graph>();
    const auto compute = toFrontendDataType(d.computeDataType, word);
    graph->set_io_data_type(toFrontendDataType(d.inputDataType, word))
        .set_intermediate_data_type(compute)
        .set_compute_data_type(compute);
    return graph;
}

/// A non-virtual graph input with an assigned uid; without a type it takes the graph's io type.
inline cudnn_frontend::graph::TensorPointer declareNormalizationGraphInput(
    std::shared_ptr<cudnn_frontend::graph::Graph> &graph, std::string_view name, int64_t uid,
    const std::vector<int64_t> &dims, const std::vector<int64_t> &strides,
    std::optional<cudnn_frontend::DataType_t> type) {
    auto attributes = cudnn_frontend::graph::Tensor_attributes().set_name(std::string(name)).set_uid(uid).set_dim(dims).set_stride(strides);
    if (type) attributes.set_data_type(*type);
    return graph->tensor(attributes);
}

/// Makes a node's output a graph output; its name stays the one the node gave it.
inline void markNormalizationGraphOutput(const cudnn_frontend::graph::TensorPointer &tensor,
                                         const std::vector<int64_t> &dims, const std::vector<int64_t> &strides,
                                         int64_t uid, std::optional<cudnn_frontend::DataType_t> type) {
    tensor->set_output(true).set_uid(uid).set_dim(dims).set_stride(strides);
    if (type) tensor->set_data_type(*type);
}

/// A node output the graph cannot do without; a missing one is a failed check of `function`.
inline void requireNormalizationNodeOutput(const cudnn_frontend::graph::TensorPointer &tensor, const char *condition,
                                           const char *function) {
    if (tensor == nullptr) VexaError::throwFailedCheck(condition, __FILE__, __LINE__, function);
}

/// The layouts of one normalisation problem.
struct NormalizationGraphShapes {
    std::vector<int64_t> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

/// The type y and dy carry: the output type only when it differs from the input type.
template <typename Descriptor>
std::optional<cudnn_frontend::DataType_t> normalizationOutputType(const Descriptor &d, const std::string &word) {
    if (d.outputDataType == d.inputDataType) return std::nullopt;
    return toFrontendDataType(d.outputDataType, word);
}

/// Forward graph of a mean-and-variance normalisation: `addNode(graph, x, scale, bias, attributes)`
/// returns [y, mean, invVariance]; `Attributes` is the node's attribute class.
template <typename Attributes, typename Repository, typename Descriptor, typename AddNode>
std::shared_ptr<cudnn_frontend::graph::Graph> makeMeanVarianceForwardGraph(const Repository &repository, const Descriptor &d,
                                                                           const NormalizationGraphShapes &s,
                                                                           DataType parameterType, const std::string &word,
                                                                           AddNode addNode) {
    namespace fe = cudnn_frontend;
    using U = MeanVarianceNormalizationUids;
    auto graph = newNormalizationGraph(d, word);
    auto x = repository.ioTensor(graph, d.name + "_x", U::x, s.ioDims, s.ioStrides);
    auto scale = repository.tensor(graph, d.name + "_scale", U::scale, s.parameterDims, s.parameterStrides, parameterType);
    auto bias = repository.tensor(graph, d.name + "_bias", U::bias, s.parameterDims, s.parameterStrides, parameterType);
    auto epsilon = graph->tensor(d.epsilon);
    auto attributes = Attributes()
                          .set_name(d.name + "_forward")
                          .set_forward_phase(d.training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE)
                          .set_epsilon(epsilon)
                          .set_compute_data_type(toFrontendDataType(d.computeDataType, word));
    auto [y, mean, invVariance] = addNode(*graph, x, scale, bias, attributes);
    markNormalizationGraphOutput(y, s.ioDims, s.ioStrides, U::y, normalizationOutputType(d, word));
    if (d.training) {
        requireNormalizationNodeOutput(mean, "mean != nullptr", "makeForwardGraph");
        requireNormalizationNodeOutput(invVariance, "invVariance != nullptr", "makeForwardGraph");
        markNormalizationGraphOutput(mean, s.statsDims, s.statsStrides, U::mean, fe::DataType_t::FLOAT);
        markNormalizationGraphOutput(invVariance, s.statsDims, s.statsStrides, U::invVariance, fe::DataType_t::FLOAT);
    }
    return graph;
}

/// Backward graph of a mean-and-variance normalisation: `addNode(graph, dy, x, scale, attributes)`
/// returns [dx, dscale, dbias].
template <typename Attributes, typename Repository, typename Descriptor, typename AddNode>
std::shared_ptr<cudnn_frontend::graph::Graph> makeMeanVarianceBackwardGraph(const Repository &repository, const Descriptor &d,
                                                                            const NormalizationGraphShapes &s,
                                                                            DataType parameterType, const std::string &word,
                                                                            AddNode addNode) {
    using U = MeanVarianceNormalizationUids;
    auto graph = newNormalizationGraph(d, word);
    auto dy = repository.ioTensor(graph, d.name + "_dy", U::dy, s.ioDims, s.ioStrides);
    if (const auto outputType = normalizationOutputType(d, word)) dy->set_data_type(*outputType);
    auto x = repository.ioTensor(graph, d.name + "_x", U::x, s.ioDims, s.ioStrides);
    auto scale = repository.tensor(graph, d.name + "_scale", U::scale, s.parameterDims, s.parameterStrides, parameterType);
    auto mean = repository.tensor(graph, d.name + "_mean", U::mean, s.statsDims, s.statsStrides, DataType::FP32);
    auto invVariance =
        repository.tensor(graph, d.name + "_inv_variance", U::invVariance, s.statsDims, s.statsStrides, DataType::FP32);
    auto attributes = Attributes()
                          .set_name(d.name + "_backward")
                          .set_saved_mean_and_inv_variance(mean, invVariance)
                          .set_compute_data_type(toFrontendDataType(d.computeDataType, word));
    auto [dx, dscale, dbias] = addNode(*graph, dy, x, scale, attributes);
    const auto parameter = toFrontendDataType(parameterType, word);
    markNormalizationGraphOutput(dx, s.ioDims, s.ioStrides, U::dx, std::nullopt);
    markNormalizationGraphOutput(dscale, s.parameterDims, s.parameterStrides, U::dscale, parameter);
    markNormalizationGraphOutput(dbias, s.parameterDims, s.parameterStrides, U::dbias, parameter);
    return graph;
}

}  // namespace VexaImplementation
