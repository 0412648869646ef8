// The training program a native queued run executes for a request, and its execution graph: the one
// network and one-step program the executor places and compiles.
#pragma once

#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include <memory>
#include <string>
#include <vector>

namespace Vexa {

class Network;
class Optimizer;
struct TrainingRunRequest;

/// The request's program with the dataset bindings merged in (optimizers dropped when evaluating),
/// or the synthesized "default" single-network program.
std::shared_ptr<TrainingProgram> defaultTrainingProgramForRequest(const TrainingRunRequest &request);

/// A rebuilt copy of `program` whose steps also carry the dataset-resolved bindings.
std::shared_ptr<TrainingProgram> programWithDatasetInputBindings(const TrainingProgram &program,
                                                                 const std::vector<TrainingInputBinding> &datasetBindings,
                                                                 bool evaluation);

/// A step named `name` over one phase `name` + "_phase" holding `network`.
std::shared_ptr<TrainingStep> makeSingleNetworkTrainingStep(const std::string &name, std::shared_ptr<Network> network,
                                                            std::shared_ptr<Optimizer> optimizer,
                                                            std::vector<ParameterReference> updateParameters,
                                                            unsigned int repeatCount,
                                                            TrainingStep::GradientClearPolicy policy,
                                                            std::vector<TrainingInputBinding> bindings, bool enabled);

/// The program is the synthesized default program over exactly `network` (by pointer).
bool isImplicitDefaultSingleNetworkProgram(const TrainingProgram &program, const std::shared_ptr<Network> &network);

/// Some initialized step holds an initialized phase.
bool trainingProgramHasAnyPhase(const TrainingProgram &program);

/// The network that is placed and trained, and the program compiled for it.
struct NativeQueuedExecutionGraph {
    std::shared_ptr<Network> network;
    std::shared_ptr<TrainingProgram> program;
    /// The network is a composed phase graph (training state then moves by matching names).
    bool composed = false;
};

/// Passes a single-network program through; checks that a phase program is one the executor can
/// compose into a single network.
NativeQueuedExecutionGraph resolveNativeQueuedExecutionGraph(const TrainingRunRequest &request,
                                                             const std::shared_ptr<TrainingProgram> &requestedProgram,
                                                             bool evaluation);

}  // namespace Vexa
