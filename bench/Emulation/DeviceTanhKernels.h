// The device's tanhf as device code computes it, for DeviceTanhBenchmark.cpp.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace DeviceTanhBenchmark {
/// out[i] = tanhf of the float whose bit pattern is first + i, i < n, one element per thread in
/// 256-thread blocks: full chunks of threads run as the vectorised loop, a partial one scalar.
void launchTanhOfBitPatterns(uint32_t first, float *out, unsigned n, cudaStream_t stream);
/// The device's tanhf of one float, out of line: its scalar form.
float scalarDeviceTanh(float x);
}  // namespace DeviceTanhBenchmark
