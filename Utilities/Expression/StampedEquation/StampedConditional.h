// A graph-level conditional stage: a predicate plan computing one boolean on the GPU, and a then and
// an else plan, recorded once into one CUDA graph whose IF node picks the branch on the device.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/StampedEquation/ConditionalGraphAssembly.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;

// Note [Graph-level conditionals]
// The recorded graph holds the predicate plan's work, then a one-thread kernel that copies the
// predicate into the IF node's conditional handle, then the IF node, whose body 0 holds the then
// plan and body 1 the else plan. The handle's default is never re-applied: the setter assigns it at
// every launch, so choosing the branch needs no copy to the host and no host synchronisation. The
// graph fixes every tensor address and every non-scalar kernel argument when it is recorded, so a
// conditional whose plans are linked to other plans' state afterwards (a backward plan reading its
// forward plan's retained state) is built deferred and rebuilt once the links are made (see
// StampedExecutionPlan::rebuildConditionalGraphsAfterCrossPlanLinking). Runtime scalars are patched
// into the executable before each launch (Note [Runtime scalars in conditional graphs]).

/// The executable of one build and the bindings of its scalar-taking kernels.
struct BuiltConditionalCudaGraph {
    CudaGraphExecutable executable;
    ConditionalRuntimeScalarBindings bindings;
};

/// Records the three plans into a new graph on a dedicated capture stream of `stream`'s GPU,
/// instantiates and uploads it. The partly built graph is destroyed when a step fails.
BuiltConditionalCudaGraph buildConditionalCudaGraph(const StampedExecutionPlan &predicatePlan,
                                                    const StampedExecutionPlan &thenPlan,
                                                    const StampedExecutionPlan &elsePlan, const Stream &stream);

/// Deferred (no executable) or built. A run patches the bindings and the executable's kernel nodes,
/// so one conditional must not run on two threads at once; successive runs are safe.
class StampedConditional {
   public:
    /// Throws std::runtime_error "StampedConditional requires predicate, then, and else plans." and
    /// "StampedConditional requires at least one output name."; builds the graph unless
    /// `deferGraphBuild` (the build's errors propagate and leave no object).
    StampedConditional(std::shared_ptr<StampedExecutionPlan> predicatePlan,
                       std::shared_ptr<StampedExecutionPlan> thenPlan, std::shared_ptr<StampedExecutionPlan> elsePlan,
                       std::vector<std::string> outputNames, const Stream &stampingStream, bool deferGraphBuild);

    /// Builds the graph again from the plans' current state; a failed build keeps the previous one.
    void rebuildGraph();

    /// Launches the executable on `stream` (the graph's GPU). Asynchronous. Refuses a deferred
    /// conditional, a missing and an unexpected scalar before anything is patched or enqueued.
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    void runOn(Stream &stream) const;
    void run();
    void run(const RuntimeScalars &scalars);

    /// The union of the three plans' scalars.
    std::unordered_set<std::string> runtimeScalarNames() const;
    bool requiresRuntimeScalars() const;
    /// The predicate's GPU, else that of the first named output of the then plan on a GPU, else 0.
    int gpuNum() const;

    const std::shared_ptr<StampedExecutionPlan> &getPredicatePlan() const { return predicatePlan; }
    const std::shared_ptr<StampedExecutionPlan> &getThenPlan() const { return thenPlan; }
    const std::shared_ptr<StampedExecutionPlan> &getElsePlan() const { return elsePlan; }
    const std::vector<std::string> &getOutputNames() const { return outputNames; }
    const Stream &getStampingStream() const { return stampingStream; }
    bool isBuilt() const { return executable.getGraphExec() != nullptr; }
    const ConditionalRuntimeScalarBindings &getBindings() const { return bindings; }

   private:
    std::shared_ptr<StampedExecutionPlan> predicatePlan;
    std::shared_ptr<StampedExecutionPlan> thenPlan;
    std::shared_ptr<StampedExecutionPlan> elsePlan;
    std::vector<std::string> outputNames;
    Stream stampingStream;
    mutable CudaGraphExecutable executable;
    mutable ConditionalRuntimeScalarBindings bindings;
};

/// The conditional of a graph-level conditional plan (a plan of one Conditional stage). Throws
/// std::runtime_error "Branch-qualified retained-forward lookup requires a graph-level conditional
/// execution plan." for any other plan.
const StampedConditional &requireGraphLevelConditional(const StampedExecutionPlan &plan);
/// The then plan for selector 0, the else plan for 1; std::runtime_error for any other selector.
const std::shared_ptr<StampedExecutionPlan> &conditionalChildPlan(const StampedConditional &conditional,
                                                                  uint8_t selector);

}  // namespace VexaImplementation
