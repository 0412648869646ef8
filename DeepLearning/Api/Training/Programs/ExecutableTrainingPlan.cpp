/*
 * Holds the compiled steps of a program together with two values derived from them, the total of
 * step repeats and the union of required batch input names. Construction derives these values and
 * then validates them against the steps, so a plan that fails a check is never handed out.
 * Validation runs again before the plan is described as JSON or tested for the native queued
 * executor, which accepts a much narrower kind of plan.
 */
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"

#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

}  // namespace

// The summaries must be rebuilt before validate, which compares them with the steps. The
// initialized flag is set first because validate returns at once without it.
ExecutableTrainingPlan::ExecutableTrainingPlan(std::vector<StepExecutable> steps)
    : steps(std::move(steps)), initialized(true) {
    rebuildDerivedState();
    validate();
}

ExecutableTrainingPlan ExecutableTrainingPlan::compile(const TrainingProgram &program, StepCompilationTarget &target,
                                                       bool defaultToAllTrainableParameters) {
    return ExecutableTrainingPlan(program.compile(target, defaultToAllTrainableParameters));
}

// An index equal to the number of steps is already out of range.
const StepExecutable &ExecutableTrainingPlan::getStep(std::size_t index) const {
    if (index >= steps.size())
        fail("ExecutableTrainingPlan step index out of range.");
    return steps[index];
}

// Starts from zero and replaces the name list, so calling it again gives the same result. Steps
// needing b, a and a, c with repeats 1 and 2 give a total of 3 and the names a, b, c, sorted and
// without repeats by way of the set.
void ExecutableTrainingPlan::rebuildDerivedState() {
    totalStepRepeatsPerIteration = 0;
    std::set<std::string> names;
    for (const StepExecutable &step : steps) {
        totalStepRepeatsPerIteration += step.getRepeatCount();
        names.insert(step.getRequiredBatchInputNames().begin(), step.getRequiredBatchInputNames().end());
    }
    requiredBatchInputNames.assign(names.begin(), names.end());
}

void ExecutableTrainingPlan::validate() const {
    if (!initialized)
        return;
    if (steps.empty())
        fail("ExecutableTrainingPlan requires at least one StepExecutable.");
    // Reached when each step has a repeat count of zero: such a plan has steps but would run
    // nothing.
    if (totalStepRepeatsPerIteration == 0)
        fail("ExecutableTrainingPlan requires at least one step repeat per iteration.");
    // Both summaries are computed afresh here rather than trusted, so that a stored value that has
    // drifted from the steps is noticed.
    std::set<std::string> stepNames;
    std::set<std::string> unionOfRequiredNames;
    std::size_t repeats = 0;
    for (const StepExecutable &step : steps) {
        if (!step.isInitialized())
            fail("ExecutableTrainingPlan cannot contain an uninitialized StepExecutable.");
        if (!stepNames.insert(step.getName()).second)
            fail("ExecutableTrainingPlan contains duplicate step name '" + step.getName() + "'.");
        repeats += step.getRepeatCount();
        unionOfRequiredNames.insert(step.getRequiredBatchInputNames().begin(), step.getRequiredBatchInputNames().end());
    }
    if (repeats != totalStepRepeatsPerIteration)
        fail("ExecutableTrainingPlan repeat-count summary is inconsistent.");
    if (requiredBatchInputNames.size() != unionOfRequiredNames.size())
        fail("ExecutableTrainingPlan required batch input names contain duplicates.");
    for (const std::string &required : requiredBatchInputNames)
        if (unionOfRequiredNames.count(required) == 0)
            fail("ExecutableTrainingPlan required batch input name '" + required + "' is not present in any step.");
}

// The general checks come first, then the single-step test, which must precede the access to the
// front step. The first unmet condition is the one reported.
void ExecutableTrainingPlan::validateNativeQueuedExecutorCompatible(
    const std::vector<ParameterReference> &trainingEnabledParameters) const {
    validate();
    if (steps.size() != 1)
        fail("NativeQueuedTrainingExecutor currently supports only a single-step ExecutableTrainingPlan. The "
             "queue-ahead runtime is native now, but multi-step selective execution still needs explicit per-step "
             "graph/update commands.");
    const StepExecutable &step = steps.front();
    if (step.getRepeatCount() != 1)
        fail("NativeQueuedTrainingExecutor currently supports only repeat_count=1. Repeated step execution needs a "
             "clear contract for whether each repeat consumes a fresh session batch.");
    if (step.getGradientClearPolicy() != TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP)
        fail("NativeQueuedTrainingExecutor currently supports only clear_before_step gradient policy. Gradient "
             "accumulation needs explicit accumulated-gradient command scheduling.");
    // Comparing sets ignores order and repeated entries; a parameter present on only one side is
    // enough to refuse the plan.
    const std::set<ParameterReference> enabled(trainingEnabledParameters.begin(), trainingEnabledParameters.end());
    const std::set<ParameterReference> updated(step.getUpdateParameters().begin(), step.getUpdateParameters().end());
    if (enabled != updated)
        fail("NativeQueuedTrainingExecutor currently requires the TrainingStep update parameter set to match all "
             "training-enabled network parameters. Selective parameter updates need per-step compiled graph/update "
             "commands.");
}

// Validates first, so an inconsistent plan throws instead of being described. Step records keep
// the order of the plan.
nlohmann::json ExecutableTrainingPlan::architectureJson() const {
    validate();
    nlohmann::json stepRecords = nlohmann::json::array();
    for (const StepExecutable &step : steps)
        stepRecords.push_back(step.architectureJson());
    // The nested braces become a JSON object because each element is a pair that begins with a
    // string.
    return {{"version", "1.0.0"},
            {"step_count", steps.size()},
            {"total_step_repeats_per_iteration", totalStepRepeatsPerIteration},
            {"required_batch_input_names", requiredBatchInputNames},
            {"steps", std::move(stepRecords)}};
}

// Calling dump without an indent gives compact text on a single line.
std::string ExecutableTrainingPlan::architectureJsonString() const { return architectureJson().dump(); }

}  // namespace Vexa
