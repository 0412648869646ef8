// Kernels that fault on purpose, for KernelFaultTest.cpp.
#include "KernelFaultKernels.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cooperative_groups.h>
#include <cuda/pipeline>

namespace KernelFault {

__global__ void trapKernel(int *progress) {
    atomicAdd(progress, 1);
    if (blockIdx.x == 2 && threadIdx.x == 5) __trap();
    __syncthreads();
}

__global__ void exitedLaneKernel(int *out) {
    if (threadIdx.x >= 16) return;  // half the warp leaves, the other half shuffles with the full mask
    out[threadIdx.x] = __shfl_down_sync(0xffffffffu, int(threadIdx.x), 1);
}

// Lanes 32..62 wait in a shuffle for lane 63, which waits at the block barrier with warp 0: neither
// can ever complete.
__global__ void mismatchedBarrierKernel(int *out) {
    if (threadIdx.x < 32 || threadIdx.x == 63) __syncthreads();
    else out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
    __syncthreads();
}

__global__ void assertingKernel(const int *values) { VEXA_DEVICE_ASSERT(values[threadIdx.x] >= 0); }

__global__ void badWidthKernel(int *out) { out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1, 1, 12); }

// Each thread writes the element after its own: the last one writes just past the allocation.
__global__ void pastTheEndKernel(int *buffer) { buffer[threadIdx.x + 1] = int(threadIdx.x); }

__global__ void misalignedVectorKernel(int *buffer) {
    const float4 *shifted = reinterpret_cast<const float4 *>(reinterpret_cast<const char *>(buffer) + 4);
    const float4 value = shifted[threadIdx.x];
    buffer[threadIdx.x] = int(value.x + value.w);
}

// The float4 at element 4 * t + 2 of an aligned float array: the offset is known to be a multiple of
// 8 bytes, not of 16, so the check of that load must stay on the element's own address.
__global__ void misalignedVectorElementKernel(int *buffer) {
    const float *values = reinterpret_cast<const float *>(buffer);
    const float4 value = *reinterpret_cast<const float4 *>(values + 4 * threadIdx.x + 2);
    buffer[threadIdx.x] = int(value.x + value.w);
}

// 40 bytes copied as 16-byte units: the size breaks what its cuda::aligned_size_t promises.
__global__ void pipelinePartUnitKernel(int *buffer) {
    alignas(16) __shared__ int staged[16];
    __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
    const auto warp = cooperative_groups::tiled_partition<32>(cooperative_groups::this_thread_block());
    auto pipeline = cuda::make_pipeline(warp, &state);
    pipeline.producer_acquire();
    cuda::memcpy_async(warp, static_cast<void *>(staged), static_cast<const void *>(buffer), cuda::aligned_size_t<16>(40),
                       pipeline);
    pipeline.producer_commit();
    pipeline.consumer_wait();
    buffer[threadIdx.x] = staged[threadIdx.x % 10];
    pipeline.consumer_release();
}

__global__ void nullWriteByThreadKernel(unsigned faulting, int *buffer, int *null) {
    const unsigned thread = threadIdx.x + blockDim.x * threadIdx.y;
    int *target = thread == faulting ? null : buffer;
    target[thread] = int(thread);
}

// Only thread `faulting` touches `misaligned`, an int pointer 2 bytes off an int's alignment.
__global__ void misalignedArgumentByThreadKernel(unsigned faulting, int *buffer, int *misaligned) {
    const unsigned thread = threadIdx.x + blockDim.x * threadIdx.y;
    if (thread == faulting) misaligned[1] = int(thread);
    else buffer[thread] = int(thread);
}

void launchMisalignedArgumentByThread(dim3 block, unsigned faulting, int *buffer) {
    int *misaligned = reinterpret_cast<int *>(reinterpret_cast<char *>(buffer) + 2);
    vexaLaunch(misalignedArgumentByThreadKernel, dim3(1), block, 0, nullptr, faulting, buffer, misaligned);
}

// Thread 5 of the block whose linear index is `faultingBlock` writes through a null pointer; every
// other thread writes its own element of `buffer` (one row of 64 a block).
__global__ void nullWriteInBlockKernel(unsigned faultingBlock, int *buffer, int *null) {
    const unsigned block = blockIdx.x + gridDim.x * blockIdx.y;
    int *target = block == faultingBlock && threadIdx.x == 5 ? null : buffer + size_t(block) * blockDim.x;
    target[threadIdx.x] = int(threadIdx.x);
}

void launchNullWriteInBlock(dim3 grid, unsigned faultingBlock, int *buffer) {
    vexaLaunch(nullWriteInBlockKernel, grid, dim3(64), 0, nullptr, faultingBlock, buffer, static_cast<int *>(nullptr));
}

// Thread t reads element t of `tail` and writes it to its own element of `buffer`: with `tail` the
// last elements of the allocation, thread `faulting` is the first to read past it. The kernel makes no
// call, so its thread loop may run threads side by side.
__global__ void readPastTheEndByThreadKernel(const int *tail, int *buffer) {
    const unsigned thread = threadIdx.x + blockDim.x * threadIdx.y;
    buffer[thread] = tail[thread] + 1;
}

void launchReadPastTheEndByThread(dim3 block, unsigned faulting, int *buffer) {
    vexaLaunch(readPastTheEndByThreadKernel, dim3(1), block, 0, nullptr, static_cast<const int *>(buffer + 64 - faulting),
               buffer);
}

// The same read behind two bounds tests of different thresholds, as fused kernels with outputs of two
// sizes have: the threads from 4 on run in a loop of their own, free of both tests.
__global__ void readPastTheEndBehindTwoBoundsKernel(const int *tail, int *buffer) {
    const unsigned thread = threadIdx.x;
    if (thread < 4u) buffer[thread] = -1;
    if (thread < 64u) buffer[thread] = tail[thread] + 1;
}

void launchReadPastTheEndBehindTwoBounds(dim3 block, unsigned faulting, int *buffer) {
    vexaLaunch(readPastTheEndBehindTwoBoundsKernel, dim3(1), block, 0, nullptr,
               static_cast<const int *>(buffer + 64 - faulting), buffer);
}

void launchNullWriteByThread(dim3 block, unsigned faulting, int *buffer) {
    vexaLaunch(nullWriteByThreadKernel, dim3(1), block, 0, nullptr, faulting, buffer, static_cast<int *>(nullptr));
}

void launch(Kind kind, int *buffer) {
    switch (kind) {
    case Kind::Trap: vexaLaunch(trapKernel, dim3(8), dim3(64), 0, nullptr, buffer); break;
    case Kind::ExitedLane: vexaLaunch(exitedLaneKernel, dim3(1), dim3(32), 0, nullptr, buffer); break;
    case Kind::MismatchedBarrier: vexaLaunch(mismatchedBarrierKernel, dim3(1), dim3(64), 0, nullptr, buffer); break;
    case Kind::Assertion: vexaLaunch(assertingKernel, dim3(1), dim3(4), 0, nullptr, buffer); break;
    case Kind::BadWidth: vexaLaunch(badWidthKernel, dim3(1), dim3(32), 0, nullptr, buffer); break;
    case Kind::PastTheEnd: vexaLaunch(pastTheEndKernel, dim3(1), dim3(64), 0, nullptr, buffer); break;
    case Kind::MisalignedVector: vexaLaunch(misalignedVectorKernel, dim3(1), dim3(4), 0, nullptr, buffer); break;
    case Kind::MisalignedVectorElement:
        vexaLaunch(misalignedVectorElementKernel, dim3(1), dim3(4), 0, nullptr, buffer);
        break;
    case Kind::PipelineCopyOfAPartUnit: vexaLaunch(pipelinePartUnitKernel, dim3(1), dim3(32), 0, nullptr, buffer); break;
    }
}

}  // namespace KernelFault
