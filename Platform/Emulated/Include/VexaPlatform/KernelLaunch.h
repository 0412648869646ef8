// The one launch form of the library, emulated side: the same vexaLaunch and
// VEXA_DYNAMIC_SHARED_MEMORY as the real-CUDA header of this name, run by the emulated kernel engine.
#pragma once

#include "VexaEmulation/KernelDeviceInterface.h"
#include "VexaEmulation/KernelRegistration.h"

#include <cuda_runtime.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace VexaPlatform {

/// Enqueues `kernel(args...)` on `stream` with the given geometry and dynamic shared memory.
/// Asynchronous; the launch status is read with cudaGetLastError / cudaPeekAtLastError, as after
/// any launch. The arguments are converted to the kernel's parameter types and copied now, as the
/// execution-configuration syntax does.
template <typename... KernelParameters, typename... Arguments>
inline void launchKernel(const ::VexaEmulation::KernelEntry *entry, void (*)(KernelParameters...), dim3 grid,
                         dim3 block, size_t sharedBytes, cudaStream_t stream, Arguments &&...arguments) {
    static_assert(sizeof...(KernelParameters) == sizeof...(Arguments), "vexaLaunch: wrong number of kernel arguments");
    std::tuple<std::remove_cv_t<std::remove_reference_t<KernelParameters>>...> values(
        std::forward<Arguments>(arguments)...);
    void *pointers[sizeof...(KernelParameters) + 1];
    std::apply([&](auto &...value) {
        size_t i = 0;
        ((pointers[i++] = static_cast<void *>(&value)), ...);
    }, values);
    ::VexaEmulation::launchRegisteredKernel(entry, grid, block, sharedBytes, stream, pointers);
}

/// The same for the kernel `kernelOf()` names (see kernelRegistrationOf: a kernel named at compile
/// time runs through its own thread loop).
template <typename KernelOf, typename... Arguments>
inline void launchKernelOf(const char *kernelName, KernelOf kernelOf, dim3 grid, dim3 block, size_t sharedBytes,
                           cudaStream_t stream, Arguments &&...arguments) {
    launchKernel(::VexaEmulation::kernelRegistrationOf(kernelOf, kernelName), kernelOf(), grid, block, sharedBytes,
                 stream, std::forward<Arguments>(arguments)...);
}

}  // namespace VexaPlatform

/// The library's one launch form: vexaLaunch(kernel, grid, block, sharedBytes, stream, args...).
#define vexaLaunch(kernel, grid, block, sharedBytes, stream, ...) \
    ::VexaPlatform::launchKernelOf(#kernel, [&] { return (kernel); }, (grid), (block), (sharedBytes), (stream), \
                                   ##__VA_ARGS__)

/// The library's one form for dynamic shared memory inside a kernel: declares `Type *name` pointing
/// at the block's dynamic shared memory (128-byte aligned here, at least the 16 bytes promised).
#define VEXA_DYNAMIC_SHARED_MEMORY(Type, name) \
    Type *name = reinterpret_cast<Type *>(::VexaEmulation::Device::currentThreadState.dynamicShared)

/// Makes a kernel known to the runtime before its first launch, for occupancy queries, attribute
/// calls and cudaLaunchKernelExC, as a fatbin does when the library loads. Use at namespace scope.
#define VEXA_REGISTER_KERNEL(...) VEXA_EMULATION_REGISTER_KERNEL(__VA_ARGS__)
