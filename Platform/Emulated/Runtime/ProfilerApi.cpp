// The profiler control entry points. The emulation has no profiler to switch: starting and stopping
// collection succeed and do nothing, as they do in the real runtime when no profiling tool is attached.
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"

#include <cuda_profiler_api.h>

cudaError_t cudaProfilerStart(void) {
    VEXA_CUDA_ENTRY_POINT();
    return cudaSuccess;
}

cudaError_t cudaProfilerStop(void) {
    VEXA_CUDA_ENTRY_POINT();
    return cudaSuccess;
}
