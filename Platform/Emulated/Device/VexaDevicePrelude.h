// Device prelude of the emulated platform: included first by every .cu file compiled with the host
// compiler. It gives CUDA C++ its device built-ins on the CPU; the kernel engine
// (libVexaEmulatedCuda) runs the threads. Kept lean on purpose: heavier device headers (the fp16
// family, CUB) get their device half from wrappers in Device/Include only where they are included.
#pragma once

#include "DeviceQualifiers.h"

#include <cuda_runtime_api.h>

#include "DeviceRuntimeTemplates.h"

#include <cuda_runtime.h>

#include "DeviceBuiltins.h"
#include "DeviceWarpFunctions.h"
#include "DeviceAtomicFunctions.h"
#include "DeviceIntegerFunctions.h"
#include "DeviceMathFunctions.h"
#include "DevicePtxSupport.h"
#include "DeviceGraphFunctions.h"
