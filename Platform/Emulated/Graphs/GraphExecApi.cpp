// Executable graph entry points: instantiate, upload, launch, parameter updates and destroy.
#include "Graphs/GraphEntryPoint.h"
#include "Graphs/GraphExecutable.h"
#include "Graphs/GraphLaunch.h"
#include "Graphs/GraphNodeParams.h"
#include "Graphs/KernelNodeWork.h"

#include <unordered_map>

using namespace VexaEmulation;

namespace {

// Registry of live executables, keyed by the handle given to the caller. Users hold graphMutex().
// Erasing an entry makes the handle unknown, but the object survives while a launch still shares
// it.
std::unordered_map<const CUgraphExec_st *, std::shared_ptr<CUgraphExec_st>> &liveExecutables() {
    static std::unordered_map<const CUgraphExec_st *, std::shared_ptr<CUgraphExec_st>> executables;
    return executables;
}

// Walks nested conditional bodies too, since their handles and slots belong to the same
// executable. A condition shared by two nodes is listed twice, which merely repeats the store of
// its default.
void collectHandles(const CUgraph_st *graph, std::vector<std::shared_ptr<ConditionalHandleRecord>> &handles,
                    std::vector<std::shared_ptr<DeviceNodeSlot>> &slots) {
    for (const auto &node : graph->nodes) {
        if (node->condition) handles.push_back(node->condition);
        if (node->deviceSlot) slots.push_back(node->deviceSlot);
        for (const auto &body : node->bodies) collectHandles(body.get(), handles, slots);
    }
}

// The upload flag is not in this set; cudaGraphInstantiateWithParams strips it and handles it
// separately.
constexpr unsigned long long supportedInstantiateFlags =
    cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagUseNodePriority;

cudaError_t instantiate(cudaGraphExec_t *pGraphExec, cudaGraph_t graph, unsigned long long flags) {
    if (!pGraphExec) return cudaErrorInvalidValue;
    // Device launch needs the device runtime's graph launch, which the emulation does not have.
    if (flags & cudaGraphInstantiateFlagDeviceLaunch) return cudaErrorNotSupported;
    // Tested after the device-launch flag, so that flag yields "not supported" while other unknown
    // bits yield "invalid value".
    if (flags & ~supportedInstantiateFlags) return cudaErrorInvalidValue;
    std::lock_guard lock(graphMutex());
    if (!isLiveGraph(graph) || graph->owner) return cudaErrorInvalidValue;
    // Conditional handles and device node handles address one executable: only one may exist.
    const bool singleExecutable = containsConditionalNodes(graph) || containsDeviceUpdatableNodes(graph);
    // The count is raised below under the same graphMutex(), so two threads cannot both see 0 and
    // instantiate.
    if (singleExecutable && graph->liveExecutables->load() > 0) return cudaErrorInvalidValue;

    auto exec = std::make_shared<CUgraphExec_st>();
    exec->plan = std::make_shared<PlanGraph>(buildPlan(graph));
    exec->flags = flags;
    collectHandles(graph, exec->handles, exec->deviceSlots);
    // Slots belong to graph nodes and outlive an executable, so updates that device code made
    // through an earlier one are dropped here.
    for (const auto &slot : exec->deviceSlots) {
        std::lock_guard slotLock(slot->mutex);
        slot->clearDeviceUpdates();
    }
    // Each handle gets its default once here, whatever its flags. With default 1 and a kernel that
    // sets 0, the next launch starts from 0, or from 1 if the assign-default flag is set.
    for (const auto &handle : exec->handles) handle->value.store(handle->defaultValue);
    // The counter is shared, not reached through the graph, so destroying the executable can still
    // lower it after the graph is gone.
    exec->graphLiveExecutables = graph->liveExecutables;
    exec->graphLiveExecutables->fetch_add(1);
    // Registered last, when plan, handles and slots are complete, so a lookup cannot find a
    // half-built executable.
    liveExecutables()[exec.get()] = exec;
    *pGraphExec = exec.get();
    return cudaSuccess;
}

}  // namespace

namespace VexaEmulation {

// Call with graphMutex() held. The returned shared pointer may be kept after the lock is released,
// even if the handle is destroyed meanwhile.
std::shared_ptr<CUgraphExec_st> findExecutable(cudaGraphExec_t exec) {
    auto it = liveExecutables().find(exec);
    return it == liveExecutables().end() ? nullptr : it->second;
}

}  // namespace VexaEmulation

cudaError_t cudaGraphInstantiate(cudaGraphExec_t *pGraphExec, cudaGraph_t graph, unsigned long long flags) {
    VEXA_GRAPH_ENTRY_POINT();
    return recordError(instantiate(pGraphExec, graph, flags));
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t *pGraphExec, cudaGraph_t graph, unsigned long long flags) {
    VEXA_GRAPH_ENTRY_POINT();
    return recordError(instantiate(pGraphExec, graph, flags));
}

cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t *pGraphExec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams *instantiateParams) {
    VEXA_GRAPH_ENTRY_POINT();
    if (!instantiateParams) return recordError(cudaErrorInvalidValue);
    const bool upload = (instantiateParams->flags & cudaGraphInstantiateFlagUpload) != 0;
    // The upload bit is removed because instantiate() refuses it.
    cudaError_t error = instantiate(pGraphExec, graph, instantiateParams->flags & ~cudaGraphInstantiateFlagUpload);
    instantiateParams->errNode_out = nullptr;
    instantiateParams->result_out = error == cudaSuccess ? cudaGraphInstantiateSuccess : cudaGraphInstantiateError;
    // instantiate() has released graphMutex() by now, and uploadExecutable takes it again itself;
    // holding it here would deadlock.
    if (error == cudaSuccess && upload) error = uploadExecutable(*pGraphExec, instantiateParams->uploadStream);
    return recordError(error);
}

cudaError_t cudaGraphExecGetFlags(cudaGraphExec_t graphExec, unsigned long long *flags) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    auto exec = findExecutable(graphExec);
    if (!exec || !flags) return recordError(cudaErrorInvalidValue);
    *flags = exec->flags;
    return cudaSuccess;
}

cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
    VEXA_GRAPH_ENTRY_POINT();
    return recordError(uploadExecutable(graphExec, stream));
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
    VEXA_GRAPH_ENTRY_POINT();
    return recordError(launchExecutable(graphExec, stream));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    auto exec = findExecutable(graphExec);
    if (!exec) return recordError(cudaErrorInvalidValue);
    // Launches already enqueued keep the executable alive and still run.
    exec->graphLiveExecutables->fetch_sub(1);
    // The local `exec` still shares the object, so it is not freed before this function returns.
    liveExecutables().erase(graphExec);
    return cudaSuccess;
}

cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams *pNodeParams) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    auto exec = findExecutable(hGraphExec);
    if (!exec || !pNodeParams) return recordError(cudaErrorInvalidValue);
    NodeWork work;
    // The new work is complete before the plan is touched. On success the variant must hold a
    // KernelNodeWork, or the std::get below throws.
    if (cudaError_t error = makeKernelWork(*pNodeParams, work); error != cudaSuccess) return recordError(error);
    return recordError(replaceExecKernelWork(*exec, node, std::get<std::shared_ptr<KernelNodeWork>>(work)));
}

cudaError_t cudaGraphNodeSetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int isEnabled) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    auto exec = findExecutable(hGraphExec);
    if (!exec) return recordError(cudaErrorInvalidValue);
    // Lock order is graphMutex(), then the executable's mutex, then a slot's mutex; keep it to
    // avoid deadlock.
    std::lock_guard execLock(exec->mutex);
    // Looking in the current plan first means a refused node does not cause a plan copy.
    PlanNode *planNode = findPlanNode(*exec->plan, hNode);
    // Only kernel, memset and memcpy nodes can be switched off.
    if (!planNode || (planNode->type != cudaGraphNodeTypeKernel && planNode->type != cudaGraphNodeTypeMemset &&
                      planNode->type != cudaGraphNodeTypeMemcpy))
        return recordError(cudaErrorInvalidValue);
    // writablePlan() may replace the plan with a copy, and `planNode` would then point into the
    // old version, so the node is searched again.
    findPlanNode(exec->writablePlan(), hNode)->enabled = isEnabled != 0;
    return cudaSuccess;
}

cudaError_t cudaGraphNodeGetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int *isEnabled) {
    VEXA_GRAPH_ENTRY_POINT();
    std::lock_guard lock(graphMutex());
    auto exec = findExecutable(hGraphExec);
    if (!exec || !isEnabled) return recordError(cudaErrorInvalidValue);
    std::lock_guard execLock(exec->mutex);
    // Reads the newest plan version; launches already enqueued may hold an older one with a
    // different setting.
    const PlanNode *planNode = findPlanNode(*exec->plan, hNode);
    if (!planNode) return recordError(cudaErrorInvalidValue);
    *isEnabled = planNode->enabled ? 1 : 0;
    return cudaSuccess;
}
