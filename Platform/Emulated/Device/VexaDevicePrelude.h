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

// Generated user-kernel sources open with a prelude that typedefs the fixed-width integers for a
// compiler without system headers, unless this guard is set. Here the host's <cstdint> already
// declares them (int64_t as long), and a second typedef as long long would not compile, so the
// guard is set and the host's declarations serve.
#include <cstdint>
#define VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES
