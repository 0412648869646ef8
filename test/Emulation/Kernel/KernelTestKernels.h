// Kernels the host-only test files launch through the runtime's C entry points. They are registered
// when the test program loads (VEXA_EMULATION_REGISTER_KERNEL), so queries work before any launch.
#pragma once

#include <cuda_runtime.h>

namespace KernelTest {
/// Adds one to *counter per thread (atomically).
void incrementKernel(int *counter);
/// Fills `bytes` bytes of dynamic shared memory and writes how many read back intact.
void sharedTouchKernel(int *intact, int bytes);
void launchIncrement(dim3 grid, dim3 block, int *counter);
}  // namespace KernelTest
