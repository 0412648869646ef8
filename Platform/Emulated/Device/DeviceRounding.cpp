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
    // The operands are read, and the result written, between the two switches of the environment.
    volatile F result = applyOperation<F>(operation, x, y, z);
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
