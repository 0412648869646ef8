// Default training programs for requests and the execution graph of a native queued run.
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingPrograms.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace Vexa {

// Settles which program and which network a native queued run executes.
// defaultTrainingProgramForRequest either rebuilds a supplied program with the dataset's input
// bindings merged in, or wraps the request's network in a one-step program through
// makeSingleNetworkTrainingStep. resolveNativeQueuedExecutionGraph takes such a program and either
// keeps the request's network or joins the step's phases into one composed network. The two meet
// on the names "default" and "default_phase", by which the wrapped program is recognised. Steps
// are rebuilt rather than edited, while the phases inside them stay shared with the supplied
// program.
std::shared_ptr<TrainingStep> makeSingleNetworkTrainingStep(const std::string &name, std::shared_ptr<Network> network,
                                                            std::shared_ptr<Optimizer> optimizer,
                                                            std::vector<ParameterReference> updateParameters,
                                                            unsigned int repeatCount,
                                                            TrainingStep::GradientClearPolicy policy,
                                                            std::vector<TrainingInputBinding> bindings, bool enabled) {
    if (network == nullptr)
        throw std::runtime_error("TrainingStep default phase requires a Network.");
    // Holds for evaluation too: an evaluation request without a program skips the caller's own
    // loss check but still passes through here.
    if (network->getLossRootTensors().empty())
        throw std::runtime_error("TrainingStep default phase requires a Network with at least one graph loss.");
    // The network is moved away here, so the checks that read it must come first. The suffix turns
    // the step name "default" into "default_phase", the literal
    // isImplicitDefaultSingleNetworkProgram compares against.
    auto phase = std::make_shared<TrainingPhase>(name + "_phase", std::move(network), true);
    return std::make_shared<TrainingStep>(name, std::vector<std::shared_ptr<TrainingPhase>>{phase}, std::move(optimizer),
                                          std::move(updateParameters), repeatCount, policy, std::move(bindings), enabled);
}

// Merges per network input, with the step's own bindings first and dataset bindings filling the
// gaps. If a step binds x to image and the dataset offers x to image and y to label, the result is
// x to image, y to label; a dataset binding of x to pixels throws instead.
std::shared_ptr<TrainingProgram> programWithDatasetInputBindings(const TrainingProgram &program,
                                                                 const std::vector<TrainingInputBinding> &datasetBindings,
                                                                 bool evaluation) {
    std::vector<std::shared_ptr<TrainingStep>> steps;
    for (std::size_t i = 0; i < program.getSteps().size(); ++i) {
        const TrainingStep &step = program.getStep(i);
        std::vector<TrainingInputBinding> bindings = step.getInputBindings();
        std::map<std::string, std::string> batchInputByNetworkInput;
        for (const TrainingInputBinding &binding : step.getInputBindings()) {
            const auto [it, inserted] =
                batchInputByNetworkInput.emplace(binding.getNetworkInputName(), binding.getBatchInputName());
            // An exact repeat within the step is tolerated and stays in the copied list; only two
            // different batch inputs for one network input are an error.
            if (!inserted && it->second != binding.getBatchInputName())
                throw std::runtime_error("TrainingStep contains conflicting bindings for NetworkInput '" +
                                         binding.getNetworkInputName() + "'.");
        }
        for (const TrainingInputBinding &binding : datasetBindings) {
            const auto found = batchInputByNetworkInput.find(binding.getNetworkInputName());
            if (found != batchInputByNetworkInput.end()) {
                if (found->second != binding.getBatchInputName())
                    throw std::runtime_error("TrainingProgram input binding for NetworkInput '" +
                                             binding.getNetworkInputName() +
                                             "' conflicts with the Trainer's dataset-resolved binding.");
                continue;
            }
            // Recording the added binding lets later dataset entries be checked against it: a
            // repeat is skipped and a contradiction throws.
            batchInputByNetworkInput.emplace(binding.getNetworkInputName(), binding.getBatchInputName());
            bindings.push_back(binding);
        }
        // Evaluation drops the optimizer and the update parameters. The name and phases carry over
        // unchanged, so a default program is still recognised as one after this rebuild.
        steps.push_back(std::make_shared<TrainingStep>(
            step.getName(), step.getPhases(), evaluation ? nullptr : step.getOptimizer(),
            evaluation ? std::vector<ParameterReference>{} : step.getUpdateParameters(), step.getRepeatCount(),
            step.getGradientClearPolicy(), std::move(bindings), step.isEnabled()));
    }
    return std::make_shared<TrainingProgram>(std::move(steps));
}

// A supplied program takes precedence, and the request's optimizer is then not consulted here.
// Only a synthesized training program needs trainable parameters and an optimizer; evaluation
// leaves the optimizer null.
std::shared_ptr<TrainingProgram> defaultTrainingProgramForRequest(const TrainingRunRequest &request) {
    const bool evaluation = request.executionMode == TrainingRunExecutionMode::EVALUATE;
    if (request.trainingProgram != nullptr) {
        if (!request.trainingProgram->isInitialized())
            throw std::runtime_error("Trainer execution received an uninitialized TrainingProgram.");
        return programWithDatasetInputBindings(*request.trainingProgram, request.inputBindings, evaluation);
    }
    std::shared_ptr<Optimizer> optimizer;
    if (!evaluation) {
        if (request.network->getLossRootTensors().empty())
            throw std::runtime_error(
                "Trainer could not synthesize a default TrainingProgram because the Network has no graph losses.");
        if (request.network->getTrainableParameterReferences(true).empty())
            throw std::runtime_error(
                "Trainer could not synthesize a default TrainingProgram because the Network has no trainable parameters.");
        optimizer = request.optimizer != nullptr ? request.optimizer : request.network->getDefaultOptimizer();
    }
    // The step name decides the later route: under any name but "default",
    // resolveNativeQueuedExecutionGraph would compose this single phase into a new network instead
    // of running the request's network directly.
    auto step = makeSingleNetworkTrainingStep("default", request.network, optimizer, {}, 1,
                                              TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                              request.inputBindings, true);
    return std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step});
}

// Matches by step name, phase name and network identity, comparing pointers rather than structure.
// Bindings, optimizer and repeat count play no part, so a caller's own program of this shape is
// treated as the default too.
bool isImplicitDefaultSingleNetworkProgram(const TrainingProgram &program, const std::shared_ptr<Network> &network) {
    if (network == nullptr || program.getSteps().size() != 1)
        return false;
    const TrainingStep &step = program.getStep(0);
    if (step.getName() != "default" || step.getPhases().size() != 1)
        return false;
    const std::shared_ptr<TrainingPhase> &phase = step.getPhases().front();
    return phase != nullptr && phase->isInitialized() && phase->getName() == "default_phase" &&
           phase->getNetwork().get() == network.get();
}

// Disabled steps count as well, since only initialization is tested; a program with no steps gives
// false.
bool trainingProgramHasAnyPhase(const TrainingProgram &program) {
    for (const auto &step : program.getSteps()) {
        if (step == nullptr || !step->isInitialized())
            continue;
        for (const auto &phase : step->getPhases())
            if (phase != nullptr && phase->isInitialized())
                return true;
    }
    return false;
}

NativeQueuedExecutionGraph resolveNativeQueuedExecutionGraph(const TrainingRunRequest &request,
                                                             const std::shared_ptr<TrainingProgram> &requestedProgram,
                                                             bool evaluation) {
    VEXA_CHECK(requestedProgram != nullptr);
    // This is the complete answer for the uncomposed case; its fields are replaced only at the
    // end, once composition has succeeded.
    NativeQueuedExecutionGraph graph{request.network, requestedProgram, false};
    if (!trainingProgramHasAnyPhase(*requestedProgram) ||
        isImplicitDefaultSingleNetworkProgram(*requestedProgram, request.network)) {
        if (request.network == nullptr)
            throw std::runtime_error("Single-network Trainer execution requires network.");
        return graph;
    }
    const TrainingProgram &program = *requestedProgram;
    // Disabled steps are counted, so one enabled step beside a disabled one is still rejected.
    if (program.getSteps().size() != 1)
        throw std::runtime_error("TrainingPhase native queued execution currently supports exactly one TrainingStep.");
    const TrainingStep &step = program.getStep(0);
    if (!step.isEnabled())
        throw std::runtime_error("TrainingPhase native queued execution requires the TrainingStep to be enabled.");
    if (step.getRepeatCount() != 1)
        throw std::runtime_error("TrainingPhase native queued execution currently supports only repeat_count=1.");
    if (step.getGradientClearPolicy() != TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP)
        throw std::runtime_error(
            "TrainingPhase native queued execution currently supports only clear_before_step gradient policy.");
    // Evaluation programs rebuilt by programWithDatasetInputBindings pass this check whatever they
    // listed, because that rebuild empties the list.
    if (!step.getUpdateParameters().empty())
        throw std::runtime_error("TrainingPhase native queued execution currently requires empty update_parameters so "
                                 "the composed active graph can resolve all trainable parameters.");
    // Stricter than trainingProgramHasAnyPhase, where one usable phase is enough: here each must
    // be usable. It also has to precede the dereference of the first phase below.
    for (const auto &phase : step.getPhases())
        if (phase == nullptr || !phase->isInitialized())
            throw std::runtime_error("TrainingPhase native queued execution received an uninitialized phase.");
    if (step.getPhases().empty() || step.getPhases().front()->getNetwork() == nullptr)
        throw std::runtime_error("TrainingPhase composition requires at least one phase Network.");
    const std::shared_ptr<Network> &firstNetwork = step.getPhases().front()->getNetwork();
    PhaseGraphComposeOptions options;
    // A first network named "encoder" in a step named "joint" gives "encoder_joined_joint".
    options.destinationNetworkName = firstNetwork->getNetworkName() + "_joined_" + step.getName();
    options.pruneTrainingArtifactsForInference = evaluation;
    const ComposedPhaseGraph composed = buildComposedPhaseGraphByName(step.getActivePhaseNetworkSpecs(), options);
    const std::shared_ptr<Network> &active = composed.network;
    if (active == nullptr)
        throw std::runtime_error("TrainingPhase composition produced a null active graph Network.");
    if (active->getLossRootTensors().empty())
        throw std::runtime_error("TrainingPhase composition produced an active graph with no graph losses.");
    // The step's optimizer wins, then the request's, then the default of the request's network. If
    // none exists it stays null and the rewritten step carries null.
    std::shared_ptr<Optimizer> optimizer = step.getOptimizer();
    if (optimizer == nullptr)
        optimizer = request.optimizer;
    if (optimizer == nullptr && request.network != nullptr)
        optimizer = request.network->getDefaultOptimizer();
    // The composed network is touched only when training and when at least one training-enabled
    // parameter still lacks an optimizer. It receives a raw pointer, while the rewritten step
    // below holds the shared one.
    if (!evaluation && optimizer != nullptr && !active->allTrainingEnabledParametersHaveOptimizers())
        active->addToNetwork(optimizer.get());
    auto phase = std::make_shared<TrainingPhase>(step.getName() + "_active_graph", active, true);
    const std::vector<std::string> externalInputs = active->getExternalNetworkInputNames();
    std::vector<TrainingInputBinding> bindings;
    // Keeps only bindings for inputs the composed network still takes from outside. If the step
    // binds x and features but only x remains external, the features binding is dropped.
    for (const TrainingInputBinding &binding : step.getInputBindings())
        if (std::find(externalInputs.begin(), externalInputs.end(), binding.getNetworkInputName()) != externalInputs.end())
            bindings.push_back(binding);
    // One phase now stands for all the originals. The repeat count and clear policy copied here
    // can only be 1 and CLEAR_BEFORE_STEP, given the checks above.
    auto rewritten = std::make_shared<TrainingStep>(step.getName(), std::vector<std::shared_ptr<TrainingPhase>>{phase},
                                                    optimizer, std::vector<ParameterReference>{}, step.getRepeatCount(),
                                                    step.getGradientClearPolicy(), std::move(bindings), step.isEnabled());
    // The network and the program must change together, because the new program's only phase
    // refers to this same composed network.
    graph.network = active;
    graph.program = std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{rewritten});
    graph.composed = true;
    return graph;
}

}  // namespace Vexa
