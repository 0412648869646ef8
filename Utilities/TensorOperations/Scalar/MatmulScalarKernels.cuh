// Device code of the one-thread fp32 device-scalar kernels; included only by MatmulScalarKernel.cu.
#pragma once

#include <cuda_runtime.h>

namespace VexaImplementation {
namespace {

__device__ __forceinline__ bool isFirstScalarThread() {
    return threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0 && blockIdx.x == 0 && blockIdx.y == 0 &&
           blockIdx.z == 0;
}

/// *output = *input * factor in fp32, rounded to nearest; input and output may alias.
__global__ void scaleFp32DeviceScalarKernel(const float *input, float *output, float factor) {
    if (!isFirstScalarThread())
        return;
    *output = __fmul_rn(*input, factor);
}

/// *output = value, bit for bit.
__global__ void writeFp32DeviceScalarKernel(float *output, float value) {
    if (!isFirstScalarThread())
        return;
    *output = value;
}

}  // namespace
}  // namespace VexaImplementation
