// The kernel-entry table of a run-time compiled module. Compiled into every module (through the
// precompiled prelude) and read by the emulated driver when it loads one.
#pragma once

#include "VexaEmulation/KernelRegistration.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace VexaEmulation {

/// One extern "C" __global__ kernel of a module, as the module itself describes it.
struct RtcModuleEntry {
    const char *name;
    /// The kernel's address in the module.
    const void *function;
    /// Runs the kernel body for the calling emulated thread: calls `function` with the values that
    /// `kernelParams[i]` point at (the kernel engine's trampoline form).
    void (*trampoline)(const void *function, void *const *kernelParams);
    /// Runs the block's threads one after another with the kernel called directly (Note [Thread
    /// loops of known kernels]): the engine's loop of a kernel known at compile time.
    KernelThreadLoopFunction threadLoop;
    /// Runs the whole block as a block loop (Note [Block loops]); null when the module was not
    /// compiled with block loops.
    KernelThreadLoopFunction blockLoop;
    unsigned parameterCount;
    const size_t *parameterSizes;
    const size_t *parameterAlignments;
};

/// The module's exported table: `count` receives the number of entries.
using RtcModuleEntriesFunction = const RtcModuleEntry *(*)(unsigned *count);
/// Exported symbol of every module; the suffix changes whenever RtcModuleEntry changes (and with it
/// the name by which the kernel compiler's ThreadLoopInlinePass.cpp knows a run-time compiled module).
inline constexpr const char rtcModuleEntriesSymbol[] = "vexaRtcModuleEntries_v4";

namespace RtcModuleDetail {

template <auto Kernel>
struct EntryOf;

template <class... Parameters, void (*Kernel)(Parameters...)>
struct EntryOf<Kernel> {
    static constexpr size_t sizes[sizeof...(Parameters) + 1] = {sizeof(Parameters)..., 0};
    static constexpr size_t alignments[sizeof...(Parameters) + 1] = {alignof(Parameters)..., 0};

    template <size_t... Index>
    static void call(void *const *kernelParams, std::index_sequence<Index...>) {
        Kernel(*static_cast<std::remove_cv_t<Parameters> *>(kernelParams[Index])...);
    }

    static void trampoline(const void *, void *const *kernelParams) {
        call(kernelParams, std::index_sequence_for<Parameters...>{});
    }
};

}  // namespace RtcModuleDetail

/// The entry of `Kernel` under `name`; the parameter types are the kernel's own.
template <auto Kernel>
RtcModuleEntry makeRtcModuleEntry(const char *name) {
    using Entry = RtcModuleDetail::EntryOf<Kernel>;
    return RtcModuleEntry{name,
                          reinterpret_cast<const void *>(Kernel),
                          &Entry::trampoline,
                          &KernelRegistrationDetail::threadLoopOf<Kernel>,
                          KernelRegistrationDetail::blockLoopFor<Kernel>,
                          static_cast<unsigned>(sizeof(Entry::sizes) / sizeof(size_t) - 1),
                          Entry::sizes,
                          Entry::alignments};
}

}  // namespace VexaEmulation
