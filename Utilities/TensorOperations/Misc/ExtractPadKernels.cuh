// Device code of extract and pad: the per-dimension arrays staged in shared memory, then eight
// destination elements per thread.
#pragma once

#include <VexaPlatform/KernelLaunch.h>

#include <cstdint>

namespace VexaImplementation {

/// Blocks of 256 threads; each thread takes elements 256 apart, 2048 per block.
struct ExtractPadPolicy {
    static constexpr unsigned threads = 256;
    static constexpr unsigned elementsPerThread = 8;
    static constexpr unsigned long elementsPerBlock = threads * elementsPerThread;
    /// Shared bytes per dimension: outer stride, region stride, start and last, 8 bytes each.
    static constexpr unsigned sharedBytesPerDimension = 32;
};

/// The four per-dimension arrays in the block's dynamic shared memory.
struct ExtractPadGeometry {
    const unsigned long *outerStrides;
    const unsigned long *regionStrides;
    const unsigned int *regionStart;
    const unsigned int *regionLast;
};

/// Warp w of the block copies array w into its slot; one barrier, then every value is read there.
__device__ __forceinline__ ExtractPadGeometry stageExtractPadGeometry(unsigned int numDimensions,
                                                                      const unsigned long *outerStrides_d,
                                                                      const unsigned long *regionStrides_d,
                                                                      const unsigned int *regionStart_d,
                                                                      const unsigned int *regionLast_d) {
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, staging);
    unsigned long *outerStrides = reinterpret_cast<unsigned long *>(staging);
    unsigned long *regionStrides = outerStrides + numDimensions;
    unsigned int *regionStart = reinterpret_cast<unsigned int *>(regionStrides + numDimensions);
    unsigned int *regionLast = reinterpret_cast<unsigned int *>(staging + 24ul * numDimensions);
    const unsigned int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    for (unsigned int d = lane; d < numDimensions; d += 32) {
        if (warp == 0) outerStrides[d] = outerStrides_d[d];
        else if (warp == 1) regionStrides[d] = regionStrides_d[d];
        else if (warp == 2) regionStart[d] = regionStart_d[d];
        else if (warp == 3) regionLast[d] = regionLast_d[d];
    }
    __syncthreads();
    return ExtractPadGeometry{outerStrides, regionStrides, regionStart, regionLast};
}

/// dest_d[e] = source_d[sum over d of (q_d + regionStart[d]) * outerStrides[d]], q_d the coordinates
/// of e in the dense region. T is an unsigned integer of the element's width.
template <typename T>
__global__ void extractKernel(T *dest_d, T *source_d, unsigned long numDestElements, unsigned int numDimensions,
                              unsigned long *outerStrides_d, unsigned long *regionStrides_d,
                              unsigned int *regionStart_d, unsigned int *regionLast_d) {
    const ExtractPadGeometry g =
        stageExtractPadGeometry(numDimensions, outerStrides_d, regionStrides_d, regionStart_d, regionLast_d);
    const unsigned long first = static_cast<unsigned long>(blockIdx.x) * ExtractPadPolicy::elementsPerBlock + threadIdx.x;
    for (unsigned int k = 0; k < ExtractPadPolicy::elementsPerThread; ++k) {
        const unsigned long e = first + static_cast<unsigned long>(ExtractPadPolicy::threads) * k;
        if (e >= numDestElements)
            return;
        unsigned long remaining = e, offset = 0;
        for (unsigned int d = 0; d < numDimensions; ++d) {
            const unsigned long q = remaining / g.regionStrides[d];
            remaining -= q * g.regionStrides[d];
            offset += (q + g.regionStart[d]) * g.outerStrides[d];
        }
        dest_d[e] = source_d[offset];
    }
}

/// dest_d[e] = the region's element at the coordinates of e minus regionStart when every coordinate
/// lies from regionStart[d] to regionLast[d], else zero (the source is then not read).
template <typename T>
__global__ void padKernel(T *dest_d, T *source_d, unsigned long numDestElements, unsigned int numDimensions,
                          unsigned long *outerStrides_d, unsigned long *regionStrides_d, unsigned int *regionStart_d,
                          unsigned int *regionLast_d) {
    const ExtractPadGeometry g =
        stageExtractPadGeometry(numDimensions, outerStrides_d, regionStrides_d, regionStart_d, regionLast_d);
    const unsigned long first = static_cast<unsigned long>(blockIdx.x) * ExtractPadPolicy::elementsPerBlock + threadIdx.x;
    for (unsigned int k = 0; k < ExtractPadPolicy::elementsPerThread; ++k) {
        const unsigned long e = first + static_cast<unsigned long>(ExtractPadPolicy::threads) * k;
        if (e >= numDestElements)
            return;
        unsigned long remaining = e, offset = 0;
        bool inside = true;
        for (unsigned int d = 0; d < numDimensions; ++d) {
            const unsigned long q = remaining / g.outerStrides[d];
            remaining -= q * g.outerStrides[d];
            if (q < g.regionStart[d] || q > g.regionLast[d]) {
                inside = false;
                break;
            }
            offset += (q - g.regionStart[d]) * g.regionStrides[d];
        }
        dest_d[e] = inside ? source_d[offset] : T(0);
    }
}

}  // namespace VexaImplementation
