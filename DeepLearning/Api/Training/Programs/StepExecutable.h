// A training step compiled against the placed network it runs on: objectives, update parameters
// and input bindings resolved there.
#pragma once

#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Parameter/BoundParameter.h"
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Vexa {

class Optimizer;
class StepCompilationTarget;

/// Complete and validated once constructed; a copyable value read by several threads.
class StepExecutable {
   public:
    /// Validates the step, resolves everything in `target` and validates the result
    /// (std::runtime_error). With `defaultToAllTrainableParameters`, a step listing no update
    /// parameters updates every trainable parameter of the network.
    StepExecutable(const TrainingStep &step, StepCompilationTarget &target, bool defaultToAllTrainableParameters);

    /// Checks the invariants between the logical and the resolved fields.
    void validate() const;
    /// The descriptive record, after validate().
    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const;

    const std::string &getName() const { return name; }
    const std::vector<Tensor> &getObjectiveRoots() const { return objectiveRoots; }
    const std::vector<Tensor> &getResolvedObjectiveRoots() const { return resolvedObjectiveRoots; }
    const std::vector<std::string> &getActivePhaseNames() const { return activePhaseNames; }
    const std::shared_ptr<Optimizer> &getOptimizer() const { return optimizer; }
    const std::vector<ParameterReference> &getUpdateParameters() const { return updateParameters; }
    const std::vector<BoundParameter> &getResolvedUpdateParameters() const { return resolvedUpdateParameters; }
    const std::vector<TrainingInputBinding> &getInputBindings() const { return inputBindings; }
    /// Exactly one binding per network input of the placed network, in its input order.
    const std::vector<TrainingInputBinding> &getResolvedInputBindings() const { return resolvedInputBindings; }
    /// The distinct batch input names of the resolved bindings, ascending.
    const std::vector<std::string> &getRequiredBatchInputNames() const { return requiredBatchInputNames; }
    unsigned int getRepeatCount() const { return repeatCount; }
    TrainingStep::GradientClearPolicy getGradientClearPolicy() const { return gradientClearPolicy; }
    bool isInitialized() const { return initialized; }

   private:
    void resolveInputBindings(StepCompilationTarget &target);

    std::string name;
    std::vector<Tensor> objectiveRoots;
    std::vector<Tensor> resolvedObjectiveRoots;
    std::vector<std::string> activePhaseNames;
    std::shared_ptr<Optimizer> optimizer;
    std::vector<ParameterReference> updateParameters;
    std::vector<BoundParameter> resolvedUpdateParameters;
    std::vector<TrainingInputBinding> inputBindings;
    std::vector<TrainingInputBinding> resolvedInputBindings;
    std::vector<std::string> requiredBatchInputNames;
    unsigned int repeatCount = 0;
    TrainingStep::GradientClearPolicy gradientClearPolicy = TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP;
    bool initialized = false;
};

}  // namespace Vexa
