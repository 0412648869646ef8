// Emulated device half of the toolkit's <cuda_bf16.h>: the toolkit header (its host half: types,
// conversions, arithmetic) followed by the functions CUDA offers only in device code.
#ifndef VEXA_EMULATED_CUDA_BF16_H
#define VEXA_EMULATED_CUDA_BF16_H

// The toolkit header includes cuda_fp16.h from its own folder; take the wrapper first so that the
// fp16 device half comes along too.
#include <cuda_fp16.h>
#include_next <cuda_bf16.h>

#include "../DeviceBf16Functions.h"

#endif
