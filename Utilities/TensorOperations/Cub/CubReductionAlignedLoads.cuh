// Reads of N consecutive input elements at an arbitrary element address with aligned vector loads
// only, for the kernels whose threads own items of consecutive components at positions that need
// not be aligned (the wide-component transpose and the shard ranges).
//
//  - Items of 16 bytes or more read the aligned 16-byte lines that hold bytes of the item: B / 16
//    lines when the item starts on a line, one more otherwise; no line without an item byte.
//  - Smaller items read one naturally aligned word when the address allows it, else element by
//    element.
// The elements are taken apart in address order.
#pragma once

#include <cstdint>
#include <cstring>

namespace VexaImplementation::CubReductionKernels {

/// The unsigned word of `Bytes` bytes (1, 2, 4, 8 or 16) one aligned load reads.
template <int Bytes>
struct AlignedLoadWord;
template <>
struct AlignedLoadWord<1> {
    using type = uint8_t;
};
template <>
struct AlignedLoadWord<2> {
    using type = uint16_t;
};
template <>
struct AlignedLoadWord<4> {
    using type = uint32_t;
};
template <>
struct AlignedLoadWord<8> {
    using type = uint2;
};
template <>
struct AlignedLoadWord<16> {
    using type = uint4;
};

/// Whether the aligned 16-byte lines that hold the N elements at `item` all end at or before
/// `inputEnd`: the last line of an input whose size is not a multiple of 16 reaches past it.
template <typename T, int N>
__device__ __forceinline__ bool alignedLinesStayInside(const T *item, uintptr_t inputEnd) {
    const uintptr_t last = reinterpret_cast<uintptr_t>(item + N) - 1;
    return (last | 15u) < inputEnd;
}

/// The N elements at `item` (an element-aligned address).
template <typename T, int N>
__device__ __forceinline__ void loadItemAligned(const T *item, T (&elements)[N]) {
    constexpr int bytes = N * static_cast<int>(sizeof(T));
    const uintptr_t address = reinterpret_cast<uintptr_t>(item);
    if constexpr (bytes >= 16) {
        static_assert(bytes % 16 == 0, "items of 16 bytes or more are whole lines");
        const uint32_t skew = static_cast<uint32_t>(address % 16);
        const uint4 *lines = reinterpret_cast<const uint4 *>(address - skew);
        uint4 window[bytes / 16 + 1];
        const int count = bytes / 16 + (skew != 0 ? 1 : 0);
#pragma unroll
        for (int i = 0; i < bytes / 16 + 1; ++i)
            if (i < count)
                window[i] = lines[i];
        memcpy(elements, reinterpret_cast<const unsigned char *>(window) + skew, bytes);
    } else {
        using Word = typename AlignedLoadWord<bytes>::type;
        if (address % bytes == 0) {
            const Word word = *reinterpret_cast<const Word *>(item);
            memcpy(elements, &word, bytes);
        } else {
#pragma unroll
            for (int i = 0; i < N; ++i)
                elements[i] = item[i];
        }
    }
}

}  // namespace VexaImplementation::CubReductionKernels
