// Capture sequences: how captured stream operations become graph nodes.
#include "Graphs/CaptureSequence.h"
#include "Graphs/GraphNodeParams.h"
#include "Graphs/KernelNodeWork.h"
#include "Graphs/StreamCaptureState.h"

#include "Runtime/OperationDescriptions.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace VexaEmulation {

namespace {

// Ids start at 1 and are drawn atomically, so sequences created on different threads get different
// ones.
unsigned long long nextCaptureId() {
    static std::atomic<unsigned long long> next{1};
    return next.fetch_add(1);
}

// Kinds not listed become empty nodes in the graph's view, though append() still stores the
// operation as the node's work.
cudaGraphNodeType nodeTypeOf(OperationKind kind) {
    switch (kind) {
        case OperationKind::Kernel:
        // Library calls run kernels of their own, which have no runtime entry.
        case OperationKind::LibraryCall: return cudaGraphNodeTypeKernel;
        case OperationKind::Memcpy: return cudaGraphNodeTypeMemcpy;
        case OperationKind::Memset: return cudaGraphNodeTypeMemset;
        case OperationKind::HostFunction: return cudaGraphNodeTypeHost;
        default: return cudaGraphNodeTypeEmpty;
    }
}

}  // namespace

CaptureSequence::CaptureSequence(CUgraph_st *graph, bool ownsGraph, cudaStream_t origin, cudaStreamCaptureMode mode,
                                 std::vector<CUgraphNode_st *> initialDependencies)
    : id(nextCaptureId()), graph(graph), ownsGraph(ownsGraph), origin(origin), mode(mode),
      thread(std::this_thread::get_id()) {
    // The origin gets an entry even when the initial set is empty; endStatus() relies on it when
    // it looks the origin up with at(). The constructing thread is remembered as the capture's own
    // thread.
    streamDependencies[origin] = std::move(initialDependencies);
}

cudaError_t CaptureSequence::appendNode(cudaStream_t stream, cudaGraphNodeType type, NodeWork work,
                                        CUgraphNode_st **added) {
    // A refused node would leave a gap in the recorded work, so the whole capture is invalidated
    // here and callers need not do it themselves.
    if (!graphAcceptsNodeType(graph, type)) {
        invalidate();
        return cudaErrorStreamCaptureUnsupported;
    }
    auto &dependencies = streamDependencies[stream];
    // The node is linked to the old set before that set is replaced: from {a, b}, the new node n
    // depends on a and b, and the set becomes {n}. The next operation then follows n alone.
    CUgraphNode_st *node = addNode(graph, type, dependencies.data(), dependencies.size(), std::move(work));
    dependencies.assign(1, node);
    if (added) *added = node;
    return cudaSuccess;
}

// Turns one stream operation into graph state. Event records and waits only move dependency sets
// around; everything else adds a node.
cudaError_t CaptureSequence::append(cudaStream_t stream, StreamOperation operation) {
    std::unique_lock lock(graphMutex());
    if (status == CaptureStatus::Ended) {
        // The stream joined through an event recorded by a capture that has since ended: the wait
        // is on nothing this capture can give, so the stream leaves it and runs the operation.
        lock.unlock();
        // The sink is removed before resubmitting, so the stream no longer belongs to this
        // sequence when the operation runs.
        setStreamCaptureSink(stream, nullptr);
        return submitToStream(stream, std::move(operation));
    }
    if (status == CaptureStatus::Invalidated) return cudaErrorStreamCaptureInvalidated;
    auto &dependencies = streamDependencies[stream];  // a stream seen first here joins the capture

    switch (operation.kind) {
        case OperationKind::EventRecord: {
            const auto *event = static_cast<const EventOperationDescription *>(operation.description.get());
            // External event nodes are not emulated.
            if (!event || (event->flags & cudaEventRecordExternal)) {
                invalidate();
                return cudaErrorStreamCaptureUnsupported;
            }
            // Stores a copy, so later operations on the recording stream do not change what the
            // event stands for. Recording the event again replaces the earlier set.
            eventDependencies[event->event] = dependencies;
            return cudaSuccess;
        }
        case OperationKind::EventWait: {
            const auto *event = static_cast<const EventOperationDescription *>(operation.description.get());
            if (!event || (event->flags & cudaEventWaitExternal)) {
                invalidate();
                return cudaErrorStreamCaptureUnsupported;
            }
            auto recorded = eventDependencies.find(event->event);
            if (recorded == eventDependencies.end()) {
                // Waiting on work outside the capture would cross its boundary.
                invalidate();
                return cudaErrorStreamCaptureIsolation;
            }
            // Merges without duplicates: a stream at {m} waiting on an event recorded at {n, m}
            // ends up at {m, n}, and its next node depends on both.
            for (CUgraphNode_st *node : recorded->second)
                if (std::find(dependencies.begin(), dependencies.end(), node) == dependencies.end())
                    dependencies.push_back(node);
            return cudaSuccess;
        }
        case OperationKind::Kernel: {
            NodeWork work;
            if (cudaError_t error = makeCapturedKernelWork(operation, work); error != cudaSuccess) {
                invalidate();
                return error;
            }
            CUgraphNode_st *node = nullptr;
            if (cudaError_t error = appendNode(stream, cudaGraphNodeTypeKernel, std::move(work), &node);
                error != cudaSuccess)
                return error;
            // The operation was not moved from in this case, so its description can still be read
            // after the node has been added.
            const auto &launch = *static_cast<const KernelLaunchDescription *>(operation.description.get());
            if (launch.deviceUpdatable) {
                // The node's device handle goes back through the caller's launch attribute.
                node->deviceSlot = std::make_shared<DeviceNodeSlot>();
                // This size bounds later parameter updates from device code. With 16 bytes, an
                // update of 4 bytes at offset 12 fits, while 8 bytes at offset 12 are refused.
                node->deviceSlot->parameterBytes = parameterBufferBytes(*launch.entry);
                if (launch.deviceNodeOut)
                    *launch.deviceNodeOut = reinterpret_cast<cudaGraphDeviceNode_t>(node->deviceSlot.get());
            }
            return cudaSuccess;
        }
        default: {
            const cudaGraphNodeType type = nodeTypeOf(operation.kind);
            // The operation itself moves into the node, to be executed when the graph runs instead
            // of now.
            return appendNode(stream, type, OperationWork{std::move(operation)});
        }
    }
}

// The arguments do not matter: an operation that cannot be captured on one stream invalidates the
// sequence for all its streams.
cudaError_t CaptureSequence::illegalOperation(cudaStream_t, const char *) {
    std::lock_guard lock(graphMutex());
    invalidate();
    return cudaErrorStreamCaptureUnsupported;
}

cudaError_t CaptureSequence::implicitSynchronization(cudaStream_t) {
    // Work on the legacy stream would wait for the capturing blocking stream.
    std::lock_guard lock(graphMutex());
    invalidate();
    return cudaErrorStreamCaptureImplicit;
}

// Walks backwards from the origin's set to collect every node it depends on, then looks for a node
// in any stream's set that the walk missed. If the origin is at {a} and another stream at {b},
// with b after a, b is not reached and the capture is unjoined; once the origin waits on an event
// recorded after b, it passes.
cudaError_t CaptureSequence::endStatus() const {
    if (status == CaptureStatus::Invalidated) return cudaErrorStreamCaptureInvalidated;
    // Note [Capture dependencies]: everything other streams did must be reachable from the origin.
    std::unordered_set<const CUgraphNode_st *> joined;
    std::vector<const CUgraphNode_st *> pending(streamDependencies.at(origin).begin(),
                                                streamDependencies.at(origin).end());
    while (!pending.empty()) {
        const CUgraphNode_st *node = pending.back();
        pending.pop_back();
        // Nodes reached by several paths are expanded only once.
        if (!joined.insert(node).second) continue;
        pending.insert(pending.end(), node->dependencies.begin(), node->dependencies.end());
    }
    for (const auto &[stream, dependencies] : streamDependencies)
        for (const CUgraphNode_st *node : dependencies)
            if (!joined.count(node)) return cudaErrorStreamCaptureUnjoined;
    return cudaSuccess;
}

// Gives null for a sink of another type and for an ended sequence still installed on a stream. It
// takes graphMutex() itself and releases it on return, so callers call it before locking and then
// look at the status again.
std::shared_ptr<CaptureSequence> captureOfStream(cudaStream_t stream) {
    auto capture = std::dynamic_pointer_cast<CaptureSequence>(streamCaptureSink(stream));
    if (!capture) return nullptr;
    std::lock_guard lock(graphMutex());
    return capture->status == CaptureStatus::Ended ? nullptr : capture;
}

// Each call first drops abandoned captures, so even a plain read of the list can end captures and
// destroy graphs they own.
std::vector<std::shared_ptr<CaptureSequence>> &openCaptures() {
    static std::vector<std::shared_ptr<CaptureSequence>> captures;
    // A capture whose origin stream was destroyed can never be ended: it must not go on forbidding
    // other threads' calls.
    captures.erase(std::remove_if(captures.begin(), captures.end(),
                                  [](const std::shared_ptr<CaptureSequence> &capture) {
                                      if (streamCaptureSink(capture->origin) == capture) return false;
                                      // Other streams may still have this sequence as their sink;
                                      // the Ended status makes append() release them on their next
                                      // operation.
                                      capture->status = CaptureStatus::Ended;
                                      --capture->graph->capturing;
                                      if (capture->ownsGraph) destroyGraph(capture->graph);
                                      return true;
                                  }),
                   captures.end());
    return captures;
}

bool isStreamCapturing(cudaStream_t stream) { return captureOfStream(stream) != nullptr; }

// Records the launch of a whole graph as a single node of the capturing stream, instead of running
// it.
cudaError_t captureGraphLaunch(cudaStream_t stream, std::shared_ptr<const PlanGraph> plan) {
    auto capture = captureOfStream(stream);
    if (!capture) return cudaErrorIllegalState;
    std::lock_guard lock(graphMutex());
    if (capture->status != CaptureStatus::Active) return cudaErrorStreamCaptureInvalidated;
    StreamOperation operation;
    operation.kind = OperationKind::LibraryCall;
    // The lambda holds its own reference to the plan, which keeps the plan alive as long as the
    // recorded operation exists.
    operation.execute = [plan] { return runPlan(*plan, nullptr); };
    // The graph type is passed explicitly, since nodeTypeOf() would turn a library call into a
    // kernel node.
    return capture->appendNode(stream, cudaGraphNodeTypeGraph, OperationWork{std::move(operation)});
}

}  // namespace VexaEmulation
