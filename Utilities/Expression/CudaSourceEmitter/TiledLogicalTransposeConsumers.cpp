// Frontier search, sizing and consumer statements of the tiled logical-transpose kernel.
#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The operation goes into error texts as its numeric enum value, so matching a message to an
// operation means looking up that number in ExprOp.
std::string code(ExprOp op) { return std::to_string(static_cast<unsigned>(op)); }

// These are the two 16-bit float types that the pair path can compute in; two such lanes fill one
// 32-bit word. Any other type keeps an output on the scalar emitter.
bool isHalfPair(DataType dtype) { return dtype == DataType::FP16 || dtype == DataType::BF16; }

// Operations that relabel the shape and leave the values alone, so the pair emitter can hand on
// the operand unchanged. VIEW is not in the set: the scalar emitter accepts it, while the pair
// emitter throws on it.
bool isPassThrough(ExprOp op) { return op == ExprOp::RESHAPE || op == ExprOp::UNSQ || op == ExprOp::SQZ; }

bool isGradMask(ExprOp op) {
    return op == ExprOp::MIN_GL || op == ExprOp::MIN_GR || op == ExprOp::MAX_GL || op == ExprOp::MAX_GR;
}

// The unary math operations from NEG to NORMCDF.
bool isUnaryMath(ExprOp op) {
    // This is a range test on the enum's numeric order, so an operation inserted between NEG and
    // NORMCDF is accepted as unary math without any change here, and moving one out of that span
    // drops it.
    const auto value = static_cast<uint16_t>(op);
    return value >= static_cast<uint16_t>(ExprOp::NEG) && value <= static_cast<uint16_t>(ExprOp::NORMCDF);
}

// Input nodes are turned away before the folding helper is asked, so an input is never replaced by
// a literal. Read value only when the result is true.
bool foldsToConstant(const PhysicalExpression &expr, uint32_t node, double &value) {
    const ExprOp op = expr.nodes[node].op;
    if (op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN)
        return false;
    return tryGetEmitterConstantValue(expr, node, value);
}

// Multiplies the dims and returns false instead of wrapping. An empty list gives 1 and a zero dim
// gives 0. On failure result holds only the partial product, so callers must test the return value
// first.
bool product(const std::vector<uint64_t> &dims, uint64_t &result) {
    result = 1;
    for (uint64_t d : dims) {
        // The division tests for overflow before it happens: with result at 2^63 and d = 2,
        // UINT64_MAX / 2 is 2^63 - 1, which is smaller than result, so the product is refused. The
        // d != 0 test also keeps the division itself valid.
        if (d != 0 && result > UINT64_MAX / d)
            return false;
        result *= d;
    }
    return true;
}

// A whole-word load reads the input at its dense index, so only an input bound densely may take
// it; a view is read lane by lane through its own strides. A group recording no layout for the
// input describes it dense.
bool inputIsDenselyLaidOut(const SpecializedBroadcastGroup &group, uint32_t slot) {
    const auto used = std::find(group.usedInputs.begin(), group.usedInputs.end(), slot);
    if (used == group.usedInputs.end())
        return false;
    // usedInputs, inputStrides and inputDims run in parallel, so the slot's position in the first
    // indexes the other two. A slot the group does not list has already been answered with false.
    const size_t position = static_cast<size_t>(used - group.usedInputs.begin());
    if (position >= group.inputStrides.size() || group.inputStrides[position].empty())
        return true;
    if (position >= group.inputDims.size())
        return false;
    const std::vector<uint64_t> &dims = group.inputDims[position];
    const std::vector<uint64_t> &strides = group.inputStrides[position];
    if (strides.size() != dims.size())
        return false;
    const std::vector<uint64_t> dense = packedStrides(dims);
    // An axis of size 1 is only ever indexed at 0, so its stride cannot affect the address and is
    // not compared. For dims {4, 1, 8} the middle stride may hold anything, while the outer two
    // must equal the packed ones.
    for (size_t axis = 0; axis < dims.size(); ++axis)
        if (dims[axis] != 1 && strides[axis] != dense[axis])
            return false;
    return true;
}

}  // namespace

// Collects the TRANSPOSE nodes reachable from the stage's outputs, then accepts them only if each
// swaps exactly the last two axes and already has the output shape. The result is sorted, free of
// duplicates and never empty; nullopt means the stage does not fit this kernel. Broken node
// indices throw instead, because they point to a malformed graph and not to an unsuitable one.
std::optional<std::vector<uint32_t>> tryFindTiledLogicalTransposeConsumerFrontiers(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    const PhysicalExpression &expr = stage.expr;
    if (stage.kind != 0 || stageHasTransposedMaterializedOutput(stage.outputs))
        return std::nullopt;
    if (groups.size() != 1)
        return std::nullopt;
    const SpecializedBroadcastGroup &group = groups.front();
    // The size match between nodeDims and the node list is what lets the shape checks below index
    // nodeDims with any valid node. At least two output dims are needed for there to be a pair of
    // axes to swap.
    if (group.outputIndices.empty() || group.nodeDims.size() != expr.nodes.size() || group.outputDims.size() < 2)
        return std::nullopt;
    if (expressionHasRopeOp(expr))
        return std::nullopt;
    // The group must name every stage output exactly once, in any order. With three outputs, {2,
    // 0, 1} passes, {0, 0, 1} stops at the repeated index, and {0, 1} fails the size comparison
    // after the loop.
    std::unordered_set<uint32_t> covered;
    for (uint32_t index : group.outputIndices) {
        if (index >= stage.outputs.size() || !covered.insert(index).second)
            return std::nullopt;
    }
    if (covered.size() != stage.outputs.size())
        return std::nullopt;
    std::vector<uint32_t> frontiers;
    for (uint32_t index : group.outputIndices) {
        const uint32_t node = stage.outputs[index].node;
        if (node >= expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose consumer output local node out of range.");
        // An output that is itself the transpose has no consuming operation above it, so the whole
        // stage is declined.
        if (expr.nodes[node].op == ExprOp::TRANSPOSE)
            return std::nullopt;
        std::unordered_set<uint32_t> visited;
        collectReachableLogicalTransposeNodes(expr, node, visited, frontiers);
    }
    // The visited set is new for each output, so a transpose shared by two outputs may be appended
    // twice. Sorting first is required, since unique only removes neighbouring duplicates; it also
    // makes the frontier order independent of the output order.
    std::sort(frontiers.begin(), frontiers.end());
    frontiers.erase(std::unique(frontiers.begin(), frontiers.end()), frontiers.end());
    if (frontiers.empty())
        return std::nullopt;
    for (uint32_t t : frontiers) {
        const uint32_t u = expr.nodes[t].lhs;
        if (u >= expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose consumer frontier is missing its lhs.");
        // A transpose below another one is refused: the scalar emitter can stand in a staged value
        // for a frontier, but throws when it meets a transpose that has none.
        std::unordered_set<uint32_t> visited;
        std::vector<uint32_t> nested;
        collectReachableLogicalTransposeNodes(expr, u, visited, nested);
        if (!nested.empty())
            return std::nullopt;
        const std::vector<uint64_t> &in = group.nodeDims[u], &out = group.nodeDims[t];
        const size_t rank = in.size();
        // The frontier must have the full output shape, so no broadcasting takes place between the
        // transpose and the outputs. The rank tests also protect the end() - 2 and rank - 2
        // arithmetic that follows.
        if (rank < 2 || out.size() < 2 || out != group.outputDims || out.size() != rank)
            return std::nullopt;
        // Leading axes must stay in place and the last two must trade sizes: a source of {8, 3, 5}
        // needs a transpose of {8, 5, 3}.
        if (!std::equal(in.begin(), in.end() - 2, out.begin()))
            return std::nullopt;
        if (out[rank - 1] != in[rank - 2] || out[rank - 2] != in[rank - 1])
            return std::nullopt;
    }
    return frontiers;
}

// The storage type comes from the transpose node's own output type, not from its operand. Asking
// about any other kind of node is a caller error and throws.
DataType tiledLogicalTransposeFrontierStorageDType(const PhysicalExpression &expr, uint32_t node) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Tiled logical-transpose frontier index out of range while selecting storage dtype.");
    if (expr.nodes[node].op != ExprOp::TRANSPOSE)
        throw std::runtime_error("Tiled logical-transpose frontier storage dtype requested for a non-transpose node.");
    return requireNodeOutputDType(expr.nodes[node]);
}

// Returns the width in bytes of the widest frontier element, so that one slot size serves all
// frontiers: a one-byte and a two-byte frontier give 2. A stage without frontiers reports 4, which
// packScalars turns into a pack of one.
uint32_t tiledLogicalTransposeConsumerSlotBytes(const PhysicalExecutionStage &stage,
                                                const std::vector<SpecializedBroadcastGroup> &groups) {
    const std::optional<std::vector<uint32_t>> frontiers = tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups);
    if (!frontiers.has_value())
        return 4;
    uint32_t widest = 1;
    for (uint32_t t : *frontiers) {
        if (t >= stage.expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose consumer frontier index out of range while selecting pack width.");
        if (stage.expr.nodes[t].op != ExprOp::TRANSPOSE)
            throw std::runtime_error("Tiled logical-transpose frontier storage dtype requested for a non-transpose node.");
        const uint32_t bytes = scalarStorageTypeSizeBytes(requireNodeOutputDType(stage.expr.nodes[t]));
        // A frontier element wider than 32 bits throws here instead of falling back, and the
        // exception also passes through packScalars and the two counting functions.
        if (bytes > 4)
            throw std::runtime_error(
                "Tiled logical-transpose auto-swizzle currently supports frontier scalar storage types up to 32 bits.");
        widest = std::max(widest, bytes);
    }
    return widest;
}

// Follows a chain of SQZ nodes from the transpose's source down to a tensor input and returns that
// input's slot if its elements can be read by the same flat index. For example, an input of {1, 8,
// 16} squeezed to {8, 16} holds 128 elements at both steps and qualifies. Anything else on the
// way, RESHAPE and UNSQ included, ends the search with nullopt.
std::optional<std::pair<uint32_t, DataType>> tryResolveTiledLogicalTransposeDenseInputLoad(
    const PhysicalExpression &expr, const SpecializedBroadcastGroup &group, uint32_t node,
    const std::vector<uint64_t> &dims, DataType dtype) {
    if (node >= expr.nodes.size() || node >= group.nodeDims.size())
        throw std::runtime_error("Tiled logical-transpose dense-input load source index out of range.");
    uint64_t count = 0;
    if (!product(dims, count))
        return std::nullopt;
    for (;;) {
        const ExprNode &current = expr.nodes[node];
        // Each node on the chain must already carry the requested type, because a whole-word load
        // leaves no place for an element conversion between the input and the transpose.
        if (emittedScalarNodeValueDType(current) != dtype)
            return std::nullopt;
        uint64_t own = 0;
        if (current.op == ExprOp::IN) {
            // The slot range is tested first because the next condition indexes expr.inputs with
            // it. Comparing element counts turns away a broadcast input: {1, 16} feeding {8, 16}
            // has 16 elements against 128.
            if (current.input_slot >= expr.inputs.size() || expr.inputs[current.input_slot].kind != NamedInput::Kind::TENSOR ||
                requireNodeInputTensorDType(current) != dtype || !product(group.nodeDims[node], own) || own != count ||
                !inputIsDenselyLaidOut(group, current.input_slot))
                return std::nullopt;
            return std::make_pair(current.input_slot, dtype);
        }
        if (current.op != ExprOp::SQZ)
            return std::nullopt;
        if (current.lhs >= expr.nodes.size() || current.lhs >= group.nodeDims.size())
            throw std::runtime_error("Tiled logical-transpose dense-input load alias chain is out of range.");
        uint64_t operand = 0;
        if (!product(group.nodeDims[node], own) || !product(group.nodeDims[current.lhs], operand) || own != operand)
            return std::nullopt;
        node = current.lhs;
    }
}

// Chooses the lane type by walking down from the output through pass-through nodes to the first
// node that decides it. A frontier gives the default compute type of its storage, and a unary or
// binary operation gives its own compute type if that is FP16 or BF16. Only this first node is
// looked at; whether the rest of the tree agrees is checked separately.
std::optional<DataType> preferredTiledLogicalTransposeVectorComputeDType(const PhysicalExpression &expr, uint32_t node,
                                                                       const std::unordered_set<uint32_t> &frontiers) {
    for (;;) {
        if (node >= expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose vector dtype node index out of range.");
        const ExprNode &current = expr.nodes[node];
        // Frontiers must be recognised before the operation tests, since a TRANSPOSE matches none
        // of those and would end in nullopt.
        if (frontiers.count(node) != 0) {
            const DataType compute = defaultComputeDType(requireNodeOutputDType(current));
            if (!isHalfPair(compute))
                throw std::runtime_error("Unsupported storage dtype in defaultVectorizedComputeScalarDTypeForStorage.");
            return compute;
        }
        double constant = 0;
        if (foldsToConstant(expr, node, constant) || current.op == ExprOp::TAKE_ALONG_AXIS)
            return std::nullopt;
        if (isPassThrough(current.op)) {
            // The operand index is not checked here; the range test at the top of the next pass
            // does it.
            node = current.lhs;
            continue;
        }
        if (Expression::isUnaryOp(current.op) || Expression::isBinaryOp(current.op)) {
            const DataType compute = requireNodeComputeDType(current);
            return isHalfPair(compute) ? std::optional<DataType>(compute) : std::nullopt;
        }
        return std::nullopt;
    }
}

// Decides whether the whole tree under a node can be emitted as pairs of the given type. One
// unsuitable node makes every node above it unsuitable, so the output then stays scalar. The memo
// is keyed by node alone, so a map may be reused only with the same frontier set and the same
// dtype.
bool canVectorizeTiledLogicalTransposeConsumerNode(const PhysicalExpression &expr, uint32_t node,
                                                   const std::unordered_set<uint32_t> &frontiers, DataType dtype,
                                                   std::unordered_map<uint32_t, bool> &memo) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Tiled logical-transpose vector eligibility node index out of range.");
    if (const auto found = memo.find(node); found != memo.end())
        return found->second;
    const ExprNode &current = expr.nodes[node];
    double constant = 0;
    bool eligible = false;
    // These leaves qualify whatever their own type is, because the pair emitter produces each of
    // them in the lane type: it recasts a frontier and builds constants and runtime scalars
    // directly in that type.
    if (frontiers.count(node) != 0 || foldsToConstant(expr, node, constant) || current.op == ExprOp::RIN ||
        current.op == ExprOp::TRIN || current.op == ExprOp::F32 || current.op == ExprOp::FILL) {
        eligible = true;
    } else if (isPassThrough(current.op)) {
        eligible = canVectorizeTiledLogicalTransposeConsumerNode(expr, current.lhs, frontiers, dtype, memo);
    } else {
        const ExprOp op = current.op;
        const bool arithmetic = op == ExprOp::ADD || op == ExprOp::SUB || op == ExprOp::MUL || op == ExprOp::DIV ||
                                op == ExprOp::POW || op == ExprOp::MIN || op == ExprOp::MAX || isGradMask(op);
        // The node must compute in exactly the lane type. In an FP16 tree, an ADD that computes in
        // FP32 is refused, since evaluating it in half lanes would change its precision.
        if ((arithmetic || isUnaryMath(op)) && current.compute_dtype == dtype) {
            eligible = canVectorizeTiledLogicalTransposeConsumerNode(expr, current.lhs, frontiers, dtype, memo) &&
                       (!arithmetic || canVectorizeTiledLogicalTransposeConsumerNode(expr, current.rhs, frontiers, dtype, memo));
        }
    }
    memo[node] = eligible;
    return eligible;
}

// Gives the lane type for one output, or nullopt if it must be emitted as scalars. A MUL computing
// in FP16 over a frontier and a constant yields FP16; replace the constant by an ADD computing in
// FP32 and the second check rejects the whole output. A pack of one leaves no second lane to fill,
// so it is answered at once.
std::optional<DataType> tiledLogicalTransposeConsumerVectorComputeDType(const PhysicalExpression &expr,
                                                                       uint32_t outputNode,
                                                                       const std::vector<uint32_t> &frontiers,
                                                                       uint32_t packScalars) {
    if (packScalars == 1)
        return std::nullopt;
    const std::unordered_set<uint32_t> frontierSet(frontiers.begin(), frontiers.end());
    const std::optional<DataType> preferred =
        preferredTiledLogicalTransposeVectorComputeDType(expr, outputNode, frontierSet);
    if (!preferred.has_value() || !isHalfPair(*preferred))
        return std::nullopt;
    // The memo starts empty for each output because the preferred type can differ from one output
    // to the next.
    std::unordered_map<uint32_t, bool> memo;
    if (!canVectorizeTiledLogicalTransposeConsumerNode(expr, outputNode, frontierSet, *preferred, memo))
        return std::nullopt;
    return preferred;
}

// Emits a node by recursion: operands write their declarations to out first, then the node writes
// its own, and the returned text names the value for the parent to cast. The returned value has
// the type given by emittedScalarNodeValueDType. Nothing remembers earlier visits, so a node with
// two parents is written twice, and the shared counter must be passed along to keep the generated
// names apart.
std::string emitTiledLogicalTransposeConsumerScalarValue(
    std::ostream &out, const PhysicalExpression &expr, const SpecializedBroadcastGroup &group, uint32_t node,
    const std::string &logicalIndex, const std::vector<uint64_t> &logicalDims,
    const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> &frontierValues, const std::string &indent,
    bool use32, uint64_t &counter) {
    if (node >= expr.nodes.size() || node >= group.nodeDims.size())
        throw std::runtime_error("Tiled logical-transpose consumer emitter node index out of range.");
    const ExprNode &current = expr.nodes[node];
    const DataType type = emittedScalarNodeValueDType(current);
    // A staged frontier ends the recursion without a declaration of its own, so the transpose's
    // source is not emitted here.
    if (const auto staged = frontierValues.find(node); staged != frontierValues.end())
        return castScalarExpr(staged->second.value, staged->second.dtype, type);
    const std::string suffix = nextIndexMappedSuffix(node, "", counter);
    const std::string name = CudaSourceEmitter::ref(node) + suffix;
    const auto operand = [&](uint32_t child, const std::vector<uint64_t> &dims, DataType wanted) {
        if (child >= expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose consumer emitter node index out of range.");
        const std::string value = emitTiledLogicalTransposeConsumerScalarValue(out, expr, group, child, logicalIndex, dims,
                                                                               frontierValues, indent, use32, counter);
        return castScalarExpr(value, emittedScalarNodeValueDType(expr.nodes[child]), wanted);
    };
    std::string value;
    double constant = 0;
    if (current.op == ExprOp::F32 || current.op == ExprOp::FILL || foldsToConstant(expr, node, constant)) {
        // When the operation is F32 or FILL, the condition above stops before calling the folding
        // helper and constant is still 0, so the number has to be taken from the node.
        if (current.op == ExprOp::F32 || current.op == ExprOp::FILL)
            constant = current.scalar_fp;
        value = castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, type);
    } else {
        switch (current.op) {
            case ExprOp::IN: {
                const std::string offset = "offset" + suffix;
                // Writes the offset declaration ahead of the load that uses it. The offset maps
                // the flat index in logicalDims to the input's own dims, which is how a smaller,
                // broadcast input finds its element.
                emitBroadcastOffsetForDomain(out, group.nodeDims[node], logicalDims, logicalIndex, offset, indent, use32);
                value = castScalarExpr("in" + std::to_string(current.input_slot) + "[" + offset + "]",
                                       requireNodeInputTensorDType(current), type);
                break;
            }
            case ExprOp::RIN:
                // For RIN the kernel parameter is itself the value, whereas TRIN below treats its
                // parameter as an address and reads element 0 through a typed pointer.
                value = castScalarExpr("in" + std::to_string(current.input_slot), requireNodeInputTensorDType(current), type);
                break;
            case ExprOp::TRIN:
                value = castScalarExpr("reinterpret_cast<const " + scalarStorageType(requireNodeInputTensorDType(current)) +
                                           "*>(in" + std::to_string(current.input_slot) + ")[0]",
                                       requireNodeInputTensorDType(current), type);
                break;
            case ExprOp::RESHAPE:
            case ExprOp::VIEW:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                if (current.lhs >= group.nodeDims.size())
                    throw std::runtime_error("Tiled logical-transpose consumer emitter node index out of range.");
                // The flat index stays the same while the dims change to the operand's, because
                // reshaping keeps element order: index 4 is the same element in {6} and in {2, 3}.
                // No declaration is written; the operand's value is only cast.
                return operand(current.lhs, group.nodeDims[current.lhs], type);
            case ExprOp::ROPE:
                throw std::runtime_error(
                    "Tiled logical-transpose consumer emission does not support RoPE in the same fused stage yet.");
            case ExprOp::TRANSPOSE:
                throw std::runtime_error("Unsupported logical transpose pattern for auto-swizzled fused emission.");
            default:
                if (!Expression::isUnaryOp(current.op) && !Expression::isBinaryOp(current.op) && current.op != ExprOp::WHERE)
                    throw std::runtime_error("Unsupported op in tiled logical-transpose consumer emitter: " + code(current.op));
                // The callback writes each operand's statements to out while this expression is
                // being built, so they come before the declaration that uses them. Elementwise
                // operands keep the current logicalDims, and inputs below them broadcast against
                // that domain.
                value = emitElementwiseNodeValue(current, [&](uint32_t child, DataType wanted) {
                    return operand(child, logicalDims, wanted);
                });
        }
    }
    out << indent << "const " << scalarStorageType(type) << " " << name << " = " << value << ";\n";
    return name;
}

// Pair counterpart of the scalar emitter, to be called only for trees that
// canVectorizeTiledLogicalTransposeConsumerNode accepted with the same lane type. It needs no
// index or dims, because tensor data reaches it only through the staged frontier pairs.
std::string emitTiledLogicalTransposeConsumerVectorValue(
    std::ostream &out, const PhysicalExpression &expr, uint32_t node,
    const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierVectorValue> &frontierValues,
    const std::string &indent, DataType laneDType, uint64_t &counter) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Tiled logical-transpose vector emitter node index out of range.");
    const ExprNode &current = expr.nodes[node];
    const std::string pair = logicalTransposeVectorComputeType(laneDType);
    if (const auto staged = frontierValues.find(node); staged != frontierValues.end()) {
        if (staged->second.laneDType == laneDType)
            return staged->second.value;
        const std::string name = "tv_cast" + std::to_string(node) + nextIndexMappedSuffix(node, "", counter);
        // Every type other than FP16 takes the bfloat packing, so laneDType must be one of the two
        // half types.
        const char *pack = laneDType == DataType::FP16 ? "__halves2half2(" : "__halves2bfloat162(";
        const auto lane = [&](const char *member) {
            // Each lane is converted by way of FP32, which represents every FP16 and BF16 value
            // exactly, so rounding can occur only in the final step to the lane type.
            return castScalarExpr(castScalarExpr(staged->second.value + member, staged->second.laneDType, DataType::FP32),
                                  DataType::FP32, laneDType);
        };
        out << indent << "const " << pair << " " << name << " = " << pack << lane(".x") << ", " << lane(".y") << ");\n";
        return name;
    }
    const std::string name = "tv" + std::to_string(node) + nextIndexMappedSuffix(node, "", counter);
    const auto operand = [&](uint32_t child) {
        return emitTiledLogicalTransposeConsumerVectorValue(out, expr, child, frontierValues, indent, laneDType, counter);
    };
    std::string value;
    double constant = 0;
    const ExprOp op = current.op;
    if (op == ExprOp::F32 || op == ExprOp::FILL || foldsToConstant(expr, node, constant)) {
        value = emitVector2ScalarLiteral(op == ExprOp::F32 || op == ExprOp::FILL ? current.scalar_fp : constant, laneDType);
    } else if (op == ExprOp::RIN || op == ExprOp::TRIN) {
        value = emitVector2RuntimeScalarValue(expr, current, laneDType);
    } else if (isPassThrough(op)) {
        return operand(current.lhs);
    } else if (op == ExprOp::IN || op == ExprOp::ROPE || op == ExprOp::VIEW || op == ExprOp::TRANSPOSE) {
        throw std::runtime_error("Unsupported node in vectorized tiled logical-transpose consumer emitter: " + code(op));
    } else if (op == ExprOp::ADD || op == ExprOp::SUB || op == ExprOp::MUL || op == ExprOp::DIV || op == ExprOp::MIN ||
               op == ExprOp::MAX || op == ExprOp::POW || isGradMask(op)) {
        // Two separate initialisers fix the order in which the operands write their statements and
        // advance the counter. As nested call arguments they could run in either order, and the
        // generated text could then differ between compilers.
        const std::string a = operand(current.lhs), b = operand(current.rhs);
        switch (op) {
            case ExprOp::ADD: value = emitVector2Add(a, b); break;
            case ExprOp::SUB: value = emitVector2Sub(a, b); break;
            case ExprOp::MUL: value = emitVector2Mul(a, b); break;
            case ExprOp::DIV: value = emitVector2Div(a, b); break;
            case ExprOp::MIN: value = emitVector2Min(a, b); break;
            case ExprOp::MAX: value = emitVector2Max(a, b); break;
            case ExprOp::POW: value = emitVector2Pow(a, b, laneDType); break;
            // Only the four gradient masks get here, since the enclosing condition admits nothing
            // else beyond the cases listed above.
            default: value = emitVector2MinMaxGradMask(op, a, b, laneDType);
        }
    } else if (isUnaryMath(op)) {
        value = emitVector2Unary(op, operand(current.lhs), laneDType);
    } else {
        throw std::runtime_error("Unsupported op in vectorized tiled logical-transpose consumer emitter: " + code(op));
    }
    out << indent << "const " << pair << " " << name << " = " << value << ";\n";
    return name;
}

namespace TiledLogicalTransposeConsumer {

// Number of frontier elements that share a 32-bit word: slots of 1, 2 and 4 bytes give 4, 2 and 1.
// The slot size is at least 1, so the division is always defined.
uint32_t packScalars(const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    return std::max<uint32_t>(1, 4 / tiledLogicalTransposeConsumerSlotBytes(stage, groups));
}

// Counts the frontiers whose source can be loaded a whole word at a time. It repeats the frontier
// search and the load test on its own and emits nothing.
uint32_t densePackedInputLoadCount(const PhysicalExecutionStage &stage,
                                   const std::vector<SpecializedBroadcastGroup> &groups) {
    const std::optional<std::vector<uint32_t>> frontiers = tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups);
    if (!frontiers.has_value())
        return 0;
    const uint32_t slotBytes = tiledLogicalTransposeConsumerSlotBytes(stage, groups);
    if (std::max<uint32_t>(1, 4 / slotBytes) == 1)
        return 0;
    // Taking the first group is valid because the frontier search succeeds only when there is
    // exactly one.
    const SpecializedBroadcastGroup &group = groups.front();
    uint32_t count = 0;
    for (uint32_t t : *frontiers) {
        if (t >= stage.expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose packed-load debug frontier index out of range.");
        const uint32_t u = stage.expr.nodes[t].lhs;
        if (u >= stage.expr.nodes.size() || u >= group.nodeDims.size())
            throw std::runtime_error("Tiled logical-transpose packed-load debug frontier source out of range.");
        const DataType dtype = requireNodeOutputDType(stage.expr.nodes[t]);
        const auto load = tryResolveTiledLogicalTransposeDenseInputLoad(stage.expr, group, u, group.nodeDims[u], dtype);
        // The element must fill a whole slot. If a one-byte frontier shares the stage with a
        // two-byte one, the slot is 2 bytes and the one-byte frontier is not counted, even when
        // its input is dense.
        if (load.has_value() && scalarStorageTypeSizeBytes(load->second) == slotBytes)
            ++count;
    }
    return count;
}

// Counts the outputs that pass the same lane type decision used to choose pair emission. Each
// output is judged alone, so one stage can mix vectorized and scalar outputs.
uint32_t vectorizedOutputCount(const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups) {
    const std::optional<std::vector<uint32_t>> frontiers = tryFindTiledLogicalTransposeConsumerFrontiers(stage, groups);
    if (!frontiers.has_value())
        return 0;
    const uint32_t pack = packScalars(stage, groups);
    if (pack < 2)
        return 0;
    uint32_t count = 0;
    for (uint32_t index : groups.front().outputIndices) {
        if (index >= stage.outputs.size())
            throw std::runtime_error("Tiled logical-transpose vector debug output index out of range.");
        const uint32_t node = stage.outputs[index].node;
        if (node >= stage.expr.nodes.size())
            throw std::runtime_error("Tiled logical-transpose vector debug output node index out of range.");
        if (tiledLogicalTransposeConsumerVectorComputeDType(stage.expr, node, *frontiers, pack).has_value())
            ++count;
    }
    return count;
}

}  // namespace TiledLogicalTransposeConsumer

}  // namespace VexaImplementation
