// Fusion-region growth, logical-transpose boundaries, region predicates and boundary operands.
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Decides which nodes of an expression can share one fused kernel and which have to be
// materialized before it. Region growth walks operands down from a root and leaves out forced
// nodes and stage boundaries; collecting boundary dependencies then scans the finished region for
// the boundary operands that were left out. Separate walks find logical transposes, which a
// planner can pass back to region growth as forced boundaries. Results go into sets and lists
// owned by the caller, so the functions keep no state between calls.
bool isFusionInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool hasFusionRhs(ExprOp op) { return exprOpIsBinary(op) || exprOpIsTernary(op); }

// Works from the last axis outwards: dims {2,3,4} give strides {12,4,1}. The loop test compares
// before it decrements, so empty dims give an empty result and a single axis gives {1}.
std::vector<uint64_t> denseRowMajorStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t d = dims.size(); d-- > 1;)
        strides[d - 1] = strides[d] * dims[d];
    return strides;
}

// An IN leaf that converts its tensor's element type on the way in.
bool isConvertingInput(const ExprNode &node) {
    return node.op == ExprOp::IN && node.input_tensor_dtype.has_value() && node.output_dtype.has_value() &&
           *node.input_tensor_dtype != *node.output_dtype;
}

// The walk of the two logical-transpose collections: leaves and user kernels end it; the message
// set names the collection.
struct TransposeWalkMessages {
    const char *root;
    const char *lhs;
    const char *rhs;
    const char *aux;
};

// Every node passed here must have an lhs, so callers stop at leaves and user kernels first. Each
// operand is checked just before it is visited, in the order lhs, rhs, aux; a bad aux therefore
// throws after lhs and rhs were already handed to the visitor.
template <typename Visit>
void visitTransposeWalkOperands(const PhysicalExpression &expr, const ExprNode &node,
                                const TransposeWalkMessages &messages, Visit &&visit) {
    const size_t count = expr.nodes.size();
    if (node.lhs == kNoExprNode || node.lhs >= count)
        throw std::runtime_error(messages.lhs);
    visit(node.lhs);
    if (hasFusionRhs(node.op)) {
        if (node.rhs == kNoExprNode || node.rhs >= count)
            throw std::runtime_error(messages.rhs);
        visit(node.rhs);
    }
    if (exprOpIsTernary(node.op)) {
        if (node.aux == kNoExprNode || node.aux >= count)
            throw std::runtime_error(messages.aux);
        visit(node.aux);
    }
}

bool endsTransposeWalk(ExprOp op) { return exprOpIsLeaf(op) || op == ExprOp::CUDA_KERNEL; }

// Whether the operand subgraph of `start` holds a TRANSPOSE (own stack and visited set).
bool subgraphHoldsTranspose(const PhysicalExpression &expr, uint32_t start) {
    static constexpr TransposeWalkMessages kMessages = {
        "Malformed expression while searching for logical transpose.",
        "Malformed expression while searching for logical transpose.",
        "Malformed rhs expression while searching for logical transpose.",
        "Malformed aux expression while searching for logical transpose."};
    // The start index is not checked here, so the caller has to do it. Operands pushed later have
    // been range-checked by visitTransposeWalkOperands.
    std::vector<uint32_t> stack = {start};
    std::unordered_set<uint32_t> visited;
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (!visited.insert(index).second)
            continue;
        const ExprNode &node = expr.nodes[index];
        // The start node counts too, so a transpose applied directly to another transpose is found
        // at once.
        if (node.op == ExprOp::TRANSPOSE)
            return true;
        if (endsTransposeWalk(node.op))
            continue;
        visitTransposeWalkOperands(expr, node, kMessages, [&stack](uint32_t operand) { stack.push_back(operand); });
    }
    return false;
}

// Walks the nodes reachable from `root`, each once (`visited`), in the order of a recursive walk
// that visits lhs, rhs, aux, on an explicit stack so deep chains do not exhaust the call stack.
// `enter(index, node)` says whether the walk goes on into the node's operands.
template <typename Enter>
void walkTransposeOperands(const PhysicalExpression &expr, uint32_t root, std::unordered_set<uint32_t> &visited,
                           const TransposeWalkMessages &messages, Enter &&enter) {
    if (root >= expr.nodes.size())
        throw std::runtime_error(messages.root);
    std::vector<uint32_t> stack = {root};
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        // Tested on popping, not on pushing, because a shared operand can be on the stack twice:
        // in a + a both entries are the same index and the second is dropped here. A set that
        // already holds nodes from an earlier call also cuts the walk at them.
        if (!visited.insert(index).second)
            continue;
        const ExprNode &current = expr.nodes[index];
        if (!enter(index, current))
            continue;
        std::vector<uint32_t> operands;
        visitTransposeWalkOperands(expr, current, messages, [&operands](uint32_t operand) { operands.push_back(operand); });
        // Pushing in reverse leaves lhs on top: operands {l, r, a} go on as a, r, l and come off
        // as l, r, a. The order of the collected transposes depends on this.
        stack.insert(stack.end(), operands.rbegin(), operands.rend());
    }
}

}  // namespace

// Nodes at which region growth ends because they have no operands to follow. Unlike
// isFusionInputLeaf this includes the constants F32 and FILL, which bring no input tensor.
bool isFusionLeafOp(ExprOp op) {
    return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32 || op == ExprOp::FILL;
}

bool isStageBoundaryOp(ExprOp op) {
    // The mask is tied to the numeric values of ExprOp, so renumbering the enum changes the answer
    // without a compile error. Code 75 tests bit 12, which is set; code 64 tests bit 1, which is
    // clear. The range test has to come before the shift, since code 62 would shift by -1, which
    // is undefined.
    const auto code = static_cast<uint16_t>(op);
    if (op == ExprOp::SOFTMAX)
        return true;
    // Bit (code - 63) set: VIEW and 75 to 124 without RAGGED_VALUEWISE_EXTENT and BROADCAST_TO.
    return code >= 63 && code <= 124 && ((0x37F7FFFFFFFFF001ULL >> (code - 63)) & 1) != 0;
}

// Grows the region depth first from the root, adding each node once. Stage boundaries and forced
// nodes are left out without an error, and whoever builds the stage must have them materialized.
// The one exception is a VIEW that the fused kernel can read through its strides. Nodes already in
// the region are not walked again, so the caller normally passes an empty set.
void collectFusableRegionStoppingAt(const PhysicalExpression &expr, uint32_t root,
                                    const std::unordered_set<uint32_t> &forcedBoundaries,
                                    std::unordered_set<uint32_t> &region, bool allowStridedInputView) {
    // The loop skips forced nodes, so a forced root would otherwise yield an empty region without
    // any error.
    if (forcedBoundaries.count(root) != 0)
        throw std::runtime_error("collectFusableRegionStoppingAt root cannot be a forced boundary node.");
    const size_t count = expr.nodes.size();
    // A VIEW over a converting input is read by the fused kernel through its strides. So is a
    // non-contiguous VIEW of any input: as a storage alias it would reach the kernel as a strided
    // tensor, and fused kernels read their inputs element after element.
    const auto isNonContiguousView = [&](const ExprNode &node) {
        // For dims {2,3} the dense strides are {3,1}, so a view with strides {1,2} counts as
        // non-contiguous.
        return node.op == ExprOp::VIEW && node.view_strides != denseRowMajorStrides(node.view_dims);
    };
    // Follows the chain of RESHAPE and VIEW nodes under the view to the node that supplies the
    // data. One non-contiguous view anywhere in the chain is enough to mark the whole chain.
    const auto isFusableStridedInputView = [&](uint32_t index) {
        if (expr.nodes[index].op != ExprOp::VIEW)
            return false;
        bool nonContiguous = isNonContiguousView(expr.nodes[index]);
        uint32_t current = expr.nodes[index].lhs;
        while (true) {
            if (current >= count)
                throw std::runtime_error("Internal strided-view source is out of range.");
            const ExprNode &node = expr.nodes[current];
            if (node.op == ExprOp::RESHAPE || node.op == ExprOp::VIEW) {
                nonContiguous = nonContiguous || isNonContiguousView(node);
                current = node.lhs;
                continue;
            }
            // A contiguous view of an input that needs no conversion stays a stage boundary
            // whatever the flag says. A non-contiguous one is fused even with the flag off.
            if (node.op == ExprOp::IN)
                return nonContiguous || (allowStridedInputView && isConvertingInput(node));
            // Over any other source the view is fused only if the caller allows it and that source
            // is not a stage boundary itself.
            return allowStridedInputView && !isStageBoundaryOp(node.op);
        }
    };
    if (root >= count)
        throw std::runtime_error("Invalid lhs node index in expression.");
    std::vector<uint32_t> stack = {root};
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (forcedBoundaries.count(index) != 0 || region.count(index) != 0)
            continue;
        region.insert(index);
        const ExprNode &node = expr.nodes[index];
        // Operands pass the same test before they are pushed, so this can only fire for the root.
        if (isStageBoundaryOp(node.op) && !isFusableStridedInputView(index))
            throw std::runtime_error("collectFusableRegion called on stage-boundary root.");
        if (isFusionLeafOp(node.op))
            continue;
        // The index is checked before the operand is looked up, so a malformed expression throws
        // even where the walk would have stopped.
        const auto push = [&](uint32_t operand, const char *message) {
            if (operand >= count)
                throw std::runtime_error(message);
            if (isStageBoundaryOp(expr.nodes[operand].op) && !isFusableStridedInputView(operand))
                return;
            if (forcedBoundaries.count(operand) == 0)
                stack.push_back(operand);
        };
        push(node.lhs, "Invalid lhs node index in expression.");
        // These two operands live in fields of their own and may be absent, unlike lhs, which
        // every node that is not a leaf must have. An operand field added to a node type has to be
        // followed here and in collectBoundaryDependencies alike.
        if (node.op == ExprOp::ROPE) {
            if (node.rope_effective_sequence_length_node != kNoExprNode)
                push(node.rope_effective_sequence_length_node,
                     "Invalid RoPE effective sequence length node index in expression.");
            if (node.rope_position_ids_node != kNoExprNode)
                push(node.rope_position_ids_node, "Invalid RoPE position ids node index in expression.");
        }
        if (hasFusionRhs(node.op))
            push(node.rhs, "Invalid rhs node index in expression.");
        if (exprOpIsTernary(node.op))
            push(node.aux, "Invalid aux node index in expression.");
    }
}

// Lists transposes in visiting order and goes on below each one, so nested transposes are reported
// as well. New results are appended; neither the list nor the visited set is cleared.
void collectReachableLogicalTransposeNodes(const PhysicalExpression &expr, uint32_t node,
                                           std::unordered_set<uint32_t> &visited, std::vector<uint32_t> &transposes) {
    static constexpr TransposeWalkMessages kMessages = {
        "collectReachableLogicalTransposeNodes root index out of range.",
        "Malformed expression while collecting logical transposes.",
        "Malformed rhs expression while collecting logical transposes.",
        "Malformed aux expression while collecting logical transposes."};
    walkTransposeOperands(expr, node, visited, kMessages, [&](uint32_t index, const ExprNode &current) {
        if (current.op == ExprOp::TRANSPOSE)
            transposes.push_back(index);
        return !endsTransposeWalk(current.op);
    });
}

// Marks a transpose that has another transpose somewhere beneath it, and does not go below it on
// that path. T1(T2(x)) yields only T1, while T1(x) + T2(y) yields nothing. Transposes behind a
// user kernel do not count, because both walks end there.
void collectUnsupportedLogicalTransposeBoundaries(const PhysicalExpression &expr, uint32_t node,
                                                  std::unordered_set<uint32_t> &visited,
                                                  std::unordered_set<uint32_t> &boundaries) {
    static constexpr TransposeWalkMessages kMessages = {
        "collectUnsupportedLogicalTransposeBoundaries root index out of range.",
        "Malformed expression while collecting unsupported logical transpose boundaries.",
        "Malformed rhs expression while collecting unsupported logical transpose boundaries.",
        "Malformed aux expression while collecting unsupported logical transpose boundaries."};
    walkTransposeOperands(expr, node, visited, kMessages, [&](uint32_t index, const ExprNode &current) {
        if (endsTransposeWalk(current.op))
            return false;
        if (current.op == ExprOp::TRANSPOSE) {
            if (current.lhs == kNoExprNode || current.lhs >= expr.nodes.size())
                throw std::runtime_error("Malformed transpose while collecting unsupported logical transpose boundaries.");
            // The search uses a visited set of its own. With the shared one, a nested transpose
            // already reached along another path would be skipped and this one would wrongly look
            // free of nesting.
            if (subgraphHoldsTranspose(expr, current.lhs)) {
                boundaries.insert(index);
                return false;
            }
        }
        return true;
    });
}

bool regionContainsShapeOnlyOp(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region) {
    for (const uint32_t index : region) {
        if (index >= expr.nodes.size())
            throw std::runtime_error("regionContainsShapeOnlyOp node index out of range.");
        const ExprOp op = expr.nodes[index].op;
        // These operations change the shape and leave the element values alone.
        // planFusedTransposedMaterialization declines a region that holds one.
        if (op == ExprOp::RESHAPE || op == ExprOp::VIEW || op == ExprOp::UNSQ || op == ExprOp::SQZ)
            return true;
    }
    return false;
}

// Answers false for anything but RESHAPE and VIEW, whereas a missing dtype throws instead of
// counting as a mismatch. The source is compared by its output_dtype, so for an input it is the
// type after conversion that matters, not the type of the stored tensor.
bool reshapeAliasPreservesDType(const PhysicalExpression &expr, uint32_t index) {
    if (index >= expr.nodes.size())
        throw std::runtime_error("reshapeAliasPreservesDType node index out of range.");
    const ExprNode &node = expr.nodes[index];
    if (node.op != ExprOp::RESHAPE && node.op != ExprOp::VIEW)
        return false;
    if (node.lhs == kNoExprNode || node.lhs >= expr.nodes.size())
        throw std::runtime_error("Storage alias node is missing a valid source while checking dtype preservation.");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Storage alias node missing resolved output dtype.");
    const ExprNode &source = expr.nodes[node.lhs];
    if (!source.output_dtype.has_value())
        throw std::runtime_error("Storage alias source node missing resolved output dtype.");
    return *node.output_dtype == *source.output_dtype;
}

// Matches a sum over exactly axis 0, with that axis squeezed, taken directly over a MATMUL or GEMM
// whose backward epilogue is not Default. Reduction axes {0,1}, or a reduced axis that is kept, do
// not match. matmulNode is written only on success, and a bad index gives false instead of
// throwing.
bool isMatmulBiasGradientReduction(const PhysicalExpression &expr, uint32_t index, uint32_t &matmulNode) {
    if (index >= expr.nodes.size())
        return false;
    const ExprNode &node = expr.nodes[index];
    if (node.op != ExprOp::RSUM || node.reduction_axes != std::vector<uint64_t>{0} ||
        node.squeeze_axes != std::vector<uint64_t>{0} || node.lhs >= expr.nodes.size())
        return false;
    const ExprNode &product = expr.nodes[node.lhs];
    if ((product.op != ExprOp::MATMUL && product.op != ExprOp::GEMM) ||
        product.matmul_backward_epilogue == MatmulBackwardEpilogue::Default)
        return false;
    matmulNode = node.lhs;
    return true;
}

// Accepts a tree of elementwise arithmetic around a single embedding lookup. embeddingNode carries
// the lookup through the recursion and has to start as kNoExprNode. A false result can leave both
// outputs partly filled, so they must be discarded then.
bool collectEmbeddingRootFusionNodes(const PhysicalExpression &expr, uint32_t index, uint32_t &embeddingNode,
                                     std::unordered_set<uint32_t> &nodes) {
    if (index >= expr.nodes.size())
        return false;
    const ExprNode &node = expr.nodes[index];
    switch (node.op) {
        case ExprOp::EMBEDDING_LOOKUP:
            // Reaching the same lookup through two operands is fine; a second, different lookup
            // rejects the tree.
            if (embeddingNode != kNoExprNode && embeddingNode != index)
                return false;
            embeddingNode = index;
            nodes.insert(index);
            return true;
        // Accepted but not added to nodes, and embeddingNode stays as it was. For a root that is a
        // bare input the call returns true with no lookup found, so the caller must test
        // embeddingNode as well.
        case ExprOp::IN:
        case ExprOp::F32:
            return true;
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL:
        case ExprOp::DIV: {
            const bool accepted = collectEmbeddingRootFusionNodes(expr, node.lhs, embeddingNode, nodes) &&
                                  collectEmbeddingRootFusionNodes(expr, node.rhs, embeddingNode, nodes);
            // An arithmetic node is accepted only if a lookup is known once its operands have been
            // walked. It is inserted after them, so a rejected node never enters the set itself.
            if (!accepted || embeddingNode == kNoExprNode)
                return false;
            nodes.insert(index);
            return true;
        }
        case ExprOp::NEG:
            if (!collectEmbeddingRootFusionNodes(expr, node.lhs, embeddingNode, nodes) || embeddingNode == kNoExprNode)
                return false;
            nodes.insert(index);
            return true;
        default:
            return false;
    }
}

// The ordered set merges equal extents and returns them in key order, so the result does not
// depend on the iteration order of the unordered region.
std::set<TerminalRaggedExtentKey> collectTerminalRaggedExtentKeys(const PhysicalExpression &expr,
                                                                  const std::unordered_set<uint32_t> &region) {
    std::set<TerminalRaggedExtentKey> keys;
    for (const uint32_t index : region) {
        if (index >= expr.nodes.size())
            throw std::runtime_error("Terminal ragged-extent region contains an out-of-range node.");
        const ExprNode &node = expr.nodes[index];
        if (node.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
            continue;
        if (node.rhs == kNoExprNode || node.rhs >= expr.nodes.size())
            throw std::runtime_error("Terminal ragged runtime extent is missing its partition input.");
        const ExprNode &partition = expr.nodes[node.rhs];
        // The key identifies the partition by its input slot, and only an IN node has one to
        // offer.
        if (partition.op != ExprOp::IN)
            throw std::runtime_error("Terminal ragged runtime extent partition carrier must be a direct input.");
        keys.insert({partition.input_slot, node.ragged_runtime_extent_source, node.ragged_runtime_batch_size,
                     node.ragged_runtime_max_active_values, node.ragged_runtime_elements_per_value});
    }
    return keys;
}

void materializeRequiredBoundaryOperand(const PhysicalExpression &expr, uint32_t node, const std::string &role,
                                        const EnsureMaterialized &ensureMaterialized) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Stage-boundary " + role + " out of range.");
    const ExprNode &operand = expr.nodes[node];
    // Only an input read in its stored element type can feed the boundary stage directly. A
    // converting input must be materialized first so that the stage sees the converted values.
    // Everything else, constants included, is materialized too.
    if (operand.op == ExprOp::IN && !isConvertingInput(operand))
        return;
    ensureMaterialized(node);
}

void materializeOptionalBoundaryOperand(const PhysicalExpression &expr, uint32_t node, const std::string &role,
                                        const EnsureMaterialized &ensureMaterialized) {
    // An absent operand is valid here, whereas the required variant treats the same index as out
    // of range.
    if (node == kNoExprNode)
        return;
    if (node >= expr.nodes.size())
        throw std::runtime_error("Stage-boundary " + role + " out of range.");
    const ExprOp op = expr.nodes[node].op;
    // Input leaves and F32 constants are left for the stage to take directly; FILL is not among
    // them and gets materialized.
    if (isFusionInputLeaf(op) || op == ExprOp::F32)
        return;
    ensureMaterialized(node);
}

// Collects the stage-boundary operands that the region reads from outside itself, to be
// materialized before its stage is built. A view that was fused is part of the region and is not
// reported. A forced boundary that is no stage-boundary operation is not reported either, so the
// caller that forced it must materialize it, as planFusedTransposedMaterialization does with its
// transposes.
void collectBoundaryDependencies(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                                 std::unordered_set<uint32_t> &out) {
    const size_t count = expr.nodes.size();
    for (const uint32_t index : region) {
        // Here an invalid region index raises std::out_of_range, while invalid operand indices
        // below raise std::runtime_error.
        const ExprNode &node = expr.nodes.at(index);
        // These nodes have no operands, so their lhs must not reach the range check below.
        if (isFusionInputLeaf(node.op) || node.op == ExprOp::F32 || node.op == ExprOp::FILL)
            continue;
        const auto look = [&](uint32_t operand, const char *message) {
            if (operand >= count)
                throw std::runtime_error(message);
            if (region.count(operand) == 0 && isStageBoundaryOp(expr.nodes[operand].op))
                out.insert(operand);
        };
        look(node.lhs, "Invalid lhs node index in expression.");
        if (node.op == ExprOp::ROPE) {
            if (node.rope_effective_sequence_length_node != kNoExprNode)
                look(node.rope_effective_sequence_length_node,
                     "Invalid RoPE effective sequence length node index in expression.");
            if (node.rope_position_ids_node != kNoExprNode)
                look(node.rope_position_ids_node, "Invalid RoPE position ids node index in expression.");
        }
        if (hasFusionRhs(node.op))
            look(node.rhs, "Invalid rhs node index in expression.");
        if (exprOpIsTernary(node.op))
            look(node.aux, "Invalid aux node index in expression.");
    }
}

}  // namespace VexaImplementation
