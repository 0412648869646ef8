// Library calls as stream operations.
#include "VexaEmulation/KernelLibraryCalls.h"

#include "Kernel/KernelWorkerPool.h"
#include "Runtime/ErrorState.h"
#include "Runtime/StreamOperation.h"

#include <cstdio>
#include <exception>
#include <string>

namespace VexaEmulation {

cudaError_t submitLibraryCall(cudaStream_t stream, const char *name, std::function<cudaError_t()> work) {
    if (!work) return recordError(cudaErrorInvalidValue);
    const int device = deviceOfStream(stream);
    if (device < 0) return recordError(cudaErrorInvalidResourceHandle);
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    StreamOperation operation;
    operation.kind = OperationKind::LibraryCall;
    std::string callName = name ? name : "library call";
    operation.execute = [work = std::move(work), callName]() -> cudaError_t {
        try {
            return work();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Vexa warning: emulated %s failed: %s\n", callName.c_str(), error.what());
            return cudaErrorLaunchFailure;
        }
    };
    return recordError(submitToStream(stream, std::move(operation)));
}

void runLibraryHostLoop(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body) {
    KernelWorkerPool::instance().runHostLoop(count, grain, body);
}

}  // namespace VexaEmulation
