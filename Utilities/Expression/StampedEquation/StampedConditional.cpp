// Building, rebuilding and launching graph-level conditionals; see Note [Graph-level conditionals].
#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

BuiltConditionalCudaGraph buildConditionalCudaGraph(const StampedExecutionPlan &predicatePlan,
                                                    const StampedExecutionPlan &thenPlan,
                                                    const StampedExecutionPlan &elsePlan, const Stream &stream) {
    const int32_t gpuNum = stream.getGpuNum();
    // Library handles are created now: creating one during a capture is not allowed.
    Stream captureStream(gpuNum);
    captureStream.getCudnnHandle();
    captureStream.getCublasHandle();
    ScopedGpu activeGpu(gpuNum);

    cudaGraph_t root_graph = nullptr;
    VEXA_CHECK_STATUS(cudaGraphCreate(&root_graph, 0));
    BuiltConditionalCudaGraph built;
    // Tracks who must destroy the raw graph. If recording throws, the catch block destroys it;
    // once the CudaGraph has taken it over, a failing instantiate or upload must not destroy it a
    // second time.
    bool handedOver = false;
    try {
        // Recording also fills the bindings, so they belong to the executable made from this very
        // graph and are returned together with it.
        appendConditionalPlansIntoGraph(predicatePlan, thenPlan, elsePlan, root_graph, captureStream, {}, built.bindings);
        CudaGraph graph(root_graph, gpuNum, false);
        handedOver = true;
        // The CudaGraph goes away at the end of this block. The executable outlives it, because an
        // instantiated CUDA graph no longer depends on the graph it came from.
        built.executable = graph.instantiate(true);
        built.executable.upload(captureStream);
    } catch (...) {
        // The status is dropped on purpose, so that the error that led here is the one rethrown.
        if (!handedOver)
            (void)cudaGraphDestroy(root_graph);
        throw;
    }
    return built;
}

StampedConditional::StampedConditional(std::shared_ptr<StampedExecutionPlan> predicatePlan,
                                       std::shared_ptr<StampedExecutionPlan> thenPlan,
                                       std::shared_ptr<StampedExecutionPlan> elsePlan,
                                       std::vector<std::string> outputNames, const Stream &stampingStream,
                                       bool deferGraphBuild)
    : predicatePlan(std::move(predicatePlan)),
      thenPlan(std::move(thenPlan)),
      elsePlan(std::move(elsePlan)),
      outputNames(std::move(outputNames)),
      stampingStream(stampingStream) {
    if (this->predicatePlan == nullptr || this->thenPlan == nullptr || this->elsePlan == nullptr)
        throw std::runtime_error("StampedConditional requires predicate, then, and else plans.");
    if (this->outputNames.empty())
        throw std::runtime_error("StampedConditional requires at least one output name.");
    // A deferred conditional holds an empty executable, so isBuilt is false and runOn refuses
    // until rebuildGraph has succeeded.
    if (!deferGraphBuild)
        rebuildGraph();
}

void StampedConditional::rebuildGraph() {
    // Building into a local first means a throw leaves the old executable and bindings in place.
    // The two are then replaced as a pair, since bindings of one build do not fit the executable
    // of another.
    BuiltConditionalCudaGraph built = buildConditionalCudaGraph(*predicatePlan, *thenPlan, *elsePlan, stampingStream);
    executable.reset();
    executable = std::move(built.executable);
    bindings = std::move(built.bindings);
}

void StampedConditional::runOn(Stream &stream, const RuntimeScalars &scalars) const {
    if (!isBuilt())
        throw std::runtime_error(
            "StampedConditional execution graph was deferred for cross-plan state linking but was not rebuilt before "
            "runtime.");
    // Names are compared in both directions, missing ones first. If the plans need a and b and the
    // caller gives a and c, the error is about b.
    const std::unordered_set<std::string> names = runtimeScalarNames();
    for (const std::string &name : names)
        if (scalars.count(name) == 0)
            throwMissingRuntimeScalar(name);
    for (const auto &[name, value] : scalars)
        if (names.count(name) == 0)
            throwUnexpectedRuntimeScalar("graph-level conditional: ", name);
    // Patching has to come before the launch, which takes the values held in the executable at
    // that moment. This is why both members are mutable in a const method.
    applyConditionalRuntimeScalarBindings(bindings, scalars, executable);
    executable.launch(stream);
}

void StampedConditional::runOn(Stream &stream) const { runOn(stream, RuntimeScalars{}); }

// With no scalars to pass, this throws for a conditional whose plans need any.
void StampedConditional::run() { runOn(stampingStream, RuntimeScalars{}); }

void StampedConditional::run(const RuntimeScalars &scalars) { runOn(stampingStream, scalars); }

std::unordered_set<std::string> StampedConditional::runtimeScalarNames() const {
    // A name used by several plans is kept once. Both branches contribute, because the choice is
    // made on the device and the host cannot tell which scalars will go unused.
    std::unordered_set<std::string> names = predicatePlan->runtimeScalarNames();
    names.merge(thenPlan->runtimeScalarNames());
    names.merge(elsePlan->runtimeScalarNames());
    return names;
}

bool StampedConditional::requiresRuntimeScalars() const { return !runtimeScalarNames().empty(); }

int StampedConditional::gpuNum() const {
    const Tensor predicate = predicatePlan->output();
    if (predicate.isInitialized() && predicate.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU)
        return predicate.getPlacement().getDeviceNum();
    // The search stops at the first output on a GPU, so later names are not looked up. A name
    // reached before that and absent from the then plan throws instead of being skipped.
    for (const std::string &name : outputNames) {
        const auto output = thenPlan->getOutputs().find(name);
        if (output == thenPlan->getOutputs().end())
            throw std::runtime_error("No such output in stamped execution plan: " + name);
        if (output->second.isInitialized() &&
            output->second.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU)
            return output->second.getPlacement().getDeviceNum();
    }
    return 0;
}

}  // namespace VexaImplementation
