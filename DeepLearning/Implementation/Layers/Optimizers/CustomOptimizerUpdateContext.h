// What an optimizer's update-expression builder receives, and what it returns: the named inputs of
// one parameter's update and the list of expressions that produce its new weights and state.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// The update of one parameter as (output name, expression) pairs, in order: "weights" is the new
/// parameter value, any other name the new value of the optimizer state tensor of that name.
using CustomOptimizerUpdateExpression = std::vector<std::pair<std::string, Expression>>;

class CustomOptimizerUpdateContext;

/// Builds the update expression of one parameter from its context.
using CustomOptimizerUpdateExpressionBuilder =
    std::function<CustomOptimizerUpdateExpression(const CustomOptimizerUpdateContext &context)>;

/// The parameter being updated, its gradient as an expression, and the prefix that makes the input
/// names of this update unique when several updates are fused into one equation. Builders create
/// every input through the accessors below, so that the names match the tensors and scalars the
/// optimizer binds.
class CustomOptimizerUpdateContext {
   public:
    enum class Mode : uint8_t {
        /// The update of the whole tensor.
        Dense = 0,
        /// The update of the rows a sparse-row gradient lists.
        SparseRows = 1,
    };

    /// Stores the four fields in this order.
    CustomOptimizerUpdateContext(const Tensor &weights, Expression gradient, std::string namePrefix, Mode mode);

    /// The parameter being updated; its element type is the type of the updated weights.
    const Tensor &weightsTensor() const { return weights_; }
    const Expression &gradient() const { return gradient_; }
    const std::string &namePrefix() const { return namePrefix_; }
    Mode mode() const { return mode_; }

    /// namePrefix + "weights_in".
    std::string weightsInputName() const;
    /// namePrefix + name + "_in".
    std::string stateInputName(const std::string &name) const;
    /// namePrefix + name.
    std::string runtimeScalarName(const std::string &name) const;

    /// The current weights as a tensor input.
    Expression weights(DataType computeType, DataType outputType) const;
    /// The current value of the state tensor `name`; an empty name throws std::invalid_argument.
    Expression state(const std::string &name, DataType computeType, DataType outputType) const;
    /// A host fp32 scalar supplied each time the update runs; an empty name throws
    /// std::invalid_argument.
    Expression runtimeScalar(const std::string &name, DataType computeType, DataType outputType) const;

   private:
    Tensor weights_;
    Expression gradient_;
    std::string namePrefix_;
    Mode mode_;
};

}  // namespace VexaImplementation
