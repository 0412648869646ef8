// Node parameter checks and node work construction.
#include "Graphs/GraphNodeParams.h"

namespace VexaEmulation {

cudaError_t makeMemsetWork(const cudaMemsetParamsV2 &params, NodeWork &work) {
    if (!params.dst) return cudaErrorInvalidValue;
    if (params.elementSize != 1 && params.elementSize != 2 && params.elementSize != 4) return cudaErrorInvalidValue;
    if (params.height > 1 && params.pitch < params.width * params.elementSize) return cudaErrorInvalidValue;
    work = MemsetWork{params};
    return cudaSuccess;
}

cudaError_t makeMemcpyWork(const cudaMemcpy3DParms &params, NodeWork &work) {
    // The emulation has no CUDA arrays; copies between linear allocations only.
    if (params.srcArray || params.dstArray) return cudaErrorNotSupported;
    if (params.kind < cudaMemcpyHostToHost || params.kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    const auto &extent = params.extent;
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0) return cudaErrorInvalidValue;
    if (!params.srcPtr.ptr || !params.dstPtr.ptr) return cudaErrorInvalidValue;
    if (params.srcPtr.pitch < params.srcPos.x + extent.width || params.dstPtr.pitch < params.dstPos.x + extent.width)
        return cudaErrorInvalidPitchValue;
    if (extent.depth > 1 && (params.srcPtr.ysize < params.srcPos.y + extent.height ||
                             params.dstPtr.ysize < params.dstPos.y + extent.height))
        return cudaErrorInvalidValue;
    work = MemcpyWork{params};
    return cudaSuccess;
}

cudaError_t makeHostWork(cudaHostFn_t function, void *userData, NodeWork &work) {
    if (!function) return cudaErrorInvalidValue;
    work = HostWork{function, userData};
    return cudaSuccess;
}

bool graphAcceptsNodeType(const CUgraph_st *graph, cudaGraphNodeType type) {
    if (!graph->owner) return true;
    switch (type) {
        case cudaGraphNodeTypeKernel:
        case cudaGraphNodeTypeEmpty:
        case cudaGraphNodeTypeGraph:
        case cudaGraphNodeTypeMemset:
        case cudaGraphNodeTypeMemcpy:
        case cudaGraphNodeTypeConditional: return true;
        default: return false;
    }
}

cudaError_t addConditionalNode(CUgraph_st *graph, const cudaGraphNode_t *dependencies, size_t count,
                               cudaConditionalNodeParams &params, CUgraphNode_st *&node) {
    auto condition = findConditionalHandle(params.handle);
    // A handle serves conditional nodes of the graph it was created for, bodies included.
    if (!condition || condition->rootGraph != rootGraph(graph)) return cudaErrorInvalidValue;
    switch (params.type) {
        case cudaGraphCondTypeIf:
            if (params.size != 1 && params.size != 2) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeWhile:
            if (params.size != 1) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeSwitch:
            if (params.size == 0) return cudaErrorInvalidValue;
            break;
        default: return cudaErrorInvalidValue;
    }
    node = addNode(graph, cudaGraphNodeTypeConditional, dependencies, count, std::monostate{});
    node->condition = std::move(condition);
    node->conditionalType = params.type;
    for (unsigned i = 0; i < params.size; ++i) {
        CUgraph_st *body = createGraph();
        body->owner = node;
        node->bodies.emplace_back(body);
        node->bodyHandles.push_back(body);
    }
    params.phGraph_out = node->bodyHandles.data();
    return cudaSuccess;
}

}  // namespace VexaEmulation
