// The compilers of the embedding-lookup stage and of the in-place RoPE stage.
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Only the unsigned integer widths count as indices; signed integers and floating types are
// refused, so compileEmbeddingLookup throws for them.
bool isIndexDType(DataType dtype) {
    return dtype == DataType::UINT8 || dtype == DataType::UINT16 || dtype == DataType::UINT32 ||
           dtype == DataType::UINT64;
}

// Also fixes the element type of the whole stage, because compileEmbeddingLookup requires the
// lookup, the epilogue and the output to share the weights' dtype.
bool isWeightsDType(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::BF16 || dtype == DataType::FP32;
}

// Scientific form guarantees a decimal point and an exponent for a finite value, so the "f" suffix
// yields a valid float literal: 0.5 becomes "ValueT(5.00000000000000000e-01f)". The constant is
// rounded to float first and then converted to ValueT, a name the surrounding kernel source has to
// define.
std::string scalarLiteral(double value) {
    std::ostringstream text;
    text << std::scientific << std::setprecision(17) << value;
    return "ValueT(" + text.str() + "f)";
}

// The local IN node reading `slot`, or null.
const ExprNode *inputNodeOfSlot(const PhysicalExpression &expr, uint32_t slot) {
    // Linear scan that returns the first match. The pointer refers into expr.nodes, so it is valid
    // only while that container is left unchanged.
    for (const ExprNode &node : expr.nodes)
        if (node.op == ExprOp::IN && node.input_slot == slot)
            return &node;
    return nullptr;
}

}  // namespace

// Turns the tree under `node` into one C++ expression by recursion, with the lookup result written
// as "v". For ADD(MUL(lookup, IN slot 2), IN slot 3) it returns "((v * arg0[linear]) +
// arg1[linear])". `visiting` holds the nodes on the current path from the root, so the first
// caller passes an empty set.
std::string compileEmbeddingEpilogueExpression(const PhysicalExpression &expr, uint32_t node, uint32_t lookup,
                                               std::unordered_set<uint32_t> &visiting) {
    // Operand indices are passed down unchecked by the recursive calls, so this test is what
    // catches a missing or bad child before expr.nodes is indexed.
    if (node >= expr.nodes.size())
        throw std::runtime_error("Embedding epilogue node index out of range.");
    // Insertion fails only if the node is already on the current path, meaning it is its own
    // descendant; without this test the recursion would not end.
    if (!visiting.insert(node).second)
        throw std::runtime_error("Embedding epilogue expression contains a cycle.");
    const ExprNode &current = expr.nodes[node];
    std::string text;
    const auto binary = [&](const char *symbol) {
        const std::string lhs = compileEmbeddingEpilogueExpression(expr, current.lhs, lookup, visiting);
        const std::string rhs = compileEmbeddingEpilogueExpression(expr, current.rhs, lookup, visiting);
        // The parentheses preserve the shape of the tree whatever the operator precedence: SUB(a,
        // SUB(b, c)) gives "(a - (b - c))", not "a - b - c".
        return "(" + lhs + " " + symbol + " " + rhs + ")";
    };
    // Tested before the op kinds so that recursion stops at the lookup. Its own operands, the
    // indices and weights, are never visited, and EMBEDDING_LOOKUP does not fall through to the
    // unsupported-op error.
    if (node == lookup) {
        text = "v";
    } else if (current.op == ExprOp::IN) {
        // Slots 0 and 1 have no argN name, and the unsigned subtraction below would wrap for them.
        if (current.input_slot < 2)
            throw std::runtime_error("Embedding epilogue may not reference raw indices or weights inputs.");
        // Epilogue arguments are numbered from the first slot after the weights: slot 2 is arg0,
        // slot 5 is arg3. The same offset ties them to epilogueInputDTypes.
        text = "arg" + std::to_string(current.input_slot - 2) + "[linear]";
    } else if (current.op == ExprOp::F32) {
        text = scalarLiteral(current.scalar_fp);
    } else if (current.op == ExprOp::NEG) {
        // The enclosing parentheses keep nested negations apart: NEG(NEG(v)) becomes "(-(-v))"
        // rather than a "--" token.
        text = "(-" + compileEmbeddingEpilogueExpression(expr, current.lhs, lookup, visiting) + ")";
    } else if (current.op == ExprOp::ADD) {
        text = binary("+");
    } else if (current.op == ExprOp::SUB) {
        text = binary("-");
    } else if (current.op == ExprOp::MUL) {
        text = binary("*");
    } else if (current.op == ExprOp::DIV) {
        text = binary("/");
    } else {
        throw std::runtime_error("Embedding epilogue supports only add/sub/mul/div/neg with same-shape tensor inputs "
                                 "and scalar constants.");
    }
    // Leaving the node takes it off the path, so an operand shared by two branches is legal and
    // not mistaken for a cycle. Its text is simply written out once per use.
    visiting.erase(node);
    return text;
}

// Validates the stage first and only then fills the plan, so a malformed stage throws before a
// plan object exists. The checks run in dependency order: node indices before the nodes they name,
// and optional dtypes before they are read.
std::shared_ptr<CompiledEmbeddingLookup> EquationCompiler::compileEmbeddingLookup(const PhysicalExpression &expr) {
    if (expr.inputs.size() < 2)
        throw std::runtime_error("EmbeddingLookup stage must have at least two inputs: indices and weights.");
    const ExprNode &output = stageOutputNode(expr, "EmbeddingLookup");
    // Scans all nodes, not just those reachable from the output, so a second lookup is rejected
    // even when nothing uses it.
    uint32_t lookup = kNoExprNode;
    for (uint32_t i = 0; i < expr.nodes.size(); ++i) {
        if (expr.nodes[i].op != ExprOp::EMBEDDING_LOOKUP)
            continue;
        if (lookup != kNoExprNode)
            throw std::runtime_error("EmbeddingLookup stage may contain only one embedding root.");
        lookup = i;
    }
    if (lookup == kNoExprNode)
        throw std::runtime_error("EmbeddingLookup stage is missing its embedding root.");
    const ExprNode &root = expr.nodes[lookup];
    if (root.lhs >= expr.nodes.size() || root.rhs >= expr.nodes.size())
        throw std::runtime_error("EmbeddingLookup node is missing indices or weights.");
    const ExprNode &indices = expr.nodes[root.lhs];
    const ExprNode &weights = expr.nodes[root.rhs];
    // The fixed positions, indices in slot 0 and weights in slot 1, are what the epilogue's "slot
    // minus 2" argument numbering relies on.
    if (indices.op != ExprOp::IN || indices.input_slot != 0 || weights.op != ExprOp::IN || weights.input_slot != 1)
        throw std::runtime_error(
            "EmbeddingLookup stage inputs must begin with local INPUT nodes for indices and weights.");
    if (!indices.input_tensor_dtype.has_value() || !weights.input_tensor_dtype.has_value() ||
        !root.output_dtype.has_value())
        throw std::runtime_error("EmbeddingLookup stage input/output nodes are missing resolved dtype metadata.");
    if (!output.output_dtype.has_value())
        throw std::runtime_error("EmbeddingLookup stage output node is missing dtype metadata.");
    const DataType weightsDType = *weights.input_tensor_dtype;
    if (!isIndexDType(*indices.input_tensor_dtype))
        throw std::runtime_error("EmbeddingLookup indices dtype must be uint8, uint16, uint32, or uint64.");
    if (!isWeightsDType(weightsDType))
        throw std::runtime_error("EmbeddingLookup weights dtype must be fp16, bf16, or fp32.");
    // The epilogue text combines "v" and the arguments without casts, so there is no place where a
    // differing dtype would be converted.
    if (*root.output_dtype != weightsDType || *output.output_dtype != weightsDType)
        throw std::runtime_error("EmbeddingLookup root fusion currently requires lookup, epilogue, and output dtypes "
                                 "to match weights dtype.");
    auto plan = std::make_shared<CompiledEmbeddingLookup>();
    plan->hasPaddingIndex = root.embedding_has_padding_index;
    plan->paddingIndex = root.embedding_padding_index;
    plan->indicesDType = *indices.input_tensor_dtype;
    plan->weightsDType = weightsDType;
    plan->outputDType = *output.output_dtype;
    // The stage is fused exactly when its output is some node other than the lookup itself. A
    // plain lookup gets neither epilogue text nor epilogue dtypes here.
    const bool fused = lookup != expr.output_node;
    plan->kernelName = fused ? "vexa_expr_embedding_lookup_fused" : "vexa_expr_embedding_lookup";
    if (fused) {
        std::unordered_set<uint32_t> visiting;
        plan->epilogueExpression = compileEmbeddingEpilogueExpression(expr, expr.output_node, lookup, visiting);
        // Walks the slots in order, so epilogueInputDTypes[k] describes slot k + 2, the argument
        // named arg<k> in the expression. Every further input needs an IN node, even one the
        // epilogue text does not mention.
        for (uint32_t slot = 2; slot < expr.inputs.size(); ++slot) {
            const ExprNode *input = inputNodeOfSlot(expr, slot);
            if (input == nullptr)
                throw std::runtime_error("Embedding epilogue input slot missing local INPUT node.");
            if (!input->input_tensor_dtype.has_value())
                throw std::runtime_error("Embedding epilogue input is missing dtype metadata.");
            if (*input->input_tensor_dtype != plan->outputDType)
                throw std::runtime_error("Embedding epilogue tensor inputs must match output dtype.");
            plan->epilogueInputDTypes.push_back(*input->input_tensor_dtype);
        }
    }
    return plan;
}

// Builds one target per stage output, in the order of `outputs`, by matching the pattern ROPE over
// RESHAPE over IN and copying the rotary settings out of the ROPE node. One output that does not
// match makes the whole call throw, so no partial plan is returned.
std::shared_ptr<CompiledInPlaceRope> EquationCompiler::compileInPlaceRope(const PhysicalExpression &expr,
                                                                          const std::vector<CompiledStageOutput> &outputs) {
    if (outputs.empty())
        throw std::runtime_error("In-place RoPE stage requires at least one output.");
    auto plan = std::make_shared<CompiledInPlaceRope>();
    for (const CompiledStageOutput &output : outputs) {
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("In-place RoPE output node index out of range.");
        const ExprNode &rope = expr.nodes[output.node];
        if (rope.op != ExprOp::ROPE)
            throw std::runtime_error("In-place RoPE stage output must be a ROPE node.");
        // Short-circuit order matters: rope.lhs is range-checked before it is used as an index,
        // and the reshape's own operand is checked last so that the next two references are valid.
        if (rope.lhs >= expr.nodes.size() || expr.nodes[rope.lhs].op != ExprOp::RESHAPE ||
            expr.nodes[rope.lhs].lhs >= expr.nodes.size())
            throw std::runtime_error("In-place RoPE stage expects ROPE(RESHAPE(INPUT)).");
        const ExprNode &reshape = expr.nodes[rope.lhs];
        const ExprNode &source = expr.nodes[reshape.lhs];
        if (source.op != ExprOp::IN || source.input_slot == kNoExprNode)
            throw std::runtime_error("In-place RoPE stage reshape source must be an INPUT node.");
        if (!source.input_tensor_dtype.has_value() || !rope.output_dtype.has_value())
            throw std::runtime_error("In-place RoPE stage nodes must have resolved dtypes.");
        // The result takes the place of the input, so its elements must have the same type as
        // those already stored.
        if (*source.input_tensor_dtype != *rope.output_dtype)
            throw std::runtime_error("In-place RoPE requires input and output dtype to match.");
        CompiledInPlaceRopeTarget target;
        target.inputSlot = source.input_slot;
        // The shape comes from the RESHAPE node, since the IN node below it is the tensor before
        // reshaping.
        target.reshapeDims = reshape.reshape_dims;
        RotaryPositionEmbeddingOptions &options = target.options;
        options.sequence_axis = static_cast<int32_t>(rope.rope_sequence_axis);
        options.head_dim_axis = static_cast<int32_t>(rope.rope_head_dim_axis);
        options.rotary_dim = rope.rope_rotary_dim;
        options.base = rope.rope_base;
        options.position_offset = rope.rope_position_offset;
        options.interleaved = rope.rope_interleaved;
        options.inverse = rope.rope_inverse;
        // The node keeps the scaling kind as a plain code, so its numbers have to agree with the
        // values of RotaryScalingKind.
        options.scaling_kind = static_cast<RotaryScalingKind>(rope.rope_scaling_kind);
        options.scaling_factor = rope.rope_scaling_factor;
        options.original_max_position_embeddings = rope.rope_original_max_position_embeddings;
        options.attention_factor = rope.rope_attention_factor;
        options.yarn_beta_fast = rope.rope_yarn_beta_fast;
        options.yarn_beta_slow = rope.rope_yarn_beta_slow;
        options.llama3_low_freq_factor = rope.rope_llama3_low_freq_factor;
        options.llama3_high_freq_factor = rope.rope_llama3_high_freq_factor;
        options.long_rope_short_factors = rope.rope_long_rope_short_factors;
        options.long_rope_long_factors = rope.rope_long_rope_long_factors;
        options.output_dtype = rope.output_dtype;
        options.compute_dtype = rope.compute_dtype;
        options.allow_in_place_materialization = rope.rope_allow_in_place_materialization;
        // The dereference relies on the has_value test above; the options take the optional
        // itself.
        target.outputDType = *rope.output_dtype;
        plan->targets.push_back(std::move(target));
    }
    return plan;
}

}  // namespace VexaImplementation
