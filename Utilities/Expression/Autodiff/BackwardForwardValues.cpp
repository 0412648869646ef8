// Forward values inside the backward graph, and the backward of fused matmul activation epilogues.
#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"

#include <stdexcept>

namespace VexaImplementation {

// Tries the base name, then base_1, base_2 and so on until no input of the backward expression has
// the name. Inputs of every kind count, including the forward inputs the constructor copied in, so
// a saved value can't be bound to an unrelated input. Nothing is reserved here: the caller must
// create the slot before asking for another name, or both requests can get the same answer.
std::string BackwardGraphBuilder::uniqueInputName(const std::string &base) const {
    const auto taken = [&](const std::string &name) {
        for (const NamedInput &input : expression_.inputs)
            if (input.name == name)
                return true;
        return false;
    };
    if (!taken(base))
        return base;
    for (uint64_t suffix = 1;; ++suffix) {
        const std::string candidate = base + "_" + std::to_string(suffix);
        if (!taken(candidate))
            return candidate;
    }
}

// Translates a forward node index into a backward node with the same value. The cache comes first,
// then a name bound by the caller; after that, leaves and shape aliases are rebuilt in the
// backward graph, and any other op becomes a saved input. A RESHAPE of a MUL therefore saves only
// the MUL and repeats the RESHAPE on top of it.
uint32_t BackwardGraphBuilder::forwardValue(uint32_t forwardNode) {
    if (forwardNode >= forward_.nodes.size())
        throw std::runtime_error("Autodiff forwardValue node index out of range.");
    if (const auto cached = forwardValueNodes_.find(forwardNode); cached != forwardValueNodes_.end())
        return cached->second;
    // A caller's binding is looked up before the op is examined, so it also applies to aliases and
    // leaves, and the operands below a bound node are never visited.
    if (retainedValueNames_ != nullptr) {
        if (const auto retained = retainedValueNames_->find(forwardNode); retained != retainedValueNames_->end())
            return bindForwardValueInput(forwardNode, retained->second);
    }
    const ExprNode &source = forward_.nodes[forwardNode];
    switch (source.op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32: {
            // The input slot in the copied node remains correct because the backward input list
            // starts as a copy of the forward one.
            const uint32_t copy = append(source);
            forwardValueNodes_[forwardNode] = copy;
            return copy;
        }
        case ExprOp::RESHAPE:
        case ExprOp::VIEW:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::TRANSPOSE: {
            if (source.lhs == kNoExprNode)
                throw std::runtime_error("Malformed non-executing forward alias requested by autodiff.");
            // The copy keeps the axes and dimensions, but its operand fields still hold forward
            // indices. Those would name unrelated nodes here, so lhs is translated and the other
            // two are cleared.
            ExprNode copy = source;
            copy.lhs = forwardValue(source.lhs);
            copy.rhs = kNoExprNode;
            copy.aux = kNoExprNode;
            const uint32_t index = append(copy);
            forwardValueNodes_[forwardNode] = index;
            return index;
        }
        case ExprOp::RAGGED_VALUEWISE_EXTENT: {
            if (source.lhs == kNoExprNode || source.rhs == kNoExprNode)
                throw std::runtime_error("Malformed ragged forward-value extent requested by autodiff.");
            // Both the values and the offsets are operands, so each is translated on its own and
            // may add its own saved input.
            ExprNode copy = source;
            copy.lhs = forwardValue(source.lhs);
            copy.rhs = forwardValue(source.rhs);
            copy.aux = kNoExprNode;
            const uint32_t index = append(copy);
            forwardValueNodes_[forwardNode] = index;
            return index;
        }
        default:
            // The name is the prefix, the scope and the forward index, so node 7 in scope "a_"
            // ends in "a_7", with a further suffix if that name is taken.
            return bindForwardValueInput(
                forwardNode, uniqueInputName(kSavedForwardValuePrefix + savedValueScope_ + std::to_string(forwardNode)));
    }
}

// Makes the backward input for a saved forward output and reports it to the caller as a
// requirement. Names supplied by the caller are reported too, not only generated ones. The cache
// check keeps this to one input and one requirement per forward node.
uint32_t BackwardGraphBuilder::bindForwardValueInput(uint32_t forwardNode, const std::string &name) {
    if (name.empty())
        throw std::runtime_error("Saved forward value binding has an empty backward input name.");
    if (const auto cached = forwardValueNodes_.find(forwardNode); cached != forwardValueNodes_.end())
        return cached->second;
    const ExprNode &source = forward_.nodes.at(forwardNode);
    std::optional<DataType> dtype = source.output_dtype;
    // Without a declared output dtype, a comparison or logical op is typed BOOLEAN, since its
    // input dtype would describe the operands and not the result. Other ops fall back to the input
    // dtype, which may itself be unset.
    if (!dtype.has_value())
        dtype = exprOpIsComparison(source.op) || exprOpIsLogical(source.op) ? std::optional<DataType>(DataType::BOOLEAN) : source.input_tensor_dtype;
    ExprNode node;
    node.op = ExprOp::IN;
    node.input_slot = expression_.getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
    node.input_tensor_dtype = dtype;
    node.output_dtype = dtype;
    const uint32_t index = append(node);
    forwardValueNodes_[forwardNode] = index;
    forwardValueRequirements_->push_back({forwardNode, name, ForwardValueRequirement::Kind::NODE_OUTPUT, {}});
    return index;
}

// Binds the auxiliary value of a fused GELU matmul. The node's index is recovered from its
// address, so m must be a reference to an element of forward_.nodes; a copy of the node is
// rejected.
uint32_t BackwardGraphBuilder::bindForwardEpilogueAuxInput(const ExprNode &m) {
    if (!m.matmul_forward_epilogue_aux || m.matmul_epilogue != MatmulEpilogue::Gelu)
        throw std::runtime_error(
            "Autodiff requested a matmul forward epilogue auxiliary value from a node that does not provide one.");
    const ExprNode *first = forward_.nodes.data();
    if (forward_.nodes.empty() || &m < first || &m >= first + forward_.nodes.size())
        throw std::runtime_error("Autodiff could not identify the forward matmul epilogue node.");
    const auto forwardIndex = static_cast<uint32_t>(&m - first);
    if (const auto cached = epilogueAuxNodes_.find(forwardIndex); cached != epilogueAuxNodes_.end())
        return cached->second;
    const std::string name =
        uniqueInputName(kSavedForwardMatmulEpilogueAuxPrefix + savedValueScope_ + std::to_string(forwardIndex));
    const std::optional<DataType> dtype = m.output_dtype.has_value() ? m.output_dtype : m.input_tensor_dtype;
    ExprNode node;
    node.op = ExprOp::IN;
    node.input_slot = expression_.getOrCreateInputSlot(name, NamedInput::Kind::TENSOR);
    node.input_tensor_dtype = dtype;
    node.output_dtype = dtype;
    const uint32_t index = append(node);
    // This cache is separate from forwardValueNodes_ because one forward node can need both its
    // output and its auxiliary value, which are different tensors with different requirement
    // kinds.
    epilogueAuxNodes_[forwardIndex] = index;
    forwardValueRequirements_->push_back({forwardIndex, name, ForwardValueRequirement::Kind::MATMUL_EPILOGUE_AUX, {}});
    return index;
}

// Turns the gradient of the activated matmul output into the gradient before the activation.
// Without an epilogue g passes through. Only GELU with a retained auxiliary value continues; RELU
// passes the first check but is refused by the second.
uint32_t BackwardGraphBuilder::applyForwardMatmulEpilogueBackward(const ExprNode &m, uint32_t g) {
    if (m.matmul_epilogue == MatmulEpilogue::Default)
        return g;
    if (m.matmul_epilogue != MatmulEpilogue::Relu && m.matmul_epilogue != MatmulEpilogue::Gelu)
        throw std::runtime_error("Unsupported matmul epilogue in autodiff.");
    if (m.matmul_epilogue != MatmulEpilogue::Gelu || !m.matmul_forward_epilogue_aux)
        throw std::runtime_error(
            "Autodiff matmul activation backward has no retained real-forward prerequisite; keep the activation unfused "
            "or provide an explicit forward auxiliary state.");
    const uint32_t x = bindForwardEpilogueAuxInput(m);
    // When g is itself a plain matmul, the derivative is attached to a copy of it, and the
    // element-wise nodes below are not built.
    const uint32_t fused = duplicateMatmulWithBackwardEpilogue(g, x, MatmulBackwardEpilogue::DGelu);
    if (fused != kNoExprNode)
        return fused;
    // The derivative of the tanh form of GELU, element-wise.
    const double c = 0.7978845608028654;
    const uint32_t x2 = binary(ExprOp::MUL, x, x);
    const uint32_t x3 = binary(ExprOp::MUL, x2, x);
    const uint32_t t = unary(ExprOp::TANH,
                             binary(ExprOp::MUL, scalar(c), binary(ExprOp::ADD, x, binary(ExprOp::MUL, scalar(0.044715), x3))));
    const uint32_t s = binary(ExprOp::SUB, scalar(1.0), binary(ExprOp::MUL, t, t));
    // The factor 0.134145 is 3 times 0.044715, from differentiating the cubic term. With h and q
    // below, x = 0 gives t = 0, h = 0.5 and q = 0, so the result is half of g.
    const uint32_t k = binary(ExprOp::MUL, scalar(c), binary(ExprOp::ADD, scalar(1.0), binary(ExprOp::MUL, scalar(0.134145), x2)));
    const uint32_t h = binary(ExprOp::MUL, scalar(0.5), binary(ExprOp::ADD, scalar(1.0), t));
    const uint32_t q = binary(ExprOp::MUL, binary(ExprOp::MUL, scalar(0.5), x), binary(ExprOp::MUL, s, k));
    return binary(ExprOp::MUL, g, binary(ExprOp::ADD, h, q));
}

// Returns kNoExprNode, not an error, when x can't take the epilogue: it is no MATMUL or GEMM,
// already has an epilogue, or is bound to packed rows. The caller then builds the derivative
// another way.
uint32_t BackwardGraphBuilder::duplicateMatmulWithBackwardEpilogue(uint32_t x, uint32_t aux, MatmulBackwardEpilogue epilogue) {
    if (x >= expression_.nodes.size())
        return kNoExprNode;
    const ExprNode &source = expression_.nodes[x];
    if ((source.op != ExprOp::MATMUL && source.op != ExprOp::GEMM) || source.matmul_epilogue != MatmulEpilogue::Default ||
        source.matmul_backward_epilogue != MatmulBackwardEpilogue::Default ||
        source.matmul_packed_row_binding != MatmulPackedRowBinding::None)
        return kNoExprNode;
    // Copied by value because the unary calls below append to the same node vector, which may
    // reallocate and leave the source reference dangling. The original matmul also stays unchanged
    // for its other users.
    ExprNode copy = source;
    // Each transpose flag is replaced by an explicit TRANSPOSE node, so the fused node carries no
    // transpose flags.
    if (copy.transpose_lhs) {
        copy.lhs = unary(ExprOp::TRANSPOSE, copy.lhs);
        copy.transpose_lhs = false;
    }
    if (copy.transpose_rhs) {
        copy.rhs = unary(ExprOp::TRANSPOSE, copy.rhs);
        copy.transpose_rhs = false;
    }
    if (copy.transpose_aux) {
        copy.aux = unary(ExprOp::TRANSPOSE, copy.aux);
        copy.transpose_aux = false;
    }
    copy.matmul_epilogue_aux = aux;
    copy.matmul_backward_epilogue = epilogue;
    return append(copy);
}

// Multiplies g by a constant factor and, when present, by the forward value of the factor node.
// Factor 2 without a node gives 2 * g; with a node it gives (2 * value) * g. A factor of 1.0 adds
// no scalar node.
uint32_t BackwardGraphBuilder::buildScaledByGemmFactor(uint32_t factorNode, double factor, uint32_t g) {
    if (factorNode == kNoExprNode)
        return factor == 1.0 ? g : binary(ExprOp::MUL, scalar(factor), g);
    uint32_t value = forwardValue(factorNode);
    if (factor != 1.0)
        value = binary(ExprOp::MUL, scalar(factor), value);
    return binary(ExprOp::MUL, value, g);
}

}  // namespace VexaImplementation
