// Node parameter checks and node work construction.
#include "Graphs/GraphNodeParams.h"

#include "Runtime/PointerClassification.h"

namespace VexaEmulation {

namespace {

// The side of a copy that its kind puts on the device must be device-accessible, the host side
// host memory; cudaMemcpyDefault lets the pointers decide.
bool copySideFits(const PointerInfo &info, bool deviceSide) {
    // A pointer classified as InvalidDevice fits neither side, so it is refused before the kind of
    // copy matters.
    if (info.kind == PointerKind::InvalidDevice) return false;
    return deviceSide ? info.deviceAccessible() : info.hostAccessible();
}

}  // namespace

// Checks run before `work` is assigned, so a refused memset leaves the caller's `work` as it was.
// Pitch is compared with the row size only when there is more than one row, because a single row
// never steps by it.
cudaError_t makeMemsetWork(const cudaMemsetParamsV2 &params, NodeWork &work) {
    if (!params.dst) return cudaErrorInvalidValue;
    if (params.elementSize != 1 && params.elementSize != 2 && params.elementSize != 4) return cudaErrorInvalidValue;
    // `width` counts elements, while pitch and the allocation range are in bytes.
    const size_t rowBytes = params.width * params.elementSize;
    if (params.height > 1 && params.pitch < rowBytes) return cudaErrorInvalidValue;
    // Graph memsets write device-accessible memory only, as on real hardware.
    const PointerInfo info = classifyPointer(params.dst);
    // The last row needs only its own bytes, not a full pitch. With width 10, elementSize 4, pitch
    // 64 and height 3, the extent is 64 * 2 + 40 = 168 bytes. Height 0 gives extent 0, and
    // runMemset then writes no row.
    const size_t extent = params.height == 0 ? 0 : params.pitch * (params.height - 1) + rowBytes;
    if (!info.deviceAccessible() || !rangeInsideAllocation(info, params.dst, extent)) return cudaErrorInvalidValue;
    work = MemsetWork{params};
    return cudaSuccess;
}

cudaError_t makeMemcpyWork(const cudaMemcpy3DParms &params, NodeWork &work) {
    // The emulation has no CUDA arrays; copies between linear allocations only.
    if (params.srcArray || params.dstArray) return cudaErrorNotSupported;
    // The range test relies on the copy kinds being consecutive enumerators from HostToHost to
    // Default.
    if (params.kind < cudaMemcpyHostToHost || params.kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    const auto &extent = params.extent;
    // Unlike a memset, which may have height 0, a copy with an empty dimension is refused.
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0) return cudaErrorInvalidValue;
    if (!params.srcPtr.ptr || !params.dstPtr.ptr) return cudaErrorInvalidValue;
    // Positions and widths along x are bytes. With pitch 256, x 200 and width 64, the row would
    // end at byte 264 and run into the next one, so it is refused.
    if (params.srcPtr.pitch < params.srcPos.x + extent.width || params.dstPtr.pitch < params.dstPos.x + extent.width)
        return cudaErrorInvalidPitchValue;
    // runMemcpy steps from slice to slice by ysize rows, so with several slices the copied rows
    // must fit within ysize or they would run into the next slice.
    if (extent.depth > 1 && (params.srcPtr.ysize < params.srcPos.y + extent.height ||
                             params.dstPtr.ysize < params.dstPos.y + extent.height))
        return cudaErrorInvalidValue;
    const PointerInfo dst = classifyPointer(params.dstPtr.ptr), src = classifyPointer(params.srcPtr.ptr);
    // False means the host side, so HostToHost leaves both flags false and asks for host access on
    // both pointers.
    const bool dstOnDevice = params.kind == cudaMemcpyHostToDevice || params.kind == cudaMemcpyDeviceToDevice;
    const bool srcOnDevice = params.kind == cudaMemcpyDeviceToHost || params.kind == cudaMemcpyDeviceToDevice;
    if (params.kind == cudaMemcpyDefault) {
        if (dst.kind == PointerKind::InvalidDevice || src.kind == PointerKind::InvalidDevice) return cudaErrorInvalidValue;
    } else if (!copySideFits(dst, dstOnDevice) || !copySideFits(src, srcOnDevice)) {
        return cudaErrorInvalidValue;
    }
    work = MemcpyWork{params};
    return cudaSuccess;
}

// `userData` may be null; it is stored as given and the node takes no ownership of what it points
// to.
cudaError_t makeHostWork(cudaHostFn_t function, void *userData, NodeWork &work) {
    if (!function) return cudaErrorInvalidValue;
    work = HostWork{function, userData};
    return cudaSuccess;
}

// A graph without an owner is top level and takes every type. An owned graph takes only the types
// listed here, so host nodes, for one, are refused inside a conditional body, while nested
// conditionals are allowed.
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
    // This share ends up in the node, so the condition record outlives the graph that created the
    // handle if the node still needs it.
    auto condition = findConditionalHandle(params.handle);
    // A handle serves conditional nodes of the graph it was created for, bodies included.
    if (!condition || condition->rootGraph != rootGraph(graph)) return cudaErrorInvalidValue;
    switch (params.type) {
        case cudaGraphCondTypeIf:
            // The second body, when there is one, runs if the condition is zero.
            if (params.size != 1 && params.size != 2) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeWhile:
            if (params.size != 1) return cudaErrorInvalidValue;
            break;
        case cudaGraphCondTypeSwitch:
            // Bodies are picked by index, so any positive count works; a value at or past the
            // count runs nothing.
            if (params.size == 0) return cudaErrorInvalidValue;
            break;
        default: return cudaErrorInvalidValue;
    }
    // Every check comes before this call, so a refused request leaves the graph without a
    // half-built node.
    node = addNode(graph, cudaGraphNodeTypeConditional, dependencies, count, std::monostate{});
    node->condition = std::move(condition);
    node->conditionalType = params.type;
    for (unsigned i = 0; i < params.size; ++i) {
        CUgraph_st *body = createGraph();
        // The owner link is what lets rootGraph climb out of the body and makes
        // graphAcceptsNodeType apply the stricter list to it.
        body->owner = node;
        // `bodies` owns the graph; `bodyHandles` repeats the same pointers in the same order as a
        // plain array that can be handed out.
        node->bodies.emplace_back(body);
        node->bodyHandles.push_back(body);
    }
    // The caller receives a pointer into the node's own vector, so it lasts only as long as the
    // node and would dangle if `bodyHandles` were grown later.
    params.phGraph_out = node->bodyHandles.data();
    return cudaSuccess;
}

}  // namespace VexaEmulation
