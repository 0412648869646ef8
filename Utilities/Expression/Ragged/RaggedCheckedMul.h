// The overflow-checked 64-bit product that ragged shape arithmetic shares.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// a * b. A zero first factor gives 0 without any check; otherwise a product that does not fit 64
/// bits throws std::invalid_argument "<what> overflows uint64_t.".
uint64_t raggedCheckedMul(uint64_t a, uint64_t b, const char *what);

}  // namespace VexaImplementation
