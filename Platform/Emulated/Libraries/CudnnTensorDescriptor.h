// The emulation's legacy cuDNN tensor descriptor, for the legacy calls that read one.
#pragma once

#include <cudnn.h>

#include <cstdint>

/// What a tensor descriptor holds once set: the element type, the dimensions and their strides.
struct cudnnTensorStruct {
    bool set = false;
    cudnnDataType_t dataType = CUDNN_DATA_FLOAT;
    int nbDims = 0;
    int dims[CUDNN_DIM_MAX] = {};
    int strides[CUDNN_DIM_MAX] = {};
};


/// Whether the `count` axes listed innermost first are packed one inside the next from element 0:
/// each axis's stride is the product of the extents inside it (an axis of extent 1 may have any
/// stride, as its index is always 0). Such a tensor's elements are consecutive in that axis order.
inline bool packedInAxisOrder(const int *dims, const int *strides, const int *innermostFirst, int count) {
    int64_t inside = 1;
    for (int i = 0; i < count; ++i) {
        const int axis = innermostFirst[i];
        if (dims[axis] != 1 && strides[axis] != inside) return false;
        inside *= dims[axis];
    }
    return true;
}
