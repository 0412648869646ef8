// Graph construction and inspection entry points: cudaGraphCreate, the add-node calls, node
// queries and cudaGraphConditionalHandleCreate.
#include "Graphs/GraphEntryPoint.h"
#include "Graphs/GraphNodeParams.h"
#include "Graphs/GraphObjects.h"
#include "Graphs/KernelNodeWork.h"

#include <cstring>

using namespace VexaEmulation;

namespace {

// Compares raw bytes, so a value set in a field that has no name here still counts as non-zero. A
// size of 0 returns true.
bool isZero(const void *bytes, size_t size) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Common checks of every add call; the emulation has only full-completion edges.
cudaError_t checkAdd(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                     const cudaGraphEdgeData *edgeData, size_t count) {
    // The graph has to be known as live before the dependencies are validated against it. A null
    // output pointer is refused here, so the add paths that follow can write through it without
    // testing again.
    if (!pGraphNode || !isLiveGraph(graph)) return cudaErrorInvalidValue;
    if (cudaError_t error = validateDependencies(graph, dependencies, count); error != cudaSuccess) return error;
    // Null edge data means plain edges. A supplied array needs one all-zero record for each
    // dependency: with three dependencies, a single non-zero byte in the third record refuses the
    // whole call, and no node has been created by then.
    if (edgeData)
        for (size_t i = 0; i < count; ++i)
            if (!isZero(&edgeData[i], sizeof(cudaGraphEdgeData))) return cudaErrorNotSupported;
    return cudaSuccess;
}

// Last step of an add: the caller has already run checkAdd and built `work`. The graph may still
// refuse the node type, and then `*pGraphNode` stays as it was.
cudaError_t addWorkNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                        size_t count, cudaGraphNodeType type, NodeWork work) {
    if (!graphAcceptsNodeType(graph, type)) return cudaErrorNotSupported;
    *pGraphNode = addNode(graph, type, dependencies, count, std::move(work));
    return cudaSuccess;
}

// The typed add calls (host, memset, kernel): null parameters, then the common checks, then the
// work `makeWork` builds from the parameters, then the node.
template <typename MakeWork>
cudaError_t addBuiltNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                         size_t count, const void *params, cudaGraphNodeType type, MakeWork &&makeWork) {
    // This test has to come before `makeWork` runs, because the memset and kernel callers' lambdas
    // dereference the same parameter pointer, as does the host one.
    if (!params) return cudaErrorInvalidValue;
    if (cudaError_t error = checkAdd(pGraphNode, graph, dependencies, nullptr, count); error != cudaSuccess)
        return error;
    // The work is built before the graph is touched, so bad parameters return an error and leave
    // no half-made node or edges behind.
    NodeWork work;
    if (cudaError_t error = makeWork(work); error != cudaSuccess) return error;
    return addWorkNode(pGraphNode, graph, dependencies, count, type, std::move(work));
}

// The node list queries share CUDA's protocol: a null array asks for the count; otherwise up to
// *count entries are filled, the rest of a longer array is nulled, and *count says how many came.
cudaError_t listNodes(const std::vector<CUgraphNode_st *> &source, cudaGraphNode_t *out, cudaGraphEdgeData *edgeData,
                      size_t *count) {
    // Edge data without a node array is refused, since a null node array turns the call into a
    // count query that fills nothing.
    if (!count || (edgeData && !out)) return cudaErrorInvalidValue;
    if (!out) {
        *count = source.size();
        return cudaSuccess;
    }
    // With 3 source nodes and *count = 5, `filled` is 3, entries 3 and 4 become null and *count
    // ends as 3. With *count = 2, two nodes are written and *count stays 2, so a caller that needs
    // the full number asks with a null array first.
    const size_t filled = std::min(*count, source.size());
    for (size_t i = 0; i < *count; ++i) {
        // The loop runs to the caller's capacity, not to `filled`, so the array must really have
        // *count entries.
        out[i] = i < filled ? source[i] : nullptr;
        // Zeroed edge data is the one kind checkAdd lets into a graph, so it describes each listed
        // edge correctly; entries past `filled` are zeroed too.
        if (edgeData) edgeData[i] = cudaGraphEdgeData{};
    }
    *count = filled;
    return cudaSuccess;
}

// Turns the generic parameter record into a node by its type tag. Most cases just fill `work` and
// fall through to the shared addWorkNode call at the end; the conditional case creates its node
// itself and returns early. The caller holds graphMutex() and has already run checkAdd.
cudaError_t addNodeFromParams(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                              size_t count, cudaGraphNodeParams &params) {
    NodeWork work;
    cudaError_t error = cudaSuccess;
    switch (params.type) {
        // An empty node has nothing to build and goes on with the default-constructed `work`.
        case cudaGraphNodeTypeEmpty: break;
        case cudaGraphNodeTypeKernel: {
            const auto &k = params.kernel;
            // The kernel fields are repacked by position into the record of the typed call, so
            // both ways of adding a kernel node share makeKernelWork and its checks. The order of
            // the initialisers must follow the struct's.
            error = makeKernelWork(
                cudaKernelNodeParams{k.func, k.gridDim, k.blockDim, k.sharedMemBytes, k.kernelParams, k.extra}, work);
            break;
        }
        case cudaGraphNodeTypeMemset: {
            const auto &m = params.memset;
            error = makeMemsetWork(m, work);
            break;
        }
        // Flags and reserved bytes have to be zero. The test comes first, so a record that uses
        // them is refused before its copy parameters are looked at.
        case cudaGraphNodeTypeMemcpy:
            if (params.memcpy.flags != 0 || !isZero(params.memcpy.reserved, sizeof(params.memcpy.reserved)))
                return cudaErrorInvalidValue;
            error = makeMemcpyWork(params.memcpy.copyParams, work);
            break;
        case cudaGraphNodeTypeHost: error = makeHostWork(params.host.fn, params.host.userData, work); break;
        case cudaGraphNodeTypeConditional: {
            // This case never reaches addWorkNode, so the graph's type check has to be made here
            // as well.
            if (!graphAcceptsNodeType(graph, params.type)) return cudaErrorNotSupported;
            // The node goes into a local first, so the caller's handle is written only when the
            // conditional node was really added.
            CUgraphNode_st *node = nullptr;
            error = addConditionalNode(graph, dependencies, count, params.conditional, node);
            if (error == cudaSuccess) *pGraphNode = node;
            return error;
        }
        default:
            // Event, external-semaphore, allocation and child-graph nodes are not emulated.
            return cudaErrorNotSupported;
    }
    // Shared exit for the builders above: a failed one returns its own error code, and the graph
    // has not been changed.
    if (error != cudaSuccess) return error;
    return addWorkNode(pGraphNode, graph, dependencies, count, params.type, std::move(work));
}

}  // namespace

cudaError_t cudaGraphCreate(cudaGraph_t *pGraph, unsigned int flags) {
    VEXA_GRAPH_ENTRY_POINT();
    // The arguments are tested without the lock because they involve no shared graph state. No
    // creation flags are accepted, so `flags` must be 0.
    if (!pGraph || flags != 0) return recordError(cudaErrorInvalidValue);
    std::lock_guard lock(graphMutex());
    *pGraph = createGraph();
    return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // Bodies of conditional nodes belong to their node and go with it.
    if (!isLiveGraph(graph) || graph->owner) return recordError(cudaErrorInvalidValue);
    // A graph that is still being captured into stays alive, because the capture goes on adding to
    // it.
    if (graph->capturing > 0) return recordError(cudaErrorStreamCaptureUnsupported);
    destroyGraph(graph);
    return cudaSuccess;
}

cudaError_t cudaGraphAddNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
                             const cudaGraphEdgeData *dependencyData, size_t numDependencies,
                             cudaGraphNodeParams *nodeParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // The null test comes first, as the reserved fields are read through the same pointer.
    // Non-zero reserved fields are refused whatever the node type is.
    if (!nodeParams || !isZero(nodeParams->reserved0, sizeof(nodeParams->reserved0)) || nodeParams->reserved2 != 0)
        return recordError(cudaErrorInvalidValue);
    if (cudaError_t error = checkAdd(pGraphNode, graph, pDependencies, dependencyData, numDependencies);
        error != cudaSuccess)
        return recordError(error);
    // checkAdd has passed at this point, which addNodeFromParams relies on when it writes the node
    // handle. The lock is still held, so the graph and its dependencies cannot change between
    // check and add.
    return recordError(addNodeFromParams(pGraphNode, graph, pDependencies, numDependencies, *nodeParams));
}

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
                                  size_t numDependencies) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (cudaError_t error = checkAdd(pGraphNode, graph, pDependencies, nullptr, numDependencies); error != cudaSuccess)
        return recordError(error);
    // std::monostate is the variant's "no work" value: the node exists only to order others.
    return recordError(
        addWorkNode(pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeEmpty, std::monostate{}));
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
                                 size_t numDependencies, const cudaHostNodeParams *pNodeParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    return recordError(addBuiltNode(pGraphNode, graph, pDependencies, numDependencies, pNodeParams,
                                    cudaGraphNodeTypeHost, [&](NodeWork &work) {
                                        // Runs only after addBuiltNode has found `pNodeParams`
                                        // non-null and the common checks have passed.
                                        return makeHostWork(pNodeParams->fn, pNodeParams->userData, work);
                                    }));
}

cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
                                   size_t numDependencies, const cudaMemsetParams *pMemsetParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    return recordError(addBuiltNode(pGraphNode, graph, pDependencies, numDependencies, pMemsetParams,
                                    cudaGraphNodeTypeMemset, [&](NodeWork &work) {
                                        // Converts the older memset record to the V2 layout by
                                        // position, so this call and cudaGraphAddNode build their
                                        // work with the same makeMemsetWork.
                                        const cudaMemsetParamsV2 params{
                                            pMemsetParams->dst,         pMemsetParams->pitch, pMemsetParams->value,
                                            pMemsetParams->elementSize, pMemsetParams->width, pMemsetParams->height};
                                        return makeMemsetWork(params, work);
                                    }));
}

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
                                   size_t numDependencies, const cudaKernelNodeParams *pNodeParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // No edge data can be passed through the typed calls; addBuiltNode hands checkAdd a null
    // array, which means plain edges.
    return recordError(addBuiltNode(pGraphNode, graph, pDependencies, numDependencies, pNodeParams,
                                    cudaGraphNodeTypeKernel,
                                    [&](NodeWork &work) { return makeKernelWork(*pNodeParams, work); }));
}

cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // Device-updatable kernel nodes cannot leave their graph.
    if (!isLiveNode(node) || node->deviceSlot) return recordError(cudaErrorInvalidValue);
    // The liveness test above also protects against a handle that was already destroyed, so a
    // second destroy of the same node returns an error.
    removeNode(node);
    return cudaSuccess;
}

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t *nodes, size_t *numNodes) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (!isLiveGraph(graph)) return recordError(cudaErrorInvalidValue);
    // The list holds plain pointers; the graph keeps ownership, so a returned handle is valid only
    // as long as its node stays in the graph.
    std::vector<CUgraphNode_st *> all;
    for (const auto &node : graph->nodes) all.push_back(node.get());
    return recordError(listNodes(all, nodes, nullptr, numNodes));
}

cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t *pRootNodes, size_t *pNumRootNodes) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (!isLiveGraph(graph)) return recordError(cudaErrorInvalidValue);
    // Roots are found by scanning at each query rather than stored, so added or removed nodes need
    // no extra bookkeeping. A node counts as a root when its dependency list is empty.
    std::vector<CUgraphNode_st *> roots;
    for (const auto &node : graph->nodes)
        if (node->dependencies.empty()) roots.push_back(node.get());
    return recordError(listNodes(roots, pRootNodes, nullptr, pNumRootNodes));
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType *pType) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // Liveness is tested first because `node->type` may be read only from a live node.
    if (!isLiveNode(node) || !pType) return recordError(cudaErrorInvalidValue);
    *pType = node->type;
    return cudaSuccess;
}

cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t *pDependencies,
                                         cudaGraphEdgeData *edgeData, size_t *pNumDependencies) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (!isLiveNode(node)) return recordError(cudaErrorInvalidValue);
    // These are the direct dependencies, not the transitive ones. A null count pointer is refused
    // inside listNodes.
    return recordError(listNodes(node->dependencies, pDependencies, edgeData, pNumDependencies));
}

cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t *pDependentNodes,
                                           cudaGraphEdgeData *edgeData, size_t *pNumDependentNodes) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (!isLiveNode(node)) return recordError(cudaErrorInvalidValue);
    // The same edges seen from the other end: the nodes that directly wait for this one.
    return recordError(listNodes(node->dependents, pDependentNodes, edgeData, pNumDependentNodes));
}

cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, cudaKernelNodeParams *pNodeParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    if (!isLiveNode(node) || !pNodeParams || node->type != cudaGraphNodeTypeKernel)
        return recordError(cudaErrorInvalidValue);
    // A kernel-type node need not hold a KernelNodeWork, so std::get_if is used and yields null
    // for another kind of work instead of throwing.
    const auto *kernel = std::get_if<std::shared_ptr<KernelNodeWork>>(&node->work);
    // Without a runtime entry there is no function to report, so the query fails. Otherwise the
    // record is copied as a struct, and its pointer members still refer to the memory the node's
    // own record points to.
    if (!kernel || !(*kernel)->hasRuntimeEntry) return recordError(cudaErrorInvalidDeviceFunction);
    *pNodeParams = (*kernel)->params;
    return cudaSuccess;
}

cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle *pHandle_out, cudaGraph_t graph,
                                             unsigned int defaultLaunchValue, unsigned int flags) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    // The mask leaves bits other than cudaGraphCondAssignDefault: flags of 0 or exactly that flag
    // pass, anything else is refused. The flag decides whether each launch resets the handle to
    // its default or keeps the last value.
    if (!pHandle_out || !isLiveGraph(graph) || (flags & ~unsigned(cudaGraphCondAssignDefault)) != 0)
        return recordError(cudaErrorInvalidValue);
    *pHandle_out = createConditionalHandle(graph, defaultLaunchValue, flags);
    return cudaSuccess;
}
