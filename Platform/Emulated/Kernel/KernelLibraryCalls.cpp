// Library calls as stream operations.
#include "VexaEmulation/KernelLibraryCalls.h"

#include "Kernel/KernelWorkerPool.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationTimeline.h"
#include "Runtime/StreamOperation.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace VexaEmulation {

// Wraps a host-side library call as a stream operation. Bad arguments and a device's sticky error
// are reported at submission; an error of the work itself becomes the operation's result. A call
// with a shape has each run timed, and the next submission of that shape uses the record to decide
// whether the operation is brief.
cudaError_t submitLibraryCall(cudaStream_t stream, const char *name, std::function<cudaError_t()> work,
                              std::initializer_list<uint64_t> briefShape) {
    if (!work) return recordError(cudaErrorInvalidValue);
    const int device = deviceOfStream(stream);
    if (device < 0) return recordError(cudaErrorInvalidResourceHandle);
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return recordError(sticky);
    StreamOperation operation;
    operation.kind = OperationKind::LibraryCall;
    std::string callName = name ? name : "library call";
    if (operationTimelineRecording()) operation.label = timelineLabel(callName);
    // Timed by its shape, so that a call of a size that ran briefly may run on its submitting thread.
    const uint64_t shape = briefShape.size() == 0 ? 0 : KernelWorkerPool::workKey(name, briefShape);
    // Shape 0 means untimed, so such a call is not brief, nor is one made inside a kernel.
    operation.brief = shape != 0 && currentKernelLaunch() == nullptr && KernelWorkerPool::lastRunWasBrief(shape);
    // The name is captured as a string, since the caller's pointer may be gone when this runs.
    operation.execute = [work = std::move(work), callName, shape]() -> cudaError_t {
        const auto started = std::chrono::steady_clock::now();
        cudaError_t result = cudaSuccess;
        try {
            result = work();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Vexa warning: emulated %s failed: %s\n", callName.c_str(), error.what());
            result = cudaErrorLaunchFailure;
        }
        // Reached after a caught exception too, so failed runs are timed as well.
        if (shape != 0) KernelWorkerPool::recordRunLength(shape, std::chrono::steady_clock::now() - started);
        return result;
    };
    return recordError(submitToStream(stream, std::move(operation)));
}

void runLibraryHostLoop(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body) {
    KernelWorkerPool::instance().runHostLoop(count, grain, body);
}

}  // namespace VexaEmulation
