// Block execution: grids and blocks of every shape, shared-memory and shuffle reductions, barrier-heavy
// 1024-thread blocks and dynamic shared memory, each against a plain host reference.
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <numeric>

namespace {

__device__ void writeCoordinates(uint4 *out) {
    const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    out[block * threads + thread] = make_uint4(threadIdx.x | threadIdx.y << 10 | threadIdx.z << 20,
                                               blockIdx.x | blockIdx.y << 10 | blockIdx.z << 20, warpSize, threads);
}

__global__ void writeCoordinatesKernel(uint4 *out) { writeCoordinates(out); }

// The same after a barrier and a warp collective: a suspended thread resumes with its own built-ins.
__global__ void writeCoordinatesAfterWaitingKernel(uint4 *out) {
    __syncthreads();
    __syncwarp(__activemask());
    writeCoordinates(out);
}

struct Geometry {
    dim3 grid;
    dim3 block;
};

class KernelGeometryTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(KernelGeometryTest, EveryThreadSeesItsOwnBuiltIns) {
    const Geometry g = GetParam();
    const size_t threads = size_t(g.block.x) * g.block.y * g.block.z;
    const size_t total = threads * g.grid.x * g.grid.y * g.grid.z;
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "after waiting" : "without waiting");
        KernelTest::GuardedBuffer<uint4> out(total);
        if (waiting) vexaLaunch(writeCoordinatesAfterWaitingKernel, g.grid, g.block, 0, nullptr, out.data());
        else vexaLaunch(writeCoordinatesKernel, g.grid, g.block, 0, nullptr, out.data());
        KernelTest::synchronize();
        const std::vector<uint4> values = out.download();
        size_t i = 0;
        for (unsigned bz = 0; bz < g.grid.z; ++bz)
            for (unsigned by = 0; by < g.grid.y; ++by)
                for (unsigned bx = 0; bx < g.grid.x; ++bx)
                    for (unsigned tz = 0; tz < g.block.z; ++tz)
                        for (unsigned ty = 0; ty < g.block.y; ++ty)
                            for (unsigned tx = 0; tx < g.block.x; ++tx, ++i) {
                                ASSERT_EQ(values[i].x, tx | ty << 10 | tz << 20) << "element " << i;
                                ASSERT_EQ(values[i].y, bx | by << 10 | bz << 20) << "element " << i;
                                ASSERT_EQ(values[i].z, 32u);
                                ASSERT_EQ(values[i].w, threads);
                            }
        EXPECT_TRUE(out.guardsIntact());
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KernelGeometryTest,
                         ::testing::Values(Geometry{dim3(1), dim3(1)}, Geometry{dim3(7), dim3(33)},
                                           Geometry{dim3(3, 2, 2), dim3(8, 4, 2)}, Geometry{dim3(65), dim3(1024)},
                                           Geometry{dim3(2, 3), dim3(5, 7, 3)}, Geometry{dim3(1, 1, 5), dim3(1, 1, 64)}));

// One block per item: per-thread partial sums, a shuffle-down tree per warp, warp totals in shared
// memory, one barrier, and the first warp finishing the tree.
__global__ void blockSumKernel(const float *in, float *out, unsigned perItem) {
    __shared__ float warpTotals[32];
    const float *item = in + size_t(blockIdx.x) * perItem;
    float sum = 0.0f;
    for (unsigned i = threadIdx.x; i < perItem; i += blockDim.x) sum += item[i];
    for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
    const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    if (lane == 0) warpTotals[warp] = sum;
    __syncthreads();
    if (warp == 0) {
        const unsigned warps = (blockDim.x + 31) / 32;
        sum = lane < warps ? warpTotals[lane] : 0.0f;
        for (int offset = 16; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
        if (lane == 0) out[blockIdx.x] = sum;
    }
}

struct ReductionCase {
    unsigned items;
    unsigned perItem;
    unsigned threads;
};

class KernelBlockReductionTest : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(KernelBlockReductionTest, MatchesHostSum) {
    const ReductionCase c = GetParam();
    std::vector<float> input(size_t(c.items) * c.perItem);
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(i % 17) - 8);  // exact in fp32
    KernelTest::GuardedBuffer<float> in(input);
    KernelTest::GuardedBuffer<float> out(c.items, -1.0f);
    vexaLaunch(blockSumKernel, dim3(c.items), dim3(c.threads), 0, nullptr, in.data(), out.data(), c.perItem);
    KernelTest::synchronize();
    const std::vector<float> sums = out.download();
    for (unsigned b = 0; b < c.items; ++b) {
        double reference = 0;
        for (unsigned i = 0; i < c.perItem; ++i) reference += input[size_t(b) * c.perItem + i];
        ASSERT_EQ(sums[b], float(reference)) << "item " << b;
    }
    EXPECT_TRUE(out.guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelBlockReductionTest,
                         ::testing::Values(ReductionCase{1, 1, 32}, ReductionCase{3, 7, 64}, ReductionCase{5, 65, 256},
                                           ReductionCase{40, 1025, 256}, ReductionCase{2, 4097, 1024},
                                           ReductionCase{9, 513, 512}));

// Hillis-Steele inclusive scan in shared memory: two barriers per step, ten steps for 1024 threads.
__global__ void barrierScanKernel(const int *in, int *out, int rounds) {
    __shared__ int buffer[2][1024];
    const unsigned t = threadIdx.x;
    int value = in[blockIdx.x * blockDim.x + t];
    for (int round = 0; round < rounds; ++round) {
        int current = 0;
        buffer[current][t] = value;
        __syncthreads();
        for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
            const int add = t >= offset ? buffer[current][t - offset] : 0;
            buffer[1 - current][t] = buffer[current][t] + add;
            current = 1 - current;
            __syncthreads();
        }
        value = buffer[current][t];
        __syncthreads();
    }
    out[blockIdx.x * blockDim.x + t] = value;
}

TEST(KernelBarrierTest, ManyBarriersInThousandThreadBlocksMatchHostScan) {
    const unsigned blocks = 6, threads = 1024;
    const int rounds = 3;
    std::vector<int> input(blocks * threads);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int(i * 7 % 5) - 2;
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> out(input.size());
    vexaLaunch(barrierScanKernel, dim3(blocks), dim3(threads), 0, nullptr, in.data(), out.data(), rounds);
    KernelTest::synchronize();
    std::vector<int> expected = input;
    for (unsigned b = 0; b < blocks; ++b)
        for (int round = 0; round < rounds; ++round)
            std::partial_sum(expected.begin() + b * threads, expected.begin() + (b + 1) * threads,
                             expected.begin() + b * threads);
    EXPECT_EQ(out.download(), expected);
    EXPECT_TRUE(out.guardsIntact());
}

__global__ void barrierCountsKernel(const int *flags, int *out) {
    const int flag = flags[threadIdx.x];
    const int count = __syncthreads_count(flag);
    const int all = __syncthreads_and(flag);
    const int any = __syncthreads_or(flag);
    if (threadIdx.x == blockDim.x - 1) {
        out[0] = count;
        out[1] = all;
        out[2] = any;
    }
}

TEST(KernelBarrierTest, CountingBarriersCombineEveryThreadsPredicate) {
    struct Case { std::vector<int> flags; int count, all, any; };
    const std::vector<Case> cases = {
        {std::vector<int>(100, 1), 100, 1, 1},
        {std::vector<int>(100, 0), 0, 0, 0},
        {[] { std::vector<int> f(300, 0); f[299] = 5; f[7] = 1; return f; }(), 2, 0, 1},
    };
    for (const Case &c : cases) {
        KernelTest::GuardedBuffer<int> flags(c.flags);
        KernelTest::GuardedBuffer<int> out(3);
        vexaLaunch(barrierCountsKernel, dim3(1), dim3(unsigned(c.flags.size())), 0, nullptr, flags.data(), out.data());
        KernelTest::synchronize();
        EXPECT_EQ(out.download(), (std::vector<int>{c.count, c.all, c.any}));
    }
}

// Threads that leave early do not hold the barrier up (exited threads count as arrived).
__global__ void earlyExitBarrierKernel(int *out) {
    if (threadIdx.x % 3 == 0) return;
    __shared__ int total;
    if (threadIdx.x == 1) total = 0;
    __syncthreads();
    atomicAdd(&total, 1);
    __syncthreads();
    if (threadIdx.x == 1) out[blockIdx.x] = total;
}

TEST(KernelBarrierTest, ExitedThreadsDoNotBlockTheBarrier) {
    KernelTest::GuardedBuffer<int> out(4);
    vexaLaunch(earlyExitBarrierKernel, dim3(4), dim3(96), 0, nullptr, out.data());
    KernelTest::synchronize();
    EXPECT_EQ(out.download(), std::vector<int>(4, 64));
}

// A thread that spins on shared memory with __nanosleep lets the others of its block run. Here every
// thread of a full block waits for its turn, in the reverse of the order the threads start in, so
// waiting threads are queued and resumed some half a million times per block.
__global__ void turnTakingKernel(unsigned *order) {
    __shared__ unsigned turn, position;
    if (threadIdx.x == 0) {
        turn = blockDim.x - 1;
        position = 0;
    }
    __syncthreads();
    while (*static_cast<volatile unsigned *>(&turn) != threadIdx.x) __nanosleep(100);
    order[blockIdx.x * blockDim.x + position++] = threadIdx.x;
    turn = threadIdx.x - 1;
}

TEST(KernelYieldTest, SpinningThreadsOfAFullBlockTakeTurnsInAnyOrder) {
    const unsigned blocks = 2, threads = 1024;
    KernelTest::GuardedBuffer<unsigned> order(blocks * threads);
    vexaLaunch(turnTakingKernel, dim3(blocks), dim3(threads), 0, nullptr, order.data());
    KernelTest::synchronize();
    std::vector<unsigned> expected(blocks * threads);
    for (unsigned i = 0; i < expected.size(); ++i) expected[i] = threads - 1 - i % threads;
    EXPECT_EQ(order.download(), expected);
    EXPECT_TRUE(order.guardsIntact());
}

__global__ void dynamicSharedReverseKernel(const double *in, double *out, unsigned n) {
    VEXA_DYNAMIC_SHARED_MEMORY(double, staged);
    for (unsigned i = threadIdx.x; i < n; i += blockDim.x) staged[i] = in[blockIdx.x * n + i];
    __syncthreads();
    for (unsigned i = threadIdx.x; i < n; i += blockDim.x) out[blockIdx.x * n + i] = staged[n - 1 - i];
}

TEST(KernelSharedMemoryTest, DynamicSharedMemoryIsPerBlockAndAligned) {
    const unsigned n = 6000, blocks = 9;  // 48000 bytes: just under the default limit
    std::vector<double> input(n * blocks);
    std::iota(input.begin(), input.end(), 0.5);
    KernelTest::GuardedBuffer<double> in(input), out(input.size());
    vexaLaunch(dynamicSharedReverseKernel, dim3(blocks), dim3(128), n * sizeof(double), nullptr, in.data(), out.data(), n);
    KernelTest::synchronize();
    const std::vector<double> values = out.download();
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(values[b * n + i], input[b * n + n - 1 - i]);
}

}  // namespace
