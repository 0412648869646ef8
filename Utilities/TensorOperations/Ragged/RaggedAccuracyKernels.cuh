// Device code of the ragged accuracy counts: the binary and categorical partial-count kernels and the
// finalize kernel. Blocks of 256 threads count without atomics; a one-block grid writes the two fp32
// outputs itself, a larger grid leaves one uint64 partial per block for the finalize kernel.
#pragma once

#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <cub/block/block_reduce.cuh>

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace VexaImplementation::RaggedAccuracyDetail {

inline constexpr unsigned int kThreads = 256;

/// The block's count reduction, one per index type for every kernel of the file (Note [Shared arrays
/// keyed by use]).
struct CountReductionTag;
template <typename Index>
__device__ inline typename cub::BlockReduce<Index, kThreads>::TempStorage &countReductionStorage() {
    return *blockSharedArray<CountReductionTag, typename cub::BlockReduce<Index, kThreads>::TempStorage, 1>();
}

template <typename T>
__device__ inline float asFloat(T value) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(value);
    else
        return static_cast<float>(value);
}

/// Thread 0 writes the block total: the outputs for a one-block grid, else this block's partial.
template <typename Index>
__device__ inline void storeBlockCount(Index total, unsigned long long *partials, Index activeValueCount,
                                       float *correctCount, float *tokenCount) {
    if (threadIdx.x != 0)
        return;
    if (gridDim.x == 1) {
        *correctCount = static_cast<float>(static_cast<unsigned long long>(total));
        *tokenCount = static_cast<float>(static_cast<unsigned long long>(activeValueCount));
    } else {
        partials[blockIdx.x] = static_cast<unsigned long long>(total);
    }
}

/// A prediction >= 0.5 is class 1 (NaN is class 0); the token is correct when that equals the label.
template <typename Pred, typename Label, typename Index>
__global__ void binaryAccuracyPartialsKernel(const Pred *predictions, const Label *labels,
                                             unsigned long long *partials, Index activeValueCount,
                                             float *correctCount, float *tokenCount) {
    using BlockReduce = cub::BlockReduce<Index, kThreads>;
    typename BlockReduce::TempStorage &reductionStorage = countReductionStorage<Index>();
    const Index step = static_cast<Index>(gridDim.x * kThreads);
    Index correct = 0;
    for (Index i = static_cast<Index>(blockIdx.x * kThreads + threadIdx.x); i < activeValueCount;) {
        const float decision = asFloat(predictions[i]) >= 0.5f ? 1.0f : 0.0f;
        if (decision == asFloat(labels[i]))
            ++correct;
        if (activeValueCount - i <= step)
            break;
        i += step;
    }
    const Index total = BlockReduce(reductionStorage).Sum(correct);
    storeBlockCount(total, partials, activeValueCount, correctCount, tokenCount);
}

/// The argmax of one row, computed by the L lanes of a group: class 0 when its value is NaN, else the
/// lowest class holding the largest non-NaN value. Every lane of the group returns the same class.
template <unsigned int L, typename Value, typename Index>
__device__ inline Index groupRowArgmax(const Value *row, Index numClasses, unsigned int lane, unsigned int mask) {
    constexpr Index kNoCandidate = ~Index{0};
    float first = lane == 0 ? asFloat(row[0]) : 0.0f;
    first = __shfl_sync(mask, first, 0, L);
    if (isnan(first))
        return 0;
    float bestValue = first;
    Index bestClass = lane == 0 ? Index{0} : kNoCandidate;
    for (Index c = lane == 0 ? Index{L} : Index{lane}; c < numClasses;) {
        const float v = asFloat(row[c]);
        if (!isnan(v) && (bestClass == kNoCandidate || v > bestValue || (v == bestValue && c < bestClass))) {
            bestValue = v;
            bestClass = c;
        }
        if (numClasses - c <= L)
            break;
        c += L;
    }
    for (unsigned int offset = L / 2; offset > 0; offset /= 2) {
        const float otherValue = __shfl_down_sync(mask, bestValue, offset, L);
        const Index otherClass = static_cast<Index>(
            __shfl_down_sync(mask, static_cast<unsigned long long>(bestClass), offset, L));
        if (otherClass != kNoCandidate &&
            (bestClass == kNoCandidate || bestValue < otherValue || (bestValue == otherValue && otherClass < bestClass))) {
            bestValue = otherValue;
            bestClass = otherClass;
        }
    }
    return static_cast<Index>(__shfl_sync(mask, static_cast<unsigned long long>(bestClass), 0, L));
}

/// L consecutive lanes score one token at a time (tokens per block 256 / L, grid-stride over tokens).
template <unsigned int L, typename Pred, typename Label, typename Index, bool ClassIndexLabels>
__global__ void categoricalAccuracyPartialsKernel(const Pred *predictions, const Label *labels,
                                                  unsigned long long *partials, Index activeValueCount,
                                                  Index numClasses, float *correctCount, float *tokenCount) {
    using BlockReduce = cub::BlockReduce<Index, kThreads>;
    typename BlockReduce::TempStorage &reductionStorage = countReductionStorage<Index>();
    const unsigned int lane = threadIdx.x % L, group = threadIdx.x / L;
    const unsigned int mask = L == 32 ? 0xFFFFFFFFu : (((1u << L) - 1u) << (threadIdx.x % 32 / L * L));
    constexpr unsigned int tokensPerBlock = kThreads / L;
    const Index stride = static_cast<Index>(gridDim.x * tokensPerBlock);
    Index correct = 0;
    for (Index token = static_cast<Index>(blockIdx.x * tokensPerBlock + group); token < activeValueCount;) {
        const Index predicted = groupRowArgmax<L>(predictions + token * numClasses, numClasses, lane, mask);
        if constexpr (ClassIndexLabels) {
            if (lane == 0) {
                const Label label = labels[token];
                bool matches;
                if constexpr (std::is_signed_v<Label>)
                    matches = label >= 0 && static_cast<unsigned long long>(static_cast<long long>(label)) ==
                                                static_cast<unsigned long long>(predicted);
                else
                    matches = static_cast<unsigned long long>(label) == static_cast<unsigned long long>(predicted);
                if (matches)
                    ++correct;
            }
        } else {
            const Index labelClass = groupRowArgmax<L>(labels + token * numClasses, numClasses, lane, mask);
            if (lane == 0 && labelClass == predicted)
                ++correct;
        }
        if (activeValueCount - token <= stride)
            break;
        token += stride;
    }
    const Index total = BlockReduce(reductionStorage).Sum(correct);
    storeBlockCount(total, partials, activeValueCount, correctCount, tokenCount);
}

/// Adds the partials of a multi-block count and writes both outputs (one block of 256 threads).
__global__ void finalizeAccuracyStatisticsKernel(const unsigned long long *partials, unsigned int partialCount,
                                                 unsigned long long activeValueCount, float *correctCount,
                                                 float *tokenCount);

}  // namespace VexaImplementation::RaggedAccuracyDetail
