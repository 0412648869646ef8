// Executable graphs: an instantiated graph is a plan (its nodes in topological order, conditional
// bodies nested), versioned copy-on-write so that an update never changes a launch already enqueued.
#pragma once

#include "Graphs/GraphObjects.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace VexaEmulation {

struct PlanGraph;
}  // namespace VexaEmulation

struct CUgraphExec_st;

namespace VexaEmulation {

/// One node of an executable: a copy of the graph node's work at instantiation (or at its last
/// update), keyed by the graph node it came from.
struct PlanNode {
    const CUgraphNode_st *source = nullptr;
    cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
    NodeWork work;
    bool enabled = true;
    std::shared_ptr<DeviceNodeSlot> deviceSlot;
    std::shared_ptr<ConditionalHandleRecord> condition;
    cudaGraphConditionalNodeType conditionalType = cudaGraphCondTypeIf;
    /// Conditional bodies, or the one graph of a child-graph node.
    std::vector<PlanGraph> bodies;
};

struct PlanGraph {
    std::vector<PlanNode> nodes;
};

/// Builds the plan of `graph` (nodes in dependency order; creation order breaks ties); callers
/// hold graphMutex().
PlanGraph buildPlan(const CUgraph_st *graph);
/// The plan node that came from `source`, searching nested bodies too, or null.
PlanNode *findPlanNode(PlanGraph &plan, const CUgraphNode_st *source);
/// Runs a plan on the calling thread (a stream worker), node after node, as part of a run of
/// `executable` (what device-side graph calls made by its kernels act on); returns the first error.
cudaError_t runPlan(const PlanGraph &plan, const CUgraphExec_st *executable);

}  // namespace VexaEmulation

/// An executable graph. Launches hold the plan version they were submitted with; the executable
/// itself lives until its last launch has run, even after cudaGraphExecDestroy.
struct CUgraphExec_st {
    std::mutex mutex;
    std::shared_ptr<VexaEmulation::PlanGraph> plan;
    unsigned long long flags = 0;
    bool uploaded = false;
    /// Handles whose default value is re-applied at each launch.
    std::vector<std::shared_ptr<VexaEmulation::ConditionalHandleRecord>> handles;
    std::vector<std::shared_ptr<VexaEmulation::DeviceNodeSlot>> deviceSlots;
    std::shared_ptr<std::atomic<int>> graphLiveExecutables;

    /// Launch order across streams: launch n runs after launch n-1 has finished.
    std::condition_variable turnChanged;
    uint64_t nextTicket = 0;
    uint64_t servingTicket = 0;
    std::set<uint64_t> abandonedTickets;

    /// The plan to change in place: copied first when an enqueued launch still holds it.
    VexaEmulation::PlanGraph &writablePlan();
};

namespace VexaEmulation {

/// The live executable behind a handle (shared with its pending launches), or null.
std::shared_ptr<CUgraphExec_st> findExecutable(cudaGraphExec_t exec);

}  // namespace VexaEmulation
