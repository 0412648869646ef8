// The node of the logical expression graph behind every Expression, and the factories builders use.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/Logical/LogicalDependency.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class CudaKernelExpression;

/// The named input a node reads. Kind k belongs to the leaf operation with code k + 3.
struct LogicalInputBinding {
    std::string name;
    NamedInput::Kind kind = NamedInput::Kind::TENSOR;
};

/// One application of a user kernel to logical inputs, shared by all CUDA_KERNEL output nodes of
/// that application (one launch).
class LogicalCudaKernelApplication {
   public:
    /// Checks, each with std::invalid_argument: the kernel is set, there is one input per ABI input of
    /// the kernel, and no input is null.
    static std::shared_ptr<const LogicalCudaKernelApplication> create(
        std::shared_ptr<const CudaKernelExpression> kernel, std::vector<std::shared_ptr<const LogicalExpressionNode>> inputs);

    /// Never null.
    std::shared_ptr<const CudaKernelExpression> kernel;
    /// One per ABI input of the kernel, in ABI order; none null.
    std::vector<std::shared_ptr<const LogicalExpressionNode>> inputs;

   private:
    LogicalCudaKernelApplication(std::shared_ptr<const CudaKernelExpression> kernel,
                                 std::vector<std::shared_ptr<const LogicalExpressionNode>> inputs);
};

/// Immutable once created and always held as shared_ptr<const>: sub-graphs are shared freely between
/// expressions and threads, and a node's address is its identity for deduplication.
class LogicalExpressionNode {
   public:
    /// The only way to make a node. Checks, in order and each with std::invalid_argument: the payload
    /// holds no physical references; the edges are well formed (sorted here by (kind, ordinal), no
    /// duplicates); the operation's operand edges match its arity; the input binding is present exactly
    /// on IN/RIN/TRIN and matches the operation; a ragged offset binding has a name; the kernel
    /// application is present exactly on CUDA_KERNEL.
    static std::shared_ptr<const LogicalExpressionNode> create(ExprNode expr, std::vector<LogicalDependency> dependencies,
                                                               std::optional<LogicalInputBinding> inputBinding,
                                                               std::optional<LogicalInputBinding> raggedRuntimeOffsetBinding,
                                                               std::shared_ptr<const LogicalCudaKernelApplication> cudaApplication);

    /// Whether an edge with exactly this kind and ordinal exists.
    bool hasDependency(LogicalDependencyKind kind, uint32_t ordinal) const;
    /// The node of that edge; std::out_of_range "Logical dependency not present: <kind name>" if absent.
    const std::shared_ptr<const LogicalExpressionNode> &dependency(LogicalDependencyKind kind, uint32_t ordinal) const;

    /// The operation and every parameter; all physical reference fields are empty.
    ExprNode expr;
    /// Sorted ascending by (kind, ordinal), no two equal keys.
    std::vector<LogicalDependency> dependencies;
    /// Engaged exactly on the leaf operations IN, RIN and TRIN.
    std::optional<LogicalInputBinding> inputBinding;
    /// The named input carrying a ragged node's run-time row offsets.
    std::optional<LogicalInputBinding> raggedRuntimeOffsetBinding;
    /// Non-null exactly on CUDA_KERNEL nodes.
    std::shared_ptr<const LogicalCudaKernelApplication> cudaApplication;

   private:
    LogicalExpressionNode(ExprNode expr, std::vector<LogicalDependency> dependencies,
                          std::optional<LogicalInputBinding> inputBinding,
                          std::optional<LogicalInputBinding> raggedRuntimeOffsetBinding,
                          std::shared_ptr<const LogicalCudaKernelApplication> cudaApplication);
};

using LogicalNodePtr = std::shared_ptr<const LogicalExpressionNode>;

/// A physical index left in a logical payload is refused (std::invalid_argument naming the field).
void requireNoPhysicalReferences(const ExprNode &expr);
/// The operand edges (lhs, rhs, aux) must match the operation's arity (std::invalid_argument).
void validateBasicArity(ExprOp op, const std::vector<LogicalDependency> &dependencies);

/// A named input leaf: IN, RIN or TRIN for kinds 0, 1, 2 (std::invalid_argument "Unknown logical
/// input kind." above 2), with the three dtypes stored as input-tensor, compute and output dtype.
LogicalNodePtr makeLogicalInput(std::string name, NamedInput::Kind kind, std::optional<DataType> inputTensorDType,
                                std::optional<DataType> computeDType, std::optional<DataType> outputDType);
/// A constant F32 leaf holding `value`.
LogicalNodePtr makeLogicalScalar(double value, std::optional<DataType> computeDType, std::optional<DataType> outputDType);
/// `params` with its operation set to `op`, over the operands as lhs, rhs, aux in argument order.
LogicalNodePtr makeLogicalUnary(ExprOp op, const LogicalNodePtr &operand, ExprNode params);
LogicalNodePtr makeLogicalBinary(ExprOp op, const LogicalNodePtr &lhs, const LogicalNodePtr &rhs, ExprNode params);
LogicalNodePtr makeLogicalTernary(ExprOp op, const LogicalNodePtr &lhs, const LogicalNodePtr &rhs,
                                  const LogicalNodePtr &aux, ExprNode params);

}  // namespace VexaImplementation
