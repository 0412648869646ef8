// The CUDA C++ source of fused stages. This is the small flat-kernel emitter the run-time
// compilation pipeline is built against; see Note [Flat fused kernel emitter].
#pragma once

#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Flat fused kernel emitter]
// emitFlat writes one extern "C" kernel computing one element per thread in single precision:
// the value of node i is "t" i, input slot s is the parameter "in" s (a runtime scalar by value as
// a float, a tensor-backed runtime scalar pointing at its element, any other slot a pointer), output
// o is "out" o, then the element count "numel" (unsigned int under 32-bit indexing, else unsigned
// long long); the element index is "idx". It covers fp32, fp16 and bf16 storage and the arithmetic,
// min/max and common unary operations; any other stage is refused with a sentence naming what is
// missing. Vector, wide, tiled-transpose and index-aware kernels are not written here.
class CudaSourceEmitter {
   public:
    /// The source of the flat fused kernel of `stage` named `kernelName`.
    static std::string emitFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32);
    /// The source of the padded-ragged pointwise kernel (not written by this emitter: refused).
    static std::string emitPaddedRaggedPointwise(const PhysicalExecutionStage &stage,
                                                 const std::vector<uint8_t> &inputAccesses, uint64_t B, uint64_t C,
                                                 const std::string &kernelName);
    /// Elements each thread of the flat kernel computes (at least 1).
    static uint32_t flatElementsPerThread(const PhysicalExecutionStage &stage);
    /// The least elements per thread the ordinary flat fast path requires, when it requires one.
    static std::optional<uint32_t> fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &stage);
    /// Scalars per pack of the tiled-transpose kernel.
    static uint32_t tiledTransposePackScalars(const PhysicalExecutionStage &stage);
};

}  // namespace VexaImplementation
