// Kernels whose shape matters when the emulated platform runs a block as a loop over resumable
// thread bodies: what a thread holds across a barrier (locals, arrays, pointers, its built-ins and
// arithmetic on them, a lambda's captures in a callee), barriers
// at different call sites or inside a function that is not inlined, a scope with a destructor around
// a barrier, warp collectives that write a predicate, a shuffle the lanes reach through copies of it,
// stops the lanes of a warp or the threads of a block take differently (the engine then takes them
// up one by one, faults included), and parameters
// of a type local to this file.
// Each result is checked against the host; the same kernels run on fibers where there are no block
// loops, with the same results.
#include "KernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>
#include <VexaPlatform/KernelLaunch.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr unsigned blockThreads = 96;  // three warps

/// Every thread keeps a local array and a pointer into shared memory across two barriers.
__global__ void keepLocalsAcrossBarriersKernel(const int *in, int *out) {
    __shared__ int staged[blockThreads];
    int mine[5];
    const unsigned t = threadIdx.x;
    for (int i = 0; i < 5; ++i) mine[i] = in[blockIdx.x * blockThreads + t] * (i + 1);
    int *slot = &staged[t];
    *slot = mine[4];
    __syncthreads();
    int fromNeighbour = staged[(t + 1) % blockThreads];
    __syncthreads();
    *slot = fromNeighbour + mine[0] + mine[2];
    __syncthreads();
    out[blockIdx.x * blockThreads + t] = staged[(t + blockThreads - 1) % blockThreads] + static_cast<int>(t);
}

std::vector<int> keepLocalsReference(const std::vector<int> &in, unsigned blocks) {
    std::vector<int> out(in.size());
    for (unsigned b = 0; b < blocks; ++b) {
        const int *x = &in[b * blockThreads];
        std::vector<int> second(blockThreads);
        for (unsigned t = 0; t < blockThreads; ++t) second[t] = x[(t + 1) % blockThreads] * 5 + x[t] + 3 * x[t];
        for (unsigned t = 0; t < blockThreads; ++t)
            out[b * blockThreads + t] = second[(t + blockThreads - 1) % blockThreads] + static_cast<int>(t);
    }
    return out;
}

/// Odd and even threads wait at different barriers; a barrier is one for the whole block wherever it
/// is called. Then a tree sum whose step count is only known at run time.
__global__ void divergentSitesThenTreeSumKernel(const int *in, int *out, unsigned steps) {
    __shared__ int values[blockThreads];
    const unsigned t = threadIdx.x;
    if (t & 1u) {
        values[t] = in[t] * 2;
        __syncthreads();
    } else {
        values[t] = in[t] * 3;
        __syncthreads();
    }
    const int left = values[t ^ 1u];
    __syncthreads();
    values[t] = left;
    __syncthreads();
    for (unsigned stride = 64, step = 0; step < steps; stride >>= 1, ++step) {
        if (t < stride && t + stride < blockThreads) values[t] += values[t + stride];
        __syncthreads();
    }
    if (t == 0) *out = values[0];
}

int divergentSitesReference(const std::vector<int> &in, unsigned steps) {
    std::vector<int> values(blockThreads);
    for (unsigned t = 0; t < blockThreads; ++t) values[t] = (t ^ 1u) & 1u ? in[t ^ 1u] * 2 : in[t ^ 1u] * 3;
    for (unsigned stride = 64, step = 0; step < steps; stride >>= 1, ++step)
        for (unsigned t = 0; t < stride; ++t)
            if (t + stride < blockThreads) values[t] += values[t + stride];
    return values[0];
}

/// A barrier inside a function the compiler keeps out of line, called twice.
__device__ __attribute__((noinline)) int exchangeWithMirror(int *shared, int value) {
    shared[threadIdx.x] = value;
    __syncthreads();
    const int mirrored = shared[blockThreads - 1 - threadIdx.x];
    __syncthreads();
    return mirrored;
}

__global__ void barrierInCalleeKernel(const int *in, int *out) {
    __shared__ int shared[blockThreads];
    const int once = exchangeWithMirror(shared, in[threadIdx.x]);
    out[threadIdx.x] = exchangeWithMirror(shared, once + 1000) * 10 + once;
}

/// Barriers in a function kept out of line that takes the caller's lambda by reference; odd and even
/// threads stop at different sites between them.
template <typename Fold>
__device__ __attribute__((noinline)) int foldAcrossBarriers(int *shared, unsigned t, Fold &fold) {
    shared[t] = fold(static_cast<int>(t));
    if (t & 1u)
        __syncthreads();
    else
        __syncthreads();
    const int neighbour = shared[t ^ 1u];
    __syncthreads();
    return fold(neighbour);
}

/// Index arithmetic on every built-in, made before the barriers and used after them: the block loop
/// computes such values again after a stop rather than keeping them, and must get each thread's own.
__global__ void indexArithmeticAcrossStopsKernel(int *out) {
    __shared__ int shared[blockThreads];
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned global = (blockIdx.x + gridDim.x * blockIdx.y) * blockThreads + t;
    const unsigned warp = t / 32, lane = t % 32;
    const bool upper = threadIdx.y >= blockDim.y / 2;
    const int offset = static_cast<int>(threadIdx.x) - 5;
    int *row = out + global * 4;
    int calls = 0;
    auto fold = [&](int value) {
        ++calls;
        return value * 3 + static_cast<int>(lane) + (upper ? 1000 : 0);
    };
    const int folded = foldAcrossBarriers(shared, t, fold);
    row[0] = folded;
    row[1] = static_cast<int>(warp * 100 + threadIdx.z * 10 + blockIdx.y);
    row[2] = offset / 3 + offset % 3 + calls * 1000;
    row[3] = static_cast<int>(global + gridDim.x * gridDim.y * 10000);
}

/// Values carried around a loop with barriers, each iteration's value becoming the next one's
/// previous, the loop left at its end or by a break before the update, and both used after a barrier
/// behind the loop: what a thread reads again after a stop must be the value of the iteration it is
/// in, not the one it is about to start.
__global__ void loopCarriedAcrossStopsKernel(const int *in, int *out, int steps, int breakAt) {
    __shared__ int shared[blockThreads];
    const unsigned t = threadIdx.x;
    int value = in[t];
    int previous = -1;
    int i = 0;
    for (; i < steps; ++i) {
        shared[t] = value;
        __syncthreads();
        const int next = (value * 3 + shared[(t + 1) % blockThreads]) % 10007;
        __syncthreads();
        if (i == breakAt) break;
        previous = value;
        value = next;
    }
    __syncthreads();
    // Each block writes its own row: two blocks writing the same words would race.
    out[blockIdx.x * blockThreads + t] = value * 100000 + previous * 10 + i;
}

std::vector<int> loopCarriedReference(const std::vector<int> &in, int steps, int breakAt) {
    std::vector<int> value(in), previous(in.size(), -1);
    int i = 0;
    for (; i < steps; ++i) {
        std::vector<int> next(in.size());
        for (size_t t = 0; t < in.size(); ++t) next[t] = (value[t] * 3 + value[(t + 1) % in.size()]) % 10007;
        if (i == breakAt) break;
        previous = value;
        value = next;
    }
    std::vector<int> out(in.size());
    for (size_t t = 0; t < in.size(); ++t) out[t] = value[t] * 100000 + previous[t] * 10 + i;
    return out;
}

/// A scope whose object has a destructor encloses a barrier, and a thread exits before it.
struct CountOnExit {
    int *counter;
    __device__ ~CountOnExit() { atomicAdd(counter, 1); }
};

__global__ void destructorAroundBarrierKernel(const int *in, int *out, int *exits) {
    __shared__ int shared[blockThreads];
    if (threadIdx.x == blockThreads - 1) return;
    {
        CountOnExit guard{exits};
        shared[threadIdx.x] = in[threadIdx.x];
        __syncthreads();
        out[threadIdx.x] = shared[(threadIdx.x + 1) % (blockThreads - 1)];
    }
}

/// Warp collectives between phases: a butterfly sum, a ballot, and match-all writing its predicate.
__global__ void warpCollectivesKernel(const int *in, int *sums, unsigned *ballots, int *allEqual) {
    const unsigned t = threadIdx.x;
    int value = in[t];
    for (int lane = 16; lane > 0; lane >>= 1) value += __shfl_xor_sync(0xffffffffu, value, lane);
    sums[t] = value;
    ballots[t] = __ballot_sync(0xffffffffu, in[t] > 0);
    int predicate = -1;
    __match_all_sync(0xffffffffu, t / 32, &predicate);
    allEqual[t] = predicate;
}

/// Parameters of a type local to this file, passed by value, and a two-dimensional block: every
/// thread must see its own threadIdx again after each barrier.
namespace {
struct GridShape {
    unsigned width;
    unsigned height;
    int bias;
};
}  // namespace

__global__ void twoDimensionalKernel(GridShape shape, int *out) {
    __shared__ int tile[8][12];
    tile[threadIdx.y][threadIdx.x] = static_cast<int>(threadIdx.y * shape.width + threadIdx.x) + shape.bias;
    __syncthreads();
    const unsigned x = threadIdx.x;
    const unsigned y = threadIdx.y;
    const int transposed = tile[shape.height - 1 - y][shape.width - 1 - x];
    __syncthreads();
    out[threadIdx.y * shape.width + threadIdx.x] = transposed * 100 + static_cast<int>(threadIdx.x + threadIdx.y);
}

/// Stops the engine takes up one thread at a time: each half-warp shuffles within itself (the lanes'
/// masks differ), the last half-warp leaves before a barrier, and the warp it leaves then broadcasts
/// within the half that remains.
__global__ void disagreeingStopsKernel(const int *in, int *sums, int *broadcasts) {
    const unsigned t = threadIdx.x;
    int value = in[t];
    const unsigned half = (t & 16u) ? 0xffff0000u : 0x0000ffffu;
    for (int lane = 8; lane > 0; lane >>= 1) value += __shfl_xor_sync(half, value, lane);
    sums[t] = value;
    if (t >= blockThreads - 16) return;
    __syncthreads();
    const unsigned alive = t < blockThreads - 32 ? 0xffffffffu : 0x0000ffffu;
    broadcasts[t] = __shfl_sync(alive, value, 3) * 100 + value;
}

/// The lanes of each warp reach one shuffle through two copies of it, one per way through the `if`
/// (as a compiler makes of a shuffle after `if (lane + offset < width) a += b`), each lane with its
/// own value and offset: the phase ends with the lanes stopped at different words.
__global__ void shuffleReachedFromTwoPlacesKernel(const int *in, int *out, int *marks) {
    const unsigned t = threadIdx.x, lane = t % 32, lanesInWarp = min(32u, blockDim.x - t / 32 * 32);
    const unsigned members = lanesInWarp == 32 ? ~0u : (1u << lanesInWarp) - 1;
    const int value = in[t];
    int got;
    // Each block writes its own row: two blocks writing the same words would race.
    const unsigned row = blockIdx.x * blockDim.x + t;
    if (lane & 1) {
        got = __shfl_down_sync(members, value * 3, 1, 4);
        marks[row] = got + 1;
    } else {
        got = __shfl_down_sync(members, value, 2, 4);
        marks[row] = got - 1;
    }
    out[row] = got * 1000 + value;
}

/// Thread 37 (lane 5 of warp 1) calls a shuffle with a member mask that leaves it out.
__global__ void maskLeavingItselfOutKernel(int *out) {
    const unsigned t = threadIdx.x;
    out[t] = __shfl_sync(t == 37 ? ~0x20u : ~0u, static_cast<int>(t), 0);
}

/// Past a barrier every thread writes one value; the output ends partway through the block, where the
/// allocation's guard page begins, so the threads from the middle of the block on fault.
__global__ void writePastTheEndAfterBarrierKernel(int *out) {
    __shared__ int staged[blockThreads];
    const unsigned t = threadIdx.x;
    staged[t] = static_cast<int>(t);
    __syncthreads();
    out[t] = staged[blockThreads - 1 - t] * 3;
}

std::vector<int> iota(size_t n, int start) {
    std::vector<int> values(n);
    std::iota(values.begin(), values.end(), start);
    return values;
}

TEST(KernelResumableBodyTest, LocalsArraysAndPointersSurviveBarriers) {
    constexpr unsigned blocks = 3;
    const std::vector<int> input = iota(blocks * blockThreads, -40);
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> out(input.size(), 0);
    vexaLaunch(keepLocalsAcrossBarriersKernel, dim3(blocks), dim3(blockThreads), 0, nullptr,
               static_cast<const int *>(in.data()), out.data());
    KernelTest::synchronize();
    EXPECT_EQ(out.download(), keepLocalsReference(input, blocks));
    EXPECT_TRUE(out.guardsIntact());
}

TEST(KernelResumableBodyTest, BarriersAtDifferentSitesAndARunTimeStepCount) {
    const std::vector<int> input = iota(blockThreads, 7);
    KernelTest::GuardedBuffer<int> in(input);
    for (unsigned steps : {0u, 3u, 7u}) {
        SCOPED_TRACE(steps);
        KernelTest::GuardedBuffer<int> out(1, 0);
        vexaLaunch(divergentSitesThenTreeSumKernel, dim3(1), dim3(blockThreads), 0, nullptr,
                   static_cast<const int *>(in.data()), out.data(), steps);
        KernelTest::synchronize();
        EXPECT_EQ(out.download()[0], divergentSitesReference(input, steps));
    }
}

TEST(KernelResumableBodyTest, BarrierInsideAFunctionKeptOutOfLine) {
    const std::vector<int> input = iota(blockThreads, 1);
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> out(blockThreads, 0);
    vexaLaunch(barrierInCalleeKernel, dim3(1), dim3(blockThreads), 0, nullptr, static_cast<const int *>(in.data()),
               out.data());
    KernelTest::synchronize();
    std::vector<int> expected(blockThreads);
    for (unsigned t = 0; t < blockThreads; ++t) {
        const int once = input[blockThreads - 1 - t];
        const int twice = input[t] + 1000;  // the mirror's mirror
        expected[t] = twice * 10 + once;
    }
    EXPECT_EQ(out.download(), expected);
}

TEST(KernelResumableBodyTest, IndexArithmeticAndCapturesSurviveStopsInEveryThread) {
    const dim3 grid(3, 2), block(6, 4, 4);  // 96 threads
    const unsigned blocks = grid.x * grid.y;
    KernelTest::GuardedBuffer<int> out(blocks * blockThreads * 4, 0);
    VexaEmulation::resetKernelPathCounts();
    vexaLaunch(indexArithmeticAcrossStopsKernel, grid, block, 0, nullptr, out.data());
    KernelTest::synchronize();
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, 1u);
#endif
    std::vector<int> expected(out.size());
    for (unsigned by = 0; by < grid.y; ++by)
        for (unsigned bx = 0; bx < grid.x; ++bx)
            for (unsigned t = 0; t < blockThreads; ++t) {
                const unsigned x = t % block.x, y = t / block.x % block.y, z = t / block.x / block.y;
                const unsigned global = (bx + grid.x * by) * blockThreads + t;
                const int lane = static_cast<int>(t % 32), upper = y >= block.y / 2 ? 1000 : 0;
                const auto fold = [&](int value) { return value * 3 + lane + upper; };
                const unsigned partner = t ^ 1u;
                const int partnerFold = static_cast<int>(partner) * 3 + static_cast<int>(partner % 32) +
                                        (partner / block.x % block.y >= block.y / 2 ? 1000 : 0);
                const int offset = static_cast<int>(x) - 5;
                int *row = &expected[global * 4];
                row[0] = fold(partnerFold);
                row[1] = static_cast<int>((t / 32) * 100 + z * 10 + by);
                row[2] = offset / 3 + offset % 3 + 2000;
                row[3] = static_cast<int>(global + blocks * 10000);
            }
    EXPECT_EQ(out.download(), expected);
    EXPECT_TRUE(out.guardsIntact());
}

TEST(KernelResumableBodyTest, LoopCarriedValuesReadAgainAfterStopsKeepTheirIteration) {
    const std::vector<int> input = iota(blockThreads, 11);
    KernelTest::GuardedBuffer<int> in(input);
    struct Case {
        int steps;
        int breakAt;
    };
    for (const Case c : {Case{0, -1}, Case{1, -1}, Case{5, -1}, Case{5, 0}, Case{5, 3}}) {
        SCOPED_TRACE(testing::Message() << c.steps << " steps, break at " << c.breakAt);
        KernelTest::GuardedBuffer<int> out(2 * blockThreads, 0);
        vexaLaunch(loopCarriedAcrossStopsKernel, dim3(2), dim3(blockThreads), 0, nullptr,
                   static_cast<const int *>(in.data()), out.data(), c.steps, c.breakAt);
        KernelTest::synchronize();
        std::vector<int> expected = loopCarriedReference(input, c.steps, c.breakAt);
        expected.insert(expected.end(), expected.begin(), expected.end());  // both blocks' rows
        EXPECT_EQ(out.download(), expected);
    }
}

TEST(KernelResumableBodyTest, DestructorScopeAroundABarrierAndAnEarlyExit) {
    const std::vector<int> input = iota(blockThreads, 100);
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> out(blockThreads, -1);
    KernelTest::GuardedBuffer<int> exits(1, 0);
    vexaLaunch(destructorAroundBarrierKernel, dim3(1), dim3(blockThreads), 0, nullptr,
               static_cast<const int *>(in.data()), out.data(), exits.data());
    KernelTest::synchronize();
    std::vector<int> expected(blockThreads, -1);
    for (unsigned t = 0; t + 1 < blockThreads; ++t) expected[t] = input[(t + 1) % (blockThreads - 1)];
    EXPECT_EQ(out.download(), expected);
    EXPECT_EQ(exits.download()[0], static_cast<int>(blockThreads - 1));
}

TEST(KernelResumableBodyTest, WarpCollectivesWriteResultsAndPredicates) {
    std::vector<int> input = iota(blockThreads, -20);
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> sums(blockThreads, 0);
    KernelTest::GuardedBuffer<unsigned> ballots(blockThreads, 0);
    KernelTest::GuardedBuffer<int> allEqual(blockThreads, 0);
    vexaLaunch(warpCollectivesKernel, dim3(1), dim3(blockThreads), 0, nullptr, static_cast<const int *>(in.data()),
               sums.data(), ballots.data(), allEqual.data());
    KernelTest::synchronize();
    const std::vector<int> gotSums = sums.download();
    const std::vector<unsigned> gotBallots = ballots.download();
    const std::vector<int> gotAllEqual = allEqual.download();
    for (unsigned warp = 0; warp < blockThreads / 32; ++warp) {
        int sum = 0;
        unsigned ballot = 0;
        for (unsigned lane = 0; lane < 32; ++lane) {
            sum += input[warp * 32 + lane];
            if (input[warp * 32 + lane] > 0) ballot |= 1u << lane;
        }
        for (unsigned lane = 0; lane < 32; ++lane) {
            const unsigned t = warp * 32 + lane;
            EXPECT_EQ(gotSums[t], sum) << t;
            EXPECT_EQ(gotBallots[t], ballot) << t;
            EXPECT_EQ(gotAllEqual[t], 1) << t;
        }
    }
}

TEST(KernelResumableBodyTest, TwoDimensionalBlockWithALocalStructParameter) {
    const GridShape shape{12, 8, 5};
    KernelTest::GuardedBuffer<int> out(shape.width * shape.height, 0);
    vexaLaunch(twoDimensionalKernel, dim3(1), dim3(shape.width, shape.height), 0, nullptr, shape, out.data());
    KernelTest::synchronize();
    std::vector<int> expected(shape.width * shape.height);
    for (unsigned y = 0; y < shape.height; ++y)
        for (unsigned x = 0; x < shape.width; ++x) {
            const unsigned sy = shape.height - 1 - y, sx = shape.width - 1 - x;
            const int transposed = static_cast<int>(sy * shape.width + sx) + shape.bias;
            expected[y * shape.width + x] = transposed * 100 + static_cast<int>(x + y);
        }
    EXPECT_EQ(out.download(), expected);
}

TEST(KernelResumableBodyTest, StopsTheLanesTakeDifferentlyAreTakenUpOneByOne) {
    const std::vector<int> input = iota(blockThreads, -40);
    KernelTest::GuardedBuffer<int> in(input);
    KernelTest::GuardedBuffer<int> sums(blockThreads, 0);
    KernelTest::GuardedBuffer<int> broadcasts(blockThreads, -1);
    vexaLaunch(disagreeingStopsKernel, dim3(1), dim3(blockThreads), 0, nullptr, static_cast<const int *>(in.data()),
               sums.data(), broadcasts.data());
    KernelTest::synchronize();
    std::vector<int> expectedSums(blockThreads), expectedBroadcasts(blockThreads, -1);
    for (unsigned t = 0; t < blockThreads; ++t)
        expectedSums[t] = std::accumulate(&input[t & ~15u], &input[t & ~15u] + 16, 0);
    for (unsigned t = 0; t < blockThreads - 16; ++t)
        expectedBroadcasts[t] = expectedSums[(t & ~31u) + 3] * 100 + expectedSums[t];
    EXPECT_EQ(sums.download(), expectedSums);
    EXPECT_EQ(broadcasts.download(), expectedBroadcasts);
}

TEST(KernelResumableBodyTest, AShuffleReachedFromTwoPlacesGivesEveryLaneItsSourceValue) {
    // Whole warps (released together) and a block that ends in a partial warp (taken up lane by lane).
    for (const unsigned threads : {blockThreads, blockThreads - 16}) {
        const std::vector<int> input = iota(threads, -30);
        KernelTest::GuardedBuffer<int> in(input);
        KernelTest::GuardedBuffer<int> out(2 * threads, 0);
        KernelTest::GuardedBuffer<int> marks(2 * threads, 0);
        VexaEmulation::resetKernelPathCounts();
        vexaLaunch(shuffleReachedFromTwoPlacesKernel, dim3(2), dim3(threads), 0, nullptr,
                   static_cast<const int *>(in.data()), out.data(), marks.data());
        KernelTest::synchronize();
        std::vector<int> expectedOut(threads), expectedMarks(threads);
        for (unsigned t = 0; t < threads; ++t) {
            const auto argument = [&](unsigned u) { return (u % 32) & 1 ? input[u] * 3 : input[u]; };
            const unsigned delta = (t % 32) & 1 ? 1 : 2, source = t % 4 + delta < 4 ? t + delta : t;
            const int got = argument(source);
            expectedOut[t] = got * 1000 + input[t];
            expectedMarks[t] = (t % 32) & 1 ? got + 1 : got - 1;
        }
        // Both blocks' rows.
        expectedOut.insert(expectedOut.end(), expectedOut.begin(), expectedOut.end());
        expectedMarks.insert(expectedMarks.end(), expectedMarks.begin(), expectedMarks.end());
        EXPECT_EQ(out.download(), expectedOut) << threads << " threads";
        EXPECT_EQ(marks.download(), expectedMarks) << threads << " threads";
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
        EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, 1u) << threads << " threads";
#endif
    }
}

TEST(KernelResumableBodyTest, AWarpCollectiveTakenUpLaterFaultsAsWhenCalled) {
    std::string report;
    {
        KernelTest::GuardedBuffer<int> out(blockThreads, 0);
        testing::internal::CaptureStderr();
        vexaLaunch(maskLeavingItselfOutKernel, dim3(1), dim3(blockThreads), 0, nullptr, out.data());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        report = testing::internal::GetCapturedStderr();
    }  // freed before the reset that clears the fault
    EXPECT_NE(report.find("__shfl_sync called by lane 5 with a member mask 0xffffffdf that excludes it"),
              std::string::npos)
        << report;
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
}

TEST(KernelResumableBodyTest, AFaultInAPhaseNamesAThreadThatMadeIt) {
    // An allocation ends where its pages end; 40 of the 96 values fit before the guard page, so every
    // thread from 40 on faults. A block loop's phase runs its threads in increasing order and must
    // name thread 40; fibers may run any of the faulting threads first.
    constexpr size_t pageBytes = 4096, fitting = 40;
    int *page = nullptr;
    ASSERT_EQ(cudaMalloc(&page, pageBytes), cudaSuccess);
    VexaEmulation::resetKernelPathCounts();
    testing::internal::CaptureStderr();
    vexaLaunch(writePastTheEndAfterBarrierKernel, dim3(1), dim3(blockThreads), 0, nullptr,
               page + pageBytes / sizeof(int) - fitting);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    const std::string report = testing::internal::GetCapturedStderr();
    const size_t named = report.find("by thread ");
    ASSERT_NE(named, std::string::npos) << report;
    const unsigned thread = static_cast<unsigned>(std::stoul(report.substr(named + 10)));
    EXPECT_GE(thread, fitting) << report;
    EXPECT_LT(thread, blockThreads) << report;
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, 1u);
    EXPECT_EQ(thread, fitting) << report;
#endif
    cudaFree(page);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    cudaGetLastError();
}

}  // namespace
