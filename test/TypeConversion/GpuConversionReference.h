// The GPU element rules as a plain reference, on top of the host reference of ConversionReference.h:
// fp32 and fp64 into integers clamp (the 8- and 16-bit destinations at the 32-bit range of their
// signedness, then keep the low bits), NaN gives 0 in every integer type, and a bool byte is read as
// a signed 8-bit integer. Every other pair follows the host reference.
#pragma once

#include "ConversionReference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ConversionTest {

inline uint64_t referenceGpuConvert(DataType from, DataType to, uint64_t bits) {
    if (from == DataType::BOOLEAN)
        return referenceConvert(DataType::INT8, to, bits & 0xFF);
    if (!isInteger(to) || to == DataType::BOOLEAN || isInteger(from))
        return referenceConvert(from, to, bits);
    const Decoded v = decode(from, bits);
    if (v.nan)
        return 0;
    if (from != DataType::FP32 && from != DataType::FP64)
        return referenceConvert(from, to, bits);
    const unsigned width = typeBytes(to) * 8;
    const unsigned clampWidth = std::max(width, 32u);
    const long double low = isSigned(to) ? -std::ldexp(1.0L, clampWidth - 1) : 0.0L;
    const long double high = isSigned(to) ? std::ldexp(1.0L, clampWidth - 1) - 1 : std::ldexp(1.0L, clampWidth) - 1;
    const long double clamped = std::clamp(std::trunc(v.value), low, high);
    const uint64_t mask = width == 64 ? ~0ull : ((1ull << width) - 1);
    return static_cast<uint64_t>(static_cast<__int128>(clamped)) & mask;
}

/// Source patterns for the GPU rules: every pattern of the 8- and 16-bit types (every byte of bool,
/// which the GPU reads as a signed byte), the dense samples of ConversionReference.h for the others.
inline std::vector<uint64_t> gpuSampleBits(DataType type) {
    if (type == DataType::BOOLEAN) {
        std::vector<uint64_t> bytes(256);
        for (uint64_t b = 0; b < 256; ++b)
            bytes[b] = b;
        return bytes;
    }
    return sampleBits(type);
}

}  // namespace ConversionTest
