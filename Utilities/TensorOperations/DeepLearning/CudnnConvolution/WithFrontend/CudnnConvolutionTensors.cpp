// Convolution graph tensors: types, packed strides, uids and names.
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/WithFrontend/CudnnConvolutionTensors.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <stdexcept>

namespace VexaImplementation {

namespace fe = cudnn_frontend;

namespace {

// Row-major strides in elements, with the last dimension contiguous: {2, 3, 4, 5} gives {60, 20,
// 5, 1}.
std::vector<int64_t> packedStrides(const std::vector<int64_t> &dims) {
    std::vector<int64_t> strides(dims.size(), 1);
    // Walks from the last dimension down to index 1, each step filling the stride to its left.
    // With zero or one dimension the body never runs, so the initial values stand.
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

}  // namespace

// TF32 shares FLOAT with FP32 because its elements are stored as 32-bit floats; the graph tensor
// therefore does not show the difference, and the compute type has to carry it.
fe::DataType_t toFrontendDataType(DataType type) {
    switch (type) {
    case DataType::FP16: return fe::DataType_t::HALF;
    case DataType::FP32:
    case DataType::TF32: return fe::DataType_t::FLOAT;
    case DataType::INT32: return fe::DataType_t::INT32;
    case DataType::INT64: return fe::DataType_t::INT64;
    case DataType::FP8_E4M3: return fe::DataType_t::FP8_E4M3;
    case DataType::FP8_E5M2: return fe::DataType_t::FP8_E5M2;
    case DataType::BF16: return fe::DataType_t::BFLOAT16;
    default: break;
    }
    throw std::runtime_error("Unsupported dtype for cuDNN Frontend convolution: " + TensorDescriptor::getElementTypeName(type));
}

// The extents and type are converted before the graph is touched, so an unsupported type throws
// without leaving a half-described tensor in it.
std::shared_ptr<fe::graph::Tensor_attributes> createFrontendConvolutionTensor(fe::graph::Graph &graph, const std::string &name,
                                                                             int64_t uid, const std::vector<uint64_t> &dims,
                                                                             DataType dataType) {
    const auto extents = toFrontendInt64Vector(dims, name.c_str());
    const auto type = toFrontendDataType(dataType);
    return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_uid(uid).set_dim(extents).set_stride(packedStrides(extents)).set_data_type(type));
}

// Edits the node's existing tensor in place instead of registering a new one. Marking it as an
// output makes it non-virtual, so the variant pack must supply a pointer under this uid at
// execution.
void setFrontendConvolutionOutputTensor(const std::shared_ptr<fe::graph::Tensor_attributes> &tensor, const std::string &name,
                                        int64_t uid, const std::vector<uint64_t> &dims, DataType dataType) {
    const auto extents = toFrontendInt64Vector(dims, name.c_str());
    const auto type = toFrontendDataType(dataType);
    tensor->set_output(true).set_name(name).set_uid(uid).set_dim(extents).set_stride(packedStrides(extents)).set_data_type(type);
}

}  // namespace VexaImplementation
