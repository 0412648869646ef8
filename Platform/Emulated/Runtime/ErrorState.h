// Error bookkeeping of the emulated runtime: the per-thread last error and each device's sticky
// error, with CUDA's rules (a sticky error is returned by every later call on that device).
#pragma once

#include <cuda_runtime.h>

namespace VexaEmulation {

/// Records `error` as the calling thread's last error unless it is cudaSuccess or cudaErrorNotReady
/// (which the runtime reports as a state, not as an error); returns `error`.
/// Every entry point returns through this so that cudaGetLastError sees what it returned.
cudaError_t recordError(cudaError_t error);
/// Marks `device` as failed with a sticky error (for example a kernel fault in stream work).
void raiseStickyError(int device, cudaError_t error);
/// The sticky error of `device`, or cudaSuccess.
cudaError_t stickyError(int device);
/// Clears the sticky error of `device` (cudaDeviceReset).
void clearStickyError(int device);
/// Whether `error` corrupts the device's context on real hardware, so that it becomes sticky.
bool isStickyError(cudaError_t error);

/// The toolkit's name of `error` ("cudaErrorInvalidValue"), or null for a value the toolkit does not
/// define.
const char *errorName(cudaError_t error);
/// The toolkit's description of `error` ("invalid argument"), or null for an undefined value.
const char *errorDescription(cudaError_t error);

}  // namespace VexaEmulation
