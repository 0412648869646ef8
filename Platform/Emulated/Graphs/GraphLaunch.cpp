// Launching executable graphs in stream order, and updating their kernel nodes.
#include "Graphs/GraphLaunch.h"
#include "Graphs/StreamCaptureState.h"

namespace VexaEmulation {

namespace {

// Call with exec.mutex held. If ticket 3 finishes while 4 and 5 are abandoned, serving goes 4, 5,
// 6 and stops there. Waiters test their own ticket, so all are woken.
void advanceTurn(CUgraphExec_st &exec) {
    ++exec.servingTicket;
    while (exec.abandonedTickets.erase(exec.servingTicket) != 0) ++exec.servingTicket;
    exec.turnChanged.notify_all();
}

cudaError_t runLaunch(const std::shared_ptr<CUgraphExec_st> &exec, uint64_t ticket,
                      const std::shared_ptr<const PlanGraph> &plan) {
    {
        std::unique_lock lock(exec->mutex);
        exec->turnChanged.wait(lock, [&] { return exec->servingTicket == ticket; });
    }
    // Done after the wait, so a reset cannot disturb an earlier launch that is still reading the
    // handles.
    for (const auto &handle : exec->handles)
        if (handle->flags & cudaGraphCondAssignDefault) handle->value.store(handle->defaultValue);
    // Runs without exec->mutex, so updates and further launches are not blocked meanwhile.
    cudaError_t error = runPlan(*plan, exec.get());
    std::lock_guard lock(exec->mutex);
    // The turn passes on after an error too, or later launches would wait forever.
    advanceTurn(*exec);
    return error;
}

}  // namespace

cudaError_t uploadExecutable(cudaGraphExec_t handle, cudaStream_t stream) {
    std::shared_ptr<CUgraphExec_st> exec;
    {
        std::lock_guard lock(graphMutex());
        exec = findExecutable(handle);
    }
    if (!exec) return cudaErrorInvalidValue;
    if (deviceOfStream(stream) < 0) return cudaErrorInvalidResourceHandle;
    if (isStreamCapturing(stream)) return cudaErrorStreamCaptureUnsupported;
    std::lock_guard lock(exec->mutex);
    exec->uploaded = true;
    return cudaSuccess;
}

cudaError_t launchExecutable(cudaGraphExec_t handle, cudaStream_t stream) {
    std::shared_ptr<CUgraphExec_st> exec;
    {
        std::lock_guard lock(graphMutex());
        exec = findExecutable(handle);
    }
    if (!exec) return cudaErrorInvalidValue;
    uint64_t ticket = 0;
    std::shared_ptr<const PlanGraph> plan;
    {
        std::lock_guard lock(exec->mutex);
        // Plan and ticket are taken under one lock, so a later ticket never carries an older plan.
        plan = exec->plan;
        if (isStreamCapturing(stream)) {
            // Conditional handles and device node handles address exactly one executable.
            if (!exec->handles.empty() || !exec->deviceSlots.empty()) return cudaErrorStreamCaptureUnsupported;
        } else {
            // Captured launches take no ticket; nothing would ever serve it.
            ticket = exec->nextTicket++;
            exec->uploaded = true;
        }
    }
    if (isStreamCapturing(stream)) return captureGraphLaunch(stream, std::move(plan));

    StreamOperation operation;
    operation.kind = OperationKind::LibraryCall;
    // The captured pointers keep the executable and this plan version alive until the launch has
    // run.
    operation.execute = [exec, ticket, plan] { return runLaunch(exec, ticket, plan); };
    cudaError_t error = submitToStream(stream, std::move(operation));
    if (error != cudaSuccess) {
        std::lock_guard lock(exec->mutex);
        // This ticket will never run. If 6 fails while 5 is being served, it is recorded and
        // advanceTurn later skips to 7; if 6 is already due, the turn advances here.
        if (exec->servingTicket == ticket)
            advanceTurn(*exec);
        else
            exec->abandonedTickets.insert(ticket);
    }
    return error;
}

cudaError_t replaceExecKernelWork(CUgraphExec_st &exec, const CUgraphNode_st *node,
                                  std::shared_ptr<KernelNodeWork> work) {
    if (!isLiveNode(node) || node->type != cudaGraphNodeTypeKernel) return cudaErrorInvalidValue;
    std::lock_guard lock(exec.mutex);
    // Checked before writablePlan(), so an unknown node costs no copy.
    if (!findPlanNode(*exec.plan, node)) return cudaErrorInvalidValue;
    PlanNode &planNode = *findPlanNode(exec.writablePlan(), node);
    planNode.work = std::move(work);
    if (planNode.deviceSlot) {
        // A host update overrides what device code changed on the node.
        std::lock_guard slotLock(planNode.deviceSlot->mutex);
        planNode.deviceSlot->clearDeviceUpdates();
    }
    return cudaSuccess;
}

}  // namespace VexaEmulation
