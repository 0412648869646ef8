// The pieces every normalisation graph builder uses: a graph with the descriptor's IO and compute
// types (fp32 intermediates), input tensors and output marks with explicit uids, dims and strides.
#pragma once

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnFrontendDataTypes.h"

#include <cudnn_frontend.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

/// `word` names the primitive in the refusal of an unsupported type.
template <typename Descriptor>
std::shared_ptr<cudnn_frontend::graph::Graph> newNormalizationGraph(const Descriptor &d, const std::string &word) {
    auto graph = std::make_shared<cudnn_frontend::graph::Graph>();
    graph->set_io_data_type(toFrontendDataType(d.inputDataType, word))
        .set_intermediate_data_type(cudnn_frontend::DataType_t::FLOAT)
        .set_compute_data_type(toFrontendDataType(d.computeDataType, word));
    return graph;
}

inline cudnn_frontend::graph::TensorPointer normalizationGraphInput(cudnn_frontend::graph::Graph &graph,
                                                                   const std::string &name,
                                                                   const std::vector<int64_t> &dims,
                                                                   const std::vector<int64_t> &strides, int64_t uid,
                                                                   cudnn_frontend::DataType_t type) {
    return graph.tensor(cudnn_frontend::graph::Tensor_attributes().set_name(name).set_dim(dims).set_stride(strides).set_uid(uid).set_data_type(type));
}

inline void markNormalizationGraphOutput(const cudnn_frontend::graph::TensorPointer &tensor,
                                         const std::vector<int64_t> &dims, const std::vector<int64_t> &strides,
                                         int64_t uid, cudnn_frontend::DataType_t type) {
    tensor->set_output(true).set_dim(dims).set_stride(strides).set_uid(uid).set_data_type(type);
}

}  // namespace VexaImplementation
