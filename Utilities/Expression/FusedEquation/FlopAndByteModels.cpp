// Flop and byte models of compiled stages (Note [Work models]).
#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/StageOutputDTypes.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;

// Estimates the arithmetic and the bytes of a compiled stage from its plan and input dims, without
// running it. computeStageFlops picks a formula by stage kind; fused kernels are summed node by
// node, where ops that only read, reshape, convert or pick values are free, and dedicated
// reductions share their formula with fused reduction nodes. Bytes follow two models: a dedicated
// stage counts each input and output, while a fused stage counts each input slot its expression
// reads once, plus its outputs. The functions share no state, and the labels passed to the checked
// 64-bit helpers name the calculation.
bool isFreeLayoutOp(ExprOp op) {
    switch (op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::FILL:
        case ExprOp::CAST:
        case ExprOp::RESHAPE:
        case ExprOp::VIEW:
        case ExprOp::VIEW_BWD:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::TRANSPOSE:
        case ExprOp::TAKE_ALONG_AXIS:
        case ExprOp::BROADCAST_TO:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            return true;
        default:
            return false;
    }
}

// Has to run before a case dereferences its payload. Kinds whose formula needs only the input
// dims, such as Scan and Softmax, do not call it.
template <typename Payload>
void requirePayload(const std::shared_ptr<Payload> &payload, const char *kindName) {
    if (payload == nullptr)
        throw std::runtime_error(std::string(kindName) + " stage missing payload while computing FLOPs.");
}

// Takes input 0 as the measure of the stage's size; an empty input list throws before that entry
// is read.
uint64_t firstInputNumel(const std::vector<std::vector<uint64_t>> &inputDims, const char *kindName) {
    if (inputDims.empty())
        throw std::runtime_error(std::string(kindName) + " stage missing input dims while computing FLOPs.");
    return numelFromDims(inputDims[0]);
}

}  // namespace

// Counts the operations for outputCount results, each reduced from extent elements. Combining n
// elements takes n - 1 steps; a mean adds one division, and the norms and the sum of squares add
// one operation per element, with a final root for RNORM2.
uint64_t reductionSemanticFlops(ExprOp op, uint64_t outputCount, uint64_t extent) {
    const auto code = static_cast<uint16_t>(op);
    // This range test relies on the order of the enum: an op inserted between RSUM and RARGMAX is
    // costed as a plain reduction, while one placed outside throws unless it is named in the next
    // test.
    const bool basic = code >= static_cast<uint16_t>(ExprOp::RSUM) && code <= static_cast<uint16_t>(ExprOp::RARGMAX);
    if (!basic && op != ExprOp::RAVG && op != ExprOp::RNORM1 && op != ExprOp::RNORM2 && op != ExprOp::RSUMSQ)
        throw std::runtime_error("Unsupported reduction op while computing FLOPs.");
    // Besides giving empty reductions a cost of zero, this return keeps extent - 1 below from
    // wrapping around to a huge unsigned value.
    if (outputCount == 0 || extent == 0)
        return 0;
    const char *label = "reductionSemanticFlops";
    // For an extent of 8, a sum costs 7 per output, RAVG 8, RNORM2 16, and RNORM1 or RSUMSQ 15.
    uint64_t perOutput = 0;
    if (basic)
        perOutput = extent - 1;
    else if (op == ExprOp::RAVG)
        perOutput = extent;
    else if (op == ExprOp::RNORM2)
        perOutput = checkedMulU64(2, extent, label);
    else
        perOutput = checkedMulU64(2, extent, label) - 1;
    return checkedMulU64(outputCount, perOutput, label);
}

// Serves both the Reduction and ArgMinMax kinds. An input of [4, 8, 16] summed over axis 1 leaves
// 64 outputs of extent 8, so the cost is 64 * 7 = 448.
uint64_t computeReductionStageFlops(ExprOp op, const std::vector<uint64_t> &reductionAxes,
                                    const std::vector<uint64_t> &squeezeAxes,
                                    const std::vector<std::vector<uint64_t>> &inputDims, const char *kindName) {
    if (inputDims.empty())
        throw std::runtime_error(std::string(kindName) + " stage missing input dims while computing FLOPs.");
    const std::vector<uint64_t> &input = inputDims[0];
    // The output dims and the extent must both use these resolved axes, otherwise the two factors
    // of the cost would describe different reductions.
    const std::vector<uint64_t> axes = resolveReductionAxesForInputRank(reductionAxes, input.size());
    const std::vector<uint64_t> output = computeReductionOutputDims(input, axes, squeezeAxes);
    return reductionSemanticFlops(op, numelFromDims(output), reductionExtent(input, axes));
}

// Each output element is a dot product of length k, costed as k multiplications and k additions.
// For A of [32, 64] and B of [64, 128] that is 2 * 4096 * 64 = 524288.
uint64_t computeMatmulStageFlops(const MatmulShapeFields &matmul, const std::vector<std::vector<uint64_t>> &inputDims) {
    const char *label = "computeMatmulStageFlops";
    const std::vector<uint64_t> output = resolveMatmulOutputDimsFromInputs(matmul, inputDims);
    const std::vector<uint64_t> &a = inputDims[0];
    // The contracted length is A's last dim, or the one before it when A is transposed, so the
    // transposed case needs an A of at least rank two.
    const uint64_t k = matmul.transposeA ? a[a.size() - 2] : a[a.size() - 1];
    const uint64_t outputCount = numelFromDims(output, label);
    uint64_t flops = checkedMulU64(checkedMulU64(2, outputCount, label), k, label);
    // The third input of a GEMM costs one operation per output element when it has rank one and
    // two otherwise: with 4096 outputs, 4096 or 8192 more.
    if (matmul.op == ExprOp::GEMM)
        flops = checkedAddU64(flops, checkedMulU64(inputDims[2].size() == 1 ? 1 : 2, outputCount, label), label);
    return flops;
}

// Returns one entry per costed node in node order. The element count in an entry is never scaled;
// only the flops carry the multiplicity.
std::vector<FusedStageNodeFlops> fusedStageNodeFlops(const CompiledExecutionStage &stage,
                                                     const std::vector<std::vector<uint64_t>> &inputDims,
                                                     bool countMultiplicities) {
    const char *label = "computeFusedStageFlops";
    // One set collects the nodes of all outputs, so a node shared by two outputs is costed once
    // and a node that no output needs is not costed.
    std::unordered_set<uint32_t> reachable;
    for (const CompiledStageOutput &output : stage.outputs)
        collectReachableLocalNodes(stage.expr, output.node, reachable);
    const std::vector<std::vector<uint64_t>> nodeDims =
        inferFusedStageNodeDimsForReachable(stage.expr, inputDims, reachable);
    std::vector<FusedStageNodeFlops> counts;
    for (uint32_t index = 0; index < stage.expr.nodes.size(); ++index) {
        const ExprNode &node = stage.expr.nodes[index];
        if (!reachable.contains(index) || isFreeLayoutOp(node.op))
            continue;
        const uint64_t count = numelFromDims(nodeDims[index], label);
        uint64_t nodeFlops = count;
        // A reduction node's own dims give the number of results, while the extent has to come
        // from its operand's dims. Summing [4, 8] over axis 1 gives 4 results of extent 8, thus
        // 28.
        if (isFullReductionOp(node.op)) {
            nodeFlops = reductionSemanticFlops(node.op, count, reductionExtent(nodeDims[node.lhs], node.reduction_axes));
        } else if (node.op == ExprOp::ROPE) {
            // The same factor as the dedicated InPlaceRope stage, so a rotation costs the same per
            // element in either form.
            nodeFlops = checkedMulU64(3, count, label);
        } else if (node.op == ExprOp::SOFTMAX) {
            // Matches the per-element factor of the dedicated Softmax stage.
            nodeFlops = checkedMulU64(5, count, label);
        }
        // The multiplicity list may be shorter than the node list, and a zero entry counts as one.
        // A node of 1000 elements with multiplicity 3 reports 3000 flops but still 1000 elements.
        const uint64_t multiplicity = countMultiplicities && index < stage.nodeMultiplicities.size() &&
                                              stage.nodeMultiplicities[index] > 0
                                          ? stage.nodeMultiplicities[index]
                                          : 1;
        counts.push_back({index, count, checkedMulU64(nodeFlops, multiplicity, label)});
    }
    return counts;
}

// Sums the node entries with multiplicities applied; a stage made of free ops alone yields zero.
uint64_t computeFusedStageFlops(const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims) {
    uint64_t flops = 0;
    for (const FusedStageNodeFlops &node : fusedStageNodeFlops(stage, inputDims, true))
        flops = checkedAddU64(flops, node.flops, "computeFusedStageFlops");
    return flops;
}

namespace {

// For stages whose cost grows linearly with input 0: at 4 per element, an input of [2, 512] costs
// 4096.
uint64_t perElementFlops(uint64_t perElement, const std::vector<std::vector<uint64_t>> &inputDims, const char *kindName,
                         const char *label) {
    return checkedMulU64(perElement, firstInputNumel(inputDims, kindName), label);
}

// One formula serves the forward stage and both gradients; only the error text and label differ.
// With 1000 active values, 64 input and 64 output channels, 4 groups and width 3 it gives 2 * 1000
// * 64 * 16 * 3 = 6144000.
uint64_t raggedConv1dFlops(const CompiledRaggedConv1dCausalShape &plan, const char *invalidGroups, const char *label) {
    // The zero test must come first, because the remainders after it would divide by zero.
    // Divisibility makes the division by groups below exact.
    if (plan.groups == 0 || plan.inputChannels % plan.groups != 0 || plan.outputChannels % plan.groups != 0)
        throw std::runtime_error(invalidGroups);
    // Every active token's output channel is a dot product over its group's inputs and the taps.
    uint64_t flops = checkedMulU64(2, plan.maxActiveValues, label);
    flops = checkedMulU64(flops, plan.outputChannels, label);
    flops = checkedMulU64(flops, plan.inputChannels / plan.groups, label);
    return checkedMulU64(flops, plan.kernelWidth, label);
}

uint64_t convolutionFlops(const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims) {
    const char *label = "computeConvolutionStageFlops";
    if (inputDims.size() < 2)
        throw std::runtime_error("Convolution stage missing input dims while computing FLOPs.");
    // A filter of [16, 8, 3, 3] needs 8 * 3 * 3 = 72 products per output element, so an output of
    // [1, 16, 32, 32] costs 2 * 16384 * 72 = 2359296.
    const std::vector<uint64_t> output = resolveOutputDimsForStageOutput(stage, 0, inputDims);
    // Each output element sums filter channels x filter taps products: [K, C/groups, taps...].
    const uint64_t perOutput = multiplyDimsForFlops(1, inputDims[1], 1, label);
    return checkedMulU64(checkedMulU64(2, numelFromDims(output, label), label), perOutput, label);
}

uint64_t convolutionBackwardFlops(const CompiledExecutionStage &stage,
                                  const std::vector<std::vector<uint64_t>> &inputDims) {
    const char *label = "computeConvolutionBackwardStageFlops";
    if (inputDims.size() < 2)
        throw std::runtime_error("ConvolutionBackward stage missing input dims while computing FLOPs.");
    const std::vector<uint64_t> output = resolveOutputDimsForStageOutput(stage, 0, inputDims);
    // Any op other than the 2D and 3D data gradients is treated as a filter gradient, which
    // decides where the filter dims are read from.
    const bool data = stage.convolutionBackward->op == ExprOp::CONV2D_BWD_DATA ||
                      stage.convolutionBackward->op == ExprOp::CONV3D_BWD_DATA;
    // The filter is input 0 of a data gradient and the output of a filter gradient.
    const std::vector<uint64_t> &filter = data ? inputDims[0] : output;
    const uint64_t perGradElement = multiplyDimsForFlops(1, filter, 1, label);
    // Each element of input 1, the incoming gradient, takes part in as many products as one output
    // element of the forward convolution, so both directions use the forward formula.
    return checkedMulU64(checkedMulU64(2, numelFromDims(inputDims[1], label), label), perGradElement, label);
}

uint64_t attentionFlops(const CompiledAttentionSettings &settings, const std::vector<std::vector<uint64_t>> &inputDims,
                        const char *label) {
    const std::vector<uint64_t> output = resolveAttentionOutputDimsFromInputs(settings, inputDims);
    const uint64_t valueDim = output.back(), queryDim = inputDims[0].back();
    // Dividing by the last dim leaves the number of query rows over all batches and heads: an
    // output of [1, 8, 128, 64] has 1024.
    const uint64_t rows = numelFromDims(output, label) / valueDim;
    uint64_t keys = 0;
    // Rank-four keys are first put into logical order, since the stored layout may place the
    // sequence dim elsewhere. Keys of other ranks use the configured maximum length, or their
    // first dim when that setting is zero.
    if (inputDims[1].size() == 4)
        keys = logicalAttentionDims(inputDims[1], static_cast<AttentionTensorLayout>(settings.kLayout), "k")[2];
    else
        keys = settings.raggedKvMaxSequenceLength != 0 ? settings.raggedKvMaxSequenceLength : inputDims[1][0];
    // A paged cache overrides the length found above, so this assignment has to come after it.
    if (settings.pagedKvCache)
        keys = static_cast<uint64_t>(settings.pagedKvMaxSequenceLength);
    // Scores Q K^T, then the weighted sum of values.
    const uint64_t scores = checkedMulU64(checkedMulU64(checkedMulU64(2, rows, label), keys, label), queryDim, label);
    // With 1024 rows, 256 keys and 64 for both the query and value dims, scores and weighted sum
    // cost 33554432 each, 67108864 together.
    const uint64_t weighted = checkedMulU64(checkedMulU64(checkedMulU64(2, rows, label), keys, label), valueDim, label);
    return checkedAddU64(scores, weighted, label);
}

}  // namespace

// Inputs must be in the stage's slot order, since the formulas read filters, keys and offsets by
// position. Kinds that return zero are still listed, which keeps them apart from unknown kinds.
uint64_t computeStageFlops(const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims) {
    switch (stage.kind) {
        case Kind::FusedKernel:
            return computeFusedStageFlops(stage, inputDims);
        case Kind::CudaKernel:
            // A user kernel's arithmetic is not visible to the planner.
            return 0;
        case Kind::Reduction:
            requirePayload(stage.reduction, "Reduction");
            return computeReductionStageFlops(stage.reduction->op, stage.reduction->reductionAxes,
                                              stage.reduction->squeezeAxes, inputDims, "Reduction");
        case Kind::ArgMinMax:
            requirePayload(stage.argMinMax, "ArgMinMax");
            return computeReductionStageFlops(stage.argMinMax->op, stage.argMinMax->reductionAxes,
                                              stage.argMinMax->squeezeAxes, inputDims, "ArgMinMax");
        case Kind::SegmentedReduction: {
            requirePayload(stage.segmentedReduction, "SegmentedReduction");
            uint64_t flops = firstInputNumel(inputDims, "SegmentedReduction");
            if (stage.segmentedReduction->op == ExprOp::SEGMENTED_REDUCE_MEAN) {
                // The offsets hold one entry more than there are segments, so an empty offsets
                // shape has to throw before the subtraction below can wrap.
                if (inputDims.size() != 2 || inputDims[1].size() != 1 || inputDims[1][0] == 0)
                    throw std::runtime_error(
                        "Segmented mean stage requires a non-empty rank-1 offsets shape while computing FLOPs.");
                const char *label = "computeSegmentedMeanStageFlops";
                // A mean adds one division per segment and value element. An input of [1000, 16]
                // with 11 offsets costs 16000 + 10 * 16 = 16160.
                flops = checkedAddU64(
                    flops, checkedMulU64(inputDims[1][0] - 1, stage.segmentedReduction->elementsPerValue, label), label);
            }
            return flops;
        }
        case Kind::SegmentedBroadcast: {
            requirePayload(stage.segmentedBroadcast, "SegmentedBroadcast");
            const char *label = "computeSegmentedBroadcastStageFlops";
            // The size comes from the plan's maximum and not from the input dims; normalizing by
            // length doubles it with one more operation per element.
            const uint64_t flops = checkedMulU64(stage.segmentedBroadcast->maxActiveValues,
                                                 stage.segmentedBroadcast->elementsPerValue, label);
            return stage.segmentedBroadcast->normalizeByLength ? checkedMulU64(2, flops, label) : flops;
        }
        case Kind::RaggedConv1dCausal:
            requirePayload(stage.raggedConv1dCausal, "RaggedConv1dCausal");
            return raggedConv1dFlops(*stage.raggedConv1dCausal,
                                     "RaggedConv1dCausal stage has invalid grouped channel metadata while computing FLOPs.",
                                     "computeRaggedConv1dStageFlops");
        case Kind::RaggedConv1dCausalBackwardData:
            requirePayload(stage.raggedConv1dCausalBackwardData, "RaggedConv1dCausalBackwardData");
            return raggedConv1dFlops(
                *stage.raggedConv1dCausalBackwardData,
                "RaggedConv1dCausalBackwardData stage has invalid grouped channel metadata while computing FLOPs.",
                "computeRaggedConv1dDgradStageFlops");
        case Kind::RaggedConv1dCausalBackwardFilter:
            requirePayload(stage.raggedConv1dCausalBackwardFilter, "RaggedConv1dCausalBackwardFilter");
            return raggedConv1dFlops(
                *stage.raggedConv1dCausalBackwardFilter,
                "RaggedConv1dCausalBackwardFilter stage has invalid grouped channel metadata while computing FLOPs.",
                "computeRaggedConv1dWgradStageFlops");
        case Kind::Scan:
            return firstInputNumel(inputDims, "Scan");
        case Kind::Softmax:
            return perElementFlops(5, inputDims, "Softmax", "computeSoftmaxStageFlops");
        case Kind::RmsNorm:
            requirePayload(stage.rmsNorm, "RmsNorm");
            return perElementFlops(4, inputDims, "RmsNorm", "computeRmsNormStageFlops");
        case Kind::LayerNorm:
            requirePayload(stage.layerNorm, "LayerNorm");
            return perElementFlops(7, inputDims, "LayerNorm", "computeLayerNormStageFlops");
        case Kind::RmsNormBackward:
            requirePayload(stage.rmsNormBackward, "RmsNormBackward");
            return perElementFlops(8, inputDims, "RmsNormBackward", "computeRmsNormBackwardStageFlops");
        case Kind::EmbeddingLookup:
            // A gather: bytes, no arithmetic.
            return 0;
        case Kind::Matmul:
            requirePayload(stage.matmul, "Matmul");
            return computeMatmulStageFlops(matmulShapeFields(*stage.matmul), inputDims);
        case Kind::InPlaceRope: {
            requirePayload(stage.inPlaceRope, "InPlaceRope");
            uint64_t flops = 0;
            // The dims come from the compiled targets, not from inputDims. Two targets of [1, 8,
            // 128, 64] cost 2 * 3 * 65536 = 393216.
            for (const CompiledInPlaceRopeTarget &target : stage.inPlaceRope->targets)
                flops = checkedAddU64(
                    flops, checkedMulU64(3, numelFromDims(target.reshapeDims, "computeInPlaceRopeStageFlops"),
                                         "computeInPlaceRopeStageFlops"),
                    "computeInPlaceRopeStageFlops");
            return flops;
        }
        case Kind::Convolution:
            requirePayload(stage.convolution, "Convolution");
            return convolutionFlops(stage, inputDims);
        case Kind::ReduceMinMaxBackward:
            return firstInputNumel(inputDims, "ReduceMinMaxBackward");
        case Kind::ScanMinMaxBackward:
            return firstInputNumel(inputDims, "ScanMinMaxBackward");
        case Kind::ConvolutionBackward:
            requirePayload(stage.convolutionBackward, "ConvolutionBackward");
            return convolutionBackwardFlops(stage, inputDims);
        case Kind::Attention:
            requirePayload(stage.attention, "Attention");
            return attentionFlops(stage.attention->settings, inputDims, "computeAttentionStageFlops");
        case Kind::AttentionBackward: {
            requirePayload(stage.attentionBackward, "AttentionBackward");
            if (inputDims.size() < 4)
                throw std::runtime_error("AttentionBackward stage missing input dims while computing FLOPs.");
            // The forward's inputs are q, k, v and the side inputs after dO; the gradients cost twice
            // the forward products.
            std::vector<std::vector<uint64_t>> forward{inputDims[0], inputDims[1], inputDims[2]};
            // Index 3, the output gradient dO, is left out so that the side inputs land where the
            // forward formula expects them. With exactly four inputs this range is empty.
            forward.insert(forward.end(), inputDims.begin() + 4, inputDims.end());
            const char *label = "computeAttentionBackwardStageFlops";
            return checkedMulU64(2, attentionFlops(stage.attentionBackward->settings, forward, label), label);
        }
    }
    // The switch has no default label, so a stage kind without a case ends in this error and is
    // not silently counted as free.
    throw std::runtime_error("Unknown stage kind while computing FLOPs.");
}

// Adds the full size of each input and output, however much of it the stage touches. A lookup with
// 128 four-byte indices, float weights of [1000, 64] and a float output of [128, 64] counts 512 +
// 256000 + 32768 = 289280 bytes, the whole table included.
uint64_t computeDedicatedStageLogicalBytes(const CompiledExecutionStage &stage,
                                          const std::vector<std::vector<uint64_t>> &inputDims,
                                          const std::vector<DataType> &inputDTypes) {
    const char *label = "computeDedicatedStageLogicalBytes";
    // Dims and types are paired by index below, so unequal lengths would read past the shorter
    // list.
    if (inputDTypes.size() != inputDims.size())
        throw std::runtime_error("Dedicated stage logical-byte accounting needs one element type per input.");
    uint64_t bytes = 0;
    for (size_t i = 0; i < inputDims.size(); ++i)
        bytes = checkedAddU64(
            bytes, checkedMulU64(numelFromDims(inputDims[i], label), dataTypeSizeBytes(inputDTypes[i]), label), label);
    for (size_t output = 0; output < stage.outputs.size(); ++output) {
        const uint64_t count = numelFromDims(resolveOutputDimsForStageOutput(stage, output, inputDims), label);
        bytes = checkedAddU64(bytes, checkedMulU64(count, dataTypeSizeBytes(stageOutputDType(stage, output)), label),
                              label);
    }
    return bytes;
}

uint64_t fusedStageLogicalTensorValueBytes(uint64_t elements, DataType dtype) {
    return checkedMulU64(elements, dataTypeSizeBytes(dtype), "fusedStageLogicalTensorValueBytes");
}

// Lists the inputs first, in the order their nodes appear, then the outputs. The leading flag
// tells the two apart and decides whether the next field is an input slot or an output index.
// Unlike the flop count, this does not filter by reachability.
std::vector<FusedStageLogicalValue> fusedStageLogicalValues(const CompiledExecutionStage &stage,
                                                            const std::vector<std::vector<uint64_t>> &inputDims) {
    const char *label = "computeFusedStageLogicalBytes";
    std::vector<FusedStageLogicalValue> values;
    std::unordered_set<uint32_t> countedSlots;
    for (uint32_t index = 0; index < stage.expr.nodes.size(); ++index) {
        const ExprNode &node = stage.expr.nodes[index];
        // The slot is inserted only when the op is IN or TRIN, thanks to short-circuit evaluation.
        // When several nodes read one slot, the first of them sets its size and type.
        if ((node.op != ExprOp::IN && node.op != ExprOp::TRIN) || !countedSlots.insert(node.input_slot).second)
            continue;
        if (node.input_slot >= inputDims.size())
            throw std::runtime_error("Stage input slot out of range during fused-stage shape inference.");
        // The type the tensor is stored in wins over the type the node yields: a two-byte input
        // read as a four-byte float counts two bytes per element.
        const DataType stored = node.input_tensor_dtype.value_or(requireNodeOutputDType(node));
        // A TRIN node counts as a single element whatever the dims of its slot.
        const uint64_t count = node.op == ExprOp::TRIN ? 1 : numelFromDims(inputDims[node.input_slot], label);
        values.push_back({true, node.input_slot, index, fusedStageLogicalTensorValueBytes(count, stored)});
    }
    for (uint32_t output = 0; output < stage.outputs.size(); ++output) {
        const uint64_t count = numelFromDims(resolveOutputDimsForStageOutput(stage, output, inputDims), label);
        const uint32_t node = stage.outputs[output].node;
        // A stage with a compiled equation reports its own output type; without one, the type is
        // taken from the expression node that produces the output.
        const DataType dtype = stage.compiledEquation != nullptr ? stage.outputDType(output)
                                                                  : requireNodeOutputDType(stage.expr.nodes.at(node));
        values.push_back({false, output, node, fusedStageLogicalTensorValueBytes(count, dtype)});
    }
    return values;
}

// Adds up the same list that fusedStageLogicalValues returns, so the total always agrees with the
// per-value breakdown.
uint64_t computeFusedStageLogicalBytes(const CompiledExecutionStage &stage,
                                       const std::vector<std::vector<uint64_t>> &inputDims) {
    uint64_t bytes = 0;
    for (const FusedStageLogicalValue &value : fusedStageLogicalValues(stage, inputDims))
        bytes = checkedAddU64(bytes, value.bytes, "computeFusedStageLogicalBytes");
    return bytes;
}

}  // namespace VexaImplementation
