// See ExpressionGraphRewriting.h.
#include "DeepLearning/Implementation/Layers/ExpressionGraphRewriting.h"

#include "Utilities/Expression/FusedEquation/NodeOperands.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {

namespace {

// Edits and inspects expression graphs stored as flat node arrays, where an operand is an index
// into the same array and kNoExprNode marks an absent one. Cloning walks a source graph depth
// first and appends each copy after its operands, swapping input nodes for nodes the target
// already holds. It needs the slot lookup that inputBySlot builds, and appendInputNode can create
// the replacement nodes beforehand. The stage-boundary query is a separate, read-only walk over
// the same structure.
ExprOp inputOpOf(NamedInput::Kind kind) {
    switch (kind) {
        case NamedInput::Kind::TENSOR:
            return ExprOp::IN;
        case NamedInput::Kind::RUNTIME_SCALAR:
            return ExprOp::RIN;
        case NamedInput::Kind::TENSOR_RUNTIME_SCALAR:
            return ExprOp::TRIN;
    }
    throw std::runtime_error("Unknown input kind.");
}

bool isInputOp(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

/// Operations that start an execution stage of their own: a softmax, a strided view, everything
/// from the matrix product to the segmented maximum, the causal ragged convolutions, the sum of
/// squares and the ragged softmax backward.
bool startsExecutionStage(ExprOp op) {
    // The range tests below depend on the declaration order of ExprOp: an operation inserted
    // between two range ends counts as a stage start without any edit here.
    const auto value = static_cast<uint16_t>(op);
    return op == ExprOp::SOFTMAX || op == ExprOp::VIEW ||
           (value >= static_cast<uint16_t>(ExprOp::MATMUL) && value <= static_cast<uint16_t>(ExprOp::SEGMENTED_REDUCE_MAX)) ||
           (value >= static_cast<uint16_t>(ExprOp::RAGGED_CONV1D_CAUSAL) &&
            value <= static_cast<uint16_t>(ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER)) ||
           op == ExprOp::RSUMSQ || op == ExprOp::RAGGED_SOFTMAX_BWD;
}

}  // namespace

uint32_t appendInputNode(PhysicalExpression &expression, const std::string &name, NamedInput::Kind kind) {
    ExprNode node;
    node.op = inputOpOf(kind);
    node.input_slot = expression.getOrCreateInputSlot(name, kind);
    expression.nodes.push_back(std::move(node));
    return static_cast<uint32_t>(expression.nodes.size() - 1);
}

std::unordered_map<uint32_t, NamedInput> inputBySlot(const PhysicalExpression &expression) {
    std::unordered_map<uint32_t, NamedInput> bySlot;
    // The inputs are copied, so the map stays valid when the expression gains inputs later. If two
    // inputs shared a slot, emplace would keep the first.
    for (const NamedInput &input : expression.inputs)
        bySlot.emplace(input.slot, input);
    return bySlot;
}

// Works in post-order, because a copy can be finished only once its operands have target indices.
// Say source node 0 is the input "predictions", node 1 reads it, the replacement is 5 and the
// target holds 8 nodes: node 0 resolves to 5, node 1 is appended as 8 reading 5, and `cloned` ends
// as {0:5, 1:8}. The source must be acyclic, since a node is recorded only after its operands.
// Reuse `cloned` only for the same source and target.
uint32_t cloneExpressionNodeWithInputReplacements(const PhysicalExpression &source, uint32_t node,
                                                  PhysicalExpression &target,
                                                  const std::map<std::string, uint32_t> &replacements,
                                                  const std::unordered_map<uint32_t, NamedInput> &inputs,
                                                  uint32_t kernelIndexOffset, std::map<uint32_t, uint32_t> &cloned) {
    const auto known = cloned.find(node);
    if (known != cloned.end())
        return known->second;
    if (node >= source.nodes.size())
        throw std::runtime_error("CustomLayer fused CustomLoss gradient expression has a node index out of range.");
    const ExprNode &original = source.nodes[node];
    if (isInputOp(original.op)) {
        const auto input = inputs.find(original.input_slot);
        if (input == inputs.end())
            throw std::runtime_error("CustomLayer fused CustomLoss gradient expression contains an input node with an unknown slot.");
        // Replacements are matched by input name, not slot. A throw here does not roll back
        // operands already appended to the target.
        const auto replacement = replacements.find(input->second.name);
        if (replacement == replacements.end())
            throw std::runtime_error("CustomLayer fused CustomLoss gradient expression contains unsupported input '" +
                                     input->second.name +
                                     "'. Only the predictions and labels inputs are supported for fused CustomLoss gradients.");
        cloned[node] = replacement->second;
        return replacement->second;
    }
    ExprNode copy = original;
    forEachOperandSlot(copy, [&](uint32_t &operand) {
        if (operand != kNoExprNode)
            operand = cloneExpressionNodeWithInputReplacements(source, operand, target, replacements, inputs,
                                                               kernelIndexOffset, cloned);
    });
    // Kernel indices are relative to their own expression: with an offset of 2, source kernel 1
    // becomes 3. The sentinel is left alone, as shifting it would make it look like a real index.
    if (copy.cuda_kernel_spec_index != kNoExprNode)
        copy.cuda_kernel_spec_index += kernelIndexOffset;
    target.nodes.push_back(std::move(copy));
    const auto index = static_cast<uint32_t>(target.nodes.size() - 1);
    cloned[node] = index;
    return index;
}

bool expressionSubgraphContainsStageBoundary(const PhysicalExpression &expression, uint32_t root) {
    // IN_PROGRESS marks nodes on the current path; the last two states are final answers, which
    // spare shared subgraphs a second walk.
    enum : uint8_t { UNVISITED, IN_PROGRESS, NO_BOUNDARY, BOUNDARY };
    std::vector<uint8_t> state(expression.nodes.size(), UNVISITED);
    const std::function<bool(uint32_t)> visit = [&](uint32_t n) -> bool {
        if (n == kNoExprNode)
            return false;
        if (n >= expression.nodes.size())
            throw std::runtime_error("Expression subgraph references an out-of-range node.");
        if (state[n] == IN_PROGRESS)
            throw std::runtime_error("Expression subgraph contains a cycle.");
        if (state[n] != UNVISITED)
            return state[n] == BOUNDARY;
        const ExprNode &node = expression.nodes[n];
        // A stage start settles the answer, so its operands are not visited. Likewise the search
        // ends at the first boundary found, and nodes beyond it are not checked for range or
        // cycles.
        if (startsExecutionStage(node.op)) {
            state[n] = BOUNDARY;
            return true;
        }
        state[n] = IN_PROGRESS;
        bool found = false;
        for (const auto field : kExprNodeReferenceFields)
            if (visit(node.*field)) {
                found = true;
                break;
            }
        // Only a user kernel's output reads its kernel's inputs.
        if (!found && node.op == ExprOp::CUDA_KERNEL)
            for (const uint32_t input : node.cuda_kernel_input_nodes)
                if (visit(input)) {
                    found = true;
                    break;
                }
        // Replacing IN_PROGRESS here lets a second path reach a shared operand without it being
        // taken for a cycle.
        state[n] = found ? BOUNDARY : NO_BOUNDARY;
        return found;
    };
    return visit(root);
}

}  // namespace VexaImplementation
