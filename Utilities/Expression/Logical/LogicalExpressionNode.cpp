/*
 * Builds logical graph nodes and refuses malformed ones with std::invalid_argument. The
 * makeLogical factories fill an ExprNode payload and pass it with their operand edges to
 * LogicalExpressionNode::create, which checks the payload, sorts the edges and matches the
 * bindings to the operation before the private constructor runs. The sorted, duplicate-free edge
 * list made there is what dependency() needs for its binary search. Kernel applications are
 * checked in their own create and then attached to output nodes.
 */
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

bool isInputOp(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

// Sorts in place, so callers may list edges in whatever order suits them. The per-edge checks run
// first and therefore win over the duplicate error.
void normalizeDependencies(std::vector<LogicalDependency> &dependencies) {
    for (const LogicalDependency &dependency : dependencies) {
        if (dependency.kind == LogicalDependencyKind::Count)
            throw std::invalid_argument("Logical dependency kind cannot be the Count sentinel.");
        // Refusing null here lets the unary, binary and ternary factories pass their operands on
        // unchecked.
        if (dependency.node == nullptr)
            throw std::invalid_argument("Logical dependency cannot be null.");
        // With ordinals held at zero, a second edge of the same kind has an equal key and counts
        // as a duplicate below.
        if (dependency.ordinal != 0)
            throw std::invalid_argument("Logical scalar dependency ordinals must be zero.");
    }
    // Compares the kind first and the ordinal second. dependency() searches with the same key, so
    // the two must change together.
    const auto key = [](const LogicalDependency &d) { return std::pair(static_cast<uint8_t>(d.kind), d.ordinal); };
    std::sort(dependencies.begin(), dependencies.end(),
              [&](const LogicalDependency &a, const LogicalDependency &b) { return key(a) < key(b); });
    // adjacent_find compares neighbours only and so needs the sort: edges given as Rhs, Lhs, Rhs
    // end up with the two Rhs entries side by side.
    const auto duplicate = std::adjacent_find(dependencies.begin(), dependencies.end(),
                                              [&](const LogicalDependency &a, const LogicalDependency &b) {
                                                  return key(a) == key(b);
                                              });
    if (duplicate != dependencies.end())
        throw std::invalid_argument("Logical node contains duplicate dependency roles.");
}

// Ignores the ordinal, which normalizeDependencies has already held to zero in nodes that come
// through create.
bool hasMainEdge(const std::vector<LogicalDependency> &dependencies, LogicalDependencyKind kind) {
    return std::any_of(dependencies.begin(), dependencies.end(),
                       [kind](const LogicalDependency &d) { return d.kind == kind; });
}

}  // namespace

// kNoExprNode marks an empty reference. The loop reads the fields through member pointers in a
// table, so a further scalar reference field is covered here once it has a row in
// kScalarDependencyDescriptors. The slots and the kernel input list are tested one by one after
// it.
void requireNoPhysicalReferences(const ExprNode &expr) {
    for (const ScalarDependencyDescriptor &row : kScalarDependencyDescriptors)
        if (expr.*row.field != kNoExprNode)
            throw std::invalid_argument(std::string("LogicalExpressionNode semantic field '") + row.fieldName +
                                        "' must not contain a physical node index.");
    if (expr.input_slot != kNoExprNode)
        throw std::invalid_argument(
            "LogicalExpressionNode semantic input_slot must be represented by a logical input binding.");
    if (expr.cuda_kernel_spec_index != kNoExprNode)
        throw std::invalid_argument(
            "LogicalExpressionNode semantic CUDA spec index must be represented by a logical CUDA application.");
    if (expr.ragged_runtime_offset_slot != kNoExprNode)
        throw std::invalid_argument(
            "LogicalExpressionNode semantic ragged runtime-offset slot must be represented by a logical input binding.");
    if (!expr.cuda_kernel_input_nodes.empty())
        throw std::invalid_argument(
            "LogicalExpressionNode semantic CUDA input indices must be represented as logical dependencies.");
}

// Looks at the lhs, rhs and aux edges alone. A node with a further edge kind, such as Alpha,
// passes here, and kindIsValidFor decides on it during whole-graph validation.
void validateBasicArity(ExprOp op, const std::vector<LogicalDependency> &dependencies) {
    const bool l = hasMainEdge(dependencies, LogicalDependencyKind::Lhs);
    const bool r = hasMainEdge(dependencies, LogicalDependencyKind::Rhs);
    const bool a = hasMainEdge(dependencies, LogicalDependencyKind::Aux);
    if (exprOpIsUnary(op)) {
        if (!l || r || a)
            throw std::invalid_argument("Logical unary operation must have exactly its lhs main dependency.");
    } else if (exprOpIsBinary(op)) {
        if (!l || !r || a)
            throw std::invalid_argument("Logical binary operation must have lhs/rhs and no aux main dependency.");
    } else if (exprOpIsTernary(op)) {
        if (!l || !r || !a)
            throw std::invalid_argument("Logical ternary operation must have lhs/rhs/aux main dependencies.");
    } else if (exprOpIsLeaf(op)) {
        if (l || r || a)
            throw std::invalid_argument("Logical leaf operation cannot have lhs/rhs/aux dependencies.");
    } else if (op == ExprOp::CUDA_KERNEL) {
        if (l || r || a)
            throw std::invalid_argument(
                "Logical CUDA kernel output uses ordered CUDA input dependencies, not lhs/rhs/aux.");
    } else {
        // An operation that belongs to none of the classes above cannot become a node, so a new
        // one must first be known to one of these predicates.
        throw std::invalid_argument("Unsupported ExprOp in logical DAG core.");
    }
}

LogicalCudaKernelApplication::LogicalCudaKernelApplication(std::shared_ptr<const CudaKernelExpression> kernel,
                                                           std::vector<std::shared_ptr<const LogicalExpressionNode>> inputs)
    : kernel(std::move(kernel)), inputs(std::move(inputs)) {}

std::shared_ptr<const LogicalCudaKernelApplication> LogicalCudaKernelApplication::create(
    std::shared_ptr<const CudaKernelExpression> kernel, std::vector<std::shared_ptr<const LogicalExpressionNode>> inputs) {
    // Must come first, because the count check below dereferences the kernel.
    if (kernel == nullptr)
        throw std::invalid_argument("Logical CUDA kernel application requires a kernel specification.");
    // Inputs pair with ABI inputs by position, and checkCudaKernelWiring later indexes both lists
    // with the same j.
    if (inputs.size() != kernel->inputs().size())
        throw std::invalid_argument("Logical CUDA kernel application input count must match the kernel ABI input count.");
    if (std::any_of(inputs.begin(), inputs.end(), [](const auto &input) { return input == nullptr; }))
        throw std::invalid_argument("Logical CUDA kernel application inputs cannot be null.");
    // Uses plain new because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<const LogicalCudaKernelApplication>(
        new LogicalCudaKernelApplication(std::move(kernel), std::move(inputs)));
}

// In each initializer the outer name is the member and the inner one the parameter, so the moves
// take from the arguments.
LogicalExpressionNode::LogicalExpressionNode(ExprNode expr, std::vector<LogicalDependency> dependencies,
                                             std::optional<LogicalInputBinding> inputBinding,
                                             std::optional<LogicalInputBinding> raggedRuntimeOffsetBinding,
                                             std::shared_ptr<const LogicalCudaKernelApplication> cudaApplication)
    : expr(std::move(expr)),
      dependencies(std::move(dependencies)),
      inputBinding(std::move(inputBinding)),
      raggedRuntimeOffsetBinding(std::move(raggedRuntimeOffsetBinding)),
      cudaApplication(std::move(cudaApplication)) {}

std::shared_ptr<const LogicalExpressionNode> LogicalExpressionNode::create(
    ExprNode expr, std::vector<LogicalDependency> dependencies, std::optional<LogicalInputBinding> inputBinding,
    std::optional<LogicalInputBinding> raggedRuntimeOffsetBinding,
    std::shared_ptr<const LogicalCudaKernelApplication> cudaApplication) {
    requireNoPhysicalReferences(expr);
    normalizeDependencies(dependencies);
    // The arity check tests presence, not number, so two Lhs edges on a unary operation would
    // satisfy it. The duplicate check in normalizeDependencies has to stand beside it.
    validateBasicArity(expr.op, dependencies);

    // Comparing the two booleans catches both mistakes: an input operation without a binding and
    // another operation with one.
    if (isInputOp(expr.op) != inputBinding.has_value())
        throw std::invalid_argument(
            "Logical input nodes require exactly one logical input binding; non-input nodes must not have one.");
    if (inputBinding.has_value()) {
        if (inputBinding->name.empty())
            throw std::invalid_argument("Logical input name cannot be empty.");
        const auto kind = static_cast<uint8_t>(inputBinding->kind);
        if (kind > 2)
            throw std::invalid_argument("Unknown logical input kind.");
        // Kinds 0, 1 and 2 pair with operation codes 3, 4 and 5. A binding of kind 1 on an
        // operation with code 3 gives 3 against 4 and throws.
        if (static_cast<uint16_t>(expr.op) != kind + 3)
            throw std::invalid_argument("Logical input binding kind does not match ExprOp.");
    }
    // The binding is optional for every operation at this point; when present, it needs a name.
    if (raggedRuntimeOffsetBinding.has_value() && raggedRuntimeOffsetBinding->name.empty())
        throw std::invalid_argument("Logical ragged runtime-offset input name cannot be empty.");
    if ((expr.op == ExprOp::CUDA_KERNEL) != (cudaApplication != nullptr))
        throw std::invalid_argument("Logical CUDA kernel output nodes require exactly one logical CUDA application.");

    // The arguments are moved from here, so further checks belong above this statement.
    return std::shared_ptr<const LogicalExpressionNode>(
        new LogicalExpressionNode(std::move(expr), std::move(dependencies), std::move(inputBinding),
                                  std::move(raggedRuntimeOffsetBinding), std::move(cudaApplication)));
}

bool LogicalExpressionNode::hasDependency(LogicalDependencyKind kind, uint32_t ordinal) const {
    return std::any_of(dependencies.begin(), dependencies.end(),
                       [&](const LogicalDependency &d) { return d.kind == kind && d.ordinal == ordinal; });
}

// The returned reference points into this node's own edge list. A caller that may outlive the node
// must copy the shared_ptr.
const std::shared_ptr<const LogicalExpressionNode> &LogicalExpressionNode::dependency(LogicalDependencyKind kind,
                                                                                       uint32_t ordinal) const {
    const auto key = std::pair(static_cast<uint8_t>(kind), ordinal);
    // Finds the first edge whose key is not less than the wanted one, in logarithmic time thanks
    // to the order set by normalizeDependencies.
    const auto found = std::lower_bound(dependencies.begin(), dependencies.end(), key,
                                        [](const LogicalDependency &d, const std::pair<uint8_t, uint32_t> &k) {
                                            return std::pair(static_cast<uint8_t>(d.kind), d.ordinal) < k;
                                        });
    // lower_bound may stop at the end or at a larger key, so the match must be confirmed. With
    // keys (0,0) and (2,0), a search for (1,0) lands on (2,0) and throws.
    if (found == dependencies.end() || found->kind != kind || found->ordinal != ordinal)
        throw std::out_of_range(std::string("Logical dependency not present: ") + logicalDependencyKindName(kind));
    return found->node;
}

LogicalNodePtr makeLogicalInput(std::string name, NamedInput::Kind kind, std::optional<DataType> inputTensorDType,
                                std::optional<DataType> computeDType, std::optional<DataType> outputDType) {
    const auto code = static_cast<uint8_t>(kind);
    // Tested before the cast below, since kind 3 would otherwise turn into operation code 6, which
    // is not an input leaf.
    if (code > 2)
        throw std::invalid_argument("Unknown logical input kind.");
    ExprNode expr;
    // Kind 2 becomes code 5, the same sum that create checks again against the binding.
    expr.op = static_cast<ExprOp>(code + 3);
    expr.input_tensor_dtype = inputTensorDType;
    expr.compute_dtype = computeDType;
    expr.output_dtype = outputDType;
    return LogicalExpressionNode::create(std::move(expr), {}, LogicalInputBinding{std::move(name), kind}, std::nullopt,
                                         nullptr);
}

// The dtypes are stored as given and not derived from the value; an unset one stays unset.
LogicalNodePtr makeLogicalScalar(double value, std::optional<DataType> computeDType, std::optional<DataType> outputDType) {
    ExprNode expr;
    expr.op = ExprOp::F32;
    expr.scalar_fp = value;
    expr.compute_dtype = computeDType;
    expr.output_dtype = outputDType;
    return LogicalExpressionNode::create(std::move(expr), {}, std::nullopt, std::nullopt, nullptr);
}

// The operation already in `params` is overwritten. Its other fields are kept, so physical indices
// left in it make create throw. The new node shares ownership of the operand and does not copy it.
LogicalNodePtr makeLogicalUnary(ExprOp op, const LogicalNodePtr &operand, ExprNode params) {
    params.op = op;
    return LogicalExpressionNode::create(std::move(params), {{LogicalDependencyKind::Lhs, 0, operand}}, std::nullopt,
                                         std::nullopt, nullptr);
}

// The same node may serve as both operands: for x * x the keys differ by kind, so the edges are
// not duplicates.
LogicalNodePtr makeLogicalBinary(ExprOp op, const LogicalNodePtr &lhs, const LogicalNodePtr &rhs, ExprNode params) {
    params.op = op;
    return LogicalExpressionNode::create(std::move(params),
                                         {{LogicalDependencyKind::Lhs, 0, lhs}, {LogicalDependencyKind::Rhs, 0, rhs}},
                                         std::nullopt, std::nullopt, nullptr);
}

// All three operands are required, and create refuses a null one as well as an operation whose
// arity does not take an aux edge.
LogicalNodePtr makeLogicalTernary(ExprOp op, const LogicalNodePtr &lhs, const LogicalNodePtr &rhs,
                                  const LogicalNodePtr &aux, ExprNode params) {
    params.op = op;
    return LogicalExpressionNode::create(std::move(params),
                                         {{LogicalDependencyKind::Lhs, 0, lhs},
                                          {LogicalDependencyKind::Rhs, 0, rhs},
                                          {LogicalDependencyKind::Aux, 0, aux}},
                                         std::nullopt, std::nullopt, nullptr);
}

}  // namespace VexaImplementation
