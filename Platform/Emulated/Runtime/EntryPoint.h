// The preamble every emulated entry point starts with: it counts the call, returns an injected
// one-shot failure, and refuses calls from inside a host function (as the real runtime does on its
// callback thread) or when the emulation's settings are invalid.
#pragma once

#include "Runtime/EmulatedDevices.h"
#include "Runtime/HostFunctions.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>

namespace VexaEmulation {

/// Bookkeeping of one entry point: its call counter and its armed one-shot failure.
struct EntryPointRecord {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> armed{false};
    std::atomic<int> status{0};

    /// Counts a call; true (and the status) when an injected failure fires for it.
    bool enter(int &injectedStatus) {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!armed.load(std::memory_order_relaxed) || !armed.exchange(false)) return false;
        injectedStatus = status.load();
        return true;
    }
};

/// The record of `entryPoint`, created on first use and never destroyed.
EntryPointRecord &entryPointRecord(const char *entryPoint);

/// cudaSuccess when a CUDA call may proceed; cudaErrorNotPermitted inside a host function,
/// cudaErrorInitializationError when the emulation's settings are invalid.
cudaError_t entryGate();

cudaError_t recordError(cudaError_t error);

/// Adds a successful event record (`wait` false) or stream wait to the test hooks' event trace while
/// one is recording.
void traceEventCall(bool wait, cudaStream_t stream, cudaEvent_t event);

}  // namespace VexaEmulation

/// First statement of an emulated CUDA runtime entry point (cudaError_t result, recorded as the last
/// error). `__func__` is the C name of the entry point.
#define VEXA_CUDA_ENTRY_POINT()                                                                        \
    static ::VexaEmulation::EntryPointRecord &vexaEntryRecord = ::VexaEmulation::entryPointRecord(__func__); \
    if (int vexaInjected = 0; vexaEntryRecord.enter(vexaInjected))                                     \
        return ::VexaEmulation::recordError(static_cast<cudaError_t>(vexaInjected));                   \
    if (cudaError_t vexaGate = ::VexaEmulation::entryGate(); vexaGate != cudaSuccess)                \
    return ::VexaEmulation::recordError(vexaGate)

/// The same for entry points that only read static tables (cudaGetErrorName and friends): counted and
/// injectable, but allowed inside host functions. `InjectedResult` turns the injected status into the
/// entry point's result.
#define VEXA_COUNTED_ENTRY_POINT(InjectedResult)                                                        \
    static ::VexaEmulation::EntryPointRecord &vexaEntryRecord = ::VexaEmulation::entryPointRecord(__func__); \
    if (int vexaInjected = 0; vexaEntryRecord.enter(vexaInjected)) return InjectedResult(vexaInjected)

/// First statement of an emulated library entry point (cuBLAS, cuBLASLt, cuDNN, cuSPARSE) whose
/// status type is `StatusType`; where a CUDA call would be refused it returns `refusedStatus`.
#define VEXA_LIBRARY_ENTRY_POINT(StatusType, refusedStatus)                                             \
    static ::VexaEmulation::EntryPointRecord &vexaEntryRecord = ::VexaEmulation::entryPointRecord(__func__); \
    if (int vexaInjected = 0; vexaEntryRecord.enter(vexaInjected)) return static_cast<StatusType>(vexaInjected); \
    if (::VexaEmulation::entryGate() != cudaSuccess) return (refusedStatus)

/// Declares `var` as the calling thread's current device; returns cudaErrorNoDevice when the
/// emulation offers no device.
#define VEXA_REQUIRE_CURRENT_DEVICE(var)                                                                \
    const int var = ::VexaEmulation::currentDevice();                                                  \
    if (var >= ::VexaEmulation::emulatedDeviceCount()) return ::VexaEmulation::recordError(cudaErrorNoDevice)
