// The wide scalar flat kernel: each thread computes a packet of consecutive elements, read and
// written with one 4-, 8- or 16-byte access per tensor (two for a 32-byte packet) when the packet is
// whole and every pointer is aligned to its accesses, element by element otherwise. See Note [Wide
// flat packets] and Note [Two packets per thread].
#pragma once

#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The source of the wide scalar flat kernel of `stage` named `kernelName`, `elementsPerThread`
/// (at least 2) elements per thread, as two packets of half as many when `twoPackets` (Note [Two
/// packets per thread]). Throws std::runtime_error "Unsupported wide flat chunk size: N" when a
/// slot's or output's access is not 4, 8 or 16 bytes, before writing anything.
std::string emitWideScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32,
                               uint32_t elementsPerThread, bool twoPackets);

}  // namespace VexaImplementation
