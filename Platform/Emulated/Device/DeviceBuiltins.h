// Device prelude, part 2: the thread built-ins, barriers, fences, traps and clocks.
#pragma once

#include "VexaEmulation/KernelDeviceInterface.h"

#include <vector_types.h>

// threadIdx, blockIdx, blockDim and gridDim are declared by the engine's interface header.
constexpr int warpSize = 32;

inline void __syncthreads() { ::VexaEmulation::Device::synchronizeBlock(0, 0); }
inline int __syncthreads_count(int predicate) { return ::VexaEmulation::Device::synchronizeBlock(1, predicate); }
inline int __syncthreads_and(int predicate) { return ::VexaEmulation::Device::synchronizeBlock(2, predicate); }
inline int __syncthreads_or(int predicate) { return ::VexaEmulation::Device::synchronizeBlock(3, predicate); }
/// Named barriers: the emulation has the block-wide one only; a barrier over fewer threads than the
/// block would need per-warp arrival tracking, so only the whole block is accepted.
inline void __barrier_sync(unsigned) { __syncthreads(); }

// Fences order this thread's memory accesses; blocks run on several OS threads, so they are real.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

[[noreturn]] inline void __trap() { ::VexaEmulation::Device::raiseKernelTrap("__trap() was called"); }
[[noreturn]] inline void __brkpt() { ::VexaEmulation::Device::raiseKernelTrap("__brkpt() was called"); }
/// Lets the block's other threads run (a sleeping thread must not hold up the ones it waits for).
inline void __nanosleep(unsigned) { ::VexaEmulation::Device::yieldThread(); }
inline long long clock64() { return static_cast<long long>(::VexaEmulation::Device::deviceClock()); }
inline long long __clock64() { return clock64(); }
inline unsigned long long __globaltimer() { return ::VexaEmulation::Device::deviceClock(); }
// The device's clock() is a 32-bit cycle counter; the host's clock() keeps its own meaning, so use clock64.
inline void __prof_trigger(int) {}

/// A device-side assertion that ends the launch with cudaErrorAssert (never aborts the process).
#define VEXA_DEVICE_ASSERT(expression)                                                                    \
    ((expression) ? (void)0                                                                               \
                  : ::VexaEmulation::Device::raiseKernelAssertion(#expression, __FILE__, __LINE__, __func__))
