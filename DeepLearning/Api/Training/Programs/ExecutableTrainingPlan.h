// The compiled steps of a training program with their two summaries: step repeats per iteration
// and the batch inputs any step needs.
#pragma once

#include "DeepLearning/Api/Training/Programs/StepExecutable.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace Vexa {

class StepCompilationTarget;
class TrainingProgram;

/// Immutable once constructed; shared read-only between the run's threads.
class ExecutableTrainingPlan {
   public:
    /// Takes the steps over, derives the summaries and validates (std::runtime_error).
    explicit ExecutableTrainingPlan(std::vector<StepExecutable> steps);
    /// The program's executables on `target` as a plan.
    static ExecutableTrainingPlan compile(const TrainingProgram &program, StepCompilationTarget &target,
                                          bool defaultToAllTrainableParameters);

    const StepExecutable &getStep(std::size_t index) const;
    std::size_t getNumSteps() const { return steps.size(); }
    const std::vector<StepExecutable> &getSteps() const { return steps; }
    const std::vector<std::string> &getRequiredBatchInputNames() const { return requiredBatchInputNames; }
    std::size_t getTotalStepRepeatsPerIteration() const { return totalStepRepeatsPerIteration; }

    /// Recomputes both summaries from the steps.
    void rebuildDerivedState();
    /// Checks the steps and that the summaries agree with them.
    void validate() const;
    /// Refuses what the native queued executor cannot run yet: more than one step, repeats, gradient
    /// accumulation, and an update set other than `trainingEnabledParameters`.
    void validateNativeQueuedExecutorCompatible(const std::vector<ParameterReference> &trainingEnabledParameters) const;

    nlohmann::json architectureJson() const;
    std::string architectureJsonString() const;

   private:
    std::vector<StepExecutable> steps;
    std::vector<std::string> requiredBatchInputNames;
    std::size_t totalStepRepeatsPerIteration = 0;
    bool initialized = false;
};

}  // namespace Vexa
