// A small, stable 64-bit hash for image checksums and compile-cache file names. Cache hits are
// confirmed by comparing the full key, so the hash only has to spread keys, not be collision-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VexaEmulation {

inline constexpr uint64_t fnv1a64Offset = 14695981039346656037ull;

/// FNV-1a over `size` bytes, continuing from `state` (start with fnv1a64Offset).
inline uint64_t fnv1a64(const void *data, size_t size, uint64_t state = fnv1a64Offset) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        state ^= bytes[i];
        state *= 1099511628211ull;
    }
    return state;
}

inline uint64_t fnv1a64(std::string_view text, uint64_t state = fnv1a64Offset) {
    return fnv1a64(text.data(), text.size(), state);
}

}  // namespace VexaEmulation
