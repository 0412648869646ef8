// Stream capture entry points: begin (into a new or an existing graph), end, status queries,
// dependency updates and the per-thread capture interaction mode.
#include "Graphs/CaptureSequence.h"
#include "Graphs/GraphEntryPoint.h"
#include "Graphs/StreamCaptureState.h"

#include "Runtime/Streams.h"

#include <algorithm>
#include <cstring>

using namespace VexaEmulation;

namespace {

// The calling thread's interaction mode, read by refuseUnsafeCallDuringCapture(). It does not set
// the mode of captures begun on the thread: those take theirs from the begin call's argument.
thread_local cudaStreamCaptureMode threadCaptureMode = cudaStreamCaptureModeGlobal;

bool isLegacyHandle(cudaStream_t stream) { return stream == nullptr || stream == cudaStreamLegacy; }

// A caller can pass any integer as a mode; one outside the enumeration's range is not a value of the
// type, so the mode is read as an integer and only a known one is ever loaded as the enumeration.
bool validMode(const cudaStreamCaptureMode &mode) {
    static_assert(sizeof(cudaStreamCaptureMode) == sizeof(int));
    int code;
    std::memcpy(&code, &mode, sizeof(code));
    return code == cudaStreamCaptureModeGlobal || code == cudaStreamCaptureModeThreadLocal ||
           code == cudaStreamCaptureModeRelaxed;
}

// Asking about the legacy stream while a blocking stream of its device captures is an error (the
// legacy stream would depend on the capture); the capture itself stays valid.
cudaError_t legacyQueryStatus(cudaStream_t stream) {
    if (!isLegacyHandle(stream)) return cudaSuccess;
    StreamPointer legacy;
    if (cudaError_t error = resolveStream(stream, legacy); error != cudaSuccess) return error;
    // Members are copied out under the lock and resolved after it is released. The list covers the
    // streams of every open capture, so the device comparison below picks out those that matter to
    // this legacy stream.
    std::vector<cudaStream_t> streams;
    {
        std::lock_guard lock(graphMutex());
        for (const auto &capture : openCaptures())
            for (const auto &[member, dependencies] : capture->streamDependencies) streams.push_back(member);
    }
    for (cudaStream_t member : streams) {
        StreamPointer state;
        // A member that no longer resolves is skipped, and a non-blocking stream or one on another
        // device does not make the query fail.
        if (resolveStream(member, state) == cudaSuccess && state->device == legacy->device && state->blocking())
            return cudaErrorStreamCaptureImplicit;
    }
    return cudaSuccess;
}

// Shared by both begin calls. A null `graph` asks for a new graph owned by the capture; otherwise
// recording continues in the caller's graph after `dependencies`, which become the origin stream's
// first dependency set.
cudaError_t beginCapture(cudaStream_t stream, CUgraph_st *graph, const cudaGraphNode_t *dependencies,
                         const cudaGraphEdgeData *edgeData, size_t count, const cudaStreamCaptureMode &mode) {
    if (!validMode(mode)) return cudaErrorInvalidValue;
    if (isLegacyHandle(stream)) return cudaErrorStreamCaptureUnsupported;
    if (deviceOfStream(stream) < 0) return cudaErrorInvalidResourceHandle;
    // Any installed sink refuses a second capture, including one whose capture was invalidated:
    // that capture has to be ended first.
    if (streamCaptureSink(stream)) return cudaErrorIllegalState;
    std::shared_ptr<CaptureSequence> capture;
    {
        std::lock_guard lock(graphMutex());
        // Ownership decides the cleanup: a graph created here is destroyed when the capture fails
        // or is abandoned, while a caller's graph is left to the caller.
        const bool ownsGraph = graph == nullptr;
        if (!ownsGraph) {
            if (!isLiveGraph(graph)) return cudaErrorInvalidValue;
            if (cudaError_t error = validateDependencies(graph, dependencies, count); error != cudaSuccess) return error;
            // Only all-zero edge data is accepted. The check runs before the sequence exists, so a
            // refusal leaves the stream and the graph as they were.
            if (edgeData)
                for (size_t i = 0; i < count; ++i)
                    if (edgeData[i].from_port || edgeData[i].to_port || edgeData[i].type) return cudaErrorNotSupported;
        } else {
            graph = createGraph();
        }
        capture = std::make_shared<CaptureSequence>(
            graph, ownsGraph, stream, mode, std::vector<CUgraphNode_st *>(dependencies, dependencies + count));
        // Installing the sink is the step that can fail, so it comes before the capture is counted
        // and listed; on failure only a newly created graph has to be undone.
        if (cudaError_t error = setStreamCaptureSink(stream, capture); error != cudaSuccess) {
            if (ownsGraph) destroyGraph(graph);
            return error;
        }
        // Matched by one decrement, either in cudaStreamEndCapture or when openCaptures() drops an
        // abandoned capture.
        ++graph->capturing;
        openCaptures().push_back(capture);
    }
    return cudaSuccess;
}

}  // namespace

namespace VexaEmulation {

// Called for operations that are unsafe while a capture is open. A thread in relaxed mode is
// exempt at once; otherwise each open capture is tested, and those that forbid the call are
// invalidated as well as making it fail.
cudaError_t refuseUnsafeCallDuringCapture() {
    if (threadCaptureMode == cudaStreamCaptureModeRelaxed) return cudaSuccess;
    std::lock_guard lock(graphMutex());
    cudaError_t result = cudaSuccess;
    for (const auto &capture : openCaptures()) {
        const bool ownThread = capture->thread == std::this_thread::get_id();
        // A capture begun by this thread forbids the call unless the capture is relaxed. Another
        // thread's capture forbids it only if both sides are global: with this thread global and
        // the other capture thread-local, the call goes through.
        const bool forbids = ownThread ? capture->mode != cudaStreamCaptureModeRelaxed
                                       : threadCaptureMode == cudaStreamCaptureModeGlobal &&
                                             capture->mode == cudaStreamCaptureModeGlobal;
        if (!forbids) continue;
        // The loop goes on after a conflict, so that every capture the call conflicts with is
        // invalidated, not just the first.
        capture->invalidate();
        result = cudaErrorStreamCaptureUnsupported;
    }
    return result;
}

}  // namespace VexaEmulation

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    VEXA_GRAPH_ENTRY_POINT();
    return recordError(beginCapture(stream, nullptr, nullptr, nullptr, 0, mode));
}

cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                                          const cudaGraphEdgeData *dependencyData, size_t numDependencies,
                                          cudaStreamCaptureMode mode) {
    VEXA_GRAPH_ENTRY_POINT();
    if (!graph) return recordError(cudaErrorInvalidValue);
    return recordError(beginCapture(stream, graph, dependencies, dependencyData, numDependencies, mode));
}

// Ends the capture in two phases: under the lock it settles the result and retires the sequence,
// then with the lock released it detaches the streams that took part.
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t *pGraph) {
    VEXA_GRAPH_ENTRY_POINT();
    if (!pGraph) return recordError(cudaErrorInvalidValue);
    if (isLegacyHandle(stream)) return recordError(cudaErrorIllegalState);
    if (deviceOfStream(stream) < 0) return recordError(cudaErrorInvalidResourceHandle);
    auto capture = captureOfStream(stream);
    if (!capture) return recordError(cudaErrorIllegalState);
    std::vector<cudaStream_t> members;
    cudaError_t result = cudaSuccess;
    {
        std::lock_guard lock(graphMutex());
        // captureOfStream() released the lock before returning, so another thread may have ended
        // the capture in between; without this check `capturing` could be decremented twice.
        if (capture->status == CaptureStatus::Ended) return recordError(cudaErrorIllegalState);
        // Ending through a stream that merely joined spoils the capture but does not close it: the
        // origin stream still has to end it, and will then get the invalidated error.
        if (stream != capture->origin) {
            capture->invalidate();
            return recordError(cudaErrorStreamCaptureUnmatched);
        }
        // Here the capture stays untouched, so the thread that began it can still end it. A
        // relaxed capture may be ended from any thread.
        if (capture->mode != cudaStreamCaptureModeRelaxed && capture->thread != std::this_thread::get_id())
            return recordError(cudaErrorStreamCaptureWrongThread);
        // Must be read before the status becomes Ended, because endStatus() recognises an
        // invalidated capture by its status.
        result = capture->endStatus();
        capture->status = CaptureStatus::Ended;
        --capture->graph->capturing;
        // The origin still has its sink at this point, which keeps openCaptures() from taking this
        // capture for an abandoned one. Were the sinks cleared first, that call would decrement
        // `capturing` again and destroy an owned graph.
        auto &open = openCaptures();
        open.erase(std::remove(open.begin(), open.end(), capture), open.end());
        for (const auto &[member, dependencies] : capture->streamDependencies) members.push_back(member);
        if (result == cudaSuccess) {
            *pGraph = capture->graph;
        } else {
            *pGraph = nullptr;
            // A caller's graph survives a failed capture, along with the nodes already added to
            // it.
            if (capture->ownsGraph) destroyGraph(capture->graph);
        }
    }
    // The sink is compared first because a member may have left this capture or begun another
    // since the lock was released. An operation that arrives before its sink is cleared finds the
    // sequence Ended, and append() runs it normally.
    for (cudaStream_t member : members)
        if (streamCaptureSink(member) == capture) setStreamCaptureSink(member, nullptr);
    return recordError(result);
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus *pCaptureStatus) {
    VEXA_GRAPH_ENTRY_POINT();
    if (!pCaptureStatus) return recordError(cudaErrorInvalidValue);
    if (deviceOfStream(stream) < 0) return recordError(cudaErrorInvalidResourceHandle);
    if (cudaError_t error = legacyQueryStatus(stream); error != cudaSuccess) return recordError(error);
    auto capture = captureOfStream(stream);
    std::lock_guard lock(graphMutex());
    if (!capture)
        *pCaptureStatus = cudaStreamCaptureStatusNone;
    else
        *pCaptureStatus = capture->status == CaptureStatus::Active ? cudaStreamCaptureStatusActive
                                                                   : cudaStreamCaptureStatusInvalidated;
    return cudaSuccess;
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus *captureStatus_out,
                                     unsigned long long *id_out, cudaGraph_t *graph_out,
                                     const cudaGraphNode_t **dependencies_out, const cudaGraphEdgeData **edgeData_out,
                                     size_t *numDependencies_out) {
    VEXA_GRAPH_ENTRY_POINT();
    // Edge data is meaningful only beside the dependencies it describes, so asking for it alone is
    // refused.
    if (!captureStatus_out || (edgeData_out && !dependencies_out)) return recordError(cudaErrorInvalidValue);
    if (deviceOfStream(stream) < 0) return recordError(cudaErrorInvalidResourceHandle);
    if (cudaError_t error = legacyQueryStatus(stream); error != cudaSuccess) return recordError(error);
    auto capture = captureOfStream(stream);
    std::lock_guard lock(graphMutex());
    if (!capture) {
        *captureStatus_out = cudaStreamCaptureStatusNone;
        // Without an active capture only the status is written; the other outputs keep whatever
        // the caller had in them.
        return cudaSuccess;
    }
    if (capture->status != CaptureStatus::Active) {
        *captureStatus_out = cudaStreamCaptureStatusInvalidated;
        return cudaSuccess;
    }
    *captureStatus_out = cudaStreamCaptureStatusActive;
    if (id_out) *id_out = capture->id;
    if (graph_out) *graph_out = capture->graph;
    // The arrays stay valid until the next call that works on the stream, as CUDA promises.
    const auto &dependencies = capture->streamDependencies[stream];
    if (dependencies_out) *dependencies_out = dependencies.data();
    if (edgeData_out) {
        // One zeroed entry per dependency, so both arrays have the same length. The storage
        // belongs to the capture, which lets the pointer outlive this call.
        capture->edgeData.assign(dependencies.size(), cudaGraphEdgeData{});
        *edgeData_out = capture->edgeData.data();
    }
    if (numDependencies_out) *numDependencies_out = dependencies.size();
    return cudaSuccess;
}

// Edits the set that the stream's next captured operation will depend on; no node is added. All
// checks come before the first change, so a refused call leaves the set as it was.
cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t *dependencies,
                                                const cudaGraphEdgeData *dependencyData, size_t numDependencies,
                                                unsigned int flags) {
    VEXA_GRAPH_ENTRY_POINT();
    // Zero acts like the add flag, since only the set flag clears the old entries below.
    if (flags != 0 && flags != cudaStreamAddCaptureDependencies && flags != cudaStreamSetCaptureDependencies)
        return recordError(cudaErrorInvalidValue);
    if (deviceOfStream(stream) < 0) return recordError(cudaErrorInvalidResourceHandle);
    auto capture = captureOfStream(stream);
    if (!capture) return recordError(cudaErrorIllegalState);
    std::lock_guard lock(graphMutex());
    if (capture->status != CaptureStatus::Active) return recordError(cudaErrorStreamCaptureInvalidated);
    if (cudaError_t error = validateDependencies(capture->graph, dependencies, numDependencies); error != cudaSuccess)
        return recordError(error);
    if (dependencyData)
        for (size_t i = 0; i < numDependencies; ++i)
            if (dependencyData[i].from_port || dependencyData[i].to_port || dependencyData[i].type)
                return recordError(cudaErrorNotSupported);
    auto &current = capture->streamDependencies[stream];
    // With a current set of {a, b} and the argument {b, c}, adding gives {a, b, c} and setting
    // gives {b, c}. Setting with a count of zero empties the set, so the next operation starts
    // without dependencies.
    if (flags == cudaStreamSetCaptureDependencies) current.clear();
    for (size_t i = 0; i < numDependencies; ++i)
        if (std::find(current.begin(), current.end(), dependencies[i]) == current.end())
            current.push_back(dependencies[i]);
    return cudaSuccess;
}

// Swaps rather than assigns, so `*mode` comes back holding the previous mode and a second call
// with the same variable restores it. The mode is validated before the swap loads it as an
// enumeration.
cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode *mode) {
    VEXA_GRAPH_ENTRY_POINT();
    if (!mode || !validMode(*mode)) return recordError(cudaErrorInvalidValue);
    std::swap(*mode, threadCaptureMode);
    return cudaSuccess;
}
