// State shared by the emulated driver's entry points: initialisation and contexts. Only the cu*
// entry points are exported from the driver library; everything declared here stays inside it.
#pragma once

#include "Runtime/EntryPoint.h"

#include <cuda.h>

/// First statement of an emulated driver entry point: counts the call and returns a failure injected
/// for it (VexaEmulation/TestHooks.h) as its CUresult, before anything else happens.
#define VEXA_DRIVER_ENTRY_POINT()                                                                       \
    static ::VexaEmulation::EntryPointRecord &vexaEntryRecord = ::VexaEmulation::entryPointRecord(__func__); \
    if (int vexaInjected = 0; vexaEntryRecord.enter(vexaInjected)) return static_cast<CUresult>(vexaInjected)

#pragma GCC visibility push(hidden)

namespace VexaEmulatedDriver {

/// True once cuInit(0) has succeeded in this process.
bool driverInitialized();
void markDriverInitialized();

/// The primary context of `device` (which must be valid); one per device for the process.
CUcontext primaryContext(int device);
/// The device of `context`, or -1 when it is not a context of this driver.
int contextDevice(CUcontext context);

/// The calling thread's current context (null when none).
CUcontext currentContext();
/// Makes `context` (null, or a context of this driver) current on the calling thread.
void setCurrentContext(CUcontext context);

/// CUDA_SUCCESS when a driver call may proceed now; CUDA_ERROR_NOT_PERMITTED inside a host function
/// (stream callbacks may not call CUDA), as the runtime's entry points refuse there too.
CUresult callGate();

/// The driver result for a runtime error code of the emulation (launch validation, occupancy).
CUresult driverResultOf(int runtimeError);

}  // namespace VexaEmulatedDriver

#pragma GCC visibility pop
