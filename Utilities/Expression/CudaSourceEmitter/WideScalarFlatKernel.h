// The wide scalar flat kernel: each thread computes a packet of consecutive elements, read and
// written with one 4-, 8- or 16-byte access per tensor when the packet is whole and every pointer
// is aligned to its size, element by element otherwise. See Note [Wide flat packets].
#pragma once

#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The source of the wide scalar flat kernel of `stage` named `kernelName`, `elementsPerThread`
/// (at least 2) elements per thread. Throws std::runtime_error "Unsupported wide flat chunk size: N"
/// when a slot's or output's packet is not 4, 8 or 16 bytes, before writing anything.
std::string emitWideScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32,
                               uint32_t elementsPerThread);

}  // namespace VexaImplementation
