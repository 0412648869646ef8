/*
 * Composes the input names of one parameter's update and creates the expression inputs under those
 * names. The accessors for weights, states and scalars all go through the three name functions, so
 * the prefix is applied in one place. With prefix "a_", state "m" becomes "a_m_in" and scalar
 * "alpha" becomes "a_alpha".
 */
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizerUpdateContext.h"

#include "Utilities/Expression/Logical/UserInputName.h"

#include <stdexcept>

namespace VexaImplementation {

CustomOptimizerUpdateContext::CustomOptimizerUpdateContext(const Tensor &weights, Expression gradient,
                                                           std::string namePrefix, Mode mode)
    : weights_(weights), gradient_(std::move(gradient)), namePrefix_(std::move(namePrefix)), mode_(mode) {}

std::string CustomOptimizerUpdateContext::weightsInputName() const { return namePrefix_ + "weights_in"; }

std::string CustomOptimizerUpdateContext::stateInputName(const std::string &name) const {
    return namePrefix_ + name + "_in";
}

std::string CustomOptimizerUpdateContext::runtimeScalarName(const std::string &name) const {
    return namePrefix_ + name;
}

Expression CustomOptimizerUpdateContext::weights(DataType computeType, DataType outputType) const {
    return Expression::input(weightsInputName(), computeType, outputType);
}

Expression CustomOptimizerUpdateContext::state(const std::string &name, DataType computeType,
                                               DataType outputType) const {
    // Tested on the bare name, since the added "_in" would make the full name non-empty.
    if (name.empty())
        throw std::invalid_argument("CustomOptimizer state input name cannot be empty.");
    return Expression::input(stateInputName(name), computeType, outputType);
}

Expression CustomOptimizerUpdateContext::runtimeScalar(const std::string &name, DataType computeType,
                                                       DataType outputType) const {
    if (name.empty())
        throw std::invalid_argument("CustomOptimizer runtime scalar name cannot be empty.");
    const std::string fullName = runtimeScalarName(name);
    // The joined name is validated, so the prefix is covered as well as the caller's part.
    validateUserInputName(fullName);
    return Expression::runtimeScalar(fullName, computeType, outputType);
}

}  // namespace VexaImplementation
