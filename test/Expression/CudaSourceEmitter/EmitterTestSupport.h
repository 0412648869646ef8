// Helpers of the source emitter tests: compiling a generated source into a loaded kernel on the
// first GPU, launching it, and the bits of the narrow floating types.
#pragma once

#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace VexaTest {

/// `source` compiled, linked and loaded on GPU 0; the kernel is `kernelName`.
inline std::shared_ptr<VexaImplementation::CompiledEquation> compileSource(const std::string &source,
                                                                         const std::string &kernelName) {
    using namespace VexaImplementation;
    ensureCudaContextCurrent(0);
    const EquationSignature signature = signatureOf(0);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(
        EquationCompiler::compileToLtoIr(source, kernelName, signature), signature);
    return EquationCompiler::loadCubin(EquationCacheKey{source, signature, true}, cubin, kernelName, {}, {}, {}, 0);
}

inline float floatOfBits(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

inline float halfToFloat(uint16_t bits) {
    const uint32_t sign = (bits & 0x8000u) << 16;
    const int exponent = (bits >> 10) & 0x1f;
    const uint32_t mantissa = bits & 0x3ffu;
    if (exponent == 0x1f)
        return floatOfBits(sign | 0x7f800000u | (mantissa << 13));
    if (exponent == 0)
        return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mantissa), -24);
    return floatOfBits(sign | (static_cast<uint32_t>(exponent - 15 + 127) << 23) | (mantissa << 13));
}

inline float bf16ToFloat(uint16_t bits) { return floatOfBits(static_cast<uint32_t>(bits) << 16); }

/// bf16 bits of a float, rounded to nearest even as the device converts; NaN kept NaN.
inline uint16_t bf16Bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((bits >> 16) | 0x40u);
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

}  // namespace VexaTest
