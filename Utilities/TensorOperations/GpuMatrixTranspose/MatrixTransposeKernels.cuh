// Device code of the matrix transpose with element-type conversion: one tile per block, staged in
// shared memory as 4-byte words of packed narrow elements.
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace VexaImplementation {

/// Launch geometry of matrixTransposeCastKernel. The kernel relies on the block shape: it reads
/// block and thread indices only, never blockDim or gridDim.
struct MatrixTransposePolicy {
    static constexpr unsigned blockX = 32;
    static constexpr unsigned blockY = 8;
    /// A tile row is 32 words plus one spare, so the 32 threads reading a tile column hit 32 banks.
    static constexpr unsigned tileWordsPerRow = 33;
    /// The tile edge at vector width W: 32 vectors of W elements.
    static constexpr unsigned tileEdge(unsigned vectorWidth) { return 32 * vectorWidth; }
    /// Elements of one row moved as one unit: 4 divided by the wider element size, so one vector of
    /// either side never exceeds the 4-byte tile word.
    static constexpr int vectorWidthFor(unsigned inputBytes, unsigned outputBytes) {
        return 4 / static_cast<int>(inputBytes > outputBytes ? inputBytes : outputBytes);
    }
};

namespace MatrixTransposeDetail {

template <int Bytes> struct UnsignedOfSize;
template <> struct UnsignedOfSize<1> { using type = uint8_t; };
template <> struct UnsignedOfSize<2> { using type = uint16_t; };
template <> struct UnsignedOfSize<4> { using type = uint32_t; };

/// The raw bits of one element of T.
template <typename T>
using BitsOf = typename UnsignedOfSize<static_cast<int>(sizeof(T))>::type;

/// One element's bits converted from In to Out by the GPU element rules, the ones every GPU
/// conversion applies (narrow floats into integers saturate at the destination's range; fp32 into
/// uint8 and uint16 keeps the low bits of the value clamped to uint32); equal types keep their bits,
/// NaN payloads and -0.0 included.
template <typename In, typename Out>
__device__ __forceinline__ BitsOf<Out> convertBits(BitsOf<In> bits) {
    if constexpr (std::is_same_v<In, Out>) {
        return bits;
    } else {
        ElementConversion::StorageOf<In> source;
        memcpy(&source, &bits, sizeof(source));
        const ElementConversion::StorageOf<Out> converted = GpuElementConversion::convertElement<In, Out>(source);
        BitsOf<Out> result;
        memcpy(&result, &converted, sizeof(result));
        return result;
    }
}

}  // namespace MatrixTransposeDetail

// Note [Transpose tiles and vectors]: block (bx, by) owns the T x T input tile at rows R0 = T * by
// and columns C0 = T * bx, T = 32 * W. A vector is W adjacent elements of one row starting at a
// column that is a multiple of W; tile word (i, w) holds the raw bits of the vector of input row
// R0 + i at vector column 32 * bx + w, element k in bits 8 * sizeof(In) * k upwards, zero for
// elements outside the matrix. After one barrier, thread (tx, ty) reads the W words of input rows
// R0 + W * tx + k at word column w and regroups them in registers into W output vectors (one per
// lane position m), which land on output row C0 + W * w + m at output columns R0 + W * tx + k.
// A thread whose whole tile lies inside the matrix, whose first input and output rows are aligned
// to a whole vector and whose matrix has a multiple of W rows moves every vector in one access (the
// fast path); any other thread loads and stores single elements with a bound test each (the edge
// path). Both paths stage the same words and store the same values.

/// Tag of the transpose's tile, shared by every transpose of one tile edge whatever its element types
/// (Note [Shared arrays keyed by use]).
struct MatrixTransposeTileTag;

/// dst[c * rows + r] = convert(src[r * cols + c]) for every r < rows, c < cols; nothing else is
/// written. Launch: grid (ceil(cols / T), ceil(rows / T)), block (32, 8). Element indices are 64-bit.
template <typename In, typename Out, int W>
__global__ void matrixTransposeCastKernel(Out *dst, const In *src, int rows, int cols) {
    using InBits = MatrixTransposeDetail::BitsOf<In>;
    using OutBits = MatrixTransposeDetail::BitsOf<Out>;
    constexpr int inBytes = static_cast<int>(sizeof(In));
    constexpr int outBytes = static_cast<int>(sizeof(Out));
    static_assert(W == 1 || W == 2 || W == 4, "vector width 1, 2 or 4");
    static_assert(W * inBytes <= 4 && W * outBytes <= 4, "a vector never exceeds a tile word");
    using InVector = typename MatrixTransposeDetail::UnsignedOfSize<W * inBytes>::type;
    using OutVector = typename MatrixTransposeDetail::UnsignedOfSize<W * outBytes>::type;
    constexpr int T = 32 * W;
    uint32_t (*const tile)[MatrixTransposePolicy::tileWordsPerRow] =
        blockSharedArray<MatrixTransposeTileTag, uint32_t[MatrixTransposePolicy::tileWordsPerRow], T>();

    const unsigned char *inputBytes = reinterpret_cast<const unsigned char *>(src);
    unsigned char *outputBytes = reinterpret_cast<unsigned char *>(dst);
    const int64_t tx = threadIdx.x, ty = threadIdx.y;
    const int64_t bx = blockIdx.x, by = blockIdx.y;
    const int64_t r0 = T * by, c0 = T * bx;
    const int64_t vectorColumn = 32 * bx + tx;
    const int64_t outputVectorColumn = 32 * by + tx;

    // The fast-path test, once per thread for both halves (64-bit, so tile ends near 2^31 do not wrap).
    const bool wholeTile = 32 * bx + 32 <= cols / W && 32 * by + 32 <= rows / W;
    const uintptr_t firstInputRow = reinterpret_cast<uintptr_t>(inputBytes + (r0 + ty) * cols * inBytes);
    const uintptr_t firstOutputRow = reinterpret_cast<uintptr_t>(outputBytes + (c0 + W * ty) * rows * outBytes);
    const bool fast = wholeTile && firstInputRow % (W * inBytes) == 0 && firstOutputRow % (W * outBytes) == 0 &&
                      rows % W == 0;

    const int64_t inputVectorsPerRow = (static_cast<int64_t>(cols) + W - 1) / W;
#pragma unroll
    for (int j = 0; j < 4 * W; ++j) {
        const int64_t r = r0 + ty + 8 * j;
        uint32_t word = 0;
        if (fast) {
            word = *reinterpret_cast<const InVector *>(inputBytes + (r * cols + W * vectorColumn) * inBytes);
        } else if (r < rows && vectorColumn < inputVectorsPerRow) {
            const int64_t first = W * vectorColumn;
            const int64_t count = cols - first < W ? cols - first : W;
            for (int64_t k = 0; k < count; ++k)
                word |= static_cast<uint32_t>(reinterpret_cast<const InBits *>(src)[r * cols + first + k])
                        << (8 * inBytes * k);
        }
        tile[ty + 8 * j][tx] = word;
    }

    __syncthreads();

    const int64_t outputVectorsPerRow = (static_cast<int64_t>(rows) + W - 1) / W;
    const int64_t lanesToStore = outputVectorColumn < outputVectorsPerRow
                                     ? (rows - W * outputVectorColumn < W ? rows - W * outputVectorColumn : W)
                                     : 0;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const int64_t w = ty + 8 * j;
        uint32_t words[W];
#pragma unroll
        for (int k = 0; k < W; ++k)
            words[k] = tile[W * tx + k][w];
#pragma unroll
        for (int m = 0; m < W; ++m) {
            const int64_t o = c0 + W * w + m;
            OutBits lanes[W];
#pragma unroll
            for (int k = 0; k < W; ++k)
                lanes[k] = MatrixTransposeDetail::convertBits<In, Out>(
                    static_cast<InBits>(words[k] >> (8 * inBytes * m)));
            if (fast) {
                OutVector vector = 0;
#pragma unroll
                for (int k = 0; k < W; ++k)
                    vector |= static_cast<OutVector>(static_cast<OutVector>(lanes[k]) << (8 * outBytes * k));
                *reinterpret_cast<OutVector *>(outputBytes + (o * rows + W * outputVectorColumn) * outBytes) = vector;
            } else if (o < cols) {
                OutBits *outputRow = reinterpret_cast<OutBits *>(dst) + o * rows + W * outputVectorColumn;
                for (int64_t k = 0; k < lanesToStore; ++k)
                    outputRow[k] = lanes[k];
            }
        }
    }
}

}  // namespace VexaImplementation
