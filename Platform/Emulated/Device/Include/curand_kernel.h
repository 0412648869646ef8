// Emulated <curand_kernel.h>: the toolkit's own device API (XORWOW, Philox, MRG32k3a, the
// distributions and the skip-ahead tables), which already builds for the host. Only its MTGP32 part
// declares blockDim and threadIdx as host constants, which would clash with the emulation's
// per-thread built-ins; those names are moved aside while it is included, so the MTGP32 generators
// (which need the real built-ins) fail to link instead of running wrongly.
#ifndef VEXA_EMULATED_CURAND_KERNEL_H
#define VEXA_EMULATED_CURAND_KERNEL_H

#define blockDim vexaCurandMtgp32IsNotEmulatedBlockDim
#define threadIdx vexaCurandMtgp32IsNotEmulatedThreadIdx
#include_next <curand_kernel.h>
#undef blockDim
#undef threadIdx

#endif
