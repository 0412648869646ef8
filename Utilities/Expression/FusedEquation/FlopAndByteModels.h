// The logical work of compiled stages: floating-point operations and bytes moved, from a stage's
// compiled form and the dims of its inputs. Every count is unsigned 64-bit and overflow-checked.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

// Note [Work models]
// A stage's flops count the arithmetic its mathematics needs, not what a kernel happens to do: an
// element-wise operation is one flop per output element (a transcendental too), layout operations
// (reshape, views, squeeze, transpose, broadcast, fill, cast, gathers) are free, RoPE is three
// flops per element (two products and a sum), a softmax five per element, a reduction follows
// reductionSemanticFlops. A fused node that stands for several equal nodes of the expression
// (node de-duplication) counts once per node it stands for. A matrix product counts 2 * M * N * K
// per batch, plus 2 per output element for a scaled addend and 1 for a bias; a convolution 2 per
// filter tap and channel of each output element, a ragged causal conv1d the same per active token.
// Per input element: RMS norm 4, layer norm 7, RMS-norm backward 8, a scan and the min/max backward
// routes 1; an embedding lookup is a gather (0). Attention counts 2 per query row, key and head-dim
// element for the scores and the same for the weighted values; its backward twice that; a
// convolution gradient 2 per filter channel and tap of each output-gradient element. Bytes are what the
// stage reads and writes in memory: every tensor input once at its stored type, every output once
// at its type; by-value scalars move no memory. Node de-duplication changes no byte count: a value
// is touched once however many nodes read it.
//
// A fused stage over the active values of a ragged batch moves the same values, but only the part of
// each that the active values touch: bytes = active * bytesPerValue + fixedBytes (0 with no active
// value), where the capacity is the most packed values the stage's tensors hold. A value that
// follows the active values adds its whole bytes / capacity to bytesPerValue (a value whose bytes
// do not divide by the capacity makes the model inexact and adds nothing); every other value adds
// its whole bytes to fixedBytes. Which values follow the active values:
// - over an active extent (a padded-ragged stage): the inputs named ragged, and every output that
//   reads one of them; a per-channel or scalar operand and the row offsets are fixed.
// - over a RAGGED_VALUEWISE_EXTENT with a device extent: every output that depends on the extent,
//   and every tensor input read element for element (through casts and shape-only changes) by a
//   node that depends on it, the extent's values first; a broadcast operand is read whole. The
//   row-partition carrier adds one element (the kernel loads only the active count or last offset).
// At the full capacity the model gives the dense count, plus that one carrier element. Flops over a
// RAGGED_VALUEWISE_EXTENT split the same way: a node computed from the extent adds its flops /
// capacity per active value (a node whose flops do not divide leaves no model), every other node its
// whole flops to the fixed part (RaggedFlopModels).

/// The flops of one reduction of `outputCount` results over `extent` elements each (0 when either
/// is 0): RSUM ... RARGMAX extent - 1, RAVG extent, RNORM1 and RSUMSQ 2 extent - 1, RNORM2 2 extent.
/// Throws "Unsupported reduction op while computing FLOPs." for another op.
uint64_t reductionSemanticFlops(ExprOp op, uint64_t outputCount, uint64_t extent);

/// The flops of a full reduction stage (or arg-min/max) over input dims with those axes.
uint64_t computeReductionStageFlops(ExprOp op, const std::vector<uint64_t> &reductionAxes,
                                    const std::vector<uint64_t> &squeezeAxes,
                                    const std::vector<std::vector<uint64_t>> &inputDims, const char *kindName);
/// The flops of a matmul or GEMM stage.
uint64_t computeMatmulStageFlops(const MatmulShapeFields &matmul, const std::vector<std::vector<uint64_t>> &inputDims);
/// The flops of one node of a fused-kernel stage, over the elements it computes.
struct FusedStageNodeFlops {
    uint32_t node = 0;
    uint64_t elements = 0;
    uint64_t flops = 0;
};
/// The nodes of a fused-kernel stage its outputs reach that cost flops, in node order; each node
/// counted once per expression node it stands for when `countMultiplicities` is set, else once.
std::vector<FusedStageNodeFlops> fusedStageNodeFlops(const CompiledExecutionStage &stage,
                                                     const std::vector<std::vector<uint64_t>> &inputDims,
                                                     bool countMultiplicities);
/// The flops of a fused-kernel stage's expression over the nodes its outputs reach.
uint64_t computeFusedStageFlops(const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims);
/// The flops of any compiled stage. Throws "Unknown stage kind while computing FLOPs." past the kind
/// table and the payload messages of each kind.
uint64_t computeStageFlops(const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims);

/// The bytes a dedicated stage reads (each input at `inputDTypes`) and writes.
uint64_t computeDedicatedStageLogicalBytes(const CompiledExecutionStage &stage,
                                          const std::vector<std::vector<uint64_t>> &inputDims,
                                          const std::vector<DataType> &inputDTypes);
/// `elements` values of `dtype` in bytes, checked under "fusedStageLogicalTensorValueBytes".
uint64_t fusedStageLogicalTensorValueBytes(uint64_t elements, DataType dtype);

/// One value a fused-kernel stage moves: a tensor input it reads (each slot once) or an output it
/// writes, with its whole logical size.
struct FusedStageLogicalValue {
    bool isInput = false;
    /// The input slot of an input, the output index of an output.
    uint32_t index = 0;
    /// The first node reading the input, or the output's node.
    uint32_t node = 0;
    uint64_t bytes = 0;
};
/// The values of a fused-kernel stage, inputs in node order then outputs in output order; by-value
/// scalars are not among them.
std::vector<FusedStageLogicalValue> fusedStageLogicalValues(const CompiledExecutionStage &stage,
                                                            const std::vector<std::vector<uint64_t>> &inputDims);
/// The bytes a fused-kernel stage reads and writes: the sum over its values.
uint64_t computeFusedStageLogicalBytes(const CompiledExecutionStage &stage,
                                       const std::vector<std::vector<uint64_t>> &inputDims);

}  // namespace VexaImplementation
