// Legacy cuDNN tensor descriptors of the emulation: create, set (4-d or N-d) and read, destroy.
#include "Libraries/CudnnTensorDescriptor.h"
#include "Runtime/EntryPoint.h"

#include <cudnn.h>

#include <algorithm>

namespace {

// Lists the accepted types case by case, so a number outside the enumeration that was cast to it
// ends in the default and is refused. The list is wider than what an operation may compute with:
// an INT32 descriptor can be set here, and the softmax calls then turn it down with their own
// status.
bool knownDataType(cudnnDataType_t type) {
    switch (type) {
    case CUDNN_DATA_FLOAT: case CUDNN_DATA_DOUBLE: case CUDNN_DATA_HALF: case CUDNN_DATA_INT8: case CUDNN_DATA_INT32:
    case CUDNN_DATA_INT8x4: case CUDNN_DATA_UINT8: case CUDNN_DATA_UINT8x4: case CUDNN_DATA_INT8x32:
    case CUDNN_DATA_BFLOAT16: case CUDNN_DATA_INT64: case CUDNN_DATA_BOOLEAN: case CUDNN_DATA_FP8_E4M3:
    case CUDNN_DATA_FP8_E5M2: return true;
    default: return false;
    }
}

}  // namespace

// The new descriptor starts with `set` false, so it must pass through one of the set calls before
// it can be read. The caller owns it until cudnnDestroyTensorDescriptor.
cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t *tensorDesc) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (tensorDesc == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *tensorDesc = new cudnnTensorStruct;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t tensorDesc) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // Deleting a null pointer does nothing, so a null descriptor also reports success.
    delete tensorDesc;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetTensorNdDescriptor(cudnnTensorDescriptor_t tensorDesc, cudnnDataType_t dataType, int nbDims,
                                         const int dimA[], const int strideA[]) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (tensorDesc == nullptr || dimA == nullptr || strideA == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    // N-d descriptors have at least three dimensions (smaller tensors are described as 4-d ones).
    if (nbDims < 3 || nbDims > CUDNN_DIM_MAX) return CUDNN_STATUS_NOT_SUPPORTED;
    if (!knownDataType(dataType)) return CUDNN_STATUS_BAD_PARAM;
    // Extents of zero are refused along with negative ones, which lets readers divide by an
    // extent, as the softmax does when it turns a position into an offset.
    for (int i = 0; i < nbDims; ++i)
        if (dimA[i] <= 0 || strideA[i] <= 0) return CUDNN_STATUS_BAD_PARAM;
    // Nothing is written before this point, so a refused call leaves the descriptor as it was,
    // with any earlier layout still readable.
    tensorDesc->set = true;
    tensorDesc->dataType = dataType;
    tensorDesc->nbDims = nbDims;
    // Only the first nbDims entries are replaced. Setting 4 dims over an earlier 5 leaves the old
    // fifth entry in place, so readers must stop at nbDims.
    std::copy(dimA, dimA + nbDims, tensorDesc->dims);
    std::copy(strideA, strideA + nbDims, tensorDesc->strides);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetTensorNdDescriptor(const cudnnTensorDescriptor_t tensorDesc, int nbDimsRequested,
                                         cudnnDataType_t *dataType, int *nbDims, int dimA[], int strideA[]) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (tensorDesc == nullptr || dataType == nullptr || nbDims == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (nbDimsRequested < 0 || (nbDimsRequested > 0 && (dimA == nullptr || strideA == nullptr))) return CUDNN_STATUS_BAD_PARAM;
    if (!tensorDesc->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    *dataType = tensorDesc->dataType;
    *nbDims = tensorDesc->nbDims;
    // The caller gets the full rank in nbDims but at most the entries it asked for: of a 5-d
    // tensor, a request for 3 copies three and reports 5, and a request for 8 copies five and
    // leaves the rest of the arrays untouched.
    const int copied = std::min(nbDimsRequested, tensorDesc->nbDims);
    std::copy(tensorDesc->dims, tensorDesc->dims + copied, dimA);
    std::copy(tensorDesc->strides, tensorDesc->strides + copied, strideA);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t tensorDesc, cudnnTensorFormat_t format,
                                         cudnnDataType_t dataType, int n, int c, int h, int w) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    int strides[4];
    if (format == CUDNN_TENSOR_NCHW) {
        // For n, c, h, w = 2, 3, 4, 5 the strides of n, c, h, w are 60, 20, 5, 1.
        strides[3] = 1, strides[2] = w, strides[1] = h * w, strides[0] = c * h * w;
    } else if (format == CUDNN_TENSOR_NHWC) {
        // The same 2, 3, 4, 5 tensor gets strides 60, 1, 15, 3: channels are adjacent, then
        // columns, then rows.
        strides[1] = 1, strides[3] = c, strides[2] = w * c, strides[0] = h * w * c;
    } else {
        return CUDNN_STATUS_NOT_SUPPORTED;  // vectorised int8 layouts are not emulated
    }
    // The dimensions stay in n, c, h, w order for both formats; only the strides tell the formats
    // apart.
    const int dims[4] = {n, c, h, w};
    // The null, type and positive-extent checks are left to the N-d call, whose status is passed
    // on.
    return cudnnSetTensorNdDescriptor(tensorDesc, dataType, 4, dims, strides);
}
