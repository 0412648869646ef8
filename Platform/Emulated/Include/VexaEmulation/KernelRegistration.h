// Registration of runtime kernels with the emulated kernel engine, for code built against the
// emulated platform: the typed trampoline of a kernel signature, registration on first launch, and
// VEXA_EMULATION_REGISTER_KERNEL for registration when the library loads.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace VexaEmulation {

struct KernelEntry;

/// Same as KernelTrampoline in the engine's contract.
using KernelTrampolineFunction = void (*)(const void *function, void *const *kernelParams);

/// Registers a runtime kernel (idempotent); returns its entry handle.
const KernelEntry *registerRuntimeKernel(const void *function, KernelTrampolineFunction trampoline,
                                         const size_t *parameterSizes, const size_t *parameterAlignments,
                                         size_t parameterCount, const char *name);
/// Validates and submits a launch of a registered kernel; records the launch error as the calling
/// thread's last error (cudaGetLastError), as the execution-configuration syntax does.
void launchRegisteredKernel(const KernelEntry *entry, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                            void **kernelParams);

namespace KernelRegistrationDetail {
template <typename T>
using Stored = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename... P, size_t... I>
inline void invoke(void (*kernel)(P...), void *const *params, std::index_sequence<I...>) {
    kernel(*static_cast<Stored<P> *>(params[I])...);
}

template <typename... P>
void trampoline(const void *function, void *const *kernelParams) {
    auto kernel = reinterpret_cast<void (*)(P...)>(const_cast<void *>(function));
    invoke(kernel, kernelParams, std::index_sequence_for<P...>{});
}
}  // namespace KernelRegistrationDetail

/// The engine entry of `kernel`, registering it on first use (cheap after the first call).
template <typename... P>
inline const KernelEntry *kernelRegistration(void (*kernel)(P...), const char *name = nullptr) {
    static constexpr size_t sizes[sizeof...(P) + 1] = {sizeof(KernelRegistrationDetail::Stored<P>)..., 0};
    static constexpr size_t alignments[sizeof...(P) + 1] = {alignof(KernelRegistrationDetail::Stored<P>)..., 0};
    return registerRuntimeKernel(reinterpret_cast<const void *>(kernel), &KernelRegistrationDetail::trampoline<P...>,
                                 sizes, alignments, sizeof...(P), name);
}

}  // namespace VexaEmulation

#define VEXA_EMULATION_CONCAT_INNER(a, b) a##b
#define VEXA_EMULATION_CONCAT(a, b) VEXA_EMULATION_CONCAT_INNER(a, b)
/// Registers `kernel` (a function name or template-id) when the library loads, as a fatbin would:
/// cudaFuncGetAttributes, cudaFuncSetAttribute, occupancy queries and cudaLaunchKernel then know it
/// before its first launch. Use at namespace scope in the emulated build.
#define VEXA_EMULATION_REGISTER_KERNEL(...)                                                                  \
    [[maybe_unused]] static const ::VexaEmulation::KernelEntry *const VEXA_EMULATION_CONCAT(                 \
        vexaEmulationKernelRegistration, __COUNTER__) = ::VexaEmulation::kernelRegistration(&__VA_ARGS__, #__VA_ARGS__)
