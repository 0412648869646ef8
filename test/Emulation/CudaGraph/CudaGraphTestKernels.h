// A runtime kernel of the graph-wrapper tests, launched with the library's launch form.
#pragma once

#include <cuda_runtime_api.h>

namespace CudaGraphTestKernels {

/// Enqueues storeValueKernel(out, value) with one thread on `stream`.
void launchStoreValue(unsigned *out, unsigned value, cudaStream_t stream);
/// The kernel's host-side address, as graph kernel nodes report it.
const void *storeValueKernelAddress();

}  // namespace CudaGraphTestKernels
