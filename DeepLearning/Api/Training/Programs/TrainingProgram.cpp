/*
 * Keeps an ordered list of shared training steps and turns the enabled ones into executables for a
 * placed network. The list constructor and later additions go through the same check, which
 * refuses null, uninitialized and same-named steps before anything is stored. Compilation first
 * validates the list, then builds the executables in list order, and the first failing step aborts
 * it with an exception.
 */
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include "DeepLearning/Api/Training/Programs/StepExecutable.h"

#include <stdexcept>

namespace Vexa {

TrainingProgram::TrainingProgram(std::vector<std::shared_ptr<TrainingStep>> steps) {
    if (steps.empty())
        throw std::runtime_error("TrainingProgram requires at least one TrainingStep.");
    this->steps.reserve(steps.size());
    for (std::shared_ptr<TrainingStep> &step : steps)
        addStep(std::move(step));
}

void TrainingProgram::addStep(std::shared_ptr<TrainingStep> step) {
    if (step == nullptr)
        throw std::runtime_error("TrainingProgram cannot contain a null TrainingStep reference.");
    // Dereferences the step, so the null check has to come first. The step is stored only after
    // both checks, and a refused one leaves the program as it was.
    validateStepNameIsUnique(*step);
    steps.push_back(std::move(step));
    initialized = true;
}

void TrainingProgram::validateStepNameIsUnique(const TrainingStep &step) const {
    if (!step.isInitialized())
        throw std::runtime_error("TrainingProgram cannot contain an uninitialized TrainingStep.");
    // Compares with each stored step, and names must match exactly to collide: "warmup" and
    // "Warmup" can coexist.
    for (const std::shared_ptr<TrainingStep> &existing : steps)
        if (existing != nullptr && existing->getName() == step.getName())
            throw std::runtime_error("TrainingProgram already contains a step named '" + step.getName() + "'.");
}

void TrainingProgram::validate() const {
    if (!initialized || steps.empty())
        throw std::runtime_error("TrainingProgram requires at least one TrainingStep.");
    for (const std::shared_ptr<TrainingStep> &step : steps)
        if (step == nullptr || !step->isInitialized())
            throw std::runtime_error("TrainingProgram cannot contain an uninitialized TrainingStep.");
}

// The one place where an index is checked for the three step accessors. With two steps, indices 0
// and 1 pass and 2 throws.
const std::shared_ptr<TrainingStep> &TrainingProgram::checkedStep(std::size_t index) const {
    if (index >= steps.size())
        throw std::runtime_error("TrainingProgram step index out of range.");
    if (steps[index] == nullptr)
        throw std::runtime_error("TrainingProgram contains a null TrainingStep reference.");
    return steps[index];
}

TrainingStep &TrainingProgram::getStep(std::size_t index) { return *checkedStep(index); }

const TrainingStep &TrainingProgram::getStep(std::size_t index) const { return *checkedStep(index); }

// Returns a copy of the shared pointer, so the step stays alive for the caller even after the
// program is gone.
std::shared_ptr<TrainingStep> TrainingProgram::getStepReference(std::size_t index) const { return checkedStep(index); }

std::vector<StepExecutable> TrainingProgram::compile(StepCompilationTarget &target,
                                                     bool defaultToAllTrainableParameters) const {
    validate();
    std::vector<StepExecutable> executables;
    // An upper bound, since disabled steps add nothing.
    executables.reserve(steps.size());
    for (const std::shared_ptr<TrainingStep> &step : steps) {
        if (!step->isEnabled())
            continue;
        // StepExecutable would refuse empty roots too, but its message does not name the step.
        // Checking here tells the user which one lacks losses.
        if (step->getActiveObjectiveRoots().empty())
            throw std::runtime_error("TrainingProgram enabled TrainingStep '" + step->getName() +
                                     "' has no active graph losses in its enabled phases.");
        executables.emplace_back(*step, target, defaultToAllTrainableParameters);
    }
    // Reached with an empty list only when all steps are disabled, because an enabled step has
    // either added an executable or thrown.
    if (executables.empty())
        throw std::runtime_error("TrainingProgram has no enabled TrainingStep with active graph losses.");
    return executables;
}

}  // namespace Vexa
