// The one launch form of the library, real-CUDA side: the execution-configuration syntax.
// See docs/architecture.md ("Launching kernels"); the emulated platform has a header of the same
// name and the same two forms.
#pragma once

#include <cuda_runtime.h>

#include <utility>

namespace VexaPlatform {

/// Enqueues `kernel(args...)` on `stream` with the given geometry and dynamic shared memory.
/// Asynchronous; the launch status is read with cudaGetLastError / cudaPeekAtLastError, as after
/// any launch.
template <typename... KernelParameters, typename... Arguments>
inline void launchKernel(void (*kernel)(KernelParameters...), dim3 grid, dim3 block, size_t sharedBytes,
                         cudaStream_t stream, Arguments &&...arguments) {
    kernel<<<grid, block, sharedBytes, stream>>>(std::forward<Arguments>(arguments)...);
}

}  // namespace VexaPlatform

/// The library's one launch form: vexaLaunch(kernel, grid, block, sharedBytes, stream, args...).
#define vexaLaunch(kernel, grid, block, sharedBytes, stream, ...) \
    ::VexaPlatform::launchKernel((kernel), (grid), (block), (sharedBytes), (stream), ##__VA_ARGS__)

/// The library's one form for dynamic shared memory inside a kernel: declares `Type *name` pointing
/// at the block's dynamic shared memory (16-byte aligned).
#define VEXA_DYNAMIC_SHARED_MEMORY(Type, name)                                  \
    extern __shared__ __align__(16) unsigned char vexaDynamicSharedMemoryBytes[]; \
    Type *name = reinterpret_cast<Type *>(vexaDynamicSharedMemoryBytes)

/// Makes a kernel known to the runtime before its first launch, for occupancy queries, attribute
/// calls and cudaLaunchKernelExC. The real runtime registers every kernel of the fatbin when the
/// library loads, so this is empty here. Use at namespace scope.
#define VEXA_REGISTER_KERNEL(...)
