// The emulation's legacy cuDNN tensor descriptor, for the legacy calls that read one.
#pragma once

#include <cudnn.h>

/// What a tensor descriptor holds once set: the element type, the dimensions and their strides.
struct cudnnTensorStruct {
    bool set = false;
    cudnnDataType_t dataType = CUDNN_DATA_FLOAT;
    int nbDims = 0;
    int dims[CUDNN_DIM_MAX] = {};
    int strides[CUDNN_DIM_MAX] = {};
};

