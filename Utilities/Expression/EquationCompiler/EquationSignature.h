// The target a generated kernel is compiled for, and the key under which a compiled kernel is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The compilation target of one generated kernel; a plain value, copied freely. Built from the
/// device's properties by the fused-equation compiler.
struct EquationSignature {
    /// Named inputs of the physical expression being compiled (0 for callers without one).
    uint32_t inputCount = 0;
    int32_t computeCapabilityMajor = 0;
    int32_t computeCapabilityMinor = 0;
    /// The CUDA device whose context receives the loaded module.
    int32_t deviceNum = 0;
    bool useFastMath = false;
};

// Note [Compiled-equation key by device]
// A loaded module belongs to the context of the device that loaded it: a kernel handle of device 0
// cannot be launched on device 1. The key therefore holds the device number of the signature, so
// each device builds and caches its own module, even when two devices share a compute capability.

/// The key of one compiled kernel: the canonical text of what it computes, the target and the
/// index width. Holds everything that changes the binary, the device included.
struct EquationCacheKey {
    std::string canonicalText;
    EquationSignature signature;
    bool uint32Indexing = false;
};

/// Every field is compared, useFastMath included.
bool operator==(const EquationCacheKey &a, const EquationCacheKey &b);

/// The hash of canonicalText combined with the signature's integers and the index width
/// (useFastMath counts in equality only).
struct EquationCacheKeyHash {
    size_t operator()(const EquationCacheKey &key) const;
};

/// h ^= v + 0x9e3779b9 + (h << 6) + (h >> 2), on unsigned 64-bit values: the combine step of the
/// compiler's key hashes.
constexpr uint64_t hashCombine(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
}

}  // namespace VexaImplementation
