// The kernel-entry table of a run-time compiled module. Compiled into every module (through the
// precompiled prelude) and read by the emulated driver when it loads one.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace VexaEmulation {

/// One extern "C" __global__ kernel of a module, as the module itself describes it.
struct RtcModuleEntry {
    const char *name;
    /// Runs the kernel body for the calling emulated thread with the arguments unpacked from the
    /// driver's `void **kernelParams` (element i points at the value of parameter i).
    void (*invoke)(void **kernelParams);
    const void *kernelAddress;
    unsigned parameterCount;
    const size_t *parameterSizes;
    const size_t *parameterAlignments;  ///< for the packed-buffer form of the driver's `extra`
};

/// The module's exported table: `count` receives the number of entries.
using RtcModuleEntriesFunction = const RtcModuleEntry *(*)(unsigned *count);
/// Exported symbol of every module; the suffix changes whenever RtcModuleEntry changes.
inline constexpr const char rtcModuleEntriesSymbol[] = "vexaRtcModuleEntries_v1";

namespace RtcModuleDetail {

template <auto Kernel>
struct EntryOf;

template <class... Parameters, void (*Kernel)(Parameters...)>
struct EntryOf<Kernel> {
    static constexpr size_t sizes[sizeof...(Parameters) + 1] = {sizeof(Parameters)..., 0};
    static constexpr size_t alignments[sizeof...(Parameters) + 1] = {alignof(Parameters)..., 0};

    template <size_t... Index>
    static void call(void **kernelParams, std::index_sequence<Index...>) {
        Kernel(*static_cast<std::remove_cv_t<Parameters> *>(kernelParams[Index])...);
    }

    static void invoke(void **kernelParams) { call(kernelParams, std::index_sequence_for<Parameters...>{}); }
};

}  // namespace RtcModuleDetail

/// The entry of `Kernel` under `name`; the parameter types are the kernel's own.
template <auto Kernel>
RtcModuleEntry makeRtcModuleEntry(const char *name) {
    using Entry = RtcModuleDetail::EntryOf<Kernel>;
    return RtcModuleEntry{name, &Entry::invoke, reinterpret_cast<const void *>(Kernel),
                          static_cast<unsigned>(sizeof(Entry::sizes) / sizeof(size_t) - 1), Entry::sizes,
                          Entry::alignments};
}

}  // namespace VexaEmulation
