/*
 * Holds the settings of one training step, checks that they fit together, and reports which phases
 * and loss tensors take part. The constructor stores everything and then runs validate(), and the
 * switch and the phase queries run it again. The phases are held by shared pointer, so their state
 * can change between those calls. The active queries consult two switches in turn, the step's own
 * and then each phase's, and keep phase order because they walk the vector from front to back.
 */
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include "DeepLearning/Api/Network/Network.h"

#include <set>
#include <stdexcept>

namespace Vexa {

TrainingStep::TrainingStep(std::string name, std::vector<std::shared_ptr<TrainingPhase>> phases,
                           std::shared_ptr<Optimizer> optimizer, std::vector<ParameterReference> updateParameters,
                           unsigned int repeatCount, GradientClearPolicy gradientClearPolicy,
                           std::vector<TrainingInputBinding> inputBindings, bool enabled)
    : name(std::move(name)),
      phases(std::move(phases)),
      optimizer(std::move(optimizer)),
      updateParameters(std::move(updateParameters)),
      inputBindings(std::move(inputBindings)),
      repeatCount(repeatCount),
      gradientClearPolicy(gradientClearPolicy),
      enabled(enabled),
      initialized(true) {
    // Relies on initialized already being true, since validate() returns at once without it.
    // Inside this body the plain names mean the moved-from parameters, so the checks have to run
    // in a member function that sees the fields. A throw here means no step object comes into
    // being.
    validate();
}

void TrainingStep::validate() const {
    if (!initialized)
        return;
    if (name.empty())
        throw std::runtime_error("TrainingStep requires a non-empty name.");
    if (repeatCount == 0)
        throw std::runtime_error("TrainingStep repeat_count must be >= 1.");
    if (phases.empty())
        throw std::runtime_error("TrainingStep requires at least one TrainingPhase.");

    // insert() returns false in its second member when the name is already present, which makes
    // one pass enough to find duplicates. The null test has to come first because the later checks
    // dereference the phase.
    std::set<std::string> phaseNames;
    for (const std::shared_ptr<TrainingPhase> &phase : phases) {
        if (phase == nullptr)
            throw std::runtime_error("TrainingStep phases must not contain null TrainingPhase references.");
        if (!phase->isInitialized())
            throw std::runtime_error("TrainingStep phases must all be initialized TrainingPhase objects.");
        if (!phaseNames.insert(phase->getName()).second)
            throw std::runtime_error("TrainingStep '" + name + "' contains duplicate phase name '" + phase->getName() +
                                     "'.");
    }

    // Two references to the same layer count as duplicates only if ParameterReference's ordering
    // treats them as equivalent. An empty list passes.
    std::set<ParameterReference> seenParameters;
    for (const ParameterReference &reference : updateParameters) {
        if (!reference.isInitialized())
            throw std::runtime_error("TrainingStep update parameters must all be initialized ParameterReference objects.");
        if (!seenParameters.insert(reference).second)
            throw std::runtime_error("TrainingStep update parameter list contains a duplicate reference to layer id " +
                                     std::to_string(reference.getParameterizableId()) + " parameter '" +
                                     reference.getParameterName() + "'.");
    }

    // Inputs of disabled phases count too: enabling a phase later must not invalidate the step.
    std::set<std::string> externalInputNames;
    for (const std::shared_ptr<TrainingPhase> &phase : phases)
        if (phase->getNetwork() != nullptr)
            for (std::string &inputName : phase->getNetwork()->getExternalNetworkInputNames())
                externalInputNames.insert(std::move(inputName));

    // A binding must name an input collected above, and no input may be bound twice. If no phase
    // has a network the collected set is empty, so even a single binding is rejected.
    std::set<std::string> boundInputNames;
    for (const TrainingInputBinding &binding : inputBindings) {
        if (!binding.isInitialized())
            throw std::runtime_error("TrainingStep input bindings must all be initialized TrainingInputBinding objects.");
        const std::string &inputName = binding.getNetworkInputName();
        if (!boundInputNames.insert(inputName).second)
            throw std::runtime_error("TrainingStep input bindings contain duplicate binding for network input '" +
                                     inputName + "'.");
        if (externalInputNames.count(inputName) == 0)
            throw std::runtime_error("TrainingStep input binding references NetworkInput '" + inputName +
                                     "', which is not an external input of any phase in the step.");
    }
}

// Validation runs before the assignment, so a step that fails its checks throws and keeps its
// previous flag.
void TrainingStep::setEnabled(bool enabled) {
    validate();
    this->enabled = enabled;
}

// A linear search using the reference's own equality. It does not validate and does not look at
// the enabled flag.
bool TrainingStep::updatesParameter(const ParameterReference &reference) const {
    for (const ParameterReference &listed : updateParameters)
        if (listed == reference)
            return true;
    return false;
}

// Being static and taking a list from the caller, it cannot count on validate() having run, so it
// tests for null phases itself.
std::vector<Tensor> TrainingStep::collectObjectiveRoots(const std::vector<std::shared_ptr<TrainingPhase>> &phases,
                                                        bool activeOnly) {
    std::vector<Tensor> roots;
    for (const std::shared_ptr<TrainingPhase> &phase : phases) {
        // The order matters: the null test shields the isEnabled() call, and both come before the
        // network is asked for.
        if (phase == nullptr || (activeOnly && !phase->isEnabled()) || phase->getNetwork() == nullptr)
            continue;
        for (const Tensor &root : phase->getNetwork()->getLossRootTensors())
            roots.push_back(root);
    }
    return roots;
}

std::vector<Tensor> TrainingStep::getObjectiveRoots() const {
    validate();
    return collectObjectiveRoots(phases, false);
}

// A disabled step returns before any phase is looked at, so an enabled phase inside it contributes
// nothing.
std::vector<Tensor> TrainingStep::getActiveObjectiveRoots() const {
    validate();
    if (!enabled)
        return {};
    return collectObjectiveRoots(phases, true);
}

std::vector<std::string> TrainingStep::getActivePhaseNames() const {
    validate();
    std::vector<std::string> names;
    if (!enabled)
        return names;
    // No null test is needed here because validate() has just rejected null phases.
    for (const std::shared_ptr<TrainingPhase> &phase : phases)
        if (phase->isEnabled())
            names.push_back(phase->getName());
    return names;
}

std::vector<PhaseGraphNetworkSpec> TrainingStep::getActivePhaseNetworkSpecs() const {
    validate();
    std::vector<PhaseGraphNetworkSpec> specs;
    if (!enabled)
        return specs;
    // The network pointer is passed on as it is. An enabled phase without a network therefore
    // still yields an entry, whereas collectObjectiveRoots() skips such a phase.
    for (const std::shared_ptr<TrainingPhase> &phase : phases)
        if (phase->isEnabled())
            specs.push_back(PhaseGraphNetworkSpec{phase->getName(), phase->getNetwork(), true});
    return specs;
}

}  // namespace Vexa
