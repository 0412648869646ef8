// The bytes between two members of an archive tar stream (padding, pax header, ustar header) and
// the end-of-archive zero run, built in a caller's scratch buffer.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// Optional detail of one separator.
struct TarSeparatorBuildResult {
    bool paxHeaderWritten = false;
    uint32_t bytesAppended = 0;
};

/// The capacity of every scratch buffer the archive writer passes.
constexpr uint32_t tarScratchBytes = 32768;

/// Appends, after the first `tailBytesIn` bytes of `scratch` (left unchanged), the zero padding of a
/// previous payload of `previousSize` bytes to 512, a pax extended header when `path` or `size` does
/// not fit ustar, and the member's ustar header. Returns `tailBytesIn` plus the bytes appended.
/// Throws "createTarSeparator: tailBytesIn > scratchCap" or "createTarSeparator: scratch buffer too
/// small". Pure apart from the scratch buffer.
uint32_t createTarSeparator(const std::string &path, uint64_t size, uint64_t previousSize, uint32_t tailBytesIn,
                            uint8_t *scratch, uint32_t scratchCap, TarSeparatorBuildResult *result = nullptr);

/// The zero run that ends a tar stream whose last payload of `lastSize` bytes ends at a stream
/// offset of `streamOffsetMod4096` modulo 4096: it completes the payload to 512, holds at least two
/// zero blocks and ends on a multiple of 4096.
uint32_t tarEndOfArchiveBytes(uint64_t lastSize, uint32_t streamOffsetMod4096);

/// Appends that zero run after the first `tailBytesIn` bytes (the stream offset modulo 4096) of
/// `scratch`; returns the new byte count. Throws "appendTarEndOfArchive: scratch buffer too small".
uint32_t appendTarEndOfArchive(uint64_t lastSize, uint32_t tailBytesIn, uint8_t *scratch, uint32_t scratchCap);

/// Writes `value` as zero-filled octal digits into the `width`-byte field, the last byte a NUL.
/// Throws "tar_write_octal: value does not fit field".
void writeTarOctal(char *field, uint32_t width, uint64_t value);

}  // namespace VexaImplementation
