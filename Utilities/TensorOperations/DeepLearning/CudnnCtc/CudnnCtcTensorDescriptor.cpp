// The batch-major CTC tensor descriptor.
#include "Utilities/TensorOperations/DeepLearning/CudnnCtc/CudnnCtcTensorDescriptor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>

namespace VexaImplementation {

namespace {

// The comparison is made in 64 bits before narrowing: 2147483647 passes, while 2147483648 is
// refused instead of turning negative.
int checkedInt(uint64_t value) {
    if (!(value <= static_cast<uint64_t>(std::numeric_limits<int>::max())))
        VexaError::throwFailedCheck("value <= static_cast<uint32_t>(numeric_limits<int>::max())", __FILE__, __LINE__,
                                    "checkedInt");
    return static_cast<int>(value);
}

}  // namespace

void setBatchMajorPhysicalCtcTensorDescriptor(cudnnTensorDescriptor_t descriptor, const CudnnCtcLossConfig &config,
                                              uint32_t batchSize) {
    constexpr const char *function = "setBatchMajorPhysicalCtcTensorDescriptor";
    if (!(descriptor != nullptr)) VexaError::throwFailedCheck("descriptor != nullptr", __FILE__, __LINE__, function);
    if (!(batchSize >= 1 && batchSize <= config.batchSize))
        VexaError::throwFailedCheck("batchSize >= 1 && batchSize <= config.batchSize", __FILE__, __LINE__, function);
    const int steps = checkedInt(config.maxTimeSteps);
    const int batch = checkedInt(batchSize);
    const int classes = checkedInt(config.numClasses);
    // Widening one factor first makes the product 64-bit. With 65536 steps and 65536 classes a
    // 32-bit product would wrap to 0 and pass the check; here it is 4294967296 and is refused.
    const int block = checkedInt(uint64_t{config.maxTimeSteps} * config.numClasses);
    const int dims[3] = {steps, batch, classes};
    // For 100 steps and 30 classes the strides are {30, 3000, 1}, so step 2, entry 1, class 5 lies
    // at 2 * 30 + 3000 + 5 = 3065. The active batch size does not enter, so serving fewer entries
    // leaves each one where it was.
    const int strides[3] = {classes, block, 1};
    const cudnnStatus_t cudnnStatus = cudnnSetTensorNdDescriptor(descriptor, CUDNN_DATA_FLOAT, 3, dims, strides);
    if (!(cudnnStatus == CUDNN_STATUS_SUCCESS))
        VexaError::throwFailedCheck("cudnnStatus == CUDNN_STATUS_SUCCESS", __FILE__, __LINE__, function);
}

}  // namespace VexaImplementation
