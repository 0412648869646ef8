// Device code of the dynamic-grid kernels: rewrite a device-updatable kernel node's grid from a count
// that earlier work left in device memory.
#pragma once

#include "Utilities/CudaDriver/CudaGraphDynamicGrid.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation {

namespace DynamicGridDevice {

__device__ __forceinline__ bool isFirstThread() {
    return threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0 && blockIdx.x == 0 && blockIdx.y == 0 &&
           blockIdx.z == 0;
}

/// count * factor, saturated at 2^64 - 1.
__device__ __forceinline__ uint64_t saturatingProduct(uint64_t count, uint64_t factor) {
    if (count != 0 && UINT64_MAX / count < factor)
        return UINT64_MAX;
    return count * factor;
}

/// Raises `bits` in the optional error word when the grid update was refused: the node keeps its
/// previous grid, which the caller learns from the word instead of from rows that were never written.
__device__ __forceinline__ void reportGridUpdate(cudaError_t status, uint32_t *errorWord, uint32_t bits) {
    if (status != cudaSuccess && errorWord != nullptr)
        atomicOr(errorWord, bits);
}

/// `value` raised to `minimum` and capped at `maximum` (minimum <= maximum, checked on the host).
__device__ __forceinline__ uint32_t clampedGrid(uint64_t value, uint32_t minimum, uint32_t maximum) {
    if (value < minimum)
        return minimum;
    return value < maximum ? static_cast<uint32_t>(value) : maximum;
}

}  // namespace DynamicGridDevice

/// Grid x = ceil(count * itemsPerCount / targetBlockDimX), clamped to [minGridDimX, maxGridDimX];
/// one acting thread. A refused update raises DYNAMIC_GRID_UPDATE_FAILED in `errorWord` (may be null).
template <typename T>
__global__ void updateDeviceGrid1DFromScalarKernel(const cudaGraphDeviceNode_t *node, const T *count,
                                                   uint64_t itemsPerCount, uint32_t targetBlockDimX,
                                                   uint32_t minGridDimX, uint32_t maxGridDimX, uint32_t *errorWord) {
    if (!DynamicGridDevice::isFirstThread())
        return;
    const uint64_t items = DynamicGridDevice::saturatingProduct(static_cast<uint64_t>(*count), itemsPerCount);
    const uint64_t blocks = items / targetBlockDimX + (items % targetBlockDimX != 0 ? 1 : 0);
    const uint32_t grid = DynamicGridDevice::clampedGrid(blocks, minGridDimX, maxGridDimX);
    DynamicGridDevice::reportGridUpdate(cudaGraphKernelNodeSetGridDim(*node, dim3(grid, 1, 1)), errorWord,
                                        DYNAMIC_GRID_UPDATE_FAILED);
}

/// Grid (count * gridDimXPerRow clamped to [minGridDimX, maxGridDimX], gridDimY, 1); one acting
/// thread. A refused update raises DYNAMIC_GRID_UPDATE_FAILED in `errorWord` (may be null).
template <typename T>
__global__ void updateDeviceGrid2DFromScalarKernel(const cudaGraphDeviceNode_t *node, const T *count,
                                                   uint64_t gridDimXPerRow, uint32_t gridDimY, uint32_t minGridDimX,
                                                   uint32_t maxGridDimX, uint32_t *errorWord) {
    if (!DynamicGridDevice::isFirstThread())
        return;
    const uint64_t x = DynamicGridDevice::saturatingProduct(static_cast<uint64_t>(*count), gridDimXPerRow);
    const uint32_t gridX = DynamicGridDevice::clampedGrid(x, minGridDimX, maxGridDimX);
    DynamicGridDevice::reportGridUpdate(cudaGraphKernelNodeSetGridDim(*node, dim3(gridX, gridDimY, 1)), errorWord,
                                        DYNAMIC_GRID_UPDATE_FAILED);
}

}  // namespace VexaImplementation
