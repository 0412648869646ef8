// Whole-expression dims inference: the shared per-operation rules plus the operations that never
// sit inside a fused stage.
#include "Utilities/Expression/FusedEquation/NodeDimsInference.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/FusedEquation/ConvolutionBackwardShapes.h"
#include "Utilities/Expression/FusedEquation/CudaKernelOutputShapes.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"
#include "Utilities/Expression/Shapes/ConvolutionOutputDims.h"

#include <map>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Computes the dims of every node of an expression in one pass over the node list. Bound root
// values supply the dims of input nodes, and later nodes derive theirs from the table entries of
// their operands, so operands must precede their users. The switch handles roots, matmuls,
// convolutions, attention, custom kernels, segmented reductions and shape-preserving scans and
// gradients, and leaves the rest to inferSharedNodeDims. Operand reads in the switch go through
// dimsOf, which turns a missing or out-of-range operand into an exception.
const std::vector<uint64_t> &dimsOf(const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t operand) {
    if (operand == kNoExprNode || operand >= nodeDims.size())
        throw std::runtime_error("Shape inference found a node whose operand is missing or out of range.");
    // Returns a reference into the table, which stays valid because the table gets its full size
    // before the pass and is not resized.
    return nodeDims[operand];
}

// Replaces the first extent by the number of rows and keeps the others: values [10,3] with 5
// offsets give [4,3]. Only the length of the offsets is known here, not their contents.
std::vector<uint64_t> segmentedReductionDims(const ExprNode &node, const std::vector<uint64_t> &values,
                                             const std::vector<uint64_t> &offsets) {
    // Refusing zero offsets keeps offsets[0] - 1 from wrapping. A single offset is accepted and
    // gives zero rows.
    if (values.empty() || offsets.size() != 1 || offsets[0] == 0)
        throw std::runtime_error(
            "Segmented reduction shape inference for GEMM optimization requires values [N,D...] and non-empty rank-1 "
            "offsets.");
    // Required even when the node carries no ragged batch size, in which case the comparison below
    // is skipped.
    if (node.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error(
            "Segmented reduction shape inference for GEMM optimization requires non-zero elements-per-value metadata.");
    // Ragged metadata, when given, fixes the width of one value row.
    if (node.ragged_runtime_batch_size != 0 &&
        multiplyDimsForFlops(1, values, 1, "numelFromDims") != node.ragged_runtime_elements_per_value)
        throw std::runtime_error(
            "Segmented reduction shape inference for GEMM optimization found inconsistent elements-per-value metadata.");
    std::vector<uint64_t> out = values;
    out[0] = offsets[0] - 1;
    return out;
}

// Collects the input shapes under the kernel's own input names, lets the kernel's shape rule
// compute all outputs, and returns the one this node stands for. Nodes that refer to different
// outputs of one kernel each repeat the computation.
std::vector<uint64_t> cudaKernelNodeDims(const PhysicalExpression &expr, uint32_t index,
                                         const std::vector<std::vector<uint64_t>> &nodeDims) {
    const ExprNode &node = expr.nodes[index];
    // The index, the pointer and the input count are checked in this order because each later step
    // uses what the earlier one has established.
    if (node.cuda_kernel_spec_index >= expr.cuda_kernels.size())
        throw std::runtime_error("CUDA kernel shape inference for GEMM optimization found an invalid kernel spec index.");
    const std::shared_ptr<const CudaKernelExpression> &kernel = expr.cuda_kernels[node.cuda_kernel_spec_index];
    if (kernel == nullptr)
        throw std::runtime_error("CUDA kernel shape inference for GEMM optimization found a null kernel definition.");
    // Equal counts let the loop use one index for both the node's operands and the kernel's
    // declared inputs.
    if (kernel->inputs().size() != node.cuda_kernel_input_nodes.size())
        throw std::runtime_error("CUDA kernel shape inference for GEMM optimization found an input binding count mismatch.");
    std::map<std::string, std::vector<uint64_t>> byName;
    for (size_t i = 0; i < node.cuda_kernel_input_nodes.size(); ++i) {
        const uint32_t input = node.cuda_kernel_input_nodes[i];
        // Stricter than a range check: a node that refers to itself or to a later node would find
        // an entry that is still empty, so it is refused.
        if (input >= index)
            throw std::runtime_error(
                "CUDA kernel shape inference for GEMM optimization found an invalid or forward input node reference.");
        byName[kernel->inputs()[i].name] = nodeDims[input];
    }
    const std::vector<std::vector<uint64_t>> shapes = cudaKernelOutputShapesFromInputShapes(*kernel, byName);
    // Checked only now because the number of outputs is known once the shapes have been computed.
    if (node.cuda_kernel_output_index >= shapes.size())
        throw std::runtime_error("CUDA kernel shape inference for GEMM optimization found an invalid output index.");
    return shapes[node.cuda_kernel_output_index];
}

}  // namespace

// The result is parallel to expr.nodes, so entry i belongs to node i. The first node that cannot
// be resolved throws, and no partial table is returned.
std::vector<std::vector<uint64_t>> inferExpressionNodeDimsForOptimization(const PhysicalExpression &expr,
                                                                          const RootValues &values) {
    // Sized in full up front; entries stay empty until their node has been visited.
    std::vector<std::vector<uint64_t>> nodeDims(expr.nodes.size());
    for (uint32_t index = 0; index < expr.nodes.size(); ++index) {
        const ExprNode &node = expr.nodes[index];
        std::vector<uint64_t> dims;
        switch (node.op) {
            case ExprOp::IN:
            case ExprOp::RIN:
            case ExprOp::TRIN: {
                // Roots are looked up by their input slot, not by node index, so several nodes may
                // read the same bound value.
                const auto found = values.find(node.input_slot);
                if (found == values.end())
                    throw std::runtime_error("Missing bound runtime input while inferring expression node dims.");
                dims = runtimeInputDims(found->second);
                break;
            }
            // A constant counts as a one-element tensor, not as a rank-0 one.
            case ExprOp::F32:
                dims = {1};
                break;
            case ExprOp::MATMUL:
            case ExprOp::GEMM: {
                // Stays empty for MATMUL, whose aux operand is not read, and for a GEMM without an
                // addend.
                std::optional<std::vector<uint64_t>> addend;
                if (node.op == ExprOp::GEMM && node.aux != kNoExprNode)
                    addend = dimsOf(nodeDims, node.aux);
                dims = inferExpressionMatmulOutputDims(node, dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs),
                                                       addend);
                break;
            }
            case ExprOp::CONV2D:
            case ExprOp::CONV3D:
                dims = inferExpressionConvolutionOutputDims(node, dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs));
                break;
            case ExprOp::CONV2D_BWD_DATA:
            case ExprOp::CONV3D_BWD_DATA:
                dims = inferExpressionConvolutionBackwardDataOutputDims(node, dimsOf(nodeDims, node.lhs),
                                                                        dimsOf(nodeDims, node.rhs));
                break;
            case ExprOp::CONV2D_BWD_FILTER:
            case ExprOp::CONV3D_BWD_FILTER:
                dims = inferExpressionConvolutionBackwardFilterOutputDims(node, dimsOf(nodeDims, node.lhs),
                                                                          dimsOf(nodeDims, node.rhs));
                break;
            case ExprOp::EMBEDDING_LOOKUP:
                dims = inferEmbeddingLookupOutputDims(dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs));
                break;
            case ExprOp::ATTENTION:
                // Tested here so that a malformed node gets a message naming attention instead of
                // the general one from dimsOf.
                if (node.lhs == kNoExprNode || node.rhs == kNoExprNode || node.aux == kNoExprNode)
                    throw std::runtime_error(
                        "Attention shape inference for GEMM optimization found a malformed ATTENTION node.");
                dims = inferAttentionOutputDims(node, dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs),
                                                dimsOf(nodeDims, node.aux));
                break;
            // Each attention gradient takes the dims of the operand it belongs to, in the order
            // used by ATTENTION above: lhs for Q, rhs for K and aux for V.
            case ExprOp::ATTN_BW_Q:
                dims = dimsOf(nodeDims, node.lhs);
                break;
            case ExprOp::ATTN_BW_K:
                dims = dimsOf(nodeDims, node.rhs);
                break;
            case ExprOp::ATTN_BW_V:
                dims = dimsOf(nodeDims, node.aux);
                break;
            case ExprOp::ATTN_BW_BIAS:
                // The bias dims are not copied from an operand but derived from lhs and rhs, so
                // the node's flag is the only sign that a bias exists.
                if (!node.attention_use_bias)
                    throw std::runtime_error("Attention dBias shape inference for GEMM optimization requires a bias input.");
                dims = inferAttentionDenseBiasDims(node, dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs));
                break;
            case ExprOp::CUDA_KERNEL:
                dims = cudaKernelNodeDims(expr, index, nodeDims);
                break;
            // The operator does not matter for the shape: lhs holds the values and rhs the offsets
            // in all four cases.
            case ExprOp::SEGMENTED_REDUCE_SUM:
            case ExprOp::SEGMENTED_REDUCE_MIN:
            case ExprOp::SEGMENTED_REDUCE_MAX:
            case ExprOp::SEGMENTED_REDUCE_MEAN:
                dims = segmentedReductionDims(node, dimsOf(nodeDims, node.lhs), dimsOf(nodeDims, node.rhs));
                break;
            // Scans keep the shape of their input, and a min/max gradient has the shape of the
            // input it is taken for, so the dims of lhs are the answer and the other operands are
            // not consulted.
            case ExprOp::SCAN:
            case ExprOp::SEGMENTED_SCAN:
            case ExprOp::RMIN_BW:
            case ExprOp::RMAX_BW:
            case ExprOp::SCAN_MIN_BW:
            case ExprOp::SCAN_MAX_BW:
            case ExprOp::SEG_SCAN_MIN_BW:
            case ExprOp::SEG_SCAN_MAX_BW:
            case ExprOp::SEG_REDUCE_MIN_BW:
            case ExprOp::SEG_REDUCE_MAX_BW:
                dims = dimsOf(nodeDims, node.lhs);
                break;
            default: {
                // An empty result means that the shared rules do not know the op either, so a new
                // op needs a rule there or a case above.
                std::optional<std::vector<uint64_t>> shared = inferSharedNodeDims(expr, index, nodeDims, true);
                if (!shared.has_value())
                    throw std::runtime_error("inferExpressionNodeDimsForOptimization encountered unsupported ExprOp " +
                                             opName(node.op));
                dims = std::move(*shared);
            }
        }
        // Stored only after the case has finished, since the rules read other entries of this
        // table while dims is being computed.
        nodeDims[index] = std::move(dims);
    }
    return nodeDims;
}

}  // namespace VexaImplementation
