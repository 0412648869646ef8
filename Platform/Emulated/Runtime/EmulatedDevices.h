// The emulated GPUs: how many there are, their properties, and each thread's current device.
// Counts and sizes come from the emulation's settings (Note [Emulation settings]).
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace VexaEmulation {

/// Number of emulated devices (fixed for the process, from the emulation's environment settings).
int emulatedDeviceCount();
/// Properties of one device; `device` must be valid.
const cudaDeviceProp &emulatedDeviceProperties(int device);
/// The calling thread's current device (0 until cudaSetDevice says otherwise).
int currentDevice();

/// True when `device` names an emulated device.
bool isValidDevice(int device);
/// Makes `device` (valid) the calling thread's current device.
void setCurrentDevice(int device);

/// Whether kernels and copies of `device` may access memory of `peerDevice` directly
/// (cudaDeviceEnablePeerAccess from `device` to `peerDevice` succeeded).
bool peerAccessEnabled(int device, int peerDevice);

/// The value of `limit` on `device` (as set by cudaDeviceSetLimit, or its default).
size_t deviceLimit(int device, cudaLimit limit);

/// Whether host threads waiting for `device` sleep at once instead of polling first
/// (cudaSetDeviceFlags with cudaDeviceScheduleBlockingSync).
bool deviceUsesBlockingSync(int device);

/// Whether cudaSetDeviceFlags asked for cudaDeviceSyncMemops on `device`: synchronous copies and
/// sets then wait for completion even where the runtime would only queue them.
bool deviceSyncsMemops(int device);

/// Restores the device-wide settings of `device` (limits, peer access, flags) to their defaults; part
/// of cudaDeviceReset.
void resetDeviceSettings(int device);

}  // namespace VexaEmulation
