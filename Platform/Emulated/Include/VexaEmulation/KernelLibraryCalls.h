// Device-wide library calls of the emulation (CUB's device algorithms): each runs on the host in
// stream order as one stream operation, with CUB's two-phase temporary-storage protocol.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace VexaEmulation {

/// Enqueues `work` on `stream` as one library-call operation (captured into graphs like any other
/// stream work). Returns the submission error (an invalid stream, a sticky device error), recorded
/// as the calling thread's last error like a failed kernel launch. `name` (a string that lives as long
/// as the process) names the call in faults. A call given its problem's size as `briefShape` is timed,
/// and once a call of that name and size has run briefly, the submitting thread may run the next one
/// itself (Note [Work run by its submitter] in the emulated runtime's Streams.h); without it, never.
/// Only for work that takes no lock its caller may hold and waits for nothing but its stream.
cudaError_t submitLibraryCall(cudaStream_t stream, const char *name, std::function<cudaError_t()> work,
                              std::initializer_list<uint64_t> briefShape = {});

/// Runs `body` over [0, count) in ranges of at least `grain` items on the kernel workers, the calling
/// thread taking part; returns once every range has ended. For the host loops of library calls, whose
/// items are independent (each range writes its own results).
void runLibraryHostLoop(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body);

/// CUB's temporary-storage protocol: with null `storage`, reports `required` bytes and returns true
/// (the caller returns cudaSuccess without doing any work); otherwise checks that `bytes` suffices
/// (else `status` becomes cudaErrorInvalidValue and it returns true) and returns false.
inline bool answerTemporaryStorageQuery(void *storage, size_t &bytes, size_t required, cudaError_t &status) {
    status = cudaSuccess;
    if (!storage) {
        bytes = required;
        return true;
    }
    if (bytes < required) {
        status = cudaErrorInvalidValue;
        return true;
    }
    return false;
}

}  // namespace VexaEmulation
