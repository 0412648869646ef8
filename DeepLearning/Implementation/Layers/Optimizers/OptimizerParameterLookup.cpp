// The lookup of an optimizer's tensors by name, for code that reads or replaces training state. A
// compiled update plan is the authority (it names exactly what it writes); without one, the state
// parameters are.
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

std::vector<std::string> Optimizer::getOptimizerParameterNames() const {
    if (!compiled)
        throw std::runtime_error("getOptimizerParameterNames() called on an uncompiled optimizer. It must be compiled first.");
    std::vector<std::string> names;
    if (updateEquationStamped != nullptr) {
        for (const auto &[name, tensor] : updateEquationStamped->getOutputs())
            names.push_back(name);
        std::sort(names.begin(), names.end());
    } else if (sparseUpdatePlan != nullptr) {
        names = sparseUpdatePlan->outputNames();
    } else {
        names = listParameters();
    }
    return names;
}

Tensor Optimizer::getOptimizerParameterTensor(const std::string &name) const {
    if (!compiled)
        throw std::runtime_error("getOptimizerParameterTensor() called on an uncompiled optimizer. It must be compiled first.");
    const std::vector<std::string> names = getOptimizerParameterNames();
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        if (updateEquationStamped != nullptr)
            return updateEquationStamped->getOutputs().at(name);
        // The sparse-row plan writes the weights in place and the states into their parameters.
        if (name == "weights" && weights.isInitialized())
            return weights;
        if (hasParameter(name))
            if (const std::optional<Tensor> storage = getParameter(name)->getStorage())
                return *storage;
    }
    throw std::runtime_error("Request to get optimizer parameter " + name +
                             " but the optimizer has no parameter by that name. Parameters: " + listOfStrings(names));
}

}  // namespace VexaImplementation
