// The emulation's binary image format for run-time compiled code: what nvrtcGetLTOIR hands out,
// what nvJitLink turns into a "cubin", and what the emulated driver's cuModuleLoadData loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaEmulation {

// Note [Run-time image format]
// On the emulated platform a compiled program is a host shared object built from the CUDA C++
// source plus one parameter-marshalling entry per extern "C" __global__ kernel. The "LTO-IR" of
// NVRTC and the "cubin" of nvJitLink are both that shared object wrapped in a small header:
//   RtcImageHeader | entry table (per entry: u32 name length, name bytes) | shared-object bytes
// The header carries a magic, the image kind (compiler output or linked module), the target
// architecture, every size and a checksum over everything after the header, so that a truncated or
// corrupted image is rejected before any of it is used. All integers are little-endian.

enum class RtcImageKind : uint32_t {
    CompiledProgram = 1,  ///< nvrtcGetLTOIR output: input of the link step, not loadable.
    LinkedModule = 2,     ///< nvJitLinkGetLinkedCubin output: loadable by cuModuleLoadData.
};

struct RtcImageHeader {
    char magic[8];
    uint32_t formatVersion;
    uint32_t kind;
    uint32_t architecture;  ///< compute capability as major*10+minor (89 for 8.9)
    uint32_t entryCount;
    uint64_t totalSize;     ///< header included
    uint64_t entryTableOffset;
    uint64_t entryTableSize;
    uint64_t objectOffset;
    uint64_t objectSize;
    uint64_t checksum;      ///< FNV-1a 64 of bytes [sizeof(header), totalSize)
};
static_assert(sizeof(RtcImageHeader) == 72, "the image header layout is part of the format");
static_assert(offsetof(RtcImageHeader, totalSize) == 24, "the image header layout is part of the format");
static_assert(offsetof(RtcImageHeader, checksum) == 64, "the image header layout is part of the format");

inline constexpr char rtcImageMagic[8] = {'V', 'E', 'X', 'A', 'R', 'T', 'C', '\0'};
inline constexpr uint32_t rtcImageFormatVersion = 1;
/// Upper bound on an image, so that a garbage size field is rejected before it is trusted.
inline constexpr uint64_t rtcImageMaximumSize = uint64_t{1} << 32;

/// A decoded image: the shared object and the names of its kernel entries.
struct RtcImage {
    RtcImageKind kind = RtcImageKind::CompiledProgram;
    uint32_t architecture = 0;
    std::vector<std::string> entryNames;
    std::vector<char> sharedObject;
};

/// Serialises `image` in the format above.
std::vector<char> encodeRtcImage(const RtcImage &image);

/// True when `bytes` begins with the image magic (the first 8 bytes are read; the caller guarantees
/// they are readable).
bool hasRtcImageMagic(const void *bytes);

/// Decodes an image whose length is known (nvJitLinkAddData). Returns nullopt and a reason when the
/// bytes are not a well-formed image.
std::optional<RtcImage> decodeRtcImage(const void *bytes, size_t size, std::string &reason);

/// Decodes an image given only its address (cuModuleLoadData): the header is read first and its
/// sizes checked before the rest is touched.
std::optional<RtcImage> decodeRtcImageAt(const void *bytes, std::string &reason);

}  // namespace VexaEmulation
