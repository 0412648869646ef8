// Device prelude, part 1: CUDA's declaration qualifiers for the host compiler. Must come before any
// toolkit header: host_defines.h only supplies a qualifier that is not defined yet.
#pragma once

// Kernels and device functions are ordinary functions; constant and global device variables are
// ordinary globals (device memory is host memory in the emulation).
#define __global__
#define __device__
#define __host__
#define __constant__
#define __managed__
#define __grid_constant__
#define __launch_bounds__(...)
#define __maxnreg__(n)
#define __cluster_dims__(...)
#define __nv_pure__

// Note [Static shared memory]: a worker runs one block at a time and a block never leaves its OS
// thread, so a block's static __shared__ variables are thread_local statics of the worker: every
// CUDA thread of the block (a fiber on that worker) sees the same object, and blocks running on other
// workers have their own. Like real shared memory it is not initialised between blocks. Dynamic
// shared memory has no such declaration form: use VEXA_DYNAMIC_SHARED_MEMORY (an `extern __shared__`
// array does not compile here, by design).
#define __shared__ static thread_local
