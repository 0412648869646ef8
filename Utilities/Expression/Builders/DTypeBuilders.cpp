// Builders that set the data-type overrides of an expression's root, and the cast.
#include "Utilities/Expression/Expression.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

// Changes data types without touching the expression they are called on. The root's attributes are
// copied, the given overrides replaced, and a new root is created over the same dependencies and
// bindings, so other holders of the old root see no change. An absent argument keeps the override
// already there; it does not clear it. The cast instead adds a new node on top.
Expression Expression::withDTypes(std::optional<DataType> computeDType, std::optional<DataType> outputDType) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot override dtypes on an empty expression");
    ExprNode node = root_->expr;
    if (computeDType.has_value())
        node.compute_dtype = computeDType;
    if (outputDType.has_value())
        node.output_dtype = outputDType;
    return Expression(LogicalExpressionNode::create(std::move(node), root_->dependencies, root_->inputBinding,
                                                    root_->raggedRuntimeOffsetBinding, root_->cudaApplication));
}

Expression Expression::withComputeDType(DataType computeDType) const { return withDTypes(computeDType, std::nullopt); }

Expression Expression::withOutputDType(DataType outputDType) const { return withDTypes(std::nullopt, outputDType); }

// The backward types are set as well, which withDTypes does not do.
Expression Expression::cast(DataType dtype) const {
    ExprNode node;
    node.op = ExprOp::CAST;
    node.output_dtype = dtype;
    node.compute_dtype = dtype;
    node.backward_output_dtype = dtype;
    node.backward_compute_dtype = dtype;
    return unaryOp(*this, std::move(node));
}

}  // namespace VexaImplementation
