// Uploading, launching and updating executable graphs; shared by the runtime and driver entry points.
#pragma once

#include "Graphs/GraphExecutable.h"
#include "Graphs/KernelNodeWork.h"

namespace VexaEmulation {

/// Marks `exec` uploaded for `stream` (validated). Nothing is staged: emulated memory is shared.
cudaError_t uploadExecutable(cudaGraphExec_t exec, cudaStream_t stream);
/// Enqueues one run of `exec` on `stream`, ordered after the executable's earlier launches; into a
/// capturing stream it becomes a graph node instead.
cudaError_t launchExecutable(cudaGraphExec_t exec, cudaStream_t stream);
/// Replaces the work of the kernel node that came from `node`; later launches use it, enqueued
/// ones keep what they had. Device-side changes to that node are dropped. Callers hold graphMutex().
cudaError_t replaceExecKernelWork(CUgraphExec_st &exec, const CUgraphNode_st *node,
                                  std::shared_ptr<KernelNodeWork> work);

}  // namespace VexaEmulation
