// Device code of the GPU type conversion: the vectorised kernel of out-of-place conversions, and the
// element-wise NoOvershoot and ReadWholeChunk kernels that in-place conversions between widths use.
// All three write every element by the GPU rule of its pair (GpuElementConversionRules.h).
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionPlan.h"

#include <cstdint>
#include <cstring>

namespace VexaImplementation {

/// An ordered pair of element types with its storage types, size class and rule (one template
/// argument keeps launch sites readable).
template <typename FROM_TYPE, typename TO_TYPE>
struct ConversionPair {
    using From = ElementConversion::StorageOf<FROM_TYPE>;
    using To = ElementConversion::StorageOf<TO_TYPE>;
    static constexpr ConversionSizeClass sizeClass = conversionSizeClass(sizeof(From), sizeof(To));

    __host__ __device__ static To convert(From value) {
        return GpuElementConversion::convertElement<FROM_TYPE, TO_TYPE>(value);
    }
};

/// One vector access: `Bytes` bytes at an address that is a multiple of `Bytes`. Its byte members
/// let it carry elements of any type.
template <unsigned Bytes>
struct alignas(Bytes) VectorWord {
    unsigned char bytes[Bytes];
};

/// Copies `bytes` bytes in accesses of Alignment bytes; the global-memory side (the source when
/// GlobalIsSource, else the destination) is aligned to Alignment.
template <unsigned Alignment, bool GlobalIsSource>
__device__ inline void copyInVectors(void *to, const void *from, unsigned bytes) {
    using Word = VectorWord<Alignment>;
#pragma unroll
    for (unsigned offset = 0; offset < bytes; offset += Alignment) {
        Word word;
        if constexpr (GlobalIsSource) {
            word = *reinterpret_cast<const Word *>(static_cast<const unsigned char *>(from) + offset);
            memcpy(static_cast<unsigned char *>(to) + offset, &word, Alignment);
        } else {
            memcpy(&word, static_cast<const unsigned char *>(from) + offset, Alignment);
            *reinterpret_cast<Word *>(static_cast<unsigned char *>(to) + offset) = word;
        }
    }
}

/// One whole group at addresses aligned for its size class: every source element is loaded before
/// any result is stored, so the group may be converted over its own bytes (equal widths in place).
template <typename Pair>
__device__ inline void convertAlignedGroup(const typename Pair::From *source, typename Pair::To *dest) {
    constexpr ConversionSizeClass sizeClass = Pair::sizeClass;
    constexpr unsigned count = sizeClass.elementsPerThread;
    typename Pair::From in[count];
    typename Pair::To out[count];
    copyInVectors<sizeClass.sourceAlignment, true>(in, source, sizeof(in));
#pragma unroll
    for (unsigned k = 0; k < count; ++k)
        out[k] = Pair::convert(in[k]);
    copyInVectors<sizeClass.destAlignment, false>(dest, out, sizeof(out));
}

/// Out of place, or in place between equal widths: elements [0, headElements) one per thread, then
/// groups of the size class from element headElements, where both arrays are aligned for the vector
/// accesses; a last partial group element by element. Nothing at or past numElements is read or
/// written. Any grid: threads loop over groups in steps of the grid.
template <typename Pair>
__global__ void convertOutOfPlaceKernel(const typename Pair::From *source, typename Pair::To *dest,
                                        uint64_t numElements, uint32_t headElements) {
    constexpr uint64_t perThread = Pair::sizeClass.elementsPerThread;
    const uint64_t thread = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const uint64_t threads = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    const uint64_t head = headElements < numElements ? headElements : numElements;
    if (thread < head)
        dest[thread] = Pair::convert(source[thread]);
    const uint64_t body = numElements - head;
    const typename Pair::From *groupSource = source + head;
    typename Pair::To *groupDest = dest + head;
    for (uint64_t first = thread * perThread; first < body; first += threads * perThread) {
        if (body - first >= perThread) {
            convertAlignedGroup<Pair>(groupSource + first, groupDest + first);
        } else {
            for (uint64_t i = first; i < body; ++i)
                groupDest[i] = Pair::convert(groupSource[i]);
        }
    }
}

/// Element by element, one access per element: block b takes chunks b, b + gridDim.x, ... of 2048
/// elements, thread t the elements t, t + 256, ... of a chunk, and stops at the first one at or past
/// numElements. Blocks and threads are unordered, so the destination bytes of a launch must not
/// overlap its source bytes (except each element over its own bytes at equal widths).
template <typename Pair>
__global__ void convertOutOfPlaceKernelNoOvershoot(const typename Pair::From *source, typename Pair::To *dest,
                                                   uint64_t numElements) {
    using Policy = GpuTypeConversionPolicy;
    for (uint64_t chunk = static_cast<uint64_t>(blockIdx.x) * Policy::chunkElements; chunk < numElements;
         chunk += static_cast<uint64_t>(gridDim.x) * Policy::chunkElements) {
#pragma unroll
        for (unsigned k = 0; k < Policy::chunkElementsPerThread; ++k) {
            const uint64_t i = chunk + threadIdx.x + k * Policy::threadsPerBlock;
            if (i >= numElements)
                return;
            dest[i] = Pair::convert(source[i]);
        }
    }
}

/// One block over elements [0, numElements), numElements <= 2048: every thread stages its elements
/// (t, t + 256, ...) unconverted in shared memory, the block meets at a barrier, and only then are
/// they converted and written. The destination may therefore overlap the source in any way.
template <typename Pair>
__global__ void convertReadWholeChunkThenWriteWholeChunkKernel(const typename Pair::From *source,
                                                               typename Pair::To *dest, uint64_t numElements) {
    using Policy = GpuTypeConversionPolicy;
    __shared__ typename Pair::From buffer_shared[Policy::chunkElements];
#pragma unroll
    for (unsigned k = 0; k < Policy::chunkElementsPerThread; ++k) {
        const uint64_t i = threadIdx.x + k * Policy::threadsPerBlock;
        if (i < numElements)
            buffer_shared[i] = source[i];
    }
    __syncthreads();
#pragma unroll
    for (unsigned k = 0; k < Policy::chunkElementsPerThread; ++k) {
        const uint64_t i = threadIdx.x + k * Policy::threadsPerBlock;
        if (i < numElements)
            dest[i] = Pair::convert(buffer_shared[i]);
    }
}

}  // namespace VexaImplementation
