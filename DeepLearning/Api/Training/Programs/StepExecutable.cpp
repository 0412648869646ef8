/*
 * Compiles one training step against the network placed in the target and keeps each logical list
 * beside its resolved counterpart. The constructor validates the step, copies its settings,
 * resolves objectives, parameters and input bindings, then checks the result as a whole. That last
 * check relies on the initialized flag, which is set only once the fields it compares are filled,
 * apart from the input bindings that follow directly. The JSON record repeats the check before
 * reading the same fields.
 */
#include "DeepLearning/Api/Training/Programs/StepExecutable.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/Programs/StepCompilationTarget.h"

#include <map>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void failStepExecutable(const std::string &message) { throw std::runtime_error(message); }

// Every policy other than ACCUMULATE yields the clearing word. TrainingStep::architectureJson
// writes the same two words, so a change to one spelling has to be made in both places.
const char *gradientClearPolicyWord(TrainingStep::GradientClearPolicy policy) {
    return policy == TrainingStep::GradientClearPolicy::ACCUMULATE ? "accumulate" : "clear_before_step";
}

// Works for element types that offer architectureJson(). Starting from json::array() makes an
// empty vector come out as [] rather than null.
template <typename T>
nlohmann::json jsonArrayOf(const std::vector<T> &items) {
    nlohmann::json array = nlohmann::json::array();
    for (const T &item : items)
        array.push_back(item.architectureJson());
    return array;
}

}  // namespace

StepExecutable::StepExecutable(const TrainingStep &step, StepCompilationTarget &target,
                               bool defaultToAllTrainableParameters) {
    // Runs before the step is read, so a bad step fails with its own message and not with one
    // about resolution.
    step.validate();
    name = step.getName();
    // A disabled step leaves the roots empty, and validate() rejects empty roots, so constructing
    // from a disabled step ends in an exception. TrainingProgram::compile skips such steps
    // beforehand.
    if (step.isEnabled())
        objectiveRoots = TrainingStep::collectObjectiveRoots(step.getPhases(), true);
    resolvedObjectiveRoots = target.resolveApiTensors(objectiveRoots);
    activePhaseNames = step.getActivePhaseNames();
    optimizer = step.getOptimizer();

    const Network &network = target.getNetwork();
    // An explicit list wins even when the flag is set. With the flag off, an empty list stays
    // empty and the executable updates no parameters.
    if (defaultToAllTrainableParameters && step.getUpdateParameters().empty())
        updateParameters = network.getTrainableParameterReferences(true);
    else
        updateParameters = step.getUpdateParameters();
    // The logical references stay in updateParameters for the JSON record, while the resolved ones
    // serve the training and optimizer checks. validate() compares the two counts.
    resolvedUpdateParameters = network.resolveParameterReferences(&target.getPlacedNetwork(), updateParameters);

    inputBindings = step.getInputBindings();
    repeatCount = step.getRepeatCount();
    gradientClearPolicy = step.getGradientClearPolicy();
    // Must precede the validate() call at the end: validate() returns at once while this flag is
    // false, and the whole final check would be skipped.
    initialized = true;

    // Reads inputBindings, so it has to come after that field is copied from the step. It fills
    // both resolvedInputBindings and requiredBatchInputNames.
    resolveInputBindings(target);

    for (const BoundParameter &parameter : resolvedUpdateParameters)
        if (!parameter.isTrainingEnabled())
            failStepExecutable("StepExecutable update parameter '" + parameter.getName() +
                               "' is not training-enabled in the placed network.");
    validate();
}

// Every network input of the placed network gets exactly one binding: an explicit binding only
// renames, and an input without one reads the batch value of its own name.
void StepExecutable::resolveInputBindings(StepCompilationTarget &target) {
    std::map<std::string, std::string> batchInputByNetworkInput;
    for (const TrainingInputBinding &binding : inputBindings) {
        if (!target.hasNetworkInput(binding.getNetworkInputName()))
            failStepExecutable("StepExecutable input binding references unknown NetworkInput '" +
                               binding.getNetworkInputName() + "'.");
        // Assignment through operator[] means that a later binding for the same network input
        // replaces an earlier one here.
        batchInputByNetworkInput[binding.getNetworkInputName()] = binding.getBatchInputName();
    }
    std::set<std::string> batchInputNames;
    // Walking the network's inputs, not the step's bindings, is what gives each input an entry and
    // keeps the network's order. With inputs "image" and "mask" and one binding from "mask" to
    // "labels", the result is image from image and mask from labels, and the required batch names
    // are "image" and "labels".
    for (const std::string &networkInputName : target.getNetworkInputNames(0)) {
        const auto explicitBinding = batchInputByNetworkInput.find(networkInputName);
        const std::string &batchInputName =
            explicitBinding == batchInputByNetworkInput.end() ? networkInputName : explicitBinding->second;
        TrainingInputBinding resolved(networkInputName, batchInputName);
        batchInputNames.insert(batchInputName);
        resolvedInputBindings.push_back(std::move(resolved));
    }
    // The set has already merged repeats and sorted the names. Two network inputs that both read
    // batch value "tokens" therefore need it listed once.
    requiredBatchInputNames.assign(batchInputNames.begin(), batchInputNames.end());
}

void StepExecutable::validate() const {
    if (!initialized)
        return;
    if (name.empty())
        failStepExecutable("StepExecutable requires a non-empty name.");
    if (repeatCount == 0)
        failStepExecutable("StepExecutable repeat_count must be >= 1.");
    if (objectiveRoots.empty())
        failStepExecutable("StepExecutable requires at least one derived training objective tensor.");
    if (resolvedObjectiveRoots.size() != objectiveRoots.size())
        failStepExecutable("StepExecutable resolved objective-root count does not match logical objective-root count.");
    if (resolvedUpdateParameters.size() != updateParameters.size())
        failStepExecutable("StepExecutable resolved update parameter count does not match logical reference count.");
    // A step optimizer serves as the fallback for all update parameters, so only without one must
    // each resolved parameter bring its own.
    if (!updateParameters.empty() && optimizer == nullptr)
        for (const BoundParameter &parameter : resolvedUpdateParameters)
            if (!parameter.hasOptimizer())
                failStepExecutable(
                    "StepExecutable update parameter '" + parameter.getName() +
                    "' does not have an optimizer. Provide a step optimizer, a network default optimizer, or a "
                    "layer/parameter optimizer override.");

    // Network input names must be unique among the resolved bindings, whereas batch names may
    // repeat, since several inputs can read one batch value. That is why only the first insert
    // below is tested.
    std::set<std::string> networkInputNames;
    std::set<std::string> batchInputNames;
    for (const TrainingInputBinding &binding : resolvedInputBindings) {
        if (!binding.isInitialized())
            failStepExecutable("StepExecutable resolved input bindings must all be initialized.");
        if (!networkInputNames.insert(binding.getNetworkInputName()).second)
            failStepExecutable("StepExecutable resolved duplicate binding for network input '" +
                               binding.getNetworkInputName() + "'.");
        batchInputNames.insert(binding.getBatchInputName());
    }
    // resolveInputBindings took the list from a set, so its names are distinct. Equal sizes here,
    // together with the lookup of each name below, then mean that both collections hold the same
    // names.
    if (requiredBatchInputNames.size() != batchInputNames.size())
        failStepExecutable("StepExecutable required batch input names contain duplicates.");
    for (const std::string &required : requiredBatchInputNames)
        if (batchInputNames.count(required) == 0)
            failStepExecutable("StepExecutable required batch input name '" + required +
                               "' is not present in resolved input bindings.");
}

nlohmann::json StepExecutable::architectureJson() const {
    validate();
    nlohmann::json j;
    j["version"] = "1.0.0";
    j["name"] = name;
    j["repeat_count"] = repeatCount;
    j["gradient_clear_policy"] = gradientClearPolicyWord(gradientClearPolicy);
    j["planned"] = true;
    j["objective_roots"] = jsonArrayOf(objectiveRoots);
    j["input_bindings"] = jsonArrayOf(inputBindings);
    j["resolved_input_bindings"] = jsonArrayOf(resolvedInputBindings);
    // Resolved tensors and resolved parameters appear only as counts. Their logical counterparts
    // are written in full under objective_roots and update_parameters.
    j["resolved_objective_root_count"] = resolvedObjectiveRoots.size();
    j["active_phase_names"] = activePhaseNames;
    j["required_batch_input_names"] = requiredBatchInputNames;
    j["update_parameters"] = jsonArrayOf(updateParameters);
    j["resolved_update_parameter_count"] = resolvedUpdateParameters.size();
    // Without a step optimizer the key is left out, not written as null.
    if (optimizer != nullptr)
        j["optimizer"] = optimizer->architectureJson();
    return j;
}

std::string StepExecutable::architectureJsonString() const { return architectureJson().dump(); }

}  // namespace Vexa
