// See WindowPadValue.h.
#include "Utilities/Data/Readers/WindowPadValue.h"

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"

#include <cmath>
#include <cstring>

namespace VexaImplementation {

namespace {

using namespace ElementConversion;

// Turns a pad value given as a double into the bit pattern of one element of the storage type,
// held in the low bits of a uint64_t. Shared conversion rules do the rounding and truncation,
// while NaN for the narrow float types gets its pattern here, in some cases from the double's own
// bits.
uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

bool windowPadBits(DataType dataType, double padValue, uint64_t &bits) {
    bits = 0;
    if (padValue == 0.0)
        return true;
    const bool nan = std::isnan(padValue);
    const uint64_t doubleBits = bitsOf(padValue);
    switch (dataType) {
        case DataType::FP16:
            bits = nan ? 0x7FFF : roundToNarrowFloat<Fp16Format>(padValue);
            return true;
        case DataType::FP32:
            bits = floatBits(narrowDouble(padValue));
            return true;
        case DataType::FP64:
            bits = doubleBits;
            return true;
        case DataType::INT8:
        case DataType::UINT8:
            // The unsigned cast and mask keep the low byte, so -1 gives 0xFF and 300 (0x12C) gives
            // 0x2C for both signs.
            bits = uint32_t(truncateToInt32(padValue)) & 0xFFu;
            return true;
        case DataType::INT16:
        case DataType::UINT16:
            bits = uint32_t(truncateToInt32(padValue)) & 0xFFFFu;
            return true;
        case DataType::INT32:
            bits = uint32_t(truncateToInt32(padValue));
            return true;
        case DataType::UINT32:
            bits = uint64_t(truncateToInt64(padValue)) & 0xFFFFFFFFu;
            return true;
        case DataType::INT64:
            bits = uint64_t(truncateToInt64(padValue));
            return true;
        case DataType::UINT64:
            bits = truncateToUint64(padValue);
            return true;
        case DataType::BOOLEAN:
            // Zero has already returned, so what arrives here, NaN included, counts as true.
            bits = 1;
            return true;
        case DataType::FP8_E4M3:
            bits = nan ? ((doubleBits >> 63) != 0 ? 0xFF : 0x7F) : roundToNarrowFloat<Fp8E4M3Format>(padValue);
            return true;
        case DataType::FP8_E5M2:
            // Moves the sign to bit 7, sets the exponent and the quiet bit, and keeps the double's
            // second fraction bit as the lowest bit: 0x7FF8000000000000 becomes 0x7E.
            bits = nan ? (uint64_t((doubleBits >> 63) << 7) | 0x7C | 0x2 | ((doubleBits >> 50) & 1))
                       : roundToNarrowFloat<Fp8E5M2Format>(padValue);
            return true;
        case DataType::BF16:
            bits = nan ? 0x7FFF : roundToNarrowFloat<Bf16Format>(padValue);
            return true;
        default:
            return false;
    }
}

}  // namespace VexaImplementation
