// The last error of each thread, the sticky error of each device, and the error query entry points.
#include "Runtime/ErrorState.h"

#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"

#include <array>
#include <atomic>

namespace VexaEmulation {

namespace {

// Initial-exec like the current device (EmulatedDevices.cpp): written by every failing call.
thread_local cudaError_t lastError __attribute__((tls_model("initial-exec"))) = cudaSuccess;

constexpr int stickySlots = 16;

// Leaked on purpose (Note [Emulation lifetime]).
std::array<std::atomic<int>, stickySlots> &stickyErrors() {
    static auto *errors = new std::array<std::atomic<int>, stickySlots>{};
    return *errors;
}

}  // namespace

cudaError_t recordError(cudaError_t error) {
    if (error != cudaSuccess && error != cudaErrorNotReady) lastError = error;
    return error;
}

void raiseStickyError(int device, cudaError_t error) {
    if (device < 0 || device >= stickySlots || error == cudaSuccess) return;
    int expected = cudaSuccess;
    // The first fault is the one every later call reports.
    stickyErrors()[device].compare_exchange_strong(expected, error);
}

cudaError_t stickyError(int device) {
    if (device < 0 || device >= stickySlots) return cudaSuccess;
    return static_cast<cudaError_t>(stickyErrors()[device].load());
}

void clearStickyError(int device) {
    if (device >= 0 && device < stickySlots) stickyErrors()[device].store(cudaSuccess);
}

bool isStickyError(cudaError_t error) {
    switch (error) {
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorAssert:
    case cudaErrorHardwareStackError:
    case cudaErrorIllegalInstruction:
    case cudaErrorMisalignedAddress:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorInvalidPc:
    case cudaErrorLaunchFailure:
    case cudaErrorECCUncorrectable:
    case cudaErrorNvlinkUncorrectable:
    case cudaErrorContained:
    case cudaErrorExternalDevice:
        return true;
    default:
        return false;
    }
}

}  // namespace VexaEmulation

using namespace VexaEmulation;

namespace {
const char *unrecognized(int) { return "unrecognized error code"; }
}  // namespace

cudaError_t cudaGetLastError(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<cudaError_t>);
    if (insideHostFunction()) return cudaErrorNotPermitted;
    // A sticky error cannot be cleared: it is returned again by every later call.
    if (cudaError_t sticky = stickyError(currentDevice()); sticky != cudaSuccess) {
        lastError = cudaSuccess;
        return sticky;
    }
    cudaError_t error = lastError;
    lastError = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<cudaError_t>);
    if (insideHostFunction()) return cudaErrorNotPermitted;
    if (cudaError_t sticky = stickyError(currentDevice()); sticky != cudaSuccess) return sticky;
    return lastError;
}

const char *cudaGetErrorName(cudaError_t error) {
    VEXA_COUNTED_ENTRY_POINT(unrecognized);
    const char *name = errorName(error);
    return name != nullptr ? name : "unrecognized error code";
}

const char *cudaGetErrorString(cudaError_t error) {
    VEXA_COUNTED_ENTRY_POINT(unrecognized);
    const char *description = errorDescription(error);
    return description != nullptr ? description : "unrecognized error code";
}
