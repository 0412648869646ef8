// Device code shared by every kernel that moves byte spans blind to element types (dense
// concatenate and split, the ragged concatenates): the packet width two addresses allow, a
// lane-strided packet loop and the exact tail after the last whole packet.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaSpanPacketCopy {

/// The widest packet, up to 32 bytes, to which both addresses are aligned: 32, 16, 8, 4, 2 or 1.
/// The span's length plays no part; what is left after the whole packets is the tail.
__device__ __forceinline__ uint32_t packetWidth(const void *source, const void *destination) {
    const uintptr_t both = reinterpret_cast<uintptr_t>(source) | reinterpret_cast<uintptr_t>(destination);
    if (both % 32 == 0) return 32;
    if (both % 16 == 0) return 16;
    if (both % 8 == 0) return 8;
    if (both % 4 == 0) return 4;
    if (both % 2 == 0) return 2;
    return 1;
}

/// Copies `remainder` bytes from source to destination one byte at a time in ascending order; a
/// remainder outside 1 .. sizeof(Packet) - 1 copies nothing.
template <typename Packet>
__device__ __forceinline__ void copyExactTailPacket(const Packet *source, Packet *destination, uint32_t remainder) {
    if (remainder < 1 || remainder >= sizeof(Packet))
        return;
    const unsigned char *from = reinterpret_cast<const unsigned char *>(source);
    unsigned char *to = reinterpret_cast<unsigned char *>(destination);
    for (uint32_t i = 0; i < remainder; ++i)
        to[i] = from[i];
}

/// Lane `lane` of `lanes` copies packets lane, lane + lanes, ... of the span; lane 0 then copies the
/// tail. The counters are 32-bit while `bytes` stays below 2^32 - lanes, so i + lanes cannot wrap.
template <typename Packet>
__device__ __forceinline__ void copyPackets(const unsigned char *source, unsigned char *destination, uint64_t bytes,
                                            uint32_t lane, uint32_t lanes) {
    const Packet *from = reinterpret_cast<const Packet *>(source);
    Packet *to = reinterpret_cast<Packet *>(destination);
    const uint64_t count = bytes / sizeof(Packet);
    if (bytes < (uint64_t{1} << 32) - lanes) {
        const uint32_t count32 = static_cast<uint32_t>(count);
        for (uint32_t i = lane; i < count32; i += lanes)
            to[i] = from[i];
    } else {
        for (uint64_t i = lane; i < count; i += lanes)
            to[i] = from[i];
    }
    if constexpr (sizeof(Packet) > 1) {
        if (lane == 0)
            copyExactTailPacket(from + count, to + count, static_cast<uint32_t>(bytes % sizeof(Packet)));
    }
}

/// Copies one span of `bytes` bytes with `lanes` threads in packets of `width` bytes (from
/// packetWidth of the same two addresses). The bytes of different lanes are disjoint: no barrier.
__device__ __forceinline__ void copySpan(const unsigned char *source, unsigned char *destination, uint64_t bytes,
                                         uint32_t width, uint32_t lane, uint32_t lanes) {
    switch (width) {
        case 32: copyPackets<ulonglong4_32a>(source, destination, bytes, lane, lanes); break;
        case 16: copyPackets<uint4>(source, destination, bytes, lane, lanes); break;
        case 8: copyPackets<unsigned long>(source, destination, bytes, lane, lanes); break;
        case 4: copyPackets<unsigned int>(source, destination, bytes, lane, lanes); break;
        case 2: copyPackets<unsigned short>(source, destination, bytes, lane, lanes); break;
        default: copyPackets<unsigned char>(source, destination, bytes, lane, lanes); break;
    }
}

}  // namespace VexaSpanPacketCopy
