// Tar member separators: ustar and pax header blocks in the layout of the archive format.
#include "Utilities/TarFile/TarSeparator.h"

#include <cstring>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Lays out header blocks at a moving position in the caller's buffer and keeps no state between
// calls, so the caller supplies the previous payload's size and the bytes already buffered. For
// each member the path is first split into ustar fields; if the split or the size fails to fit,
// pax records carrying the real values go ahead of the ustar header. Ending the stream only
// appends zeros, their count derived from the last payload and the stream offset.
constexpr uint32_t blockBytes = 512;
// Eleven octal digits hold sizes below 8^11.
constexpr uint64_t largestOctalSize = (uint64_t(1) << 33) - 1;

struct PathPlacement {
    bool fits = false;
    std::string name;
    std::string prefix;
};

PathPlacement placePath(const std::string &path) {
    PathPlacement placement;
    if (path.size() <= 100) {
        placement.fits = true;
        placement.name = path;
        return placement;
    }
    // The rightmost '/' that leaves at most 155 bytes before it and at most 100 after it.
    for (size_t p = path.size(); p-- > 0;) {
        // The slash at p is dropped, as ustar readers put it back between prefix and name. For a
        // 150-byte path with slashes at 40 and 60, p = 60 leaves an 89-byte name and is taken.
        if (path[p] != '/' || p > 155 || path.size() - p - 1 > 100)
            continue;
        placement.fits = true;
        placement.prefix = path.substr(0, p);
        placement.name = path.substr(p + 1);
        return placement;
    }
    placement.name = path.substr(path.size() - 100);
    return placement;
}

/// The pax record "<length> <key>=<value>\n", whose length counts its own digits.
std::string paxRecord(const std::string &key, const std::string &value) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1;
    size_t length = body + 1;
    // Adding digits can lengthen the number itself, so this repeats until it settles: a 92-byte
    // path gives body 99, a first try of 100, then 102, which holds.
    while (std::to_string(length).size() + body != length)
        length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

// `name` must be at most 100 bytes and `prefix` at most 155, since both are copied unchecked.
// Shorter values are NUL-padded by the memset; a full field has no terminator, which ustar allows.
void fillHeader(uint8_t *block, const std::string &name, const std::string &prefix, uint64_t size, char typeflag) {
    std::memset(block, 0, blockBytes);
    char *header = reinterpret_cast<char *>(block);
    std::memcpy(header, name.data(), name.size());
    writeTarOctal(header + 100, 8, 0644);
    writeTarOctal(header + 108, 8, 0);
    writeTarOctal(header + 116, 8, 0);
    writeTarOctal(header + 124, 12, size);
    writeTarOctal(header + 136, 12, 0);
    header[156] = typeflag;
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memcpy(header + 345, prefix.data(), prefix.size());
    // The checksum is defined over the block with its own field as spaces, so this comes after
    // every other field is written. The sum is at most 512 * 255 = 130560, which fits six octal
    // digits.
    std::memset(header + 148, ' ', 8);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < blockBytes; ++i)
        sum += block[i];
    writeTarOctal(header + 148, 7, sum);
    header[155] = ' ';
}

}  // namespace

void writeTarOctal(char *field, uint32_t width, uint64_t value) {
    const uint32_t digits = width - 1;
    // 22 digits hold any 64-bit value, and shifting by 66 bits would be undefined, so the check
    // stops at 21. A 12-byte field has 11 digits and rejects values from 2^33 up.
    if (digits < 22 && (value >> (3 * digits)) != 0)
        throw std::runtime_error("tar_write_octal: value does not fit field");
    for (uint32_t i = digits; i-- > 0;) {
        field[i] = char('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = '\0';
}

uint32_t createTarSeparator(const std::string &path, uint64_t size, uint64_t previousSize, uint32_t tailBytesIn,
                            uint8_t *scratch, uint32_t scratchCap, TarSeparatorBuildResult *result) {
    if (tailBytesIn > scratchCap)
        throw std::runtime_error("createTarSeparator: tailBytesIn > scratchCap");
    uint32_t position = tailBytesIn;
    auto reserve = [&](uint64_t bytes) {
        // `position` never exceeds `scratchCap`, so comparing with the room left cannot wrap as a
        // sum could.
        if (bytes > scratchCap - position)
            throw std::runtime_error("createTarSeparator: scratch buffer too small");
    };

    // A previous size of 1000 needs 24 bytes; 0 or a multiple of 512 needs none.
    const uint32_t padding = uint32_t((blockBytes - previousSize % blockBytes) % blockBytes);
    reserve(padding);
    std::memset(scratch + position, 0, padding);
    position += padding;

    const PathPlacement placement = placePath(path);
    const bool sizeFits = size <= largestOctalSize;
    const bool paxNeeded = !placement.fits || !sizeFits;
    if (paxNeeded) {
        // The path record is written even when only the size fails to fit.
        std::string records = paxRecord("path", path);
        if (!sizeFits)
            records += paxRecord("size", std::to_string(size));
        reserve(blockBytes);
        fillHeader(scratch + position, "PaxHeader", "", records.size(), 'x');
        position += blockBytes;
        reserve(records.size());
        std::memcpy(scratch + position, records.data(), records.size());
        position += uint32_t(records.size());
        const uint32_t recordPadding = uint32_t((blockBytes - records.size() % blockBytes) % blockBytes);
        reserve(recordPadding);
        std::memset(scratch + position, 0, recordPadding);
        position += recordPadding;
    }

    reserve(blockBytes);
    // An oversized member shows size 0 here; the pax size record before it overrides that.
    fillHeader(scratch + position, placement.name, placement.fits ? placement.prefix : std::string(),
               sizeFits ? size : 0, '0');
    position += blockBytes;
    if (result != nullptr) {
        result->paxHeaderWritten = paxNeeded;
        result->bytesAppended = position - tailBytesIn;
    }
    return position;
}

uint32_t tarEndOfArchiveBytes(uint64_t lastSize, uint32_t streamOffsetMod4096) {
    const uint32_t toBoundary = (4096 - streamOffsetMod4096 % 4096) % 4096;
    const uint32_t payloadPadding = uint32_t((blockBytes - lastSize % blockBytes) % blockBytes);
    if (toBoundary == 0)
        return 4096;
    // The run must cover the payload padding and two zero blocks, or it extends by another 4096.
    // With a last size of 428 at offset 3500, 596 bytes remain but 84 + 1024 are needed, so it
    // returns 4692 and ends at 8192.
    if (toBoundary < payloadPadding + 2 * blockBytes)
        return toBoundary + 4096;
    return toBoundary;
}

uint32_t appendTarEndOfArchive(uint64_t lastSize, uint32_t tailBytesIn, uint8_t *scratch, uint32_t scratchCap) {
    // The tail length doubles as the stream offset, so `scratch` must begin at a stream position
    // that is a multiple of 4096.
    const uint32_t zeros = tarEndOfArchiveBytes(lastSize, tailBytesIn);
    if (tailBytesIn > scratchCap || zeros > scratchCap - tailBytesIn)
        throw std::runtime_error("appendTarEndOfArchive: scratch buffer too small");
    std::memset(scratch + tailBytesIn, 0, zeros);
    return tailBytesIn + zeros;
}

}  // namespace VexaImplementation
