// The device-only half of <cuda_fp16.h>; included by the Device/Include wrapper after the toolkit header.
#pragma once

#include "DeviceHalfFamily.h"

VEXA_DEVICE_HALF_FAMILY(__half, __half2, half, __half2float, __float2half_rn)
