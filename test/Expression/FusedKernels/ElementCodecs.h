// Host encodings of the element types the tests store: values are encoded (fp16 and bf16 rounded
// to nearest even, as the device converts), results decoded to double for the reference comparison.
#pragma once

#include "Expression/CudaSourceEmitter/EmitterTestSupport.h"
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace VexaTest {

// Turns doubles into the stored bytes of a tensor element type and back, so tests can upload
// inputs and compare results in double. Both directions take their stride from elementBytesOf and
// branch on the type in the same order, so a new type needs a change in all three places. The fp8
// encoder has no rounding code of its own: it searches the codes through decodeE4m3, so a change
// there moves the encoding too.
inline double decodeE4m3(uint8_t bits) {
    const int exponent = (bits >> 3) & 0xf, mantissa = bits & 7;
    const double sign = (bits & 0x80) != 0 ? -1.0 : 1.0;
    // Exponent 15 is otherwise an ordinary range: mantissa 6 gives 1.75 * 2^8 = 448, the largest
    // value, and no code decodes to infinity.
    if (exponent == 0xf && mantissa == 7)
        return std::nan("");
    // No implicit leading one here: code 1 is 1/8 * 2^-6 = 2^-9.
    if (exponent == 0)
        return sign * std::ldexp(mantissa / 8.0, -6);
    return sign * std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
}

inline uint32_t elementBytesOf(VexaImplementation::DataType dtype) {
    using VexaImplementation::DataType;
    switch (dtype) {
        case DataType::FP32: return 4;
        case DataType::FP16:
        case DataType::BF16: return 2;
        case DataType::INT64: return 8;
        default: return 1;
    }
}

/// The bytes of `values` stored as `dtype` (fp32, fp16, bf16, fp8 e4m3, uint8, bool or int64).
inline std::vector<uint8_t> encodeElements(VexaImplementation::DataType dtype, const std::vector<double> &values) {
    using VexaImplementation::DataType;
    const uint32_t size = elementBytesOf(dtype);
    std::vector<uint8_t> bytes(values.size() * size);
    for (size_t i = 0; i < values.size(); ++i) {
        uint8_t *target = bytes.data() + i * size;
        const double v = values[i];
        if (dtype == DataType::FP32) {
            const float f = static_cast<float>(v);
            std::memcpy(target, &f, 4);
        } else if (dtype == DataType::FP16 || dtype == DataType::BF16) {
            const uint16_t bits = dtype == DataType::FP16 ? halfBits(static_cast<float>(v)) : bf16Bits(static_cast<float>(v));
            std::memcpy(target, &bits, 2);
        } else if (dtype == DataType::INT64) {
            const int64_t n = static_cast<int64_t>(v);
            std::memcpy(target, &n, 8);
        } else if (dtype == DataType::FP8_E4M3) {
            uint8_t best = 0;
            for (int code = 0; code < 256; ++code) {
                // Strictly smaller keeps the lower code on a tie: 1.1875 lies midway between 1.125
                // and 1.25 and becomes 1.125. Distances to the NaN codes compare false, so those
                // are not picked, and 1000 ends at 448.
                if (std::fabs(decodeE4m3(static_cast<uint8_t>(code)) - v) < std::fabs(decodeE4m3(best) - v))
                    best = static_cast<uint8_t>(code);
            }
            *target = best;
        } else if (dtype == DataType::BOOLEAN) {
            *target = v != 0 ? 1 : 0;
        } else {
            *target = static_cast<uint8_t>(static_cast<int64_t>(v) & 0xff);
        }
    }
    return bytes;
}

inline std::vector<double> decodeElements(VexaImplementation::DataType dtype, const std::vector<uint8_t> &bytes) {
    using VexaImplementation::DataType;
    const uint32_t size = elementBytesOf(dtype);
    // The division drops trailing bytes that do not fill an element.
    std::vector<double> values(bytes.size() / size);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint8_t *source = bytes.data() + i * size;
        if (dtype == DataType::FP32) {
            float f = 0;
            std::memcpy(&f, source, 4);
            values[i] = f;
        } else if (dtype == DataType::FP16 || dtype == DataType::BF16) {
            uint16_t bits = 0;
            std::memcpy(&bits, source, 2);
            values[i] = dtype == DataType::FP16 ? halfToFloat(bits) : bf16ToFloat(bits);
        } else if (dtype == DataType::INT64) {
            int64_t n = 0;
            std::memcpy(&n, source, 8);
            // Exact only up to a magnitude of 2^53, beyond which a double skips integers.
            values[i] = static_cast<double>(n);
        } else if (dtype == DataType::FP8_E4M3) {
            values[i] = decodeE4m3(*source);
        } else {
            values[i] = *source;
        }
    }
    return values;
}

}  // namespace VexaTest
