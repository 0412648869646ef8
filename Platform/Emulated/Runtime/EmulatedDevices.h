// The emulated GPUs: how many there are, their properties, and each thread's current device.
#pragma once

#include <cuda_runtime.h>

namespace VexaEmulation {

/// Number of emulated devices (fixed for the process, from the emulation's environment settings).
int emulatedDeviceCount();
/// Properties of one device; `device` must be valid.
const cudaDeviceProp &emulatedDeviceProperties(int device);
/// The calling thread's current device (0 until cudaSetDevice says otherwise).
int currentDevice();

}  // namespace VexaEmulation
