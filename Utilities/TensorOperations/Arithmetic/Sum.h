// The element-wise sum of several equally long device arrays of one element type.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[i] = sum over the numInstances arrays of sources[k][i], for i <
/// numElements, on `stream`: added in fp32 in source order, converted once to T (floating types
/// round to nearest even, fp8 e4m3 saturates, integers truncate and saturate, 8/16-bit integers
/// keep the low bits of the 32-bit value). `sources` is a device array of device pointers; the
/// destination may be one of them. Switches to the stream's GPU and back. Zero elements or sources
/// fail a check; a count beyond CUDA's grid limit throws std::invalid_argument; a failed launch
/// throws the CUDA failure text. Instantiated for __half, __nv_bfloat16, __nv_fp8_e4m3,
/// __nv_fp8_e5m2, float, double, signed char, short, int, long and their unsigned counterparts.
template <typename T>
void launchSum(T *destination, T **sources, uint32_t numInstances, uint64_t numElements, Stream stream);

}  // namespace VexaImplementation
