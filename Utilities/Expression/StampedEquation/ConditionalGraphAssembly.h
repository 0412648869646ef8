// Recording stamped plans into an existing CUDA graph by stream capture, for graph-level
// conditionals: node queries, the capture of one body into a given graph, and the bindings that
// re-point captured kernels' runtime-scalar parameters before each launch.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

class CudaGraphExecutable;
class StampedEquation;
class StampedExecutionPlan;
struct StampedExecutionStage;

// Note [Runtime scalars in conditional graphs]
// A captured kernel keeps the argument values it had at capture time. Every kernel that consumes a
// host runtime scalar is therefore captured with placeholder values (1.0), its node is located
// among the nodes the capture added, and a binding records which of its parameters take which
// scalar. Before each launch the conditional rebuilds the node's parameter array from the captured
// one, points the bound entries at fresh values (the scalar times the binding's scale) and updates
// the executable's node; CUDA copies the values during the update. A matmul's runtime alpha and
// beta are written by a captured device-scalar write kernel into scratch the GEMM reads in device
// pointer mode, and that write kernel is the bound node.

namespace detail {

/// One kernel parameter that takes a runtime scalar times `scale`.
struct ConditionalRuntimeScalarKernelArgument {
    uint32_t kernelParamIndex = 0;
    std::string runtimeScalarName;
    float scale = 1.0f;
};

/// One captured kernel node whose scalar parameters are re-pointed before each launch. Invariants:
/// every argument's index is below capturedKernelParams.size(), scalarValues has one element per
/// argument, and the node was captured with a kernelParams array and no extra array.
struct ConditionalRuntimeScalarKernelBinding {
    cudaGraphNode_t kernelNode = nullptr;
    bool usesDriverApi = false;
    cudaKernelNodeParams runtimeParams{};
    CUDA_KERNEL_NODE_PARAMS_v2 driverParams{};
    /// The node's own parameter pointers; they live as long as the captured graph.
    std::vector<void *> capturedKernelParams;
    /// The array a launch rebuilds from capturedKernelParams and re-points.
    std::vector<void *> patchedKernelParams;
    std::vector<float> scalarValues;
    std::vector<ConditionalRuntimeScalarKernelArgument> arguments;
};

}  // namespace detail

using ConditionalRuntimeScalarBindings = std::vector<detail::ConditionalRuntimeScalarKernelBinding>;

/// Every node of `graph`, in the order cudaGraphGetNodes lists them.
std::vector<cudaGraphNode_t> graphNodes(cudaGraph_t graph);
/// The nodes of `graph` without dependents, in graphNodes order.
std::vector<cudaGraphNode_t> graphLeafNodes(cudaGraph_t graph);
/// The single kernel node of `graph` not among `nodesBefore`; other new nodes are allowed. Throws
/// std::runtime_error when there is none or more than one.
cudaGraphNode_t uniqueNewKernelNode(cudaGraph_t graph, const std::vector<cudaGraphNode_t> &nodesBefore);

/// Reads the node's parameters (through the driver when `usesDriverApi`) and appends a binding of
/// its first `kernelParamCount` parameters; an empty argument list registers nothing. Throws
/// std::runtime_error for a node captured with `extra` arguments or an argument index out of range.
void registerConditionalRuntimeScalarKernelBinding(cudaGraphNode_t kernelNode, uint32_t kernelParamCount,
                                                   std::vector<detail::ConditionalRuntimeScalarKernelArgument> arguments,
                                                   bool usesDriverApi, ConditionalRuntimeScalarBindings &bindings);
/// Re-points every binding at `scalars` (value times scale) and updates the executable's nodes.
/// Throws std::runtime_error "Missing value for conditional runtime scalar kernel binding: <name>".
void applyConditionalRuntimeScalarBindings(ConditionalRuntimeScalarBindings &bindings, const RuntimeScalars &scalars,
                                           CudaGraphExecutable &executable);

/// The runtime-scalar parameters of a stamped fused kernel, in input order (scale 1).
std::vector<detail::ConditionalRuntimeScalarKernelArgument> fusedRuntimeScalarArguments(const StampedEquation &equation);
/// The parameter count of a stamped fused kernel: inputs, outputs, then 3 trailing launch values for
/// a tiled transpose and 1 otherwise.
uint32_t fusedKernelArgumentCount(const StampedEquation &equation);

/// Ends the capture of a failed body: the stream leaves capture mode, a stray graph is destroyed and
/// a CUDA error left by the clean-up is cleared. Never throws.
void abandonCaptureIntoExistingGraph(cudaStream_t stream, cudaGraph_t target) noexcept;
/// Throws std::runtime_error "CUDA graph capture did not return the requested target graph."
[[noreturn]] void throwCaptureReturnedAnotherGraph();

/// Records into `graph`, after `dependencies`, whatever `body` enqueues on `captureStream`. On a
/// failure of the body or of the end of capture the stream is taken out of capture mode before the
/// error propagates; nodes already appended stay in the graph.
template <typename Body>
void captureIntoExistingGraph(cudaGraph_t graph, Stream &captureStream, const std::vector<cudaGraphNode_t> &dependencies,
                              Body &&body) {
    Stream &capture_stream = captureStream;
    const cudaGraphNode_t *deps = dependencies.empty() ? nullptr : dependencies.data();
    VEXA_CHECK_STATUS(cudaStreamBeginCaptureToGraph(capture_stream.getStream(), graph, deps, nullptr,
                                                    dependencies.size(), cudaStreamCaptureModeGlobal));
    cudaGraph_t captured_graph = nullptr;
    try {
        body();
        VEXA_CHECK_STATUS(cudaStreamEndCapture(capture_stream.getStream(), &captured_graph));
    } catch (...) {
        abandonCaptureIntoExistingGraph(capture_stream.getStream(), graph);
        throw;
    }
    if (captured_graph != graph)
        throwCaptureReturnedAnotherGraph();
}

/// Appends every stage of `plan`, in plan order, to `graph` after `dependencies`, then its output
/// copies; each stage depends on everything appended before it (Note [Runtime scalars in
/// conditional graphs]). Returns the leaves after the plan (the given dependencies for an empty
/// plan) and appends the plan's bindings. Refuses stages whose launch width the host picks per
/// batch and scalar-taking stages of kinds that cannot be bound.
std::vector<cudaGraphNode_t> appendPlanSequentiallyIntoGraph(const StampedExecutionPlan &plan, cudaGraph_t graph,
                                                             Stream &captureStream,
                                                             ConditionalRuntimeScalarBindings &bindings,
                                                             const std::vector<cudaGraphNode_t> &dependencies);

/// Appends the predicate plan, the setter kernel and an IF node whose two bodies hold the then and
/// the else plan; returns the IF node.
cudaGraphNode_t appendConditionalPlansIntoGraph(const StampedExecutionPlan &predicatePlan,
                                                const StampedExecutionPlan &thenPlan,
                                                const StampedExecutionPlan &elsePlan, cudaGraph_t graph,
                                                Stream &captureStream, const std::vector<cudaGraphNode_t> &dependencies,
                                                ConditionalRuntimeScalarBindings &bindings);

}  // namespace VexaImplementation
