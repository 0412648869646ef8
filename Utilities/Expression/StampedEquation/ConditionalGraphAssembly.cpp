// Recording stamped plans into CUDA graphs; see Note [Runtime scalars in conditional graphs].
#include "Utilities/Expression/StampedEquation/ConditionalGraphAssembly.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/CudaDriver/CudaGraphConditional.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernel.h"

#include <unordered_set>

namespace VexaImplementation {

namespace {

using Kind = StampedExecutionStageKind;
using Argument = detail::ConditionalRuntimeScalarKernelArgument;

// Stages that keep operation-local convolution state tied to the stream they were stamped on.
bool recordsOnStampingStream(Kind kind) {
    // The width check in appendPlanSequentiallyIntoGraph runs before this question is asked and
    // refuses the three ragged kinds, so there only Convolution and ConvolutionBackward go on to
    // record on the stamping stream.
    return kind == Kind::RaggedConv1dCausal || kind == Kind::RaggedConv1dCausalBackwardData ||
           kind == Kind::Convolution || kind == Kind::ConvolutionBackward ||
           kind == Kind::RaggedConv1dCausalBackwardFilter;
}

// Stages whose launch geometry the host picks for each batch (a padded width out of a width family,
// a live row count). A captured graph keeps the geometry of its capture, so such a stage would run
// a stale launch for a batch of another width without any error.
bool choosesLaunchWidthOnHost(Kind kind) {
    // The default branch answers false, so a new kind that picks its geometry per batch must be
    // listed here by hand; otherwise it would be captured and replayed with a stale launch.
    switch (kind) {
        case Kind::PaddedRaggedPack:
        case Kind::PaddedRaggedPointwise:
        case Kind::RaggedConv1dCausal:
        case Kind::RaggedConv1dCausalBackwardData:
        case Kind::PaddedRaggedUnpack:
        case Kind::SanitizePaddedRaggedTail:
        case Kind::RaggedConv1dCausalBackwardFilter: return true;
        default: return false;
    }
}

// Returns the same reference it was given, so callers bind the handle without copying it. The
// reported function name is fixed, whichever helper asked.
template <typename Handle>
const Handle &requireOperation(const Handle &handle, const char *check) {
    if (handle == nullptr) [[unlikely]]
        VexaError::throwFailedCheck(check, __FILE__, __LINE__, "appendPlanSequentiallyIntoGraph");
    return handle;
}

// Captures the kernel with placeholder scalars, finds its node by comparing the graph before and
// after, and registers the binding that later replaces the placeholders. It returns no frontier;
// the caller reads the new leaves itself.
void appendScalarBoundKernelStage(const StampedExecutionStage &stage, cudaGraph_t graph, Stream &captureStream,
                                  ConditionalRuntimeScalarBindings &bindings,
                                  const std::vector<cudaGraphNode_t> &frontier) {
    // Must be taken before the capture: the new node is recognised only by its absence from this
    // list.
    const std::vector<cudaGraphNode_t> nodesBefore = graphNodes(graph);
    const RuntimeScalars placeholders = placeholderRuntimeScalarsForStage(stage);
    if (stage.kind == Kind::FusedKernel) {
        const auto &kernel = requireOperation(stage.kernel, "stage.kernel != nullptr");
        captureIntoExistingGraph(graph, captureStream, frontier, [&] { kernel->runOn(captureStream, placeholders); });
        // The argument count has to match the launch exactly, because registration copies that
        // many parameter pointers out of the node.
        registerConditionalRuntimeScalarKernelBinding(uniqueNewKernelNode(graph, nodesBefore),
                                                      fusedKernelArgumentCount(*kernel),
                                                      fusedRuntimeScalarArguments(*kernel), true, bindings);
        return;
    }
    // The caller's switch sends only FusedKernel and CudaKernel here, so this is the CudaKernel
    // case.
    const auto &kernel = requireOperation(stage.cuda_kernel, "stage.cuda_kernel != nullptr");
    captureIntoExistingGraph(graph, captureStream, frontier, [&] { kernel->runOn(captureStream, placeholders); });
    std::vector<Argument> arguments;
    const std::vector<StampedCudaKernelParam> &params = kernel->getParams();
    // The index counts all parameters, not just the scalars: for tensor, scalar, tensor, scalar
    // the bound indices are 1 and 3.
    for (size_t position = 0; position < params.size(); ++position)
        if (params[position].kind == StampedCudaKernelParam::HostRuntimeScalarInput)
            arguments.push_back({static_cast<uint32_t>(position), params[position].name, 1.0f});
    registerConditionalRuntimeScalarKernelBinding(uniqueNewKernelNode(graph, nodesBefore),
                                                  static_cast<uint32_t>(params.size()), std::move(arguments), true,
                                                  bindings);
}

// A runtime coefficient of a matmul: written into its scratch by a captured kernel before the GEMM.
struct DeviceScalarWrite {
    std::string name;
    // The matmul's constant coefficient; the value that reaches the scratch is the runtime scalar
    // times this.
    float scale;
    // A raw device address inside the matmul's scratch tensor. The captured kernel keeps it, so
    // the scratch must stay allocated for as long as the graph can be launched.
    float *destination;
};

// Chains up to two scalar writes and then the GEMM, each after the leaves left by the previous
// one. The frontier is taken by value because it advances with each write.
std::vector<cudaGraphNode_t> appendScalarBoundMatmulStage(const StampedExecutionStage &stage, cudaGraph_t graph,
                                                          Stream &captureStream,
                                                          ConditionalRuntimeScalarBindings &bindings,
                                                          std::vector<cudaGraphNode_t> frontier) {
    const auto &matmul = requireOperation(stage.matmul, "stage.matmul != nullptr");
    std::vector<DeviceScalarWrite> writes;
    // A matmul may have a runtime alpha, a runtime beta or both. With a constant alpha of 0.5 and
    // a runtime value of 4, the scratch receives 2.
    if (const auto &alpha = matmul->alphaRuntimeScalarName(); alpha.has_value()) {
        const std::optional<Tensor> &scratch = matmul->alphaDeviceScalarScratch();
        if (!scratch.has_value() || !scratch->isInitialized())
            throw std::runtime_error("Conditional graph dynamic GEMM alpha is missing device scalar scratch.");
        writes.push_back({*alpha, static_cast<float>(matmul->constantAlpha()), const_cast<float *>(scratch->getMemPtr<float>())});
    }
    // Both scratches are checked before the loop below captures anything, so a missing one throws
    // with this stage's nodes not yet in the graph.
    if (const auto &beta = matmul->betaRuntimeScalarName(); beta.has_value()) {
        const std::optional<Tensor> &scratch = matmul->betaDeviceScalarScratch();
        if (!scratch.has_value() || !scratch->isInitialized())
            throw std::runtime_error("Conditional graph dynamic GEMM beta is missing device scalar scratch.");
        writes.push_back({*beta, static_cast<float>(matmul->constantBeta()), const_cast<float *>(scratch->getMemPtr<float>())});
    }
    for (const DeviceScalarWrite &write : writes) {
        // Taken afresh for each write. A single snapshot before the loop would make the beta write
        // see two new kernel nodes and fail.
        const std::vector<cudaGraphNode_t> nodesBefore = graphNodes(graph);
        captureIntoExistingGraph(graph, captureStream, frontier, [&] {
            // Records the bare scale, which equals a runtime scalar of 1.0, until a launch applies
            // the binding.
            launchWriteFp32DeviceScalar(write.destination, write.scale, captureStream.getStream());
        });
        // The write kernel's parameters are (destination, value): the value is parameter 1.
        registerConditionalRuntimeScalarKernelBinding(uniqueNewKernelNode(graph, nodesBefore), 2,
                                                      {{1, write.name, write.scale}}, false, bindings);
        // Without this step the GEMM could start before its coefficients are written.
        frontier = graphLeafNodes(graph);
    }
    // The GEMM needs no binding of its own: its runtime coefficients are read from the scratch
    // when it executes.
    captureIntoExistingGraph(graph, captureStream, frontier, [&] { matmul->runOnConditionalGraphCapture(captureStream); });
    return graphLeafNodes(graph);
}

}  // namespace

std::vector<cudaGraphNode_t> graphNodes(cudaGraph_t graph) {
    size_t node_count = 0;
    // With a null array the call reports only the count, which sizes the buffer for the second
    // call.
    VEXA_CHECK_STATUS(cudaGraphGetNodes(graph, nullptr, &node_count));
    std::vector<cudaGraphNode_t> nodes(node_count, nullptr);
    // An empty graph needs no second query, and an empty vector has no storage to offer it.
    if (node_count == 0)
        return nodes;
    VEXA_CHECK_STATUS(cudaGraphGetNodes(graph, nodes.data(), &node_count));
    nodes.resize(node_count);
    return nodes;
}

// Looks at the whole graph, not just at what the last capture added, so a branch unrelated to the
// current stage also contributes its leaves.
std::vector<cudaGraphNode_t> graphLeafNodes(cudaGraph_t graph) {
    const std::vector<cudaGraphNode_t> nodes = graphNodes(graph);
    std::vector<cudaGraphNode_t> leaves;
    leaves.reserve(nodes.size());
    for (cudaGraphNode_t node : nodes) {
        size_t dependent_count = 0;
        // Null output arrays ask for the number of dependents only; zero makes the node a leaf.
        VEXA_CHECK_STATUS(cudaGraphNodeGetDependentNodes(node, nullptr, nullptr, &dependent_count));
        if (dependent_count == 0)
            leaves.push_back(node);
    }
    return leaves;
}

// Compares the current nodes with the earlier snapshot. The result is only meaningful if a single
// stage was captured in between.
cudaGraphNode_t uniqueNewKernelNode(cudaGraph_t graph, const std::vector<cudaGraphNode_t> &nodesBefore) {
    const std::unordered_set<cudaGraphNode_t> before(nodesBefore.begin(), nodesBefore.end());
    cudaGraphNode_t found = nullptr;
    for (cudaGraphNode_t node : graphNodes(graph)) {
        if (before.count(node) != 0)
            continue;
        cudaGraphNodeType type{};
        VEXA_CHECK_STATUS(cudaGraphNodeGetType(node, &type));
        // A capture may also add nodes such as copies; they hold no kernel parameters and are
        // passed over.
        if (type != cudaGraphNodeTypeKernel)
            continue;
        // With two new kernels there is no way to tell which one takes the scalar, so the search
        // refuses rather than picking the first.
        if (found != nullptr)
            throw std::runtime_error(
                "Conditional runtime scalar capture produced multiple kernel nodes for one scalar-bound stage.");
        found = node;
    }
    if (found == nullptr)
        throw std::runtime_error("Conditional runtime scalar capture did not produce a CUDA kernel node.");
    return found;
}

void registerConditionalRuntimeScalarKernelBinding(cudaGraphNode_t kernelNode, uint32_t kernelParamCount,
                                                   std::vector<Argument> arguments, bool usesDriverApi,
                                                   ConditionalRuntimeScalarBindings &bindings) {
    // Returns before querying the node, so a kernel without scalars costs nothing at launch.
    if (arguments.empty())
        return;
    // Built locally and appended only at the very end, so any throw below leaves the caller's list
    // unchanged.
    detail::ConditionalRuntimeScalarKernelBinding binding;
    binding.kernelNode = kernelNode;
    binding.usesDriverApi = usesDriverApi;
    void **kernelParams = nullptr;
    if (usesDriverApi) {
        const cudaGraphNode_t kernel_node = kernelNode;
        CUDA_KERNEL_NODE_PARAMS_v2 params{};
        const CUresult status =
            CudaDriverApi::instance().graphKernelNodeGetParams(reinterpret_cast<CUgraphNode>(kernel_node), &params);
        if (status != CUDA_SUCCESS)
            throwFailedStatus(status, __FILE__, __LINE__,
                              "graphKernelNodeGetParams(reinterpret_cast<CUgraphNode>(kernel_node), &params)");
        // Updates work by swapping single parameter pointers. Arguments passed through extra are
        // packed into one buffer and offer no such pointers.
        if (params.kernelParams == nullptr || params.extra != nullptr)
            throw std::runtime_error("Conditional host runtime scalar updates require CUDA driver kernel nodes captured "
                                     "with kernelParams arguments.");
        // The whole structure is kept, since an update must supply the function and launch
        // dimensions again along with the arguments.
        binding.driverParams = params;
        kernelParams = params.kernelParams;
    } else {
        const cudaGraphNode_t kernel_node = kernelNode;
        cudaKernelNodeParams params{};
        VEXA_CHECK_STATUS(cudaGraphKernelNodeGetParams(kernel_node, &params));
        if (params.kernelParams == nullptr || params.extra != nullptr)
            throw std::runtime_error("Conditional host runtime scalar updates require CUDA runtime kernel nodes "
                                     "captured with kernelParams arguments.");
        binding.runtimeParams = params;
        kernelParams = params.kernelParams;
    }
    // Copies the pointers, not the values behind them. The array carries no length, so
    // kernelParamCount must not exceed the kernel's real parameter count.
    binding.capturedKernelParams.assign(kernelParams, kernelParams + kernelParamCount);
    binding.patchedKernelParams = binding.capturedKernelParams;
    binding.arguments = std::move(arguments);
    // Sized once here and never resized afterwards, so the element addresses taken during an
    // update stay valid while CUDA reads them.
    binding.scalarValues.assign(binding.arguments.size(), 0.0f);
    // With two parameters the valid indices are 0 and 1. An index past the end would make a later
    // update write outside the patched array.
    for (const Argument &argument : binding.arguments)
        if (argument.kernelParamIndex >= kernelParamCount)
            throw std::runtime_error("Conditional runtime scalar kernel argument index is out of range.");
    bindings.push_back(std::move(binding));
}

// Works through the bindings in order. If a scalar is missing, the throw comes after earlier
// bindings have already been updated in the executable.
void applyConditionalRuntimeScalarBindings(ConditionalRuntimeScalarBindings &bindings, const RuntimeScalars &scalars,
                                           CudaGraphExecutable &executable) {
    for (detail::ConditionalRuntimeScalarKernelBinding &binding : bindings) {
        // Starting from the captured pointers keeps the unbound parameters, such as tensor
        // addresses, as they were at capture.
        binding.patchedKernelParams = binding.capturedKernelParams;
        for (size_t j = 0; j < binding.arguments.size(); ++j) {
            const Argument &argument = binding.arguments[j];
            const auto value = scalars.find(argument.runtimeScalarName);
            if (value == scalars.end())
                throw std::runtime_error("Missing value for conditional runtime scalar kernel binding: " +
                                         argument.runtimeScalarName);
            // A scalar of 3 with a scale of 0.5 stores 1.5.
            binding.scalarValues[j] = value->second * argument.scale;
            // Points at the binding's own storage. The pointer is rebuilt on each call, so it does
            // not matter that the binding may have moved since the last one.
            binding.patchedKernelParams[argument.kernelParamIndex] = &binding.scalarValues[j];
        }
        if (binding.usesDriverApi) {
            // Works on a copy, so the stored parameters keep their captured state for the next
            // launch.
            CUDA_KERNEL_NODE_PARAMS_v2 params = binding.driverParams;
            params.kernelParams = binding.patchedKernelParams.data();
            params.extra = nullptr;
            // The update must go through the same API family that read the node's parameters,
            // hence the branch.
            executable.setDriverKernelNodeParams(reinterpret_cast<CUgraphNode>(binding.kernelNode), params);
        } else {
            cudaKernelNodeParams params = binding.runtimeParams;
            params.kernelParams = binding.patchedKernelParams.data();
            params.extra = nullptr;
            executable.setKernelNodeParams(binding.kernelNode, params);
        }
    }
}

std::vector<Argument> fusedRuntimeScalarArguments(const StampedEquation &equation) {
    const std::shared_ptr<CompiledEquation> &compiled = equation.getCompiledEquation();
    if (compiled == nullptr) [[unlikely]]
        VexaError::throwFailedCheck("equation.compiledEquation != nullptr", __FILE__, __LINE__, __func__);
    std::vector<Argument> arguments;
    // Inputs come first in the kernel's parameter list, so an input's position is also its
    // parameter index. The names must run parallel to inputKinds; at() throws if they are shorter.
    for (size_t position = 0; position < compiled->inputKinds.size(); ++position)
        if (compiled->inputKinds[position] == NamedInput::Kind::RUNTIME_SCALAR)
            arguments.push_back({static_cast<uint32_t>(position), equation.getInputNames().at(position), 1.0f});
    return arguments;
}

uint32_t fusedKernelArgumentCount(const StampedEquation &equation) {
    const std::shared_ptr<CompiledEquation> &compiled = equation.getCompiledEquation();
    if (compiled == nullptr) [[unlikely]]
        VexaError::throwFailedCheck("equation.compiledEquation != nullptr", __FILE__, __LINE__, __func__);
    // Three inputs and one output give 7 parameters for launch kind 3 and 5 for the others.
    const uint32_t trailing = compiled->launchKind == 3 ? 3 : 1;
    return static_cast<uint32_t>(compiled->inputKinds.size() + equation.getOutputs().size()) + trailing;
}

// Ending the capture is needed even though its result is discarded: a stream left in capture mode
// would go on recording later work instead of running it.
void abandonCaptureIntoExistingGraph(cudaStream_t stream, cudaGraph_t target) noexcept {
    cudaGraph_t stray = nullptr;
    // A failed end leaves no graph to destroy. The recorded error is cleared so that a later
    // status query does not report it as its own.
    if (cudaStreamEndCapture(stream, &stray) != cudaSuccess) {
        (void)cudaGetLastError();
        return;
    }
    // The target belongs to the caller and may hold earlier stages, so only a different graph is
    // destroyed.
    if (stray != nullptr && stray != target)
        (void)cudaGraphDestroy(stray);
}

// Reached after the capture has ended successfully, so the stream needs no clean-up at this point.
void throwCaptureReturnedAnotherGraph() {
    throw std::runtime_error("CUDA graph capture did not return the requested target graph.");
}

// Walks the stages while carrying a frontier, the nodes the next stage must wait for. A refusal
// can come midway, with earlier stages already in the graph, so the caller should treat the graph
// as unusable after a throw.
std::vector<cudaGraphNode_t> appendPlanSequentiallyIntoGraph(const StampedExecutionPlan &plan, cudaGraph_t graph,
                                                             Stream &captureStream,
                                                             ConditionalRuntimeScalarBindings &bindings,
                                                             const std::vector<cudaGraphNode_t> &dependencies) {
    std::vector<cudaGraphNode_t> frontier = dependencies;
    for (const StampedExecutionStage &stage : plan.getStages()) {
        if (stage.kind == Kind::Conditional) {
            const auto &conditional = requireOperation(stage.conditional, "stage.conditional != nullptr");
            // A nested conditional shrinks the frontier to its IF node, which completes only after
            // the chosen body. Sharing the bindings list lets scalars inside nested bodies be
            // updated as well.
            frontier = {appendConditionalPlansIntoGraph(*conditional->getPredicatePlan(), *conditional->getThenPlan(),
                                                        *conditional->getElsePlan(), graph, captureStream, frontier,
                                                        bindings)};
            continue;
        }
        // Conditional stages have gone their own way above; the stages inside them meet this same
        // check through the recursion.
        if (choosesLaunchWidthOnHost(stage.kind))
            throw std::runtime_error("Graph-level conditional plans cannot hold " +
                                     StampedExecutionStage::kindToString(stage.kind) +
                                     " stages: their launch width is chosen on the host for each batch, and a "
                                     "captured graph would keep the width of its capture.");
        // A stage without runtime scalars can be captured whole, with any number of nodes, because
        // nothing in it has to be found again.
        if (runtimeScalarNamesForStage(stage).empty()) {
            // Order comes from the frontier nodes passed to the capture, not from the stream, so
            // recording on another stream still places the stage after its predecessors.
            Stream stageStream = recordsOnStampingStream(stage.kind) ? plan.getStampingStream() : captureStream;
            captureIntoExistingGraph(graph, stageStream, frontier, [&] { stage.runOn(stageStream, RuntimeScalars{}); });
            frontier = graphLeafNodes(graph);
            continue;
        }
        switch (stage.kind) {
            case Kind::FusedKernel:
            case Kind::CudaKernel:
                appendScalarBoundKernelStage(stage, graph, captureStream, bindings, frontier);
                frontier = graphLeafNodes(graph);
                break;
            case Kind::Matmul:
                frontier = appendScalarBoundMatmulStage(stage, graph, captureStream, bindings, frontier);
                break;
            // Failing here matters: without a binding the stage would run with its placeholder
            // values on each launch.
            default:
                throw std::runtime_error(
                    "Conditional CUDA graph capture encountered a host runtime scalar on an unsupported execution "
                    "stage kind: " +
                    StampedExecutionStage::kindToString(stage.kind));
        }
    }
    // Output copies read what the stages wrote, so they are captured last, behind the final
    // frontier.
    if (!plan.getOutputMaterializations().empty()) {
        captureIntoExistingGraph(graph, captureStream, frontier, [&] { plan.materializeOutputsOn(captureStream); });
        frontier = graphLeafNodes(graph);
    }
    return frontier;
}

// The order is fixed: predicate plan, handle, setter kernel, IF node, then the bodies, which exist
// only once the IF node has been added.
cudaGraphNode_t appendConditionalPlansIntoGraph(const StampedExecutionPlan &predicatePlan,
                                                const StampedExecutionPlan &thenPlan,
                                                const StampedExecutionPlan &elsePlan, cudaGraph_t graph,
                                                Stream &captureStream, const std::vector<cudaGraphNode_t> &dependencies,
                                                ConditionalRuntimeScalarBindings &bindings) {
    // The predicate's placement, type and size are checked before anything is added to the graph.
    Tensor predicate = predicatePlan.output();
    if (!predicate.isInitialized())
        throw std::runtime_error("Graph-level conditional predicate output tensor is not initialized.");
    if (predicate.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error("Graph-level conditional predicate output must live on GPU.");
    if (predicate.getDataType() != DataType::BOOLEAN)
        throw std::runtime_error("Graph-level conditional predicate output must have BOOLEAN dtype.");
    const std::vector<uint64_t> &dims = predicate.getDimensions();
    // A tensor without dimensions counts as one element, and [1, 1] passes too; [2] and [0] give
    // products of 2 and 0 and are refused.
    uint64_t elements = 1;
    for (uint64_t extent : dims)
        elements *= extent;
    if (!dims.empty() && elements != 1)
        throw std::runtime_error("Graph-level conditional predicate output must contain exactly one element.");

    const std::vector<cudaGraphNode_t> predicateLeaves =
        appendPlanSequentiallyIntoGraph(predicatePlan, graph, captureStream, bindings, dependencies);
    cudaGraphConditionalHandle conditional_handle = 0;
    // The flags are 0, so no default is assigned at launch. The branch depends on the setter
    // kernel, which has to run before the IF node each time.
    VEXA_CHECK_STATUS(cudaGraphConditionalHandleCreate(&conditional_handle, graph, 0, 0));
    // Waits for the predicate's leaves, since the kernel reads the boolean they produce.
    captureIntoExistingGraph(graph, captureStream, predicateLeaves, [&] {
        launchSetCudaGraphConditionalFromBool(conditional_handle, predicate, captureStream);
    });
    const std::vector<cudaGraphNode_t> setter_leaves = graphLeafNodes(graph);
    // An IF node added without dependencies could read the handle before it is set.
    if (setter_leaves.empty())
        throw std::runtime_error("Graph-level conditional setter graph produced no CUDA graph leaf nodes.");

    cudaGraphNodeParams conditional_params{};
    conditional_params.type = cudaGraphNodeTypeConditional;
    conditional_params.conditional.handle = conditional_handle;
    conditional_params.conditional.type = cudaGraphCondTypeIf;
    // Two bodies: the first runs when the handle is non-zero, the second when it is zero.
    conditional_params.conditional.size = 2;
    cudaGraphNode_t conditional_node = nullptr;
    VEXA_CHECK_STATUS(cudaGraphAddNode( &conditional_node, graph, setter_leaves.data(), nullptr, setter_leaves.size(), &conditional_params));
    // CUDA fills in this array while adding the node and keeps ownership of it; without it there
    // is nowhere to record the two plans.
    if (conditional_params.conditional.phGraph_out == nullptr)
        throw std::runtime_error("CUDA did not return body graphs for graph-level conditional node.");
    // Copied before the bodies are filled: appending may add nodes to the graph that owns the array.
    const cudaGraph_t thenBody = conditional_params.conditional.phGraph_out[0];
    const cudaGraph_t elseBody = conditional_params.conditional.phGraph_out[1];
    // Each body is a graph of its own, so its first stage starts without dependencies; nodes of
    // the outer graph cannot be named there.
    appendPlanSequentiallyIntoGraph(thenPlan, thenBody, captureStream, bindings, {});
    appendPlanSequentiallyIntoGraph(elsePlan, elseBody, captureStream, bindings, {});
    // The bodies' leaves are not returned, because work in the outer graph can only wait on the IF
    // node itself.
    return conditional_node;
}

}  // namespace VexaImplementation
