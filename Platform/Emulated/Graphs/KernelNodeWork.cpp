// Kernel nodes: running the launch a node holds.
#include "Graphs/KernelNodeWork.h"
#include "Graphs/GraphNodeParams.h"

namespace VexaEmulation {

cudaError_t runKernelWork(const KernelNodeWork &work, dim3) {
    return work.operation.execute ? work.operation.execute() : cudaErrorInvalidDeviceFunction;
}

cudaError_t makeCapturedKernelWork(const StreamOperation &operation, NodeWork &work) {
    auto kernel = std::make_shared<KernelNodeWork>();
    kernel->operation = operation;
    work = std::move(kernel);
    return cudaSuccess;
}

cudaError_t makeKernelWork(const cudaKernelNodeParams &, NodeWork &) { return cudaErrorNotSupported; }

}  // namespace VexaEmulation
