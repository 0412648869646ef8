// cuModuleLoadData, cuModuleGetFunction and cuModuleUnload of the emulated driver. Images are the
// emulation's linked modules (Note [Run-time image format]); everything else is an invalid image.
#include "Driver/DriverState.h"

#include "Rtc/RtcModules.h"

using namespace VexaEmulatedDriver;

#define VEXA_DRIVER_API extern "C" __attribute__((visibility("default")))

VEXA_DRIVER_API CUresult cuModuleLoadData(CUmodule *module, const void *image) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (const CUresult gate = callGate(); gate != CUDA_SUCCESS) return gate;
    const int device = contextDevice(currentContext());
    if (device < 0) return CUDA_ERROR_INVALID_CONTEXT;
    return VexaEmulation::loadRtcModule(image, device, module);
}

VEXA_DRIVER_API CUresult cuModuleGetFunction(CUfunction *hfunc, CUmodule hmod, const char *name) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    return VexaEmulation::getRtcModuleFunction(hmod, name, hfunc);
}

VEXA_DRIVER_API CUresult cuModuleUnload(CUmodule hmod) {
    VEXA_DRIVER_ENTRY_POINT();
    if (!driverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
    if (const CUresult gate = callGate(); gate != CUDA_SUCCESS) return gate;
    return VexaEmulation::unloadRtcModule(hmod);
}
