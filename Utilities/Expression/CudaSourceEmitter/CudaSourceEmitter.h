// The CUDA C++ source of fused stages: the entry points the equation compiler calls. The vocabulary
// they are written with lives beside this file (see Note [Emitter spelling table]).
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Flat kernel shapes]
// emitFlat writes one of four kernels for a fused stage: the tiled-transpose kernel for a
// transposed output (TiledTransposeFusedKernel); the two-lane kernel (Vector2FlatKernel) when the
// whole stage is stored in one of fp16, bf16, fp8 and computes in fp16 or bf16 with operations that
// have two-lane spellings; the wide scalar kernel (WideScalarFlatKernel) when flatElementsPerThread
// is above 1; otherwise the one-element kernel. Every flat kernel takes the includes the stage's
// types need, then extern "C" __global__ void <name>(...) with one parameter per input slot in
// slot order (a runtime scalar by value as a float, a tensor-backed runtime scalar as a pointer to
// its element, a tensor as a const pointer), one pointer per output, and the element count "numel"
// ("unsigned int" under 32-bit indexing, else "unsigned long long"). Node i's value is "t" i (with a
// lane or pair suffix in the wide kernels); "idx" is the element or packet index. A stage with a
// device ragged extent loops with a grid stride over its live elements or packets only. The launch
// starts one thread per flatElementsPerThread elements (EquationRunner). flatElementsPerThread is
// the stage analysis's answer, except that a stage whose packet of some tensor would be 2 bytes
// (1-byte elements beside 8-byte ones) stays on one element per thread, since no access of that
// size is written, and that a wide scalar stage without a device ragged extent whose packet is two
// or four elements (its widest type 8 or 4 bytes wide) gives each thread two packets (Note [Two
// packets per thread] in WideScalarFlatKernel.cpp).
class CudaSourceEmitter {
   public:
    /// The source of the flat fused kernel of `stage` named `kernelName`.
    static std::string emitFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32);
    /// The same for `expr` wrapped as a fused stage whose one output is its output node (none:
    /// "Fused stage has no outputs.").
    static std::string emitFlat(const PhysicalExpression &expr, const std::string &kernelName, bool use32);
    /// The one-element-per-thread flat kernel, whatever wider shape the stage qualifies for.
    static std::string emitScalarFlat(const PhysicalExecutionStage &stage, const std::string &kernelName, bool use32);
    /// The source of the padded-ragged pointwise kernel: one thread per element of a padded tensor
    /// of B x C rows; input slot s is read per `inputAccesses[s]` (0 the element, 1 its channel's
    /// value, 2 and 3 the first value, 3 without a definition of its input nodes).
    static std::string emitPaddedRaggedPointwise(const PhysicalExecutionStage &stage,
                                                 const std::vector<uint8_t> &inputAccesses, uint64_t B, uint64_t C,
                                                 const std::string &kernelName);
    /// Elements each thread of the flat kernel computes (Note [Flat kernel shapes]).
    static uint32_t flatElementsPerThread(const PhysicalExecutionStage &stage);
    /// The least elements per thread the ordinary flat fast path requires, when it requires one.
    static std::optional<uint32_t> fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &stage);
    /// The storage type of the two-lane flat kernel emitFlat writes for the stage, when it writes one.
    static std::optional<DataType> getFlatVectorStorage(const PhysicalExecutionStage &stage);
    /// Narrow scalars per 32-bit shared-memory word of the tiled-transpose kernel emitFlat writes.
    static uint32_t tiledTransposePackScalars(const PhysicalExecutionStage &stage);
    /// The two-lane storage type the whole stage shares, when it has one.
    static std::optional<DataType> getVectorizedStageStorageDType(const PhysicalExecutionStage &stage);
    /// Whether the specialised-broadcast kernels of these groups index in 32 bits.
    static bool specializedBroadcastUsesUInt32IndexMath(const std::vector<SpecializedBroadcastGroup> &groups);
    /// Whether the stage takes the tiled logical-transpose consumer kernel (its frontier search succeeds).
    static bool specializedBroadcastUsesTiledLogicalTransposeConsumerLaunch(
        const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
    /// The sizing answers of that kernel: frontier slot bytes (4 when it is not used), scalars per
    /// 32-bit slot, frontiers filled by direct packed loads, outputs in two-lane form.
    static uint32_t tiledLogicalTransposeConsumerSlotBytes(const PhysicalExecutionStage &stage,
                                                           const std::vector<SpecializedBroadcastGroup> &groups);
    static uint32_t tiledLogicalTransposeConsumerPackScalars(const PhysicalExecutionStage &stage,
                                                             const std::vector<SpecializedBroadcastGroup> &groups);
    static uint32_t tiledLogicalTransposeConsumerDensePackedInputLoadCount(
        const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
    static uint32_t tiledLogicalTransposeConsumerVectorizedOutputCount(
        const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
    /// The source of the specialised-broadcast kernel of `stage` over `groups`, named `kernelName`
    /// (Note [Specialised-broadcast kernel shapes]).
    static std::string emitSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                const std::vector<SpecializedBroadcastGroup> &groups,
                                                const std::string &kernelName);
    /// Elements each thread of that kernel computes in each group: 8 (wide ragged pairs), the
    /// ragged wide-scalar packet, 2 (two-lane pairs) or 1.
    static uint32_t specializedBroadcastElementsPerThread(const PhysicalExecutionStage &stage,
                                                          const std::vector<SpecializedBroadcastGroup> &groups);
    /// The least elements per thread the specialised-broadcast fast path requires (2, 4 or 8), when
    /// it requires one.
    static std::optional<uint32_t> fusedGateRequiredSpecializedBroadcastElementsPerThread(
        const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
    /// "t" node: the variable holding node `node`'s value.
    static std::string ref(uint32_t node);
};

}  // namespace VexaImplementation
