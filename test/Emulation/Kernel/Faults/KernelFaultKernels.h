// Kernels that fault on purpose: a trap, a warp collective whose lanes exit, mismatched barriers, a
// failed device assertion, an invalid shuffle width, a write one element past the buffer, a float4
// load 4 bytes off its alignment and one at an odd pair of floats into an aligned array, a pipeline
// copy whose size breaks its cuda::aligned_size_t; a write through a null pointer or through a
// misaligned pointer argument by one chosen thread, a read past the allocation from one chosen thread
// on, and a null write in one block of many.
#pragma once

#include <cuda_runtime.h>

namespace KernelFault {
enum class Kind { Trap, ExitedLane, MismatchedBarrier, Assertion, BadWidth, PastTheEnd, MisalignedVector,
                  MisalignedVectorElement, PipelineCopyOfAPartUnit };
/// Launches the kernel of `kind` on the legacy stream with `buffer` (64 ints, a whole allocation).
void launch(Kind kind, int *buffer);
/// Launches one block of `block` threads in which thread `faulting` (its linear index) writes through
/// a null pointer and every other thread writes its index to `buffer`.
void launchNullWriteByThread(dim3 block, unsigned faulting, int *buffer);
/// Launches `grid` blocks of 64 threads in which thread 5 of block `faultingBlock` (its linear index)
/// writes through a null pointer and every other thread writes its index to its block's row of 64 in
/// `buffer` (which holds 64 ints a block).
void launchNullWriteInBlock(dim3 grid, unsigned faultingBlock, int *buffer);
/// The same as launchNullWriteByThread, except that thread `faulting` writes through an int pointer argument that is 2 bytes off
/// an int's alignment.
void launchMisalignedArgumentByThread(dim3 block, unsigned faulting, int *buffer);
/// Launches one block of `block` threads, thread t reading the int `64 - faulting + t` elements into
/// `buffer`: thread `faulting` is the first to read past the allocation.
void launchReadPastTheEndByThread(dim3 block, unsigned faulting, int *buffer);
/// The same read, of threads below 64 of a one-dimensional block, behind a bounds test of threads
/// below 4 that writes `buffer` first.
void launchReadPastTheEndBehindTwoBounds(dim3 block, unsigned faulting, int *buffer);
}  // namespace KernelFault
