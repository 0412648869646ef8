// The 64-bit FNV-1a text hash that identifies canonical expression texts and kernel sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VexaImplementation {

// Note [Hash start value]
// The start value is 0x14650FB0739D0383 (decimal 1469598103934665603), not the published FNV-1a
// offset basis 0xCBF29CE484222325. Saved definitions and kernel objects store hashes computed from
// this value, so it can never be "corrected" without breaking every saved file.
inline constexpr uint64_t kFnv1a64Start = 0x14650FB0739D0383ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001B3ULL;

/// FNV-1a over the bytes of `text` from kFnv1a64Start; an empty text gives the start value.
constexpr uint64_t fnv1a64(std::string_view text) {
    uint64_t state = kFnv1a64Start;
    for (const char c : text) {
        state ^= static_cast<uint8_t>(c);
        state *= kFnv1a64Prime;
    }
    return state;
}

/// "fnv1a64:" followed by fnv1a64(text) as exactly 16 lower-case hexadecimal digits.
inline std::string fnv1a64HashText(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint64_t state = fnv1a64(text);
    std::string result = "fnv1a64:0000000000000000";
    for (size_t i = result.size(); i > 8; --i) {
        result[i - 1] = kDigits[state & 0xF];
        state >>= 4;
    }
    return result;
}

}  // namespace VexaImplementation
