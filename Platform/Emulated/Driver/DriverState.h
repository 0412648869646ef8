// State shared by the emulated driver's entry points: initialisation and contexts. Only the cu*
// entry points are exported from the driver library; everything declared here stays inside it.
#pragma once

#include <cuda.h>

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
void setCurrentContext(CUcontext context);

/// The driver result for a runtime error code of the emulation (launch validation, occupancy).
CUresult driverResultOf(int runtimeError);

}  // namespace VexaEmulatedDriver

#pragma GCC visibility pop
