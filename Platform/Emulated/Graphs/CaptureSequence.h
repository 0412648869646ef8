// One stream capture sequence: the graph it records into and, for each stream taking part, the
// nodes its next operation will depend on.
//
// Note [Capture dependencies]
// Each participating stream has a dependency set: the nodes its next captured operation depends
// on. A captured operation becomes a node after that set, and the set becomes that node. An event
// recorded in the capture remembers the recording stream's set; a stream waiting on it adds that
// set to its own (a stream outside the capture joins it this way: the runtime installs the
// sequence as its sink first). Ending the capture requires every other stream's set to lie within
// what the origin stream's set depends on, else the capture ends with cudaErrorStreamCaptureUnjoined.
#pragma once

#include "Graphs/GraphExecutable.h"

#include "Runtime/StreamCapture.h"

#include <thread>
#include <unordered_map>

namespace VexaEmulation {

enum class CaptureStatus { Active, Invalidated, Ended };

class CaptureSequence final : public StreamCaptureSink, public std::enable_shared_from_this<CaptureSequence> {
public:
    CaptureSequence(CUgraph_st *graph, bool ownsGraph, cudaStream_t origin, cudaStreamCaptureMode mode,
                    std::vector<CUgraphNode_st *> initialDependencies);

    cudaError_t append(cudaStream_t stream, StreamOperation operation) override;
    cudaError_t illegalOperation(cudaStream_t stream, const char *entryPoint) override;
    cudaError_t implicitSynchronization(cudaStream_t stream) override;

    // The members below are used with graphMutex() held.

    /// Appends a node of `type` doing `work` after the stream's dependency set.
    cudaError_t appendNode(cudaStream_t stream, cudaGraphNodeType type, NodeWork work,
                           CUgraphNode_st **added = nullptr);
    /// Invalidates the capture: later captured calls fail, and ending it yields no graph.
    void invalidate() {
        if (status == CaptureStatus::Active) status = CaptureStatus::Invalidated;
    }
    /// The error the capture would end with now (invalidated or unjoined), or cudaSuccess.
    cudaError_t endStatus() const;

    const unsigned long long id;
    CUgraph_st *const graph;
    const bool ownsGraph;
    const cudaStream_t origin;
    const cudaStreamCaptureMode mode;
    const std::thread::id thread;
    CaptureStatus status = CaptureStatus::Active;
    /// Note [Capture dependencies]
    std::unordered_map<cudaStream_t, std::vector<CUgraphNode_st *>> streamDependencies;
    std::unordered_map<cudaEvent_t, std::vector<CUgraphNode_st *>> eventDependencies;
    /// Zeroed edge data handed out by cudaStreamGetCaptureInfo beside a dependency set.
    std::vector<cudaGraphEdgeData> edgeData;
};

/// The capture sequence `stream` belongs to (active or invalidated), or null.
std::shared_ptr<CaptureSequence> captureOfStream(cudaStream_t stream);
/// The sequences not yet ended, for the capture-mode rules; callers hold graphMutex().
std::vector<std::shared_ptr<CaptureSequence>> &openCaptures();

}  // namespace VexaEmulation
