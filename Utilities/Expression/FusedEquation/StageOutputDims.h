// The dims of a compiled stage's outputs for concrete dims of its inputs: the one resolver that
// output queries, work models, broadcast planning, the convenience run plan and stamping share.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// Adds `node` and, depth first, every operand it depends on (a ROPE's sequence-length and
/// position-id operands too) to `out`; leaves (IN, RIN, TRIN, F32, FILL) end the walk. Throws
/// std::runtime_error "collectReachableLocalNodes saw node index out of range." for a bad index.
void collectReachableLocalNodes(const PhysicalExpression &expression, uint32_t node,
                                std::unordered_set<uint32_t> &out);

/// One dims vector per node of a fused stage's expression for the given stage input dims (by input
/// slot); nodes outside `reachable` keep empty dims.
std::vector<std::vector<uint64_t>> inferFusedStageNodeDimsForReachable(
    const PhysicalExpression &expression, const std::vector<std::vector<uint64_t>> &inputDims,
    const std::unordered_set<uint32_t> &reachable);

/// The dims of output `outputIndex` of `stage` for the dims of its inputs in input order. Throws
/// std::runtime_error for inputs the stage's compiled form refuses.
std::vector<uint64_t> resolveOutputDimsForStageOutput(const CompiledExecutionStage &stage, size_t outputIndex,
                                                      const std::vector<std::vector<uint64_t>> &inputDims);
/// The same with runtime values: a tensor gives its dims, a float or a tensor scalar gives [1].
std::vector<uint64_t> resolveOutputDimsForStageOutput(const CompiledExecutionStage &stage, size_t outputIndex,
                                                      const std::vector<RuntimeInput> &inputs);

/// The dims of one runtime value: a tensor's dims, [1] for a float and a tensor scalar.
std::vector<uint64_t> runtimeInputDims(const RuntimeInput &value);

/// The product of the input dims on the reduction axes resolved for its rank. Throws
/// "Reduction axis out of range while computing FLOPs." and "FLOP count overflow in reductionExtent.".
uint64_t reductionExtent(const std::vector<uint64_t> &inputDims, const std::vector<uint64_t> &axes);

/// The fields of a compiled matmul that decide its output dims.
struct MatmulShapeFields {
    ExprOp op = ExprOp::MATMUL;
    bool transposeA = false;
    bool transposeB = false;
    bool transposeC = false;
    uint32_t alphaInputSlot = kNoExprNode;
    uint32_t betaInputSlot = kNoExprNode;
    bool emitsBiasGradient = false;
    bool hasBackwardEpilogueAux = false;
    uint32_t backwardEpilogueAuxInputSlot = kNoExprNode;
};

struct CompiledMatmul;
struct CompiledRmsNormBackward;
struct CompiledConvolutionBackward;
/// The data or filter gradient dims of a convolution-backward stage (inputs 0 and 1 by its op).
std::vector<uint64_t> resolveConvolutionBackwardOutputDimsFromInputs(const CompiledConvolutionBackward &plan,
                                                                    const std::vector<std::vector<uint64_t>> &inputDims);
/// The shape fields of a compiled matmul.
MatmulShapeFields matmulShapeFields(const CompiledMatmul &plan);
/// Output 0 is the matrix; output 1 the bias gradient [columns] of a stage that emits one.
std::vector<uint64_t> resolveMatmulStageOutputDims(const CompiledMatmul &plan, size_t outputIndex,
                                                  const std::vector<std::vector<uint64_t>> &inputDims);
/// The dims of the dX (RMSNORM_BW_X) or dScale (RMSNORM_BW_SCALE) route of an RMS-norm backward stage
/// over inputs x, scale, dY (and the row partition of a packed stage).
std::vector<uint64_t> inferRmsNormBackwardOutputDims(const CompiledRmsNormBackward &plan,
                                                     const std::vector<std::vector<uint64_t>> &inputDims, ExprOp route);

/// The matrix output of a matmul or GEMM stage for inputs (A, B[, addend], scales, aux...).
std::vector<uint64_t> resolveMatmulOutputDimsFromInputs(const MatmulShapeFields &matmul,
                                                        const std::vector<std::vector<uint64_t>> &inputDims);

/// The fields of a segmented reduction or broadcast that decide its output dims.
struct SegmentedShapeFields {
    uint64_t elementsPerValue = 0;
    /// Broadcast only: the first dim of the output.
    uint64_t outputRows = 0;
};
std::vector<uint64_t> resolveSegmentedReductionOutputDims(const SegmentedShapeFields &fields,
                                                          const std::vector<std::vector<uint64_t>> &inputDims);
std::vector<uint64_t> resolveSegmentedBroadcastOutputDims(const SegmentedShapeFields &fields,
                                                          const std::vector<std::vector<uint64_t>> &inputDims);

/// The fields of a ragged causal conv1d (forward, backward data or backward filter).
struct RaggedConv1dShapeFields {
    uint64_t inputChannels = 0;
    uint64_t outputChannels = 0;
    uint64_t kernelWidth = 0;
    uint64_t groups = 1;
    uint64_t maxBatch = 0;
};
std::vector<uint64_t> resolveRaggedConv1dOutputDims(CompiledExecutionStageKind kind,
                                                    const RaggedConv1dShapeFields &fields,
                                                    const std::vector<std::vector<uint64_t>> &inputDims);

}  // namespace VexaImplementation
