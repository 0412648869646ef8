// See CustomOptimizer.h.
#include "DeepLearning/Api/Optimizers/CustomOptimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>
#include <utility>

namespace Vexa {

// Carries the caller's state specs and callbacks until stamp hands them to an implementation
// optimizer. The constructor takes them over and requires an update builder, and saving is
// refused.
CustomOptimizer::CustomOptimizer(std::vector<VexaImplementation::CustomOptimizerStateSpec> stateSpecs,
                                 VexaImplementation::CustomOptimizerUpdateExpressionBuilder updateExpressionBuilder,
                                 VexaImplementation::CustomOptimizerRuntimeScalarBuilder runtimeScalarCallback,
                                 bool supportsSparseRowUpdateFusion)
    : stateSpecs(std::move(stateSpecs)),
      updateExpressionBuilder(std::move(updateExpressionBuilder)),
      runtimeScalarCallback(std::move(runtimeScalarCallback)),
      supportsSparseRowUpdateFusion(supportsSparseRowUpdateFusion) {
    // The "this->" matters: the parameter of the same name hides the member and has already been
    // moved from.
    VEXA_CHECK(static_cast<bool>(this->updateExpressionBuilder));
}

// The layer argument is ignored. The members are passed without std::move, so one object can be
// stamped repeatedly.
std::shared_ptr<VexaImplementation::Optimizer> CustomOptimizer::stamp(std::shared_ptr<VexaImplementation::TrainableLayer>) {
    return std::make_shared<VexaImplementation::CustomOptimizer>(getId(), stateSpecs, updateExpressionBuilder,
                                                                 runtimeScalarCallback, supportsSparseRowUpdateFusion);
}

// Throwing here stops a save with an explanation, rather than writing an entry without its
// callbacks.
nlohmann::json CustomOptimizer::architectureJson() const {
    throw std::runtime_error(
        "CustomOptimizer is not serializable because arbitrary C++ update-expression and runtime-scalar callbacks "
        "cannot be saved. Create a named Optimizer subclass with an explicit architectureJson()/deserialize() "
        "implementation for serializable optimizers.");
}

}  // namespace Vexa
