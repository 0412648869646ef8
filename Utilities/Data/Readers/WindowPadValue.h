// The element a window's pad value becomes in each storage type. The host reader and the
// device-resident windows must fill with the same bits, so both use these rules.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>

namespace VexaImplementation {

/// The pad value's bit pattern in the low 8 × width bits (nothing above): floats rounded once to
/// nearest even (fp8_e4m3 saturating at ±448, the others overflowing to infinity); integers
/// truncated toward zero through a 32-bit (8, 16, 32-bit types) or 64-bit (uint32, int64, uint64)
/// intermediate that takes its most negative value when the value does not fit or is NaN or
/// infinite, then cut to the element width; bool 1. Zero (also -0.0) gives 0 for every code.
/// Returns false for a non-zero value and a code outside 10 to 24.
bool windowPadBits(DataType dataType, double padValue, uint64_t &bits);

}  // namespace VexaImplementation
