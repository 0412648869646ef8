// Error bookkeeping of the emulated runtime: the per-thread last error and each device's sticky
// error, with CUDA's rules (a sticky error is returned by every later call on that device).
#pragma once

#include <cuda_runtime.h>

namespace VexaEmulation {

/// Records `error` as the calling thread's last error unless it is cudaSuccess; returns `error`.
/// Every entry point returns through this so that cudaGetLastError sees what it returned.
cudaError_t recordError(cudaError_t error);
/// Marks `device` as failed with a sticky error (for example a kernel fault in stream work).
void raiseStickyError(int device, cudaError_t error);
/// The sticky error of `device`, or cudaSuccess.
cudaError_t stickyError(int device);

}  // namespace VexaEmulation
