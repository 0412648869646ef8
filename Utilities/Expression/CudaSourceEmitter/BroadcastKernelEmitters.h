// The kernels of specialised-broadcast stages (Note [Specialised-broadcast kernel shapes]): each
// writes one kernel computing every broadcast group of a fused stage, the groups one after another,
// with the input offsets of each group formed from its axis records. Pure text functions.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Specialised-broadcast kernel shapes]
// A specialised-broadcast kernel carries its group counts, output extents and input strides as
// literals and declares no element count (the runner still appends one, which it does not read).
// Its parameters are one per input slot in slot order (a runtime scalar by value in its own
// storage type, every other slot as a const pointer) and one pointer per output. Without a device
// ragged extent, thread idx computes element idx (or pair, or packet) of every group whose count
// reaches it, so the launch covers the largest group; with one, every group is a grid-stride loop
// over its live elements, min(active values x elements per value, count), so any grid is correct.
// emitSpecializedBroadcast picks, in order: the tiled-transpose kernel for a transposed output, the
// tiled consumer kernel for operands read through a transpose, the index-mapped kernel for strided views and gathers,
// the wide ragged two-lane kernel, the ragged wide-scalar kernel, the two-lane kernel, and the
// scalar kernel it writes itself. Every wide access (a two-lane or a 16-byte packet) is taken only
// where its address is aligned and its elements lie inside the group; otherwise the same values
// are read and written element by element.

/// The parameter list, ") {" excluded: "const S* in<k>" (with " __restrict__" after the "*" when
/// `restrict` is set) for each pointer slot, "S in<k>" for a runtime scalar, then "S* out<o>".
std::string specializedBroadcastParameters(const PhysicalExecutionStage &stage, const std::vector<DataType> &slotDTypes,
                                           const std::vector<DataType> &outputDTypes, bool restrict);
/// The prologue of a kernel with a device ragged extent: active_values_raw, active_values (clamped
/// to the extent's bound), thread_idx (named `threadName`) and the grid stride (named `strideName`).
void emitSpecializedRaggedPrologue(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec,
                                   const std::string &indexType, bool use32, const std::string &threadName,
                                   const std::string &strideName);
/// runtime_numel_g<g>_u64 and runtime_numel_g<g> of group `g` (its live elements, at most its count).
void emitSpecializedGroupRuntimeNumel(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec, size_t g,
                                      const SpecializedBroadcastGroup &group, const std::string &indexType);
/// Throws unless every output of the stage depends on its ragged extent.
void validateRaggedExtentStageIsolation(const PhysicalExecutionStage &stage);

/// Two adjacent output elements per thread, inputs loaded as pairs where they are contiguous along
/// the innermost axis; fp16, bf16 or fp8 storage with fp16 or bf16 arithmetic.
std::string emitVector2SpecializedBroadcast(const PhysicalExecutionStage &stage,
                                            const std::vector<SpecializedBroadcastGroup> &groups, DataType storage,
                                            DataType compute, const std::string &kernelName);
/// Whether every node of the stage has a two-lane spelling in that kernel.
bool vector2SpecializedBroadcastSupportsExpression(const PhysicalExpression &expr);

/// Eight-element packets of a ragged stage stored and computed in fp16 or bf16.
std::string emitRaggedWideSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                               const std::vector<SpecializedBroadcastGroup> &groups, DataType storage,
                                               DataType compute, const std::string &kernelName);
/// Packets of `elementsPerThread` scalars of a ragged stage, computed lane by lane.
std::string emitRaggedWideScalarSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                     const std::vector<SpecializedBroadcastGroup> &groups,
                                                     const std::string &kernelName, uint32_t elementsPerThread);

/// One element per thread and group, each input read through the index arithmetic of the views,
/// transposes and gathers between it and the output.
std::string emitIndexMappedSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                const std::vector<SpecializedBroadcastGroup> &groups,
                                                const std::string &kernelName);

/// A stage whose one output is stored transposed: computed over its logical shape into a shared
/// tile and written back transposed (Note [Transposed broadcast tiles]). Parameters: the inputs by
/// slot, "out0", then numRows, numCols and batchCount of the logical output.
std::string emitTiledTransposeMaterializedSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                               const std::vector<SpecializedBroadcastGroup> &groups,
                                                               const std::string &kernelName);
/// Output scalars per shared-tile word of that kernel (1, 2 or 4); the launch divides the logical
/// columns among blocks by 32 times this.
uint32_t tiledTransposeSpecializedBroadcastPackScalars(const PhysicalExecutionStage &stage);

/// A stage whose outputs read operands through transposes of their two innermost axes, staged
/// through shared tiles (Note [Transpose consumer tiles]). Parameters: the inputs by slot, the
/// outputs, then numCols, numRows and batchCount of the outputs.
std::string emitTiledLogicalTransposeConsumerSpecializedBroadcast(const PhysicalExecutionStage &stage,
                                                                  const std::vector<SpecializedBroadcastGroup> &groups,
                                                                  const std::string &kernelName);

}  // namespace VexaImplementation
