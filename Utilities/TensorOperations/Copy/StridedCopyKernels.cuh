// Device code of strided view materialisation: the gather kernel and the view-to-view copy kernel.
#pragma once

#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <cstdint>

namespace VexaImplementation {

/// One thread per destination element i: i is split into row-major coordinates of the view and the
/// element is read at the sum of coordinate times stride. T is an unsigned integer of the element's
/// width; the element type is never interpreted.
template <typename T>
__global__ void materializeTensorViewKernel(const T *source, T *destination, uint64_t numElements,
                                            TensorViewLayout layout) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= numElements)
        return;
    uint64_t remaining = i;
    uint64_t offset = 0;
    for (uint32_t k = layout.rank; k-- > 0;) {
        const uint64_t coordinate = remaining % layout.dims[k];
        remaining /= layout.dims[k];
        offset += coordinate * layout.strides[k];
    }
    destination[i] = source[offset];
}

/// One thread per element i of the shared dimensions: i is split into row-major coordinates, read at
/// the source's strides and written at the destination's. The destination's elements are distinct
/// (checked by the caller), so no two threads write one element.
template <typename T>
__global__ void copyTensorViewKernel(const T *source, T *destination, uint64_t numElements,
                                     TensorViewLayout sourceLayout, TensorViewLayout destinationLayout) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= numElements)
        return;
    uint64_t remaining = i;
    uint64_t sourceOffset = 0, destinationOffset = 0;
    for (uint32_t k = sourceLayout.rank; k-- > 0;) {
        const uint64_t coordinate = remaining % sourceLayout.dims[k];
        remaining /= sourceLayout.dims[k];
        sourceOffset += coordinate * sourceLayout.strides[k];
        destinationOffset += coordinate * destinationLayout.strides[k];
    }
    destination[destinationOffset] = source[sourceOffset];
}

}  // namespace VexaImplementation
