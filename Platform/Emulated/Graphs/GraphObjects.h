// The emulated runtime's graph objects: graphs, their nodes and edges, conditional handles and
// device-updatable node slots. The opaque CUDA handle types (cudaGraph_t, cudaGraphNode_t and their
// driver twins) point straight at these structs.
#pragma once

#include "Runtime/StreamOperation.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace VexaEmulation {

struct KernelNodeWork;

/// A memset node: the runtime's own record, copied.
struct MemsetWork {
    cudaMemsetParamsV2 params{};
};

/// A memcpy node between linear allocations (arrays are refused when the node is added).
struct MemcpyWork {
    cudaMemcpy3DParms params{};
};

/// A host-function node.
struct HostWork {
    cudaHostFn_t function = nullptr;
    void *userData = nullptr;
};

/// A captured stream operation replayed as it was captured (copies, memsets, host functions and
/// library calls recorded through capture).
struct OperationWork {
    StreamOperation operation;
};

/// What a node does when its graph runs; conditional and child-graph nodes keep their bodies in
/// the node itself.
using NodeWork = std::variant<std::monostate, MemsetWork, MemcpyWork, HostWork, OperationWork,
                              std::shared_ptr<KernelNodeWork>>;

/// The condition variable behind a cudaGraphConditionalHandle. Only one executable of a graph with
/// conditional nodes may exist at a time, so the value lives here and is shared with it.
struct ConditionalHandleRecord {
    cudaGraphConditionalHandle handle = 0;
    const struct ::CUgraph_st *rootGraph = nullptr;
    unsigned defaultValue = 0;
    unsigned flags = 0;
    std::atomic<unsigned> value{0};
};

struct PlanNode;

/// The target of a cudaGraphDeviceNode_t (its address is the handle): one device-updatable kernel
/// node. Device-side updates stay in force across launches until the host updates the node again;
/// only one executable of such a graph may exist, so they live here.
struct DeviceNodeSlot {
    std::mutex mutex;
    bool gridOverridden = false;
    dim3 grid{1, 1, 1};
    bool enabled = true;
    /// Bytes of the node's parameter buffer (the bound a parameter update must stay within).
    size_t parameterBytes = 0;
    /// Parameter updates from device code, applied in order over the node's own values.
    std::vector<std::pair<size_t, std::vector<unsigned char>>> parameterPatches;

    /// Drops every device-side change (a host update of the node supersedes them).
    void clearDeviceUpdates() {
        gridOverridden = false;
        enabled = true;
        parameterPatches.clear();
    }
};

}  // namespace VexaEmulation

/// A graph: its nodes in creation order (the handles stay stable) and, for a conditional body,
/// the node that owns it.
struct CUgraph_st {
    std::vector<std::unique_ptr<struct CUgraphNode_st>> nodes;
    /// The conditional or child-graph node owning this graph, or null for a top-level graph.
    struct CUgraphNode_st *owner = nullptr;
    /// Handles created on this graph (kept alive for the executables that use them).
    std::vector<std::shared_ptr<VexaEmulation::ConditionalHandleRecord>> handles;
    /// Executables alive for this graph; graphs with conditional or device-updatable nodes allow one.
    std::shared_ptr<std::atomic<int>> liveExecutables = std::make_shared<std::atomic<int>>(0);
    /// Stream captures recording into this graph.
    int capturing = 0;
};

/// A graph node: its type, edges and work.
struct CUgraphNode_st {
    CUgraph_st *graph = nullptr;
    cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
    std::vector<CUgraphNode_st *> dependencies;
    std::vector<CUgraphNode_st *> dependents;
    VexaEmulation::NodeWork work;
    /// Conditional nodes: the handle, the kind and the bodies (handed out through phGraph_out).
    std::shared_ptr<VexaEmulation::ConditionalHandleRecord> condition;
    cudaGraphConditionalNodeType conditionalType = cudaGraphCondTypeIf;
    std::vector<std::unique_ptr<CUgraph_st>> bodies;
    std::vector<cudaGraph_t> bodyHandles;
    /// Device-updatable kernel nodes: the slot their cudaGraphDeviceNode_t points at.
    std::shared_ptr<VexaEmulation::DeviceNodeSlot> deviceSlot;
};

namespace VexaEmulation {

/// The one lock of the graph module: graph objects are not thread-safe in CUDA either, but captures
/// on several streams may append from several threads, and executables are launched concurrently.
std::mutex &graphMutex();

/// True when `graph` is a live graph (top level or a body); callers hold graphMutex().
bool isLiveGraph(const CUgraph_st *graph);
/// True when `node` is a live node of a live graph; callers hold graphMutex().
bool isLiveNode(const CUgraphNode_st *node);

/// A new top-level graph, registered as live; callers hold graphMutex().
CUgraph_st *createGraph();
/// Destroys a graph with its nodes and bodies; callers hold graphMutex().
void destroyGraph(CUgraph_st *graph);
/// Adds a node of `type` after `dependencies` (already validated); callers hold graphMutex().
CUgraphNode_st *addNode(CUgraph_st *graph, cudaGraphNodeType type, const cudaGraphNode_t *dependencies,
                        size_t count, NodeWork work);
/// Removes `node` and its edges; callers hold graphMutex().
void removeNode(CUgraphNode_st *node);

/// Checks a dependency list for `graph`: live nodes of that graph, no duplicates, no null entries.
cudaError_t validateDependencies(const CUgraph_st *graph, const cudaGraphNode_t *dependencies, size_t count);
/// The top-level graph `graph` belongs to (itself unless it is a body).
const CUgraph_st *rootGraph(const CUgraph_st *graph);
/// True when the graph or any body below it holds a node satisfying the flags asked for.
bool containsConditionalNodes(const CUgraph_st *graph);
bool containsDeviceUpdatableNodes(const CUgraph_st *graph);

/// A new conditional handle for `graph`; callers hold graphMutex().
cudaGraphConditionalHandle createConditionalHandle(CUgraph_st *graph, unsigned defaultValue, unsigned flags);
/// The record of a live handle, or null.
std::shared_ptr<ConditionalHandleRecord> findConditionalHandle(cudaGraphConditionalHandle handle);

}  // namespace VexaEmulation
