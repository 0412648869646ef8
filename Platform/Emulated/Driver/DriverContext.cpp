// cuInit, devices and contexts of the emulated driver. Each emulated device has one context, its
// primary context, which is also the runtime's. As with the real runtime and driver, a thread's current
// context and its runtime current device are one thing: making a context current makes its device the
// thread's current device, and once a thread has a current context, cudaSetDevice moves it to that
// device's primary context.
#include "Driver/DriverState.h"

#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct CUctx_st {
    int device;
    std::atomic<unsigned> retainCount{0};
};

namespace VexaEmulatedDriver {

namespace {

std::atomic<bool> initialized{false};
// Whether the thread has a current context; which one follows the runtime's current device.
thread_local bool bound = false;

// Created with the first cuInit; never destroyed, so handles stay valid until the process ends.
std::vector<std::unique_ptr<CUctx_st>> &contexts() {
    static std::vector<std::unique_ptr<CUctx_st>> all;
    return all;
}

std::once_flag contextsCreated;

void createContexts() {
    std::call_once(contextsCreated, [] {
        for (int device = 0; device < VexaEmulation::emulatedDeviceCount(); ++device) {
            auto context = std::make_unique<CUctx_st>();
            context->device = device;
            contexts().push_back(std::move(context));
        }
    });
}

bool validDevice(int device) { return device >= 0 && device < static_cast<int>(contexts().size()); }

}  // namespace

bool driverInitialized() { return initialized.load(std::memory_order_acquire); }

void markDriverInitialized() {
    createContexts();
    initialized.store(true, std::memory_order_release);
}

CUcontext primaryContext(int device) { return contexts()[static_cast<size_t>(device)].get(); }

int contextDevice(CUcontext context) {
    if (context == nullptr || !driverInitialized()) return -1;
    for (const auto &candidate : contexts()) {
        if (candidate.get() == context) return candidate->device;
    }
    return -1;
}

CUcontext currentContext() {
    if (!bound || !driverInitialized()) return nullptr;
    const int device = VexaEmulation::currentDevice();
    return validDevice(device) ? primaryContext(device) : nullptr;
}

void setCurrentContext(CUcontext context) {
    bound = context != nullptr;
    if (bound) VexaEmulation::setCurrentDevice(contextDevice(context));
}

CUresult callGate() {
    switch (VexaEmulation::entryGate()) {
        case cudaSuccess: return CUDA_SUCCESS;
        case cudaErrorNotPermitted: return CUDA_ERROR_NOT_PERMITTED;
        default: return CUDA_ERROR_NOT_INITIALIZED;
    }
}

}  // namespace VexaEmulatedDriver

using namespace VexaEmulatedDriver;

#define VEXA_DRIVER_API extern "C" __attribute__((visibility("default")))

VEXA_DRIVER_API CUresult cuInit(unsigned int Flags) {
    VEXA_DRIVER_ENTRY_POINT();
    if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
    if (VexaEmulation::emulatedDeviceCount() <= 0) return CUDA_ERROR_NO_DEVICE;
    markDriverInitialized();
    return CUDA_SUCCESS;
}

VEXA_DRIVER_API CUresult cuDeviceGet(CUdevice *device, int ordinal) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!validDevice(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

VEXA_DRIVER_API CUresult cuDevicePrimaryCtxRetain(CUcontext *pctx, CUdevice dev) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
    CUcontext context = primaryContext(dev);
    context->retainCount.fetch_add(1, std::memory_order_relaxed);
    *pctx = context;
    return CUDA_SUCCESS;
}

VEXA_DRIVER_API CUresult cuCtxSetCurrent(CUcontext ctx) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    // A null context unbinds the thread's current one.
    if (ctx != nullptr && contextDevice(ctx) < 0) return CUDA_ERROR_INVALID_CONTEXT;
    setCurrentContext(ctx);
    return CUDA_SUCCESS;
}

VEXA_DRIVER_API CUresult cuCtxGetCurrent(CUcontext *pctx) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *pctx = currentContext();
    return CUDA_SUCCESS;
}

VEXA_DRIVER_API CUresult cuCtxGetDevice(CUdevice *device) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const int current = contextDevice(currentContext());
    if (current < 0) return CUDA_ERROR_INVALID_CONTEXT;
    *device = current;
    return CUDA_SUCCESS;
}
