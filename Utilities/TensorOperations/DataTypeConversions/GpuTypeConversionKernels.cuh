// Device code of the GPU type conversion: the vectorised kernel of out-of-place conversions, and the
// element-wise NoOvershoot and ReadWholeChunk kernels that in-place conversions between widths use.
// All three write every element by the GPU rule of its pair (GpuElementConversionRules.h).
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionPlan.h"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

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

/// One vector access: `Bytes` bytes (4, 8 or 16) at an address that is a multiple of `Bytes`, as
/// machine words, so that a word assembled in registers is stored without passing through memory.
template <unsigned Bytes>
struct alignas(Bytes) VectorWord {
    using Part = std::conditional_t<Bytes == 4, uint32_t, uint64_t>;
    static constexpr unsigned parts = Bytes / sizeof(Part);
    Part part[parts];
};

/// Loads `bytes` bytes (a multiple of Alignment) from global memory at `from`, aligned to
/// Alignment, into `to`.
template <unsigned Alignment>
__device__ inline void loadInVectors(void *to, const void *from, unsigned bytes) {
    using Word = VectorWord<Alignment>;
#pragma unroll
    for (unsigned offset = 0; offset < bytes; offset += Alignment) {
        const Word word = *reinterpret_cast<const Word *>(static_cast<const unsigned char *>(from) + offset);
        memcpy(static_cast<unsigned char *>(to) + offset, &word, Alignment);
    }
}

/// Stores `bytes` bytes (a multiple of Alignment) of the little-endian 64-bit words `packed` to
/// global memory at `to`, aligned to Alignment.
template <unsigned Alignment, size_t Words>
__device__ inline void storeInVectors(void *to, const uint64_t (&packed)[Words], unsigned bytes) {
    using Word = VectorWord<Alignment>;
#pragma unroll
    for (unsigned offset = 0; offset < bytes; offset += Alignment) {
        Word word;
#pragma unroll
        for (unsigned p = 0; p < Word::parts; ++p)
            word.part[p] = static_cast<typename Word::Part>(packed[(offset + p * sizeof(typename Word::Part)) / 8]);
        *reinterpret_cast<Word *>(static_cast<unsigned char *>(to) + offset) = word;
    }
}

/// The bits of an element's storage as an unsigned integer of its width.
template <typename T>
__device__ inline auto storageBits(T value) {
    using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                    std::conditional_t<sizeof(T) == 2, uint16_t,
                                                       std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    Bits bits;
    memcpy(&bits, &value, sizeof(T));
    return bits;
}

/// One whole group at addresses aligned for its size class: every source element is loaded before
/// any result is stored, so the group may be converted over its own bytes (equal widths in place).
/// The group is unrolled by the index pack, and the results are packed (little endian) into 64-bit
/// words that stay in registers: storing them one by one into a buffer that the wide store then
/// reads back would stall on the host processors of the emulation.
template <typename Pair, size_t... K>
__device__ inline void convertAlignedGroup(const typename Pair::From *source, typename Pair::To *dest,
                                           std::index_sequence<K...>) {
    using To = typename Pair::To;
    constexpr ConversionSizeClass sizeClass = Pair::sizeClass;
    constexpr unsigned count = sizeof...(K);
    static_assert(count == sizeClass.elementsPerThread);
    typename Pair::From in[count];
    loadInVectors<sizeClass.sourceAlignment>(in, source, sizeof(in));
    uint64_t packed[(count * sizeof(To) + 7) / 8] = {};
    ((packed[K * sizeof(To) / 8] |= static_cast<uint64_t>(storageBits(Pair::convert(in[K])))
                                     << (8 * (K * sizeof(To) % 8))),
     ...);
    storeInVectors<sizeClass.destAlignment>(dest, packed, count * sizeof(To));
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
            convertAlignedGroup<Pair>(groupSource + first, groupDest + first,
                                      std::make_index_sequence<Pair::sizeClass.elementsPerThread>());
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

/// Tag of the ReadWholeChunk kernels' staging area, shared by every pair whose source storage has one
/// width: elements are staged as their bits (Note [Shared arrays keyed by use]).
struct ReadWholeChunkStagingTag;

/// One block over elements [0, numElements), numElements <= 2048: every thread stages its elements
/// (t, t + 256, ...) unconverted in shared memory, the block meets at a barrier, and only then are
/// they converted and written. The destination may therefore overlap the source in any way.
template <typename Pair>
__global__ void convertReadWholeChunkThenWriteWholeChunkKernel(const typename Pair::From *source,
                                                               typename Pair::To *dest, uint64_t numElements) {
    using Policy = GpuTypeConversionPolicy;
    using From = typename Pair::From;
    using Bits = decltype(storageBits(std::declval<From>()));
    Bits *const buffer_shared = blockSharedArray<ReadWholeChunkStagingTag, Bits, Policy::chunkElements>();
#pragma unroll
    for (unsigned k = 0; k < Policy::chunkElementsPerThread; ++k) {
        const uint64_t i = threadIdx.x + k * Policy::threadsPerBlock;
        if (i < numElements)
            buffer_shared[i] = storageBits(source[i]);
    }
    __syncthreads();
#pragma unroll
    for (unsigned k = 0; k < Policy::chunkElementsPerThread; ++k) {
        const uint64_t i = threadIdx.x + k * Policy::threadsPerBlock;
        if (i < numElements) {
            From value;
            memcpy(&value, &buffer_shared[i], sizeof(From));
            dest[i] = Pair::convert(value);
        }
    }
}

}  // namespace VexaImplementation
