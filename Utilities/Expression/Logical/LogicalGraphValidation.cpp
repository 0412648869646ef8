/*
 * Walks a logical graph depth first from its named outputs and throws at the first broken rule.
 * One validator serves the whole call, so its state map spans the outputs and a shared node is
 * checked once. For each node, visit tests arity, payload and permitted edge kinds, then the
 * epilogue, attention and kernel rules, and only then descends into edges and kernel inputs.
 */
#include "Utilities/Expression/Logical/LogicalGraphValidation.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {
namespace {

using Kind = LogicalDependencyKind;

// Both ends are inclusive. The callers rely on the numeric ExprOp codes, so renumbering the
// operations means changing their ranges too.
bool inCodes(ExprOp op, uint16_t first, uint16_t last) {
    const auto value = static_cast<uint16_t>(op);
    return value >= first && value <= last;
}

bool isAttentionFamily(ExprOp op) { return inCodes(op, 103, 107); }
// Code 103 is in the family but not in this range, so kindIsValidFor allows it Alpha but not Beta.
bool isAttentionBackward(ExprOp op) { return inCodes(op, 104, 107); }

// Tells whether an edge kind may appear on the operation, not whether it must. Required edges are
// tested in visit and its helpers.
bool kindIsValidFor(ExprOp op, Kind kind) {
    const auto code = static_cast<uint8_t>(kind);
    // Bounds the code first, so that the last return can take what is left as 16 to 23.
    if (code > 23)
        return false;
    // Decided before the switch, so the per-kind cases do not apply to GEMM: codes 0 to 5 pass and
    // 6 is refused.
    if (op == ExprOp::GEMM)
        return code <= 5;
    switch (kind) {
        case Kind::Lhs: return exprOpIsUnary(op) || exprOpIsBinary(op) || exprOpIsTernary(op);
        case Kind::Rhs: return exprOpIsBinary(op) || exprOpIsTernary(op);
        case Kind::Aux: return exprOpIsTernary(op);
        case Kind::Alpha: return isAttentionFamily(op);
        case Kind::Beta: return isAttentionBackward(op);
        case Kind::MatmulEpilogueAux: return op == ExprOp::MATMUL;
        case Kind::RopeEffectiveSequenceLength:
        case Kind::RopePositionIds: return op == ExprOp::ROPE;
        default: break;
    }
    // For kinds without a case of their own, codes up to 15 suit the whole attention family, while
    // 16 to 23 suit ATTENTION alone.
    if (code <= 15)
        return isAttentionFamily(op);
    return op == ExprOp::ATTENTION;
}

// The two edges come as a pair. With the flag set, a missing one throws; with it clear, a single
// leftover edge throws too.
void requireDependencyFlag(const LogicalExpressionNode &node, bool flag, Kind a, Kind b, const char *label) {
    if (node.hasDependency(a, 0) != flag || node.hasDependency(b, 0) != flag)
        throw std::runtime_error(std::string("Logical ") + label +
                                 " dependency presence does not match its semantic enable flag.");
}

void checkAttentionEdges(const LogicalExpressionNode &node) {
    const ExprNode &e = node.expr;
    requireDependencyFlag(node, e.attention_use_padding_mask, Kind::AttentionSeqLenQ, Kind::AttentionSeqLenKv,
                          "attention padding-mask");
    requireDependencyFlag(node, e.attention_use_ragged_offsets, Kind::AttentionRaggedOffsetQ,
                          Kind::AttentionRaggedOffsetKv, "attention ragged-offset");
    requireDependencyFlag(node, e.attention_use_paged_kv_cache, Kind::AttentionPageTableK, Kind::AttentionPageTableV,
                          "attention paged-KV");
    // The comparison is strict: a probability of 0 requires both edges to be absent, 0.1 requires
    // both to be present.
    requireDependencyFlag(node, e.attention_dropout_probability > 0.0f, Kind::AttentionDropoutSeed,
                          Kind::AttentionDropoutOffset, "attention dropout");
    // Alpha changes its role with the operation. On ATTENTION it is the optional bias; on the rest
    // of the family it is the required upstream gradient, and the bias moves to Beta.
    if (e.op == ExprOp::ATTENTION) {
        if (node.hasDependency(Kind::Alpha, 0) != e.attention_use_bias)
            throw std::runtime_error("Logical attention bias dependency does not match attention_use_bias.");
        // Tests eight edge kinds against one flag, so they must be present together or absent
        // together.
        for (uint8_t code = 16; code <= 23; ++code)
            if (node.hasDependency(static_cast<Kind>(code), 0) != e.attention_use_fp8_forward_scaling)
                throw std::runtime_error(
                    "Logical attention FP8 dependency presence does not match attention_use_fp8_forward_scaling.");
        return;
    }
    if (!node.hasDependency(Kind::Alpha, 0))
        throw std::runtime_error("Logical attention backward node is missing the upstream-gradient dependency.");
    if (node.hasDependency(Kind::Beta, 0) != e.attention_use_bias)
        throw std::runtime_error("Logical attention backward bias dependency does not match attention_use_bias.");
}

void checkCudaKernelWiring(const LogicalExpressionNode &node) {
    const auto &application = node.cudaApplication;
    if (application == nullptr || application->kernel == nullptr)
        throw std::runtime_error("Logical CUDA output is missing its kernel application/specification.");
    const CudaKernelExpression &kernel = *application->kernel;
    // Guards the indexing of outputs() below: with two outputs, index 2 is refused.
    if (node.expr.cuda_kernel_output_index >= kernel.outputs().size())
        throw std::runtime_error("Logical CUDA output index is outside the kernel specification.");
    // An output must state its dtype, and the has_value test keeps the dereference after it valid.
    if (!node.expr.output_dtype.has_value() ||
        *node.expr.output_dtype != kernel.outputs()[node.expr.cuda_kernel_output_index].dtype)
        throw std::runtime_error("Logical CUDA output dtype does not match the kernel output specification.");
    if (application->inputs.size() != kernel.inputs().size())
        throw std::runtime_error("Logical CUDA application ABI input count does not match its kernel specification.");
    for (size_t j = 0; j < kernel.inputs().size(); ++j) {
        const CudaKernelExpression::TensorParamSpec &abi = kernel.inputs()[j];
        // Dereferenced without a null test, relying on LogicalCudaKernelApplication::create; visit
        // reaches these inputs only after this check.
        const LogicalExpressionNode &input = *application->inputs[j];
        const ExprOp op = input.expr.op;
        if (abi.kind == CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR) {
            if (op != ExprOp::TRIN)
                throw std::runtime_error("Logical CUDA tensor-runtime-scalar ABI input has the wrong logical node kind.");
        } else if (abi.kind == CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR) {
            if (op != ExprOp::RIN)
                throw std::runtime_error("Logical CUDA host-runtime-scalar ABI input has the wrong logical node kind.");
        } else if (op == ExprOp::RIN || op == ExprOp::TRIN) {
            // A tensor parameter accepts a computed node as well as a leaf, as long as it is not a
            // runtime scalar.
            throw std::runtime_error("Logical CUDA tensor ABI input is wired to a runtime scalar node.");
        }
        // An input without a dtype passes, unlike an output.
        if (input.expr.output_dtype.has_value() && *input.expr.output_dtype != abi.dtype)
            throw std::runtime_error("Logical CUDA ABI input dtype does not match the kernel specification.");
    }
}

// A node missing from the map is unseen, InProgress while it lies on the current path, and Done
// once everything below it has passed. Keys are raw addresses, so the outputs must keep the graph
// alive during the walk.
class LogicalGraphValidator {
   public:
    void visit(const LogicalNodePtr &node) {
        if (node == nullptr)
            throw std::runtime_error("Logical graph contains a null node.");
        auto [state, inserted] = states.try_emplace(node.get(), InProgress);
        if (!inserted) {
            // Done means a shared node: for x + x the second edge returns here. InProgress means
            // the walk has come back to a node still on its own path.
            if (state->second == Done)
                return;
            throw std::runtime_error("Logical graph contains a cycle.");
        }

        // These two repeat checks made at creation and throw std::invalid_argument, whereas the
        // rules written out in this class throw std::runtime_error.
        validateBasicArity(node->expr.op, node->dependencies);
        requireNoPhysicalReferences(node->expr);
        for (const LogicalDependency &dependency : node->dependencies)
            if (!kindIsValidFor(node->expr.op, dependency.kind))
                throw std::runtime_error(std::string("Logical dependency '") +
                                         logicalDependencyKindName(dependency.kind) + "' is not valid for this ExprOp.");
        const ExprOp op = node->expr.op;
        // Works both ways: a non-default epilogue needs the auxiliary edge, and the default one
        // forbids it.
        if ((op == ExprOp::MATMUL || op == ExprOp::GEMM) &&
            node->hasDependency(Kind::MatmulEpilogueAux, 0) !=
                (node->expr.matmul_backward_epilogue != MatmulBackwardEpilogue::Default))
            throw std::runtime_error(
                "Logical matmul backward epilogue auxiliary dependency does not match epilogue semantics.");
        if (isAttentionFamily(op))
            checkAttentionEdges(*node);
        if (op == ExprOp::CUDA_KERNEL)
            checkCudaKernelWiring(*node);

        for (const LogicalDependency &dependency : node->dependencies)
            visit(dependency.node);
        if (node->cudaApplication != nullptr)
            for (const LogicalNodePtr &input : node->cudaApplication->inputs)
                visit(input);
        // Looked up again because inserts made during the recursion may rehash the map and
        // invalidate `state`. Marking it earlier would hide cycles.
        states[node.get()] = Done;
    }

   private:
    enum State : uint8_t { InProgress = 1, Done = 2 };
    std::unordered_map<const LogicalExpressionNode *, State> states;
};

}  // namespace

void validateLogicalGraph(const std::vector<LogicalNamedOutput> &outputs) {
    if (outputs.empty())
        throw std::invalid_argument("Logical graph validation requires at least one output.");
    LogicalGraphValidator validator;
    std::unordered_set<std::string> names;
    for (const LogicalNamedOutput &output : outputs) {
        // insert reports false for a name already taken. Names must differ, but two outputs may
        // share a root, whose second visit returns at once.
        if (output.name.empty() || !names.insert(output.name).second)
            throw std::runtime_error("Logical graph outputs must have non-empty unique names.");
        validator.visit(output.root);
    }
}

}  // namespace VexaImplementation
