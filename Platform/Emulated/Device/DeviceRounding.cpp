// Directed-rounding arithmetic behind the _rz/_ru/_rd intrinsics: the operation runs with the FP
// environment switched to the requested direction. Volatile operands keep the compiler from moving
// the operation across the environment switch.
#include "Device/DeviceMathFunctions.h"

#include <cfenv>
#include <cmath>

namespace VexaEmulation::Device {

namespace {

int fenvMode(Rounding rounding) {
    switch (rounding) {
    case Rounding::TowardZero: return FE_TOWARDZERO;
    case Rounding::Upward: return FE_UPWARD;
    case Rounding::Downward: return FE_DOWNWARD;
    default: return FE_TONEAREST;
    }
}

template <typename F>
__attribute__((noinline, optimize("-frounding-math"))) F rounded(RoundedOperation operation, Rounding rounding, F a, F b, F c) {
    const int previous = std::fegetround();
    std::fesetround(fenvMode(rounding));
    volatile F x = a, y = b, z = c;
    volatile F result;
    switch (operation) {
    case RoundedOperation::Add: result = x + y; break;
    case RoundedOperation::Subtract: result = x - y; break;
    case RoundedOperation::Multiply: result = x * y; break;
    case RoundedOperation::Divide: result = x / y; break;
    case RoundedOperation::Reciprocal: result = F(1) / x; break;
    case RoundedOperation::SquareRoot: result = std::sqrt(static_cast<F>(x)); break;
    case RoundedOperation::FusedMultiplyAdd: result = std::fma(static_cast<F>(x), static_cast<F>(y), static_cast<F>(z)); break;
    }
    const F value = result;
    std::fesetround(previous);
    return value;
}

}  // namespace

float roundedFloat(RoundedOperation operation, Rounding rounding, float a, float b, float c) {
    return rounded<float>(operation, rounding, a, b, c);
}

double roundedDouble(RoundedOperation operation, Rounding rounding, double a, double b, double c) {
    return rounded<double>(operation, rounding, a, b, c);
}

}  // namespace VexaEmulation::Device
