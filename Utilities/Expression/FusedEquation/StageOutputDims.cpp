// Stage output dims: the fused-stage node walk and the rule of each stage kind.
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"
#include "Utilities/Expression/FusedEquation/ConvolutionBackwardShapes.h"
#include "Utilities/Expression/FusedEquation/CudaKernelOutputShapes.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"

#include <map>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Computes the dims of a stage output from the dims of the stage's inputs, without running
// anything. Runtime values are first reduced to dims, then a dispatcher on the stage kind picks
// the rule: a fused kernel walks its expression graph, while dedicated kinds check their compiled
// record and apply a formula. The graph walk has two steps that must run in order, collecting the
// nodes an output reaches and then inferring their dims by ascending index. Plans are converted
// into small field structs or a temporary node so that shared shape rules can be reused.
// Inconsistent shapes are reported by throwing.
bool isLeafOp(ExprOp op) {
    return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32 || op == ExprOp::FILL;
}

// This is a range test on the enum values, so it depends on the convolution ops sitting together
// between CONV2D and CONV3D_BWD_FILTER. An op added inside that range would be treated as a
// convolution.
bool isConvolutionOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    return code >= static_cast<uint16_t>(ExprOp::CONV2D) && code <= static_cast<uint16_t>(ExprOp::CONV3D_BWD_FILTER);
}

// Infers dims only for the nodes that the requested output reaches, then reads the entry of the
// output's own node.
std::vector<uint64_t> fusedKernelOutputDims(const CompiledExecutionStage &stage, size_t outputIndex,
                                            const std::vector<std::vector<uint64_t>> &inputDims) {
    const CompiledStageOutput &output = stage.outputs[outputIndex];
    std::vector<std::vector<uint64_t>> nodeDims;
    try {
        std::unordered_set<uint32_t> reachable;
        collectReachableLocalNodes(stage.expr, output.node, reachable);
        nodeDims = inferFusedStageNodeDimsForReachable(stage.expr, inputDims, reachable);
    } catch (const std::exception &failure) {
        // The walk knows nothing about stages, so its error is wrapped with the stage kind, output
        // index, output name and node index needed to locate the failure.
        throw std::runtime_error("resolveOutputDimsForStageOutput failed stage_kind=" +
                                 std::to_string(static_cast<uint32_t>(stage.kind)) +
                                 " output_idx=" + std::to_string(outputIndex) + " output_name=" + output.name +
                                 " local_node_idx=" + std::to_string(output.node) + " error=" + failure.what());
    }
    // The walk skips kNoExprNode instead of throwing, so an output with that node gets here with
    // nothing reached. This check stops it from being used as an index.
    if (output.node >= nodeDims.size())
        throw std::runtime_error("resolveOutputDimsForStageOutput local_node_idx out of range.");
    std::vector<uint64_t> dims = nodeDims[output.node];
    // Layout 1 stores the output with its last two axes swapped, so a logical [4,8,16] is reported
    // as [4,16,8]. Consumers of these dims see the stored shape and not the logical one.
    if (stage.kind == CompiledExecutionStageKind::FusedKernel && output.layout == 1) {
        if (dims.size() < 2)
            throw std::runtime_error("Transposed fused materialization requires a rank >= 2 logical output.");
        std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
    }
    return dims;
}

// Binds the input shapes to the declared kernel inputs by position, evaluates the kernel's output
// shapes by name, and picks one of them.
std::vector<uint64_t> cudaKernelOutputDims(const CompiledExecutionStage &stage, size_t outputIndex,
                                           const std::vector<std::vector<uint64_t>> &inputDims) {
    if (stage.cudaKernelExpression == nullptr)
        throw std::runtime_error("resolveOutputDimsForStageOutput CUDA kernel stage missing expression spec.");
    const auto &declared = stage.cudaKernelExpression->inputs();
    if (declared.size() != inputDims.size())
        throw std::runtime_error("resolveOutputDimsForStageOutput CUDA kernel input shape count mismatch.");
    std::map<std::string, std::vector<uint64_t>> byName;
    // The map is keyed by name, so if two declared inputs shared a name the later shape would
    // replace the earlier one.
    for (size_t i = 0; i < declared.size(); ++i)
        byName[declared[i].name] = inputDims[i];
    const std::vector<std::vector<uint64_t>> shapes =
        cudaKernelOutputShapesFromInputShapes(*stage.cudaKernelExpression, byName);
    // A stage output does not index the kernel's outputs directly. It names a node, and that node
    // holds the kernel output index, so both steps are range checked.
    const uint32_t node = stage.outputs[outputIndex].node;
    if (node >= stage.expr.nodes.size())
        throw std::runtime_error("resolveOutputDimsForStageOutput CUDA kernel output node index out of range.");
    const uint32_t kernelOutput = stage.expr.nodes[node].cuda_kernel_output_index;
    if (kernelOutput >= shapes.size())
        throw std::runtime_error("resolveOutputDimsForStageOutput CUDA kernel output spec index out of range.");
    return shapes[kernelOutput];
}

// Called before a compiled record is dereferenced, so a stage whose record was not filled in fails
// with a message naming its kind.
template <typename Payload>
void requirePayload(const std::shared_ptr<Payload> &payload, const char *message) {
    if (payload == nullptr)
        throw std::runtime_error(message);
}

// Checks a minimum and not an exact count, so extra input shapes are accepted. Kinds that need an
// exact count compare the size themselves.
void requireInputs(const std::vector<std::vector<uint64_t>> &inputDims, size_t count, const char *message) {
    if (inputDims.size() < count)
        throw std::runtime_error(message);
}

// The values are passed by position, so their order has to follow the fields of
// RaggedConv1dShapeFields. The template-free helper serves the forward and both backward stages
// because they share one plan type.
RaggedConv1dShapeFields raggedConv1dFields(const CompiledRaggedConv1dCausalShape &plan) {
    return RaggedConv1dShapeFields{plan.inputChannels, plan.outputChannels, plan.kernelWidth, plan.groups,
                                   plan.batchSize};
}

// Resolves the compiled axes against the rank of the actual input first, since the dims rule
// expects axes that fit that rank. Plain reductions and argmin/argmax both use it.
std::vector<uint64_t> reductionStageDims(const std::vector<uint64_t> &reductionAxes,
                                         const std::vector<uint64_t> &squeezeAxes, const std::vector<uint64_t> &input) {
    return computeReductionOutputDims(input, resolveReductionAxesForInputRank(reductionAxes, input.size()), squeezeAxes);
}

// Fills both the 2D and the 3D parts whatever the plan is; is3d tells the shape rule which one
// applies.
ConvolutionStageGeometry convolutionStageGeometry(const CompiledConvolution &plan) {
    const CompiledConvolutionGeometry &g = plan.geometry;
    ConvolutionStageGeometry geometry;
    geometry.is3d = plan.is3d;
    geometry.groups = g.groups;
    // The order is positional: strides, then dilations, then a pre and post padding pair for each
    // axis. Swapping two entries would still compile and would give wrong dims.
    geometry.spatial2d = {g.strideH, g.strideW, g.dilationH, g.dilationW,
                          g.prePaddingH, g.postPaddingH, g.prePaddingW, g.postPaddingW};
    // Same grouping as the 2D list, with the axes in the order depth, height, width.
    geometry.spatial3d = {g.stride3dD, g.stride3dH, g.stride3dW, g.dilation3dD, g.dilation3dH, g.dilation3dW,
                          g.prePadding3dD, g.postPadding3dD, g.prePadding3dH, g.postPadding3dH, g.prePadding3dW,
                          g.postPadding3dW};
    return geometry;
}

}  // namespace

// Reduces the plan to what the shape rules need, so that they do not depend on the full compiled
// record.
MatmulShapeFields matmulShapeFields(const CompiledMatmul &plan) {
    MatmulShapeFields fields;
    fields.op = plan.op;
    fields.transposeA = plan.transposeA;
    fields.transposeB = plan.transposeB;
    fields.transposeC = plan.transposeC;
    fields.alphaInputSlot = plan.alphaScaleSlot;
    fields.betaInputSlot = plan.betaScaleSlot;
    // The presence of a gradient type is what marks a plan as having a second output; there is no
    // separate flag. resolveMatmulStageOutputDims uses this to accept or refuse output index 1.
    fields.emitsBiasGradient = plan.biasGradientDType.has_value();
    // An epilogue other than Default counts as needing an auxiliary input, whose slot is then
    // validated with the other shapes.
    fields.hasBackwardEpilogueAux = plan.backwardEpilogue != MatmulBackwardEpilogue::Default;
    fields.backwardEpilogueAuxInputSlot = plan.backwardEpilogueAuxSlot;
    return fields;
}

// Takes the first two input shapes in stage order and ignores further ones. Their meaning depends
// on the op, so they are handed on unchanged to the matching rule.
std::vector<uint64_t> resolveConvolutionBackwardOutputDimsFromInputs(const CompiledConvolutionBackward &plan,
                                                                    const std::vector<std::vector<uint64_t>> &inputDims) {
    if (inputDims.size() < 2)
        throw std::runtime_error("Convolution backward stage expected at least two input shapes.");
    const CompiledConvolutionGeometry &g = plan.geometry;
    // The shape rules for backward convolutions work on an expression node, so the plan is copied
    // into a temporary one. A geometry field left out here would keep the node's default and could
    // silently change the inferred dims.
    ExprNode node;
    node.op = plan.op;
    node.compute_dtype = plan.computeDType;
    node.conv_groups = g.groups;
    node.conv_stride_h = g.strideH;
    node.conv_stride_w = g.strideW;
    node.conv_dilation_h = g.dilationH;
    node.conv_dilation_w = g.dilationW;
    node.conv_pre_padding_h = g.prePaddingH;
    node.conv_post_padding_h = g.postPaddingH;
    node.conv_pre_padding_w = g.prePaddingW;
    node.conv_post_padding_w = g.postPaddingW;
    node.conv3d_stride_d = g.stride3dD;
    node.conv3d_stride_h = g.stride3dH;
    node.conv3d_stride_w = g.stride3dW;
    node.conv3d_dilation_d = g.dilation3dD;
    node.conv3d_dilation_h = g.dilation3dH;
    node.conv3d_dilation_w = g.dilation3dW;
    node.conv3d_pre_padding_d = g.prePadding3dD;
    node.conv3d_post_padding_d = g.postPadding3dD;
    node.conv3d_pre_padding_h = g.prePadding3dH;
    node.conv3d_post_padding_h = g.postPadding3dH;
    node.conv3d_pre_padding_w = g.prePadding3dW;
    node.conv3d_post_padding_w = g.postPadding3dW;
    node.fill_dims = plan.fillDims;
    // 2D and 3D ops share a rule because the node carries both the op and both sets of geometry.
    // An op outside these four is refused.
    switch (plan.op) {
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV3D_BWD_DATA:
            return inferExpressionConvolutionBackwardDataOutputDims(node, inputDims[0], inputDims[1]);
        case ExprOp::CONV2D_BWD_FILTER:
        case ExprOp::CONV3D_BWD_FILTER:
            return inferExpressionConvolutionBackwardFilterOutputDims(node, inputDims[0], inputDims[1]);
        default:
            throw std::runtime_error("resolveConvolutionBackwardOutputDimsFromInputs received unsupported op.");
    }
}

// Expects X, scale and dY in that order, with the row partition as a fourth input when the plan
// binds one. The result is the shape of the operand whose gradient the output holds.
std::vector<uint64_t> inferRmsNormBackwardOutputDims(const CompiledRmsNormBackward &plan,
                                                     const std::vector<std::vector<uint64_t>> &inputDims, ExprOp route) {
    const bool packed = plan.rowPartitionSlot != kNoExprNode;
    // The count must be exact: 4 with a row partition, 3 without. This also covers the reads of
    // indexes 0 to 2 below.
    if (inputDims.size() != (packed ? 4u : 3u))
        throw std::runtime_error("RMSNorm backward stage input count does not match its compiled row-partition binding.");
    // Running the forward rule on X and scale validates those two shapes against each other and
    // yields the shape that dY must have.
    if (inferRmsNormOutputDims(plan.normalizedFeatureCount, inputDims[0], inputDims[1]) != inputDims[2])
        throw std::runtime_error("RMSNorm backward dY shape must match the forward output shape.");
    if (packed && plan.raggedBatchSize == 0)
        throw std::runtime_error("Packed RMSNorm backward is missing its logical ragged batch size.");
    // One backward stage can serve two gradients, so the op of the output's node decides the
    // answer: RMSNORM_BW_X has the shape of X, RMSNORM_BW_SCALE that of the scale.
    if (route == ExprOp::RMSNORM_BW_X)
        return inputDims[0];
    if (route == ExprOp::RMSNORM_BW_SCALE)
        return inputDims[1];
    throw std::runtime_error("RMSNorm backward stage output route has unsupported ExprOp.");
}

// Depth-first walk with an explicit stack, so a long expression chain cannot exhaust the call
// stack. Found nodes are added to the set, and nodes already in it are not expanded again, so a
// caller should pass an empty set for a full walk.
void collectReachableLocalNodes(const PhysicalExpression &expression, uint32_t node,
                                std::unordered_set<uint32_t> &out) {
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        const uint32_t current = pending.back();
        pending.pop_back();
        // Absent operands are pushed like real ones and dropped here, which spares the pushing
        // code a test per operand.
        if (current == kNoExprNode)
            continue;
        if (current >= expression.nodes.size())
            throw std::runtime_error("collectReachableLocalNodes saw node index out of range.");
        // A failed insert means the node was visited before. Without this, a shared subexpression
        // would be expanded once per path leading to it.
        if (!out.insert(current).second)
            continue;
        const ExprNode &n = expression.nodes[current];
        // Leaves end the walk before their operand fields are looked at, so those fields need not
        // hold valid node indexes.
        if (isLeafOp(n.op))
            continue;
        for (const uint32_t operand : {n.lhs, n.rhs, n.aux})
            pending.push_back(operand);
        // A ROPE node has two further operands outside lhs, rhs and aux. If they were not
        // followed, their dims would be left empty during inference.
        if (n.op == ExprOp::ROPE) {
            pending.push_back(n.rope_effective_sequence_length_node);
            pending.push_back(n.rope_position_ids_node);
        }
    }
}

// Makes one pass in ascending index order, and the rule for a node sees only the dims filled in so
// far. Operands must therefore sit at lower indexes than the nodes using them. Entries of nodes
// outside the set stay empty, so a caller should read just the ones it asked for.
std::vector<std::vector<uint64_t>> inferFusedStageNodeDimsForReachable(
    const PhysicalExpression &expression, const std::vector<std::vector<uint64_t>> &inputDims,
    const std::unordered_set<uint32_t> &reachable) {
    std::vector<std::vector<uint64_t>> nodeDims(expression.nodes.size());
    for (uint32_t index = 0; index < expression.nodes.size(); ++index) {
        // Skipping unreached nodes also means that an unsupported op elsewhere in the expression
        // does not fail an output that does not depend on it.
        if (!reachable.contains(index))
            continue;
        const ExprNode &node = expression.nodes[index];
        switch (node.op) {
            case ExprOp::IN:
                // The slot comes from the compiled expression while the shapes come from the
                // caller, so a short input list is caught here.
                if (node.input_slot >= inputDims.size())
                    throw std::runtime_error("Stage input slot out of range during fused-stage shape inference.");
                nodeDims[index] = inputDims[node.input_slot];
                continue;
            case ExprOp::RIN:
            case ExprOp::TRIN:
            case ExprOp::F32:
                // Scalar leaves are given one axis of length 1, matching what runtimeInputDims
                // returns for values that are not tensors.
                nodeDims[index] = {1};
                continue;
            case ExprOp::MATMUL:
            case ExprOp::GEMM:
                // Matmul and convolution have stage kinds and shape rules of their own, so meeting
                // one inside a fused stage is reported as an error and not inferred.
                throw std::runtime_error("inferFusedStageNodeDimsForReachable encountered unexpected matmul/gemm op in fused stage.");
            default:
                break;
        }
        if (isConvolutionOp(node.op))
            throw std::runtime_error(
                "inferFusedStageNodeDimsForReachable encountered unexpected convolution op in fused stage.");
        std::optional<std::vector<uint64_t>> dims = inferSharedNodeDims(expression, index, nodeDims, true);
        // An empty optional means the shared rules do not know the op. Throwing here keeps an
        // empty shape from being passed on to the node's users.
        if (!dims.has_value())
            throw std::runtime_error("inferFusedStageNodeDimsForReachable encountered unknown ExprOp.");
        nodeDims[index] = std::move(*dims);
    }
    return nodeDims;
}

// A value that is not a tensor counts as a single element of shape {1}, so scalars pass through
// the same rules as tensors, including the one-element test on matmul scales.
std::vector<uint64_t> runtimeInputDims(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return tensor->getDimensions();
    return {1};
}

// Converts the runtime values to dims slot by slot and forwards to the overload below, which holds
// the rules. The order is kept because those rules find their operands by position.
std::vector<uint64_t> resolveOutputDimsForStageOutput(const CompiledExecutionStage &stage, size_t outputIndex,
                                                      const std::vector<RuntimeInput> &inputs) {
    std::vector<std::vector<uint64_t>> dims;
    dims.reserve(inputs.size());
    for (const RuntimeInput &input : inputs)
        dims.push_back(runtimeInputDims(input));
    return resolveOutputDimsForStageOutput(stage, outputIndex, dims);
}

// Selects the shape rule by stage kind. Input shapes are positional, and cases that read a
// compiled record test it for null first.
std::vector<uint64_t> resolveOutputDimsForStageOutput(const CompiledExecutionStage &stage, size_t outputIndex,
                                                      const std::vector<std::vector<uint64_t>> &inputDims) {
    using Kind = CompiledExecutionStageKind;
    // Checked once for the whole switch; the cases below and the two kernel helpers index
    // stage.outputs without testing again.
    if (outputIndex >= stage.outputs.size())
        throw std::runtime_error("resolveOutputDimsForStageOutput output_idx out of range.");
    switch (stage.kind) {
        case Kind::FusedKernel:
            return fusedKernelOutputDims(stage, outputIndex, inputDims);
        case Kind::CudaKernel:
            return cudaKernelOutputDims(stage, outputIndex, inputDims);
        case Kind::Reduction:
            requirePayload(stage.reduction, "resolveOutputDimsForStageOutput reduction stage missing payload.");
            requireInputs(inputDims, 1, "resolveOutputDimsForStageOutput reduction stage expected at least one input shape.");
            return reductionStageDims(stage.reduction->reductionAxes, stage.reduction->squeezeAxes, inputDims[0]);
        case Kind::ArgMinMax:
            requirePayload(stage.argMinMax, "resolveOutputDimsForStageOutput argmin/argmax stage missing payload.");
            requireInputs(inputDims, 1,
                          "resolveOutputDimsForStageOutput argmin/argmax stage expected at least one input shape.");
            return reductionStageDims(stage.argMinMax->reductionAxes, stage.argMinMax->squeezeAxes, inputDims[0]);
        case Kind::SegmentedReduction:
            requirePayload(stage.segmentedReduction,
                           "resolveOutputDimsForStageOutput segmented-reduction stage missing payload.");
            // The second field is the output row count, which a segmented reduction does not read.
            // It derives its rows from the length of the offsets, so 0 is passed.
            return resolveSegmentedReductionOutputDims({stage.segmentedReduction->elementsPerValue, 0}, inputDims);
        case Kind::SegmentedBroadcast:
            requirePayload(stage.segmentedBroadcast,
                           "resolveOutputDimsForStageOutput segmented-broadcast stage missing payload.");
            // Here the output row count cannot be derived from the values, so the compiled maximum
            // of active values supplies it.
            return resolveSegmentedBroadcastOutputDims(
                {stage.segmentedBroadcast->elementsPerValue, stage.segmentedBroadcast->maxActiveValues}, inputDims);
        case Kind::RaggedConv1dCausal:
            requirePayload(stage.raggedConv1dCausal, "resolveOutputDimsForStageOutput ragged Conv1D stage missing payload.");
            // The three ragged convolution kinds share one resolver, and the kind passed along
            // tells it how to read the three inputs.
            return resolveRaggedConv1dOutputDims(stage.kind, raggedConv1dFields(*stage.raggedConv1dCausal), inputDims);
        case Kind::RaggedConv1dCausalBackwardData:
            requirePayload(stage.raggedConv1dCausalBackwardData,
                           "resolveOutputDimsForStageOutput ragged Conv1D backward-data requires filter, grad_output, and offsets.");
            return resolveRaggedConv1dOutputDims(stage.kind, raggedConv1dFields(*stage.raggedConv1dCausalBackwardData),
                                                 inputDims);
        case Kind::RaggedConv1dCausalBackwardFilter:
            requirePayload(stage.raggedConv1dCausalBackwardFilter,
                           "resolveOutputDimsForStageOutput ragged Conv1D backward-filter requires input, grad_output, and offsets.");
            return resolveRaggedConv1dOutputDims(stage.kind,
                                                 raggedConv1dFields(*stage.raggedConv1dCausalBackwardFilter), inputDims);
        case Kind::Scan:
            requireInputs(inputDims, 1, "resolveOutputDimsForStageOutput scan stage expected one input shape.");
            return inputDims[0];
        case Kind::Softmax:
            requireInputs(inputDims, 1, "resolveOutputDimsForStageOutput softmax stage expected one input shape.");
            // Softmax keeps the shape of its input. A shape requested by the caller is not
            // considered here; stampSoftmax applies it.
            return inputDims[0];
        case Kind::RmsNorm:
            requirePayload(stage.rmsNorm, "resolveOutputDimsForStageOutput RMSNorm stage missing payload.");
            // A bound row partition adds one input, so the count must be exactly 3 with it and 2
            // without. Only the first two shapes enter the rule.
            if (inputDims.size() != (stage.rmsNorm->rowPartitionSlot != kNoExprNode ? 3u : 2u))
                throw std::runtime_error(
                    "resolveOutputDimsForStageOutput RMSNorm stage input count does not match its compiled row-partition binding.");
            return inferRmsNormOutputDims(stage.rmsNorm->normalizedFeatureCount, inputDims[0], inputDims[1]);
        case Kind::LayerNorm:
            requirePayload(stage.layerNorm, "resolveOutputDimsForStageOutput LayerNorm stage missing payload.");
            // Same scheme as RMSNorm with one more operand: 4 inputs with a row partition, 3
            // without, and the first three enter the rule.
            if (inputDims.size() != (stage.layerNorm->rowPartitionSlot != kNoExprNode ? 4u : 3u))
                throw std::runtime_error(
                    "resolveOutputDimsForStageOutput LayerNorm stage input count does not match its compiled row-partition binding.");
            return inferLayerNormOutputDims(stage.layerNorm->normalizedFeatureCount, inputDims[0], inputDims[1],
                                            inputDims[2]);
        case Kind::RmsNormBackward:
            requirePayload(stage.rmsNormBackward, "resolveOutputDimsForStageOutput RMSNorm-backward stage missing payload.");
            // The op of the output's node selects which gradient is meant, so the node index must
            // be valid before it is read.
            if (stage.outputs[outputIndex].node >= stage.expr.nodes.size())
                throw std::runtime_error("resolveOutputDimsForStageOutput RMSNorm-backward output node index out of range.");
            return inferRmsNormBackwardOutputDims(*stage.rmsNormBackward, inputDims,
                                                  stage.expr.nodes[stage.outputs[outputIndex].node].op);
        case Kind::EmbeddingLookup:
            requirePayload(stage.embeddingLookup, "resolveOutputDimsForStageOutput EmbeddingLookup stage missing payload.");
            requireInputs(inputDims, 2,
                          "resolveOutputDimsForStageOutput EmbeddingLookup stage expected at least indices and weights shapes.");
            return inferEmbeddingLookupOutputDims(inputDims[0], inputDims[1]);
        case Kind::Matmul:
            requirePayload(stage.matmul, "resolveOutputDimsForStageOutput matmul stage missing payload.");
            return resolveMatmulStageOutputDims(*stage.matmul, outputIndex, inputDims);
        case Kind::InPlaceRope:
            requirePayload(stage.inPlaceRope, "resolveOutputDimsForStageOutput in-place RoPE stage missing payload.");
            // The targets are a separate list from the stage outputs, so the index that passed the
            // check above is checked again here. The dims come from the compiled target and the
            // input shapes are not used.
            if (outputIndex >= stage.inPlaceRope->targets.size())
                throw std::runtime_error("resolveOutputDimsForStageOutput in-place RoPE output index out of range.");
            return stage.inPlaceRope->targets[outputIndex].reshapeDims;
        case Kind::Attention:
            requirePayload(stage.attention, "resolveOutputDimsForStageOutput attention stage missing payload.");
            return resolveAttentionOutputDimsFromInputs(stage.attention->settings, inputDims);
        case Kind::AttentionBackward:
            requirePayload(stage.attentionBackward,
                           "resolveOutputDimsForStageOutput attention-backward stage missing payload.");
            if (stage.outputs[outputIndex].node >= stage.expr.nodes.size())
                throw std::runtime_error(
                    "resolveOutputDimsForStageOutput attention-backward output node index out of range.");
            // As for the RMSNorm gradients, the op of the output's node tells the rule which
            // gradient shape to return.
            return resolveAttentionBackwardOutputDimsFromInputs(stage.attentionBackward->settings, inputDims,
                                                                stage.expr.nodes[stage.outputs[outputIndex].node].op);
        case Kind::Convolution:
            requirePayload(stage.convolution, "resolveOutputDimsForStageOutput convolution stage missing payload.");
            return resolveConvolutionOutputDimsFromInputs(convolutionStageGeometry(*stage.convolution), inputDims);
        case Kind::ConvolutionBackward:
            requirePayload(stage.convolutionBackward,
                           "resolveOutputDimsForStageOutput convolution-backward stage missing payload.");
            return resolveConvolutionBackwardOutputDimsFromInputs(*stage.convolutionBackward, inputDims);
        case Kind::ReduceMinMaxBackward:
            requireInputs(inputDims, 1,
                          "resolveOutputDimsForStageOutput reduce-min/max-backward stage expected at least one input shape.");
            // The gradient of a min or max reduction has the shape of the first input, whatever
            // the other inputs are.
            return inputDims[0];
        case Kind::ScanMinMaxBackward:
            requireInputs(inputDims, 1,
                          "resolveOutputDimsForStageOutput scan-min/max-backward stage expected at least one input shape.");
            return inputDims[0];
    }
    // Codes past the table resolve like a fused kernel.
    return fusedKernelOutputDims(stage, outputIndex, inputDims);
}

// Counts how many input elements fold into one output element. For dims [4,8,16] reduced over axes
// 1 and 2 the extent is 8 * 16 = 128. If no axis is resolved it stays 1.
uint64_t reductionExtent(const std::vector<uint64_t> &inputDims, const std::vector<uint64_t> &axes) {
    std::vector<uint64_t> resolved;
    try {
        resolved = resolveReductionAxesForInputRank(axes, inputDims.size());
    } catch (const std::runtime_error &) {
        // Replaces the resolver's message with one that names the FLOP count, since this caller is
        // counting work and not shaping an output.
        throw std::runtime_error("Reduction axis out of range while computing FLOPs.");
    }
    uint64_t extent = 1;
    // The multiplication is checked, so an extent that does not fit 64 bits is not returned as a
    // wrapped, too small count.
    for (const uint64_t axis : resolved)
        extent = checkedMulU64(extent, inputDims[axis], "reductionExtent");
    return extent;
}

// Index 0 is the matrix and a higher index is the bias gradient. The matrix dims are resolved
// first in both cases, so the input shapes are validated even when only the gradient is asked for.
std::vector<uint64_t> resolveMatmulStageOutputDims(const CompiledMatmul &plan, size_t outputIndex,
                                                  const std::vector<std::vector<uint64_t>> &inputDims) {
    const MatmulShapeFields fields = matmulShapeFields(plan);
    const std::vector<uint64_t> matrix = resolveMatmulOutputDimsFromInputs(fields, inputDims);
    if (outputIndex == 0)
        return matrix;
    if (!fields.emitsBiasGradient)
        throw std::runtime_error("Matmul stage requested secondary output but has no bias-gradient epilogue.");
    if (matrix.size() != 2)
        throw std::runtime_error("Matmul bias-gradient output requires a rank-2 matrix output.");
    // The gradient has one entry per output column: a [32,64] matrix gives {64}. This is why the
    // matrix must have exactly two axes.
    return {matrix[1]};
}

// Validates the operands and the optional inputs together, then returns the matrix dims. A GEMM
// needs a third shape for its addend, while a plain matmul goes to the batched rule.
std::vector<uint64_t> resolveMatmulOutputDimsFromInputs(const MatmulShapeFields &matmul,
                                                        const std::vector<std::vector<uint64_t>> &inputDims) {
    const size_t required = matmul.op == ExprOp::GEMM ? 3 : 2;
    if (inputDims.size() < required)
        throw std::runtime_error("Matmul/gemm stage expected at least " + std::to_string(required) + " input shapes.");
    const std::vector<uint64_t> &a = inputDims[0], &b = inputDims[1];
    std::vector<uint64_t> out;
    if (matmul.op == ExprOp::GEMM) {
        if (a.size() != 2 || b.size() != 2)
            throw std::runtime_error("GEMM stage currently only supports rank-2 matrix operands.");
        // Transposing swaps which axis is the outer one. With A = [3,4] transposed, m = 4 and kA =
        // 3; with B = [3,5] as is, kB = 3 and n = 5, so the inner extents agree and the output is
        // {4,5}.
        const uint64_t m = matmul.transposeA ? a[1] : a[0], kA = matmul.transposeA ? a[0] : a[1];
        const uint64_t kB = matmul.transposeB ? b[1] : b[0], n = matmul.transposeB ? b[0] : b[1];
        if (kA != kB)
            throw std::runtime_error("GEMM stage has incompatible matrix dimensions.");
        const std::vector<uint64_t> &c = inputDims[2];
        if (c.size() == 1) {
            // A rank-1 addend is a bias with one value per output column, so its length must be n.
            // Transposing a vector has no meaning here and is refused.
            if (matmul.transposeC || c[0] != n)
                throw std::runtime_error("GEMM bias epilogue addend must have shape [output_columns].");
        } else if (c.size() == 2) {
            // The stored addend must match the output before its own transpose is applied, so a
            // transposed one is expected as {n,m}. Broadcasting along a matrix axis is not
            // accepted.
            if (c != (matmul.transposeC ? std::vector<uint64_t>{n, m} : std::vector<uint64_t>{m, n}))
                throw std::runtime_error("GEMM addend tensor dimensions are incompatible with the matmul output.");
        } else {
            throw std::runtime_error("GEMM addend currently must be rank-2 or a rank-1 bias epilogue vector.");
        }
        out = {m, n};
    } else {
        out = planBatchedMatmulOutputDims(a, b, matmul.transposeA, matmul.transposeB);
    }
    // Both scales are optional, and kNoExprNode marks one as absent. A bound scale must have one
    // element in total, whatever its rank, so {1} and {1,1} both pass.
    for (const auto &[slot, name] : {std::pair{matmul.alphaInputSlot, "alpha"}, std::pair{matmul.betaInputSlot, "beta"}}) {
        if (slot == kNoExprNode)
            continue;
        if (slot >= inputDims.size())
            throw std::runtime_error(std::string("Matmul/gemm ") + name + " scale input slot is out of range.");
        if (numelFromDims(inputDims[slot]) != 1)
            throw std::runtime_error(std::string("Matmul/gemm ") + name + " scale expression must resolve to a single element.");
    }
    // The auxiliary tensor is compared with the finished output dims, which is why this step comes
    // last. Its slot must be bound, and its shape must match exactly without broadcasting.
    if (matmul.hasBackwardEpilogueAux) {
        if (matmul.backwardEpilogueAuxInputSlot == kNoExprNode || matmul.backwardEpilogueAuxInputSlot >= inputDims.size())
            throw std::runtime_error("Matmul/gemm backward epilogue aux input slot is out of range.");
        if (inputDims[matmul.backwardEpilogueAuxInputSlot] != out)
            throw std::runtime_error("Matmul/gemm backward epilogue aux dimensions must match the matrix output dimensions.");
    }
    return out;
}

// Reduces packed values [N,D...] to one row per segment and keeps the trailing axes.
std::vector<uint64_t> resolveSegmentedReductionOutputDims(const SegmentedShapeFields &fields,
                                                          const std::vector<std::vector<uint64_t>> &inputDims) {
    if (inputDims.size() != 2)
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-reduction stage expected values and offsets shapes.");
    const std::vector<uint64_t> &values = inputDims[0], &offsets = inputDims[1];
    // Besides fixing the ranks, this rejects an offsets length of 0, for which the subtraction
    // below would wrap around to a huge row count.
    if (values.empty() || offsets.size() != 1 || offsets[0] == 0)
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-reduction requires values [N,D...] and non-empty rank-1 offsets.");
    std::vector<uint64_t> out = values;
    // Offsets hold one more entry than there are segments. Values [10,4] with offsets [4] give
    // [3,4].
    out[0] = offsets[0] - 1;
    // Both products are compared with the compiled elements per value. When values has 0 rows the
    // first comparison is 0 against 0 and proves nothing, while the second can still expose wrong
    // trailing axes: values [0,4], offsets [4] and 5 elements per value give 12 against 15.
    if (numelFromDims(values, "segmentedReductionInputNumel") !=
            checkedMulU64(values[0], fields.elementsPerValue, "segmentedReductionInputNumel") ||
        numelFromDims(out, "segmentedReductionOutputNumel") !=
            checkedMulU64(out[0], fields.elementsPerValue, "segmentedReductionOutputNumel"))
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-reduction elements-per-value metadata mismatch.");
    return out;
}

// The counterpart of the segmented reduction: one row per segment goes in, and packed rows with
// the same trailing axes come out.
std::vector<uint64_t> resolveSegmentedBroadcastOutputDims(const SegmentedShapeFields &fields,
                                                          const std::vector<std::vector<uint64_t>> &inputDims) {
    if (inputDims.size() != 2 || inputDims[0].empty() || inputDims[1].size() != 1)
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-broadcast requires values [B,D...] and offsets [B+1].");
    const std::vector<uint64_t> &values = inputDims[0];
    // The offsets must bound exactly the segments present in the values, so 3 rows of values need
    // 4 offsets.
    if (inputDims[1][0] != values[0] + 1)
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-broadcast offsets must have batch_size + 1 elements.");
    std::vector<uint64_t> out = values;
    // The row count is the compiled maximum, not the number of rows the offsets describe, since
    // offset contents are not available to a shape rule. Values [3,4] with a maximum of 10 give
    // [10,4].
    out[0] = fields.outputRows;
    // Checking the output as well as the input matters when one of them has 0 rows, because that
    // side then compares 0 with 0 and cannot reveal a mismatch in the trailing axes.
    if (numelFromDims(values, "segmentedBroadcastInputNumel") !=
            checkedMulU64(values[0], fields.elementsPerValue, "segmentedBroadcastInputNumel") ||
        numelFromDims(out, "segmentedBroadcastOutputNumel") !=
            checkedMulU64(out[0], fields.elementsPerValue, "segmentedBroadcastOutputNumel"))
        throw std::runtime_error("resolveOutputDimsForStageOutput segmented-broadcast elements-per-value metadata mismatch.");
    return out;
}

// Builds the filter and offsets shapes implied by the compiled metadata, then requires the inputs
// to match them exactly before it derives the output.
std::vector<uint64_t> resolveRaggedConv1dOutputDims(CompiledExecutionStageKind kind,
                                                    const RaggedConv1dShapeFields &f,
                                                    const std::vector<std::vector<uint64_t>> &inputDims) {
    using Kind = CompiledExecutionStageKind;
    // The zero test comes first so that the remainders are not evaluated with a zero divisor. Both
    // channel counts must divide evenly among the groups.
    const bool groupsValid = f.groups != 0 && f.inputChannels % f.groups == 0 && f.outputChannels % f.groups == 0;
    // With 8 input channels, 16 output channels, 4 groups and width 3 the filter is [16,2,3]. The
    // 0 used for invalid groups only avoids the division; the branches below test groupsValid and
    // throw before such a filter could be accepted or returned.
    const std::vector<uint64_t> filter{f.outputChannels, groupsValid ? f.inputChannels / f.groups : 0, f.kernelWidth};
    // The offsets length is tied to the compiled batch size, so a batch of 3 needs 4 entries.
    const std::vector<uint64_t> offsets{f.maxBatch + 1};
    if (kind == Kind::RaggedConv1dCausal) {
        if (inputDims.size() != 3)
            throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D requires values, filter, and offsets.");
        if (!groupsValid)
            throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D has invalid grouped channel metadata.");
        const std::vector<uint64_t> &values = inputDims[0];
        // The values are packed as [rows, input channels]. The row count is not compared with
        // metadata and is taken from the input as it is.
        if (values.size() != 2 || values[1] != f.inputChannels || inputDims[1] != filter || inputDims[2] != offsets)
            throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D input shapes do not match logical metadata.");
        // The row count carries over unchanged and only the channel axis differs, so values [10,8]
        // with 16 output channels give [10,16].
        return {values[0], f.outputChannels};
    }
    if (kind == Kind::RaggedConv1dCausalBackwardData) {
        if (inputDims.size() != 3)
            throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D backward-data requires filter, grad_output, and offsets.");
        const std::vector<uint64_t> &grad = inputDims[1];
        // The inputs are ordered filter, output gradient, offsets here, unlike the forward stage,
        // where the filter comes second. The gradient must have the forward output's channel
        // count.
        if (!groupsValid || inputDims[0] != filter || grad.size() != 2 || grad[1] != f.outputChannels ||
            inputDims[2] != offsets)
            throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D backward-data input shapes do not match logical metadata.");
        // Reverses the forward mapping: the rows of the gradient are kept and the input channels
        // are restored.
        return {grad[0], f.inputChannels};
    }
    // Reached by any kind other than the two handled above, so this part serves as the
    // backward-filter case without testing for it.
    if (inputDims.size() != 3)
        throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D backward-filter requires input, grad_output, and offsets.");
    const std::vector<uint64_t> &input = inputDims[0], &grad = inputDims[1];
    // Input and output gradient must have the same number of rows, because the forward stage
    // produces one output row per input row.
    if (!groupsValid || input.size() != 2 || input[1] != f.inputChannels || grad.size() != 2 || grad[0] != input[0] ||
        grad[1] != f.outputChannels || inputDims[2] != offsets)
        throw std::runtime_error("resolveOutputDimsForStageOutput ragged Conv1D backward-filter input shapes do not match logical metadata.");
    // A gradient has the shape of what it is taken for, so the filter shape built from the
    // metadata is the answer. The filter itself is not among the inputs.
    return filter;
}

}  // namespace VexaImplementation
