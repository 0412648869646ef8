// Host declarations of the demo's kernels.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

/// y = a * x + y over `count` floats on `stream`; asynchronous, returns the launch status.
cudaError_t launchDemoSaxpy(float a, const float *x, float *y, size_t count, cudaStream_t stream);
