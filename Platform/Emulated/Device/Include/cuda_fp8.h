// Emulated <cuda_fp8.h>: the toolkit header needs nothing device-only of its own, but it includes the
// fp16 and bf16 headers from its folder; take their wrappers first so their device halves come along.
#ifndef VEXA_EMULATED_CUDA_FP8_H
#define VEXA_EMULATED_CUDA_FP8_H

#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include_next <cuda_fp8.h>

#endif
