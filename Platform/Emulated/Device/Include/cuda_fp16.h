// Emulated device half of the toolkit's <cuda_fp16.h>: the toolkit header (its host half: types,
// conversions, arithmetic) followed by the functions CUDA offers only in device code.
#ifndef VEXA_EMULATED_CUDA_FP16_H
#define VEXA_EMULATED_CUDA_FP16_H

#include_next <cuda_fp16.h>

#include "../DeviceFp16Functions.h"

#endif
