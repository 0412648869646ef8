// Warp collectives: the four shuffles with every logical width and partial masks, votes, matches and
// the sm_80 reductions, each against a host model of the warp.
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <functional>

namespace {

enum class Shuffle : int { Index, Up, Down, Xor };

__global__ void shuffleKernel(const int *in, int *out, Shuffle kind, int operand, int width, unsigned mask) {
    const unsigned lane = threadIdx.x % 32;
    if (!(mask >> lane & 1u)) return;
    const int value = in[threadIdx.x];
    int result = 0;
    switch (kind) {
    case Shuffle::Index: result = __shfl_sync(mask, value, operand, width); break;
    case Shuffle::Up: result = __shfl_up_sync(mask, value, unsigned(operand), width); break;
    case Shuffle::Down: result = __shfl_down_sync(mask, value, unsigned(operand), width); break;
    case Shuffle::Xor: result = __shfl_xor_sync(mask, value, operand, width); break;
    }
    out[threadIdx.x] = result;
}

// CUDA's documented rules, lane by lane.
int expectedShuffle(const std::vector<int> &in, unsigned warpBase, unsigned lane, Shuffle kind, int operand, int width) {
    const unsigned base = lane & ~unsigned(width - 1);
    int source = int(lane);
    switch (kind) {
    case Shuffle::Index: source = int(base + (unsigned(operand) & unsigned(width - 1))); break;
    case Shuffle::Up: source = int(lane) - operand < int(base) ? int(lane) : int(lane) - operand; break;
    case Shuffle::Down: source = int(lane) + operand >= int(base) + width ? int(lane) : int(lane) + operand; break;
    case Shuffle::Xor: source = int(lane ^ unsigned(operand)) >= int(base) + width ? int(lane) : int(lane ^ unsigned(operand)); break;
    }
    return in[warpBase + unsigned(source)];
}

struct ShuffleCase {
    Shuffle kind;
    int operand;
    int width;
};

class KernelShuffleTest : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(KernelShuffleTest, FollowsCudasLaneRules) {
    const ShuffleCase c = GetParam();
    const unsigned threads = 96;
    std::vector<int> input(threads);
    for (unsigned i = 0; i < threads; ++i) input[i] = int(i * 37 + 11);
    KernelTest::GuardedBuffer<int> in(input), out(threads, -1);
    vexaLaunch(shuffleKernel, dim3(1), dim3(threads), 0, nullptr, in.data(), out.data(), c.kind, c.operand, c.width,
               0xffffffffu);
    KernelTest::synchronize();
    const std::vector<int> result = out.download();
    for (unsigned t = 0; t < threads; ++t)
        ASSERT_EQ(result[t], expectedShuffle(input, t / 32 * 32, t % 32, c.kind, c.operand, c.width))
            << "thread " << t << " kind " << int(c.kind) << " operand " << c.operand << " width " << c.width;
}

INSTANTIATE_TEST_SUITE_P(
    LogicalWarps, KernelShuffleTest,
    ::testing::Values(ShuffleCase{Shuffle::Index, 0, 32}, ShuffleCase{Shuffle::Index, 5, 8}, ShuffleCase{Shuffle::Index, 37, 16},
                      ShuffleCase{Shuffle::Index, -1, 4}, ShuffleCase{Shuffle::Up, 1, 32}, ShuffleCase{Shuffle::Up, 3, 8},
                      ShuffleCase{Shuffle::Up, 2, 2}, ShuffleCase{Shuffle::Down, 16, 32}, ShuffleCase{Shuffle::Down, 1, 16},
                      ShuffleCase{Shuffle::Down, 4, 4}, ShuffleCase{Shuffle::Down, 1, 1}, ShuffleCase{Shuffle::Xor, 1, 32},
                      ShuffleCase{Shuffle::Xor, 8, 8}, ShuffleCase{Shuffle::Xor, 16, 16}, ShuffleCase{Shuffle::Xor, 3, 2}));

TEST(KernelShuffleTest, PartialMasksOnlyWaitForTheirLanes) {
    // Odd lanes stay, even lanes exit at once: an xor of 2 stays among the odd lanes.
    const unsigned threads = 64;
    std::vector<int> input(threads);
    for (unsigned i = 0; i < threads; ++i) input[i] = int(i);
    KernelTest::GuardedBuffer<int> in(input), out(threads, -1);
    vexaLaunch(shuffleKernel, dim3(1), dim3(threads), 0, nullptr, in.data(), out.data(), Shuffle::Xor, 2, 32, 0xaaaaaaaau);
    KernelTest::synchronize();
    const std::vector<int> result = out.download();
    for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(result[t], t % 2 ? int(t ^ 2u) : -1) << t;
}

// Logical-warp tree reductions of 64-bit and 16-byte values (shuffled in several words).
struct Pair {
    double value;
    long long index;
};

template <int Width>
__global__ void logicalWarpReduceKernel(const double *in, Pair *out) {
    Pair mine{in[threadIdx.x], static_cast<long long>(threadIdx.x)};
    for (int offset = Width / 2; offset > 0; offset /= 2) {
        Pair other = __shfl_xor_sync(0xffffffffu, mine, offset, Width);
        if (other.value > mine.value || (other.value == mine.value && other.index < mine.index)) mine = other;
    }
    out[threadIdx.x] = mine;
}

template <int Width>
void checkLogicalWarpArgMax() {
    const unsigned threads = 128;
    std::vector<double> input(threads);
    for (unsigned i = 0; i < threads; ++i) input[i] = double((i * 7919) % 61) - 30.5;
    KernelTest::GuardedBuffer<double> in(input);
    KernelTest::GuardedBuffer<Pair> out(threads);
    vexaLaunch(logicalWarpReduceKernel<Width>, dim3(1), dim3(threads), 0, nullptr, in.data(), out.data());
    KernelTest::synchronize();
    const std::vector<Pair> result = out.download();
    for (unsigned t = 0; t < threads; ++t) {
        const unsigned first = t / Width * Width;
        unsigned best = first;
        for (unsigned i = first; i < first + Width; ++i)
            if (input[i] > input[best]) best = i;
        ASSERT_EQ(result[t].index, best) << "width " << Width << " thread " << t;
        ASSERT_EQ(result[t].value, input[best]);
    }
}

TEST(KernelLogicalWarpTest, ArgMaxOverEveryLogicalWidth) {
    checkLogicalWarpArgMax<2>();
    checkLogicalWarpArgMax<4>();
    checkLogicalWarpArgMax<8>();
    checkLogicalWarpArgMax<16>();
    checkLogicalWarpArgMax<32>();
}

__global__ void voteKernel(const int *predicates, unsigned *out) {
    const int p = predicates[threadIdx.x];
    const unsigned lane = threadIdx.x % 32;
    unsigned *o = out + threadIdx.x * 8;
    o[0] = __ballot_sync(0xffffffffu, p);
    o[1] = unsigned(__all_sync(0xffffffffu, p));
    o[2] = unsigned(__any_sync(0xffffffffu, p));
    o[3] = __match_any_sync(0xffffffffu, p % 3);
    int allSame = -1;
    o[4] = __match_all_sync(0xffffffffu, lane < 32 ? 7ull : 0ull, &allSame);
    o[5] = unsigned(allSame);
    o[6] = __reduce_add_sync(0xffffffffu, unsigned(p));
    o[7] = unsigned(__reduce_min_sync(0xffffffffu, p - 5));
}

TEST(KernelVoteTest, VotesMatchesAndReductionsAgreeWithTheHostModel) {
    const unsigned threads = 64;
    std::vector<int> predicates(threads);
    for (unsigned i = 0; i < threads; ++i) predicates[i] = i < 32 ? int(i % 5 == 0) * int(i) : 1;
    KernelTest::GuardedBuffer<int> in(predicates);
    KernelTest::GuardedBuffer<unsigned> out(threads * 8);
    vexaLaunch(voteKernel, dim3(1), dim3(threads), 0, nullptr, in.data(), out.data());
    KernelTest::synchronize();
    const std::vector<unsigned> result = out.download();
    for (unsigned t = 0; t < threads; ++t) {
        const unsigned w = t / 32 * 32;
        unsigned ballot = 0, same = 0, sum = 0;
        int minimum = 1 << 30;
        bool all = true, any = false;
        for (unsigned l = 0; l < 32; ++l) {
            const int p = predicates[w + l];
            if (p) ballot |= 1u << l;
            all = all && p;
            any = any || p;
            if (p % 3 == predicates[t] % 3) same |= 1u << l;
            sum += unsigned(p);
            minimum = std::min(minimum, p - 5);
        }
        const unsigned *o = &result[t * 8];
        EXPECT_EQ(o[0], ballot) << t;
        EXPECT_EQ(o[1], unsigned(all)) << t;
        EXPECT_EQ(o[2], unsigned(any)) << t;
        EXPECT_EQ(o[3], same) << t;
        EXPECT_EQ(o[4], 0xffffffffu) << t;
        EXPECT_EQ(o[5], 1u) << t;
        EXPECT_EQ(o[6], sum) << t;
        EXPECT_EQ(int(o[7]), minimum) << t;
    }
}

}  // namespace
