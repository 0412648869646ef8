// zlib's CRC-32 for the archive format and the SSE4.2 CRC-32C routine.
#include "Utilities/TarFile/ArchiveChecksum.h"

#include <limits>

#include <zlib.h>

namespace vexa_file {

uint32_t archiveCrc32(uint32_t running, const void *bytes, size_t length) {
    const auto *cursor = static_cast<const Bytef *>(bytes);
    uLong crc = running;
    // zlib's length argument is 32-bit (uInt) in its plain entry point; feed large buffers in parts.
    while (length > 0) {
        const size_t part = length < size_t(std::numeric_limits<uInt>::max()) ? length : size_t(1) << 30;
        crc = crc32(crc, cursor, uInt(part));
        cursor += part;
        length -= part;
    }
    return uint32_t(crc);
}

uint32_t archiveCrc32Combine(uint32_t crcA, uint32_t zeroStartedCrcB, uint64_t lengthB) {
    return uint32_t(crc32_combine64(crcA, zeroStartedCrcB, z_off64_t(lengthB)));
}

__attribute__((target("sse4.2"))) uint32_t Crc32c::update(uint32_t running, const uint8_t *bytes, size_t length) {
    uint64_t crc = running;
    while (length > 0 && (reinterpret_cast<uintptr_t>(bytes) & 7) != 0) {
        crc = __builtin_ia32_crc32qi(uint32_t(crc), *bytes++);
        --length;
    }
    while (length >= 8) {
        uint64_t word;
        __builtin_memcpy(&word, bytes, 8);
        crc = __builtin_ia32_crc32di(crc, word);
        bytes += 8;
        length -= 8;
    }
    while (length > 0) {
        crc = __builtin_ia32_crc32qi(uint32_t(crc), *bytes++);
        --length;
    }
    return uint32_t(crc);
}

}  // namespace vexa_file
