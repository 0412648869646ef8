// Graph inputs of the normalisation graphs, declared through the frontend.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPrimitive.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnNormalizationGraphBuilding.h"

namespace VexaImplementation {

// Declares a graph input from a Vexa data type by converting it to the cuDNN Frontend type and
// passing everything else through unchanged. An empty dataType stays empty, so the tensor takes
// the graph's io type. A type other than fp16, fp32 or bf16 throws, with word in the message,
// before the tensor is declared.
std::shared_ptr<CudnnFrontendTensor> declareCudnnNormalizationGraphTensor(std::shared_ptr<CudnnFrontendGraph> &graph,
                                                                          std::string_view name, int64_t uid,
                                                                          const std::vector<int64_t> &dims,
                                                                          const std::vector<int64_t> &strides,
                                                                          std::optional<DataType> dataType,
                                                                          const char *word) {
    std::optional<cudnn_frontend::DataType_t> type;
    if (dataType) type = toFrontendDataType(*dataType, word);
    return declareNormalizationGraphInput(graph, name, uid, dims, strides, type);
}

}  // namespace VexaImplementation
