// Kernels run as block loops give the fiber path's results bit for bit: a tree reduction with
// __syncthreads in a loop and the counting barriers, threads returning before a barrier, warp
// shuffles, ballots and matches over full and partial warps, spin-waits that yield, and
// cooperative-groups tiles wider than a warp. Each kernel runs once on fibers and once as its block
// loop, written out by hand (BlockLoopTestSupport.h).
#include "BlockLoopTestSupport.h"
#include "KernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <cooperative_groups.h>

#include <tuple>

namespace {

using namespace BlockLoopTest;
using VexaEmulation::Device::WarpOperation;

/// Runs `launch` on fibers and then as `blockLoop` (for `kernel`), each from `fresh()` device data,
/// and returns what `read()` downloads after each; checks that each launch took its path.
template <typename Kernel, typename Fresh, typename Launch, typename Read>
auto onFibersAndAsBlockLoop(Kernel kernel, VexaEmulation::KernelThreadLoopFunction blockLoop, Fresh fresh,
                            Launch launch, Read read) {
    std::vector<decltype(read())> outputs;
    for (const VexaEmulation::KernelThreadLoopFunction loop : {VexaEmulation::KernelThreadLoopFunction{}, blockLoop}) {
        runAs(kernel, loop);
        fresh();
        VexaEmulation::resetKernelPathCounts();
        launch();
        KernelTest::synchronize();
        const VexaEmulation::KernelPathCounts counts = VexaEmulation::kernelPathCounts();
        EXPECT_EQ(counts.blockLoop, loop ? 1u : 0u);
        EXPECT_EQ(counts.fibers, loop ? 0u : 1u);
        outputs.push_back(read());
    }
    return std::pair{outputs[0], outputs[1]};
}

// ---- A tree reduction with the counting barriers; threads past the end return before any barrier.

constexpr unsigned treeThreads = 64;

__global__ void treeSumKernel(const float *in, float *sums, int *votes, int n) {
    __shared__ float partial[treeThreads];
    const unsigned t = threadIdx.x;
    const int i = int(blockIdx.x * blockDim.x + t);
    const float value = i < n ? in[i] : 0.0f;
    partial[t] = value;
    if (i >= n) return;
    __syncthreads();
    for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (t < stride) partial[t] += partial[t + stride];
        __syncthreads();
    }
    const int positive = __syncthreads_count(value > 0);
    const int allSmall = __syncthreads_and(value < 2.0f);
    const int anyNegative = __syncthreads_or(value < 0);
    if (t == 0) {
        sums[blockIdx.x] = partial[0];
        votes[3 * blockIdx.x] = positive;
        votes[3 * blockIdx.x + 1] = allSmall;
        votes[3 * blockIdx.x + 2] = anyNegative;
    }
}

struct TreeFrame {
    float value;
    unsigned stride;
    int positive;
    int allSmall;
};

unsigned treeSumBody(BlockLoopContext *context, unsigned thread, unsigned word, const float *in, float *sums,
                     int *votes, int n) {
    __shared__ float partial[treeThreads];
    TreeFrame &frame = frameOf<TreeFrame>(context, thread);
    const unsigned t = threadIdx.x;
    switch (word) {
    case 0: {
        const int i = int(blockIdx.x * blockDim.x + t);
        frame.value = i < n ? in[i] : 0.0f;
        partial[t] = frame.value;
        if (i >= n) return blockLoopFinished;
        return stopAt(context, thread, 1, BlockLoopCall::Barrier);
    }
    case 1: frame.stride = blockDim.x / 2; break;
    case 2: frame.stride /= 2; break;
    case 3:
        frame.positive = int(context->results[thread]);
        return stopAt(context, thread, 4, BlockLoopCall::Barrier, 2, frame.value < 2.0f);
    case 4:
        frame.allSmall = int(context->results[thread]);
        return stopAt(context, thread, 5, BlockLoopCall::Barrier, 3, frame.value < 0);
    case 5:
        if (t == 0) {
            sums[blockIdx.x] = partial[0];
            votes[3 * blockIdx.x] = frame.positive;
            votes[3 * blockIdx.x + 1] = frame.allSmall;
            votes[3 * blockIdx.x + 2] = int(context->results[thread]);
        }
        return blockLoopFinished;
    }
    // The loop's head, reached from sites 1 and 2.
    if (frame.stride > 0) {
        if (t < frame.stride) partial[t] += partial[t + frame.stride];
        return stopAt(context, thread, 2, BlockLoopCall::Barrier);
    }
    return stopAt(context, thread, 3, BlockLoopCall::Barrier, 1, frame.value > 0);
}

TEST(KernelBlockLoopTest, BarriersInLoopsAndTheirVotesMatchTheFiberPath) {
    struct Case {
        const char *what;
        std::vector<float> input;
        int n;  // the elements the kernel reads; threads past it return at once
    };
    std::vector<float> mixed(192);
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = float(int(i * 37 % 23) - 5) / 7.0f;
    const Case cases[] = {{"full blocks, signs mixed", mixed, 192},
                          {"a last block of 22 threads", mixed, 150},
                          {"every value small and positive", std::vector<float>(192, 0.25f), 192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KernelTest::GuardedBuffer<float> in(c.input);
        KernelTest::GuardedBuffer<float> sums(3);
        KernelTest::GuardedBuffer<int> votes(9);
        const auto [fibers, loop] = onFibersAndAsBlockLoop(
            &treeSumKernel, &blockLoop<TreeFrame, treeSumBody, const float *, float *, int *, int>,
            [&] {
                sums.upload(std::vector<float>(3, -1.0f));
                votes.upload(std::vector<int>(9, -1));
            },
            [&] { launch(&treeSumKernel, dim3(3), dim3(treeThreads), (const float *)in.data(), sums.data(), votes.data(), c.n); },
            [&] { return std::pair{bitsOf(sums.download()), votes.download()}; });
        EXPECT_EQ(fibers, loop);
        EXPECT_NE(fibers.second, std::vector<int>(9, -1));
    }
}

// ---- Warp shuffles, a ballot and a match over a full and a partial warp.

__global__ void warpSumKernel(const float *in, float *sums, unsigned *ballots, int *matches) {
    const unsigned t = threadIdx.x;
    const unsigned lanes = blockDim.x - (t & ~31u) < 32 ? blockDim.x - (t & ~31u) : 32;
    const unsigned mask = lanes == 32 ? ~0u : (1u << lanes) - 1;
    float value = in[blockIdx.x * blockDim.x + t];
    for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(mask, value, offset);
    const unsigned ballot = __ballot_sync(mask, value > 1.0f);
    int allEqual = 0;
    const unsigned same = __match_all_sync(mask, t >> 5, &allEqual);
    if ((t & 31) == 0) {
        const unsigned warp = blockIdx.x * ((blockDim.x + 31) / 32) + (t >> 5);
        sums[warp] = value;
        ballots[warp] = ballot;
        matches[warp] = allEqual * 2 + (same == mask);
    }
}

struct WarpFrame {
    float value;
    unsigned mask;
    int offset;
    unsigned ballot;
};

unsigned warpSumBody(BlockLoopContext *context, unsigned thread, unsigned word, const float *in, float *sums,
                     unsigned *ballots, int *matches) {
    WarpFrame &frame = frameOf<WarpFrame>(context, thread);
    const unsigned t = threadIdx.x;
    switch (word) {
    case 0: {
        const unsigned lanes = blockDim.x - (t & ~31u) < 32 ? blockDim.x - (t & ~31u) : 32;
        frame.mask = lanes == 32 ? ~0u : (1u << lanes) - 1;
        frame.value = in[blockIdx.x * blockDim.x + t];
        frame.offset = 16;
        return stopAtShuffle(context, thread, 1, WarpOperation::ShuffleDown, frame.mask, frame.value, frame.offset);
    }
    case 1:
        frame.value += shuffledFloat(context, thread);
        frame.offset /= 2;
        if (frame.offset > 0)
            return stopAtShuffle(context, thread, 1, WarpOperation::ShuffleDown, frame.mask, frame.value, frame.offset);
        return stopAt(context, thread, 2, BlockLoopCall::Warp, static_cast<unsigned>(WarpOperation::Ballot), frame.mask,
                      frame.value > 1.0f, 0, 32);
    case 2:
        frame.ballot = unsigned(context->results[thread]);
        return stopAt(context, thread, 3, BlockLoopCall::Warp, static_cast<unsigned>(WarpOperation::MatchAll),
                      frame.mask, t >> 5, 0, 32);
    case 3:
        if ((t & 31) == 0) {
            const unsigned warp = blockIdx.x * ((blockDim.x + 31) / 32) + (t >> 5);
            sums[warp] = frame.value;
            ballots[warp] = frame.ballot;
            matches[warp] = context->predicates[thread] * 2 + (unsigned(context->results[thread]) == frame.mask);
        }
        return blockLoopFinished;
    }
    return blockLoopFinished;
}

TEST(KernelBlockLoopTest, WarpCollectivesOverFullAndPartialWarpsMatchTheFiberPath) {
    std::vector<float> input(2 * 48);
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(i * 13 % 17) - 6) / 9.0f;
    KernelTest::GuardedBuffer<float> in(input);
    KernelTest::GuardedBuffer<float> sums(4);
    KernelTest::GuardedBuffer<unsigned> ballots(4);
    KernelTest::GuardedBuffer<int> matches(4);
    const auto [fibers, loop] = onFibersAndAsBlockLoop(
        &warpSumKernel, &blockLoop<WarpFrame, warpSumBody, const float *, float *, unsigned *, int *>,
        [&] {
            sums.upload(std::vector<float>(4, 0.0f));
            ballots.upload(std::vector<unsigned>(4, 0));
            matches.upload(std::vector<int>(4, 0));
        },
        [&] { launch(&warpSumKernel, dim3(2), dim3(48), (const float *)in.data(), sums.data(), ballots.data(), matches.data()); },
        [&] { return std::tuple{bitsOf(sums.download()), ballots.download(), matches.download()}; });
    EXPECT_EQ(fibers, loop);
    // Every warp's lanes, the partial warp's 16 too, match among themselves.
    EXPECT_EQ(std::get<2>(loop), std::vector<int>(4, 3));
}

// ---- A spin-wait that yields until another thread's write, then a barrier of tiles of 64 threads.

__global__ void tileRotateKernel(int *turns, int *out) {
    __shared__ int staged[96];
    const unsigned t = threadIdx.x;
    if (t == 0)
        while (*static_cast<volatile int *>(&turns[blockIdx.x]) == 0) __nanosleep(100);
    if (t == 1) *static_cast<volatile int *>(&turns[blockIdx.x]) = 1;
    staged[t] = int(t * 3 + blockIdx.x);
    cooperative_groups::thread_group tile = cooperative_groups::tiled_partition(cooperative_groups::this_thread_block(), 64);
    tile.sync();
    const unsigned first = t & ~63u;
    const unsigned count = blockDim.x - first < 64 ? blockDim.x - first : 64;
    out[blockIdx.x * blockDim.x + t] = staged[first + (t - first + 1) % count];
}

struct TileFrame {
    unsigned unused;
};

unsigned tileRotateBody(BlockLoopContext *context, unsigned thread, unsigned word, int *turns, int *out) {
    __shared__ int staged[96];
    const unsigned t = threadIdx.x;
    const unsigned first = t & ~63u;
    const unsigned count = blockDim.x - first < 64 ? blockDim.x - first : 64;
    switch (word) {
    case 0:
    case 1:
        if (t == 0 && *static_cast<volatile int *>(&turns[blockIdx.x]) == 0)
            return stopAt(context, thread, 1, BlockLoopCall::Yield);
        if (t == 1) *static_cast<volatile int *>(&turns[blockIdx.x]) = 1;
        staged[t] = int(t * 3 + blockIdx.x);
        return stopAt(context, thread, 2, BlockLoopCall::Group, (64ull << 32) | (t / 64), count);
    case 2: out[blockIdx.x * blockDim.x + t] = staged[first + (t - first + 1) % count]; return blockLoopFinished;
    }
    return blockLoopFinished;
}

TEST(KernelBlockLoopTest, YieldsAndGroupBarriersMatchTheFiberPath) {
    KernelTest::GuardedBuffer<int> turns(2);
    KernelTest::GuardedBuffer<int> out(2 * 96);
    const auto [fibers, loop] = onFibersAndAsBlockLoop(
        &tileRotateKernel, &blockLoop<TileFrame, tileRotateBody, int *, int *>,
        [&] {
            turns.upload({0, 0});
            out.upload(std::vector<int>(2 * 96, -1));
        },
        [&] { launch(&tileRotateKernel, dim3(2), dim3(96), turns.data(), out.data()); },
        [&] { return out.download(); });
    EXPECT_EQ(fibers, loop);
    EXPECT_EQ(loop[63], 0);                  // the first tile wraps around
    EXPECT_EQ(loop[96 + 95], 64 * 3 + 1);    // the partial second tile of 32 threads too
}

// ---- A block loop the engine cannot use: the kernel runs on fibers, and the entry forgets the loop.

unsigned unavailableBlockLoop(void *const *, const VexaEmulation::ThreadLoopState &) {
    return VexaEmulation::blockLoopUnavailable;
}

TEST(KernelBlockLoopTest, AnUnavailableBlockLoopIsDroppedAndTheKernelRunsOnFibers) {
    KernelTest::GuardedBuffer<int> turns(2);
    KernelTest::GuardedBuffer<int> out(2 * 96);
    runAs(&tileRotateKernel, &unavailableBlockLoop);
    VexaEmulation::resetKernelPathCounts();
    launch(&tileRotateKernel, dim3(2), dim3(96), turns.data(), out.data());
    KernelTest::synchronize();
    EXPECT_EQ(VexaEmulation::kernelPathCounts().fibers, 1u);
    EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, 0u);
    EXPECT_EQ(VexaEmulation::kernelEntryOf(&tileRotateKernel).blockLoop.load(), nullptr);
    EXPECT_EQ(out.download()[63], 0);
}

}  // namespace
