// Turning the runtime's node parameter records into node work, with the checks the real runtime
// makes when a node is added. Shared by cudaGraphAddNode, the per-type add calls and capture.
#pragma once

#include "Graphs/GraphObjects.h"

namespace VexaEmulation {

cudaError_t makeMemsetWork(const cudaMemsetParamsV2 &params, NodeWork &work);
cudaError_t makeMemcpyWork(const cudaMemcpy3DParms &params, NodeWork &work);
cudaError_t makeHostWork(cudaHostFn_t function, void *userData, NodeWork &work);
/// A kernel node from runtime parameters; `func` must be a registered kernel.
cudaError_t makeKernelWork(const cudaKernelNodeParams &params, NodeWork &work);

/// A kernel node from a captured kernel launch (the operation's description is the launch).
cudaError_t makeCapturedKernelWork(const StreamOperation &operation, NodeWork &work);

/// True when a node of `type` may be added to `graph` (conditional bodies take fewer kinds).
bool graphAcceptsNodeType(const CUgraph_st *graph, cudaGraphNodeType type);

/// Adds a conditional node with fresh bodies and hands the bodies out through
/// `params.phGraph_out`; callers hold graphMutex() and have validated the dependencies.
cudaError_t addConditionalNode(CUgraph_st *graph, const cudaGraphNode_t *dependencies, size_t count,
                               cudaConditionalNodeParams &params, CUgraphNode_st *&node);

}  // namespace VexaEmulation
