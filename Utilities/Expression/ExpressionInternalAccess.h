// Read access to an Expression's logical root for the library's own graph code.
#pragma once

#include "Utilities/Expression/Core/RmsNormFusedActivation.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// Refuses an expression without a logical root: std::invalid_argument "<name> requires a non-null
/// logical Expression root.".
void validateLogicalRoot(const Expression &expression, const std::string &name);

/// Static readers of an Expression's root that keep Expression's public surface small. Every
/// function except hasRoot refuses an empty expression (validateLogicalRoot with its own name).
class ExpressionInternalAccess {
   public:
    ExpressionInternalAccess() = delete;

    using OptionalNode = std::optional<std::shared_ptr<const LogicalExpressionNode>>;

    static bool hasRoot(const Expression &expression);
    /// The root node itself, shared; for graph code of other modules that builds on it.
    static const std::shared_ptr<const LogicalExpressionNode> &root(const Expression &expression);
    static ExprOp rootOp(const Expression &expression);
    /// The root node (its ExprNode fields are its semantics).
    static const LogicalExpressionNode &rootSemantics(const Expression &expression);
    /// The root's kernel application; may be empty.
    static std::shared_ptr<const LogicalCudaKernelApplication> cudaKernelApplication(const Expression &expression);
    /// Empty when the root has no application; std::out_of_range past the application's inputs.
    static OptionalNode cudaKernelApplicationInput(const Expression &expression, size_t ordinal);

    static OptionalNode lhsDependency(const Expression &expression);
    static OptionalNode rhsDependency(const Expression &expression);
    static OptionalNode auxDependency(const Expression &expression);
    static OptionalNode alphaDependency(const Expression &expression);
    static OptionalNode betaDependency(const Expression &expression);
    static OptionalNode ropeEffectiveSequenceLengthDependency(const Expression &expression);
    static OptionalNode ropePositionIdsDependency(const Expression &expression);
    /// The root's edge of this kind and ordinal, empty when there is none.
    static OptionalNode logicalDependency(const Expression &expression, LogicalDependencyKind kind, uint32_t ordinal);

    /// (compute dtype, output dtype) of every input node called `name` reachable from the root, in
    /// depth-first visiting order; empty when the input does not occur.
    static std::vector<std::pair<std::optional<DataType>, std::optional<DataType>>> inputAnnotations(
        const Expression &expression, const std::string &name);

    /// A copy of an RMSNORM root with the fused activation set; std::invalid_argument for any other root.
    static Expression withRmsNormFusedActivation(const Expression &expression, CudnnRmsNormFusedActivation activation);
};

}  // namespace VexaImplementation
