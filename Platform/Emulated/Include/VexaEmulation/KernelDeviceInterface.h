// The seam between device code compiled by the host compiler (the device prelude) and the kernel
// engine: the running CUDA thread's built-ins and the engine calls behind barriers, warp
// collectives and faults. Exported by libVexaEmulatedCuda; generated modules use it too.
#pragma once

#include <vector_types.h>

namespace VexaEmulation {
struct KernelLaunchContext;
}

namespace VexaEmulation::Device {

/// The built-ins of the CUDA thread the calling OS thread is running right now. The engine rewrites
/// it whenever it starts or resumes a CUDA thread; a block runs entirely on one OS thread, so the
/// state (and each block's static __shared__ data) is per OS thread.
// Note [Thread state in static TLS]: the state is plain data in initial-exec TLS so that reading
// threadIdx costs one load; it must stay trivially constructible (no TLS wrapper calls).
struct ThreadState {
    /// Linear thread index in the block (x fastest), lane and warp derived from it.
    unsigned linearThread;
    unsigned char *dynamicShared;
    const KernelLaunchContext *launch;
};

extern __thread ThreadState currentThreadState __attribute__((tls_model("initial-exec")));

/// The collectives the engine runs for a warp (or a subset given by a member mask).
enum class WarpOperation : int {
    ShuffleIndex,
    ShuffleUp,
    ShuffleDown,
    ShuffleXor,
    Synchronize,
    All,
    Any,
    Ballot,
    MatchAny,
    MatchAll,
    ReduceAddUnsigned,
    ReduceMinUnsigned,
    ReduceMaxUnsigned,
    ReduceMinSigned,
    ReduceMaxSigned,
    ReduceAnd,
    ReduceOr,
    ReduceXor,
};

/// Block-wide barrier (__syncthreads and its counting forms). `mode` 0: plain; 1: count; 2: and; 3: or.
int synchronizeBlock(int mode, int predicate);
/// A barrier among the `count` threads of the block that pass the same `key` (a cooperative-groups
/// tile of more than one warp); returns once all of them have arrived.
void synchronizeGroup(unsigned long long key, unsigned count);
/// One lane's part of a warp collective over `mask`: waits until every lane of `mask` has arrived,
/// then returns this lane's result. `operand` is the source lane, delta or lane mask of a shuffle;
/// `width` the shuffle segment width. MatchAll writes its predicate to `*predicate`.
unsigned long long warpCollective(WarpOperation operation, unsigned mask, unsigned long long value, int operand,
                                  int width, int *predicate);
/// The lanes of the caller's warp that have not exited (the emulation has no divergence to track).
unsigned activeLaneMask();
/// Ends the launch with cudaErrorLaunchFailure (device __trap) after writing `reason` to standard error.
[[noreturn]] void raiseKernelTrap(const char *reason);
/// Ends the launch with cudaErrorAssert (a failed device-side assertion).
[[noreturn]] void raiseKernelAssertion(const char *expression, const char *file, unsigned line, const char *function);
/// True while the calling OS thread runs a CUDA thread of an emulated kernel.
inline bool insideKernel() { return currentThreadState.launch != nullptr; }
/// Lets the other CUDA threads of the block run before the caller continues (spin-waits, sleeps).
/// Outside kernels it does nothing.
void yieldThread();
/// Ends the calling CUDA thread early, as if its kernel returned (PTX exit).
[[noreturn]] void exitThread();
/// Nanoseconds of a steady clock (clock64, %globaltimer).
unsigned long long deviceClock();

}  // namespace VexaEmulation::Device

// The CUDA built-ins themselves, under their CUDA names (variables, not macros, so that parameters
// named gridDim or blockDim in later headers keep working). blockDim and gridDim are uint3 here
// (dim3 converts from it); device code does not write them.
extern __thread uint3 threadIdx __attribute__((tls_model("initial-exec")));
extern __thread uint3 blockIdx __attribute__((tls_model("initial-exec")));
extern __thread uint3 blockDim __attribute__((tls_model("initial-exec")));
extern __thread uint3 gridDim __attribute__((tls_model("initial-exec")));
