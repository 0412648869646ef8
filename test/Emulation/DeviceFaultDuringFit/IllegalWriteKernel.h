// A kernel that writes through an address no allocation holds: the device's fault, on demand.
#pragma once

#include <cuda_runtime.h>

namespace DeviceFaultDuringFit {

/// Launches one thread writing to an unmapped address on `stream`; the device faults when it runs.
void launchIllegalWrite(cudaStream_t stream);

}  // namespace DeviceFaultDuringFit
