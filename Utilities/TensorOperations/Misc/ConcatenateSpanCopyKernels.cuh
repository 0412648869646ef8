// Device code of dense concatenate and split: one kernel template for both directions, groups of
// 256 / SpansPerCta threads per span.
#pragma once

#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"
#include "Utilities/TensorOperations/Misc/SpanPacketCopy.cuh"

#include <cstdint>

namespace VexaConcatenateSpanCopy {

/// A resolved span: where its bytes come from and go to, how many and in which packet width.
struct SpanMetadata {
    const unsigned char *source;
    unsigned char *destination;
    unsigned long bytes;
    unsigned int width;
};

struct SpanMetadataTag;

/// The record of a slot with no span: nothing to copy.
__device__ __forceinline__ SpanMetadata emptySpan() { return SpanMetadata{nullptr, nullptr, 0, 1}; }

/// Span s is outer slice s / arrayCount of array s % arrayCount; an array with no bytes gives the
/// empty record, and its pointer and offset are never read.
template <bool Concat, typename IndexT>
__device__ __forceinline__ SpanMetadata resolveSpan(unsigned char *packed, unsigned char *const *arrays, IndexT span,
                                                    unsigned int arrayCount, unsigned long packedSliceBytes,
                                                    const ConcatenateSpanGeometry *geometry) {
    SpanMetadata metadata = emptySpan();
    const IndexT row = span / arrayCount;
    const unsigned int array = static_cast<unsigned int>(span - row * arrayCount);
    const unsigned long bytes = geometry[array].spanBytes;
    if (bytes == 0)
        return metadata;
    const uint64_t wideRow = row;
    unsigned char *arraySide = arrays[array] + wideRow * bytes;
    unsigned char *packedSide = packed + geometry[array].packedOffset + wideRow * packedSliceBytes;
    metadata.source = Concat ? arraySide : packedSide;
    metadata.destination = Concat ? packedSide : arraySide;
    metadata.bytes = bytes;
    metadata.width = VexaSpanPacketCopy::packetWidth(metadata.source, metadata.destination);
    return metadata;
}

/// Concat: every span from its array into the packed buffer; otherwise the reverse. Block of exactly
/// 256 threads; any grid. Lane 0 of each span group resolves the span once and shares it through
/// shared memory; SpansPerCta 256 (one thread per span) keeps it in registers.
template <bool Concat, typename IndexT, unsigned int SpansPerCta>
__global__ void copyDenseConcatenateSpans(unsigned char *packed, unsigned char *const *arrays, IndexT spanCount,
                                          unsigned int arrayCount, unsigned long packedSliceBytes,
                                          const ConcatenateSpanGeometry *geometry) {
    constexpr unsigned int lanes = ConcatenateSpanCopyPolicy::threads / SpansPerCta;
    const unsigned int tid = threadIdx.x;
    IndexT spanBase = static_cast<IndexT>(blockIdx.x) * SpansPerCta;
    const IndexT step = static_cast<IndexT>(static_cast<uint32_t>(gridDim.x * SpansPerCta));
    if (spanBase >= spanCount)
        return;
    if constexpr (SpansPerCta == 256) {
        for (;;) {
            const IndexT remaining = spanCount - spanBase;
            if (tid < remaining) {
                const SpanMetadata span = resolveSpan<Concat>(packed, arrays, static_cast<IndexT>(spanBase + tid),
                                                              arrayCount, packedSliceBytes, geometry);
                if (span.bytes != 0)
                    VexaSpanPacketCopy::copySpan(span.source, span.destination, span.bytes, span.width, 0, 1);
            }
            if (step >= remaining)
                return;
            spanBase += step;
        }
    } else {
        // One array per span count, whatever the direction and index type (Note [Shared arrays keyed
        // by use]).
        SpanMetadata *const spanMetadata =
            VexaImplementation::blockSharedArray<SpanMetadataTag, SpanMetadata, SpansPerCta>();
        const unsigned int slot = tid / lanes;
        const unsigned int lane = tid % lanes;
        // A group of 64 or more lanes spans several warps: the whole block waits. Smaller groups lie
        // within one warp, which is all that must wait.
        const auto barrier = [] {
            if constexpr (lanes >= 64)
                __syncthreads();
            else
                __syncwarp(0xffffffffu);
        };
        for (;;) {
            const IndexT remaining = spanCount - spanBase;
            // Slots past the end stay empty (and spanBase + slot is never formed for them, so it cannot wrap).
            if (lane == 0)
                spanMetadata[slot] = slot < remaining
                                         ? resolveSpan<Concat>(packed, arrays, static_cast<IndexT>(spanBase + slot),
                                                               arrayCount, packedSliceBytes, geometry)
                                         : emptySpan();
            barrier();
            const SpanMetadata span = spanMetadata[slot];
            // No lane 0 may refill a slot of the next pass before its group has read it.
            if (step < remaining)
                barrier();
            if (span.bytes != 0)
                VexaSpanPacketCopy::copySpan(span.source, span.destination, span.bytes, span.width, lane, lanes);
            if (step >= remaining)
                return;
            spanBase += step;
        }
    }
}

}  // namespace VexaConcatenateSpanCopy
