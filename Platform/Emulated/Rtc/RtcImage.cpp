// Encoding and validation of run-time images; see Note [Run-time image format].
#include "Rtc/RtcImage.h"

#include "Rtc/RtcHash.h"

#include <cstring>

namespace VexaEmulation {

namespace {

// Accepts ASCII letters, digits and underscores with no leading digit, so "k1" passes while "1k",
// an empty name or one with an embedded NUL fails.
bool isIdentifier(const std::string &name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// Copies the value's in-memory bytes in host order, so T must be trivially copyable and the host
// little-endian to match the format.
template <class T>
void append(std::vector<char> &out, const T &value) {
    const char *bytes = reinterpret_cast<const char *>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Checks the header alone; on success the image occupies header.totalSize bytes.
bool validHeader(const RtcImageHeader &header, std::string &reason) {
    if (std::memcmp(header.magic, rtcImageMagic, sizeof(rtcImageMagic)) != 0) {
        reason = "the image does not begin with the emulated image magic";
        return false;
    }
    if (header.formatVersion != rtcImageFormatVersion) {
        reason = "unsupported image format version " + std::to_string(header.formatVersion);
        return false;
    }
    if (header.kind != static_cast<uint32_t>(RtcImageKind::CompiledProgram) &&
        header.kind != static_cast<uint32_t>(RtcImageKind::LinkedModule)) {
        reason = "unknown image kind " + std::to_string(header.kind);
        return false;
    }
    const uint64_t total = header.totalSize;
    // The lower bound also keeps the later subtraction of the header size from wrapping.
    if (total < sizeof(RtcImageHeader) || total > rtcImageMaximumSize) {
        reason = "implausible image size " + std::to_string(total);
        return false;
    }
    // Compares by subtraction because offset + size could wrap: offset 100 with size 2^64 - 50
    // sums to 50, yet exceeds total - 100. Testing offset <= total first keeps that subtraction
    // from wrapping too.
    const auto within = [total](uint64_t offset, uint64_t size) {
        return offset >= sizeof(RtcImageHeader) && offset <= total && size <= total - offset;
    };
    if (!within(header.entryTableOffset, header.entryTableSize) || !within(header.objectOffset, header.objectSize)) {
        reason = "image sections lie outside the image";
        return false;
    }
    if (header.objectSize == 0) {
        reason = "the image holds no code";
        return false;
    }
    return true;
}

// Relies on validHeader having accepted the header and on totalSize bytes being readable at bytes;
// the section offsets are not checked again here.
std::optional<RtcImage> decodeValidated(const char *bytes, const RtcImageHeader &header, std::string &reason) {
    const uint64_t checksum =
        fnv1a64(bytes + sizeof(RtcImageHeader), static_cast<size_t>(header.totalSize - sizeof(RtcImageHeader)));
    if (checksum != header.checksum) {
        reason = "image checksum mismatch (the image is truncated or corrupted)";
        return std::nullopt;
    }
    RtcImage image;
    image.kind = static_cast<RtcImageKind>(header.kind);
    image.architecture = header.architecture;
    const char *table = bytes + header.entryTableOffset;
    // Counts the table bytes not yet consumed and must move in step with the table pointer. For
    // the single name "add" it goes from 7 to 3 after the length and to 0 after the name.
    uint64_t remaining = header.entryTableSize;
    // validHeader puts no limit on entryCount, but an excessive count ends at the truncation
    // checks, since each pass consumes at least the four length bytes.
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        uint32_t length = 0;
        if (remaining < sizeof(length)) {
            reason = "the entry table is truncated";
            return std::nullopt;
        }
        // Names of arbitrary length leave later length fields unaligned, hence a copy rather than
        // a cast.
        std::memcpy(&length, table, sizeof(length));
        table += sizeof(length);
        remaining -= sizeof(length);
        if (length > remaining) {
            reason = "the entry table is truncated";
            return std::nullopt;
        }
        std::string name(table, length);
        if (!isIdentifier(name)) {
            reason = "the entry table holds an invalid kernel name";
            return std::nullopt;
        }
        image.entryNames.push_back(std::move(name));
        table += length;
        remaining -= length;
    }
    // The count and the table size must agree exactly, so leftover bytes reject the image.
    if (remaining != 0) {
        reason = "the entry table has trailing bytes";
        return std::nullopt;
    }
    const char *object = bytes + header.objectOffset;
    // The object bytes are copied, so the result does not depend on the input buffer afterwards.
    image.sharedObject.assign(object, object + header.objectSize);
    return image;
}

}  // namespace

// Performs no validation: the decoders accept the result only if the names are identifiers, the
// object is not empty and the total stays within the maximum size.
std::vector<char> encodeRtcImage(const RtcImage &image) {
    std::vector<char> table;
    for (const std::string &name : image.entryNames) {
        append(table, static_cast<uint32_t>(name.size()));
        table.insert(table.end(), name.begin(), name.end());
    }
    RtcImageHeader header{};
    std::memcpy(header.magic, rtcImageMagic, sizeof(rtcImageMagic));
    header.formatVersion = rtcImageFormatVersion;
    header.kind = static_cast<uint32_t>(image.kind);
    header.architecture = image.architecture;
    header.entryCount = static_cast<uint32_t>(image.entryNames.size());
    header.entryTableOffset = sizeof(RtcImageHeader);
    header.entryTableSize = table.size();
    // The sections are packed without padding: the name "add" and a 1000-byte object give a table
    // of 7 bytes at 72, the object at 79 and a total of 1079.
    header.objectOffset = header.entryTableOffset + header.entryTableSize;
    header.objectSize = image.sharedObject.size();
    header.totalSize = header.objectOffset + header.objectSize;

    std::vector<char> out;
    out.reserve(header.totalSize);
    // Reserves room for the header, which is copied in last because its checksum depends on the
    // bytes that follow.
    out.resize(sizeof(RtcImageHeader));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), image.sharedObject.begin(), image.sharedObject.end());
    header.checksum = fnv1a64(out.data() + sizeof(RtcImageHeader), out.size() - sizeof(RtcImageHeader));
    std::memcpy(out.data(), &header, sizeof(header));
    return out;
}

// Null yields false; otherwise all eight bytes count, including the terminating NUL.
bool hasRtcImageMagic(const void *bytes) {
    return bytes != nullptr && std::memcmp(bytes, rtcImageMagic, sizeof(rtcImageMagic)) == 0;
}

std::optional<RtcImage> decodeRtcImage(const void *bytes, size_t size, std::string &reason) {
    if (bytes == nullptr || size < sizeof(RtcImageHeader)) {
        reason = "the input is too small to be an emulated image";
        return std::nullopt;
    }
    RtcImageHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    if (!validHeader(header, reason)) return std::nullopt;
    // Must precede decodeValidated, which reads totalSize bytes. Longer input is rejected as well
    // as shorter.
    if (header.totalSize != size) {
        reason = "the input size does not match the image size";
        return std::nullopt;
    }
    return decodeValidated(static_cast<const char *>(bytes), header, reason);
}

// With no length to compare against, the header's totalSize decides how much is read, so the
// caller must provide that many readable bytes. Testing the magic first means unrelated data is
// rejected after eight bytes, before a full header is read.
std::optional<RtcImage> decodeRtcImageAt(const void *bytes, std::string &reason) {
    if (!hasRtcImageMagic(bytes)) {
        reason = "the image does not begin with the emulated image magic";
        return std::nullopt;
    }
    RtcImageHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    if (!validHeader(header, reason)) return std::nullopt;
    return decodeValidated(static_cast<const char *>(bytes), header, reason);
}

}  // namespace VexaEmulation
