// Checksums of the archive format: the zlib CRC-32 started from 0xFFFFFFFF ("crc32_ieee") and a
// hardware CRC-32C routine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa_file {

/// The running value every "crc32_ieee" checksum starts from.
constexpr uint32_t archiveCrcSeed = 0xFFFFFFFFu;

/// zlib's crc32 over `bytes` continuing from `running` (archiveCrcSeed for a fresh checksum).
uint32_t archiveCrc32(uint32_t running, const void *bytes, size_t length);
/// The checksum of A followed by B from the checksum of A (any start) and the zero-started checksum
/// of B (archiveCrc32(0, B)), `lengthB` its length; lets threads checksum parts of one payload.
uint32_t archiveCrc32Combine(uint32_t crcA, uint32_t zeroStartedCrcB, uint64_t lengthB);

/// CRC-32C with the processor's instruction, no inversion before or after. Not used by the format.
struct Crc32c {
    static uint32_t update(uint32_t running, const uint8_t *bytes, size_t length);
};

}  // namespace vexa_file
