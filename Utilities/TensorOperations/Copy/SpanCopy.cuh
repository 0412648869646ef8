// The span-copy core of the kernels that move runs of bytes: the ragged concatenations and the
// device-resident batch materialisation.
//
// A span is one contiguous run of bytes to move (or, with a null source, to clear). Blocks of 256 threads split into SpansPerCta groups
// of 256 / SpansPerCta threads; lane 0 of a group resolves a span (the caller's resolver turns a span
// index into source, destination and byte count) and stages it in shared memory, then the whole group
// copies it in packets as wide as the two addresses' common alignment allows (up to 32 bytes), with
// an exact byte tail written by lane 0. Blocks stride over the spans, so any grid width copies all.
// Included only by the translation units that define the kernels.
#pragma once

#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"
#include <cuda_runtime.h>
#include <vector_types.h>

#include "Utilities/TensorOperations/Copy/SpanCopyHost.h"

#include <cstdint>

namespace VexaImplementation::SpanCopy {

/// Threads per block the span kernels are written for; the launchers use exactly this shape.
inline constexpr unsigned int kBlockThreads = 256;

/// One staged span: 0 bytes means nothing to do; a null source writes zeros; packetBytes is 32, 16,
/// 8, 4, 2 or 1.
struct SpanCopyEntry {
    const unsigned char *source;
    unsigned char *destination;
    unsigned long long byteCount;
    unsigned int packetBytes;
};

/// Tag of a block's staged span entries (Note [Shared arrays keyed by use]).
struct SpanCopyMetadataTag;

__device__ inline SpanCopyEntry emptySpanCopyEntry() { return SpanCopyEntry{nullptr, nullptr, 0ull, 1u}; }

/// The widest packet both addresses are aligned to; the byte count plays no part in it.
__device__ inline unsigned int packetBytesFor(const unsigned char *source, const unsigned char *destination) {
    const auto a = reinterpret_cast<uintptr_t>(source) | reinterpret_cast<uintptr_t>(destination);
    if (a % 32 == 0) return 32;
    if (a % 16 == 0) return 16;
    if (a % 8 == 0) return 8;
    if (a % 4 == 0) return 4;
    if (a % 2 == 0) return 2;
    return 1;
}

__device__ inline SpanCopyEntry spanCopyEntry(const unsigned char *source, unsigned char *destination,
                                              unsigned long long byteCount) {
    return SpanCopyEntry{source, destination, byteCount, packetBytesFor(source, destination)};
}

/// A span that clears `byteCount` bytes at `destination`.
__device__ inline SpanCopyEntry spanClearEntry(unsigned char *destination, unsigned long long byteCount) {
    return SpanCopyEntry{nullptr, destination, byteCount, packetBytesFor(destination, destination)};
}

/// Copies exactly `tailBytes` bytes (1 to sizeof(Packet) - 1; anything else does nothing), one at a
/// time in ascending order, reading and writing nothing beyond them.
template <typename Packet>
__device__ inline void copyExactTailPacket(const Packet *source, Packet *destination, unsigned int tailBytes) {
    if (tailBytes < 1 || tailBytes > sizeof(Packet) - 1) return;
    const auto *from = reinterpret_cast<const unsigned char *>(source);
    auto *to = reinterpret_cast<unsigned char *>(destination);
    for (unsigned int i = 0; i < tailBytes; ++i) to[i] = from[i];
}

template <typename Packet>
__device__ inline void copyOnePacket(const unsigned char *source, unsigned char *destination) {
    if (source == nullptr) {
        if constexpr (sizeof(Packet) == 32) {
            auto *to = reinterpret_cast<uint4 *>(destination);
            to[0] = uint4{0, 0, 0, 0};
            to[1] = uint4{0, 0, 0, 0};
        } else {
            *reinterpret_cast<Packet *>(destination) = Packet{};
        }
        return;
    }
    if constexpr (sizeof(Packet) == 32) {
        // Two 16-byte accesses each way: the widest vector access the hardware has.
        const auto *from = reinterpret_cast<const uint4 *>(source);
        auto *to = reinterpret_cast<uint4 *>(destination);
        const uint4 low = from[0], high = from[1];
        to[0] = low;
        to[1] = high;
    } else {
        *reinterpret_cast<Packet *>(destination) = *reinterpret_cast<const Packet *>(source);
    }
}

/// The group's share of one span in packets of `Packet`, then the tail. A lane steps on only while
/// more than `Threads` packets remain past its index, so the index never wraps.
template <typename Packet, unsigned int Threads, typename CountT>
__device__ inline void copyPackets(const SpanCopyEntry &entry, unsigned int lane) {
    constexpr CountT width = sizeof(Packet);
    const auto n = static_cast<CountT>(entry.byteCount);
    const CountT packets = n / width;
    for (CountT k = lane; k < packets; k += Threads) {
        const unsigned long long at = static_cast<unsigned long long>(k) * width;
        copyOnePacket<Packet>(entry.source == nullptr ? nullptr : entry.source + at, entry.destination + at);
        if (packets - k <= Threads) break;
    }
    const auto tail = static_cast<unsigned int>(n % width);
    if (lane == 0 && tail != 0) {
        const unsigned long long done = static_cast<unsigned long long>(packets) * width;
        if (entry.source == nullptr) {
            for (unsigned int i = 0; i < tail; ++i) entry.destination[done + i] = 0;
        } else {
            copyExactTailPacket<Packet>(reinterpret_cast<const Packet *>(entry.source + done),
                                        reinterpret_cast<Packet *>(entry.destination + done), tail);
        }
    }
}

template <unsigned int Threads, typename CountT>
__device__ inline void copyBytes(const SpanCopyEntry &entry, unsigned int lane) {
    const auto n = static_cast<CountT>(entry.byteCount);
    for (CountT k = lane; k < n; k += Threads) {
        entry.destination[k] = entry.source == nullptr ? static_cast<unsigned char>(0) : entry.source[k];
        if (n - k <= Threads) break;
    }
}

template <unsigned int Threads, typename CountT>
__device__ inline void copyEntryWithIndex(const SpanCopyEntry &entry, unsigned int lane) {
    switch (entry.packetBytes) {
        case 32: copyPackets<ulonglong4_32a, Threads, CountT>(entry, lane); break;
        case 16: copyPackets<uint4, Threads, CountT>(entry, lane); break;
        case 8: copyPackets<unsigned long long, Threads, CountT>(entry, lane); break;
        case 4: copyPackets<unsigned int, Threads, CountT>(entry, lane); break;
        case 2: copyPackets<unsigned short, Threads, CountT>(entry, lane); break;
        default: copyBytes<Threads, CountT>(entry, lane); break;
    }
}

/// Copies one staged span with a group of `Threads` threads; indices stay 32-bit while the span is
/// below 2^32 - Threads bytes.
template <unsigned int Threads>
__device__ inline void copySpanEntry(const SpanCopyEntry &entry, unsigned int lane) {
    if (entry.byteCount == 0) return;
    if (entry.byteCount < (1ull << 32) - Threads)
        copyEntryWithIndex<Threads, unsigned int>(entry, lane);
    else
        copyEntryWithIndex<Threads, unsigned long long>(entry, lane);
}

/// Groups inside one warp meet at a warp barrier; larger groups need the whole block.
template <unsigned int Threads>
__device__ inline void groupBarrier() {
    if constexpr (Threads >= 64)
        __syncthreads();
    else
        __syncwarp();
}

/// The block loop: block b copies spans b * SpansPerCta + s, then strides by the grid. `resolve(j)`
/// returns the entry of span j (it is called by one thread per span).
template <typename IndexT, unsigned int SpansPerCta, typename Resolve>
__device__ inline void copySpansOfBlock(IndexT spanCount, const Resolve &resolve) {
    constexpr unsigned int threadsPerSpan = kBlockThreads / SpansPerCta;
    IndexT spanBase = static_cast<IndexT>(blockIdx.x) * SpansPerCta;
    const IndexT stride = static_cast<IndexT>(gridDim.x) * SpansPerCta;
    if (spanBase >= spanCount) return;
    if constexpr (SpansPerCta == kBlockThreads) {
        // One thread per span: nothing to share, so no staging and no barrier.
        for (;;) {
            const IndexT remaining = spanCount - spanBase;
            if (threadIdx.x < remaining) copySpanEntry<1>(resolve(spanBase + threadIdx.x), 0);
            if (stride >= remaining) return;
            spanBase += stride;
        }
    } else {
        // Keyed by the spans per block only (Note [Shared arrays keyed by use]).
        SpanCopyEntry *const spanMetadata = blockSharedArray<SpanCopyMetadataTag, SpanCopyEntry, SpansPerCta>();
        const unsigned int slot = threadIdx.x / threadsPerSpan;
        const unsigned int lane = threadIdx.x % threadsPerSpan;
        for (;;) {
            const IndexT remaining = spanCount - spanBase;
            if (lane == 0) spanMetadata[slot] = slot < remaining ? resolve(spanBase + slot) : emptySpanCopyEntry();
            groupBarrier<threadsPerSpan>();
            const SpanCopyEntry entry = spanMetadata[slot];
            const bool anotherPass = stride < remaining;
            // Keeps lane 0 from restaging the slot before its whole group has read it.
            if (anotherPass) groupBarrier<threadsPerSpan>();
            copySpanEntry<threadsPerSpan>(entry, lane);
            if (!anotherPass) return;
            spanBase += stride;
        }
    }
}

}  // namespace VexaImplementation::SpanCopy
