// Cooperative groups and libcu++ pipelines on the engine: warp tiles with their collectives and
// algorithms, multi-warp tiles that synchronise independently of each other, and two-stage
// cuda::pipelines with group-collective cuda::memcpy_async per warp or larger tile, against host
// references.
#include "KernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>
#include <VexaPlatform/KernelLaunch.h>

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuda/pipeline>

#include <algorithm>
#include <numeric>
#include <vector>

namespace cg = cooperative_groups;

namespace {

template <unsigned Size>
__global__ void warpTileKernel(const int *in, int *sums, int *inclusive, int *exclusive, int *down, unsigned *ranks) {
    const auto block = cg::this_thread_block();
    const auto tile = cg::tiled_partition<Size>(block);
    const unsigned t = unsigned(block.thread_rank());
    const int value = in[t];
    sums[t] = cg::reduce(tile, value, cg::plus<int>());
    inclusive[t] = cg::inclusive_scan(tile, value);
    exclusive[t] = cg::exclusive_scan(tile, value);
    down[t] = tile.shfl_down(value, 1);
    ranks[t] = unsigned(tile.thread_rank()) | unsigned(tile.meta_group_rank()) << 8 |
               (tile.ballot(value > 0) != 0 ? 1u << 20 : 0u);
}

template <unsigned Size>
void checkWarpTile() {
    const unsigned threads = 128;
    std::vector<int> input(threads);
    for (unsigned i = 0; i < threads; ++i) input[i] = int((i * 7) % 9) - 4;
    KernelTest::GuardedBuffer<int> in(input), sums(threads), inclusive(threads), exclusive(threads), down(threads);
    KernelTest::GuardedBuffer<unsigned> ranks(threads);
    vexaLaunch(warpTileKernel<Size>, dim3(1), dim3(threads), 0, nullptr, in.data(), sums.data(), inclusive.data(),
               exclusive.data(), down.data(), ranks.data());
    KernelTest::synchronize();
    const auto s = sums.download(), inc = inclusive.download(), exc = exclusive.download(), d = down.download();
    const auto r = ranks.download();
    for (unsigned t = 0; t < threads; ++t) {
        const unsigned first = t / Size * Size, rank = t % Size;
        const int total = std::accumulate(input.begin() + first, input.begin() + first + Size, 0);
        const int before = std::accumulate(input.begin() + first, input.begin() + t, 0);
        bool anyPositive = false;
        for (unsigned i = first; i < first + Size; ++i) anyPositive = anyPositive || input[i] > 0;
        ASSERT_EQ(s[t], total) << Size << " " << t;
        ASSERT_EQ(inc[t], before + input[t]) << Size << " " << t;
        ASSERT_EQ(exc[t], before) << Size << " " << t;
        ASSERT_EQ(d[t], rank + 1 < Size ? input[t + 1] : input[t]) << Size << " " << t;
        ASSERT_EQ(r[t], rank | (t / Size) << 8 | (anyPositive ? 1u << 20 : 0u)) << Size << " " << t;
    }
}

TEST(KernelCooperativeGroupsTest, WarpTilesReduceScanAndShuffleWithinThemselves) {
    checkWarpTile<2>();
    checkWarpTile<4>();
    checkWarpTile<16>();
    checkWarpTile<32>();
}

// Tile k runs k + 1 rounds of write / tile.sync() / read: tiles must not wait for each other.
template <unsigned Size>
__global__ void multiWarpTileKernel(int *out) {
    __shared__ int slots[512];
    const auto block = cg::this_thread_block();
    const auto tile = cg::tiled_partition<Size>(block);
    const unsigned t = unsigned(block.thread_rank());
    const unsigned first = unsigned(tile.meta_group_rank()) * Size;
    int total = 0;
    for (unsigned round = 0; round <= tile.meta_group_rank(); ++round) {
        slots[t] = int(t + round);
        tile.sync();
        total += slots[first + (unsigned(tile.thread_rank()) + 1) % Size];  // a neighbour's write
        tile.sync();
    }
    out[blockIdx.x * blockDim.x + t] = total;  // each block its own row
}

template <unsigned Size>
void checkMultiWarpTile() {
    KernelTest::GuardedBuffer<int> out(2 * 512);
    vexaLaunch(multiWarpTileKernel<Size>, dim3(2), dim3(512), 0, nullptr, out.data());
    KernelTest::synchronize();
    const auto got = out.download();
    for (unsigned i = 0; i < 2 * 512; ++i) {
        const unsigned t = i % 512, tile = t / Size, neighbour = tile * Size + (t % Size + 1) % Size;
        int expected = 0;
        for (unsigned round = 0; round <= tile; ++round) expected += int(neighbour + round);
        ASSERT_EQ(got[i], expected) << Size << " " << i;
    }
}

TEST(KernelCooperativeGroupsTest, MultiWarpTilesSynchroniseIndependently) {
    checkMultiWarpTile<64>();
    checkMultiWarpTile<128>();
    checkMultiWarpTile<256>();
}

// Each warp sums its rows through a two-stage block-scope pipeline, as the library's full-row
// reductions do: acquire, copy with the warp, commit, and wait for a stage before reading it.
__global__ void pipelineRowSumKernel(const float *in, float *out, int rows, int rowLength) {
    __shared__ float staging[8][2][64];
    __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> states[8];
    const auto block = cg::this_thread_block();
    const auto warp = cg::tiled_partition<32>(block);
    const unsigned w = unsigned(warp.meta_group_rank()), lane = unsigned(warp.thread_rank());
    auto pipeline = cuda::make_pipeline(warp, &states[w]);
    const int row = int(blockIdx.x) * 8 + int(w);
    if (row >= rows) return;
    const float *source = in + size_t(row) * rowLength;
    const int chunks = rowLength / 64;
    float sum = 0.0f;
    pipeline.producer_acquire();
    cuda::memcpy_async(warp, staging[w][0], source, sizeof(float) * 64, pipeline);
    pipeline.producer_commit();
    for (int chunk = 0; chunk < chunks; ++chunk) {
        if (chunk + 1 < chunks) {
            pipeline.producer_acquire();
            cuda::memcpy_async(warp, staging[w][(chunk + 1) % 2], source + (chunk + 1) * 64, sizeof(float) * 64,
                               pipeline);
            pipeline.producer_commit();
        }
        pipeline.consumer_wait();
        sum += staging[w][chunk % 2][lane] + staging[w][chunk % 2][lane + 32];
        pipeline.consumer_release();
    }
    for (int offset = 16; offset > 0; offset /= 2) sum += warp.shfl_down(sum, offset);
    if (lane == 0) out[row] = sum;
}

TEST(KernelCooperativeGroupsTest, TwoStagePipelinePerWarpMatchesHostRowSums) {
    const int rows = 20, rowLength = 64 * 5;
    std::vector<float> input(size_t(rows) * rowLength);
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(i % 29) - 14);
    KernelTest::GuardedBuffer<float> in(input), out(rows, -1.0f);
    vexaLaunch(pipelineRowSumKernel, dim3((rows + 7) / 8), dim3(256), 0, nullptr, in.data(), out.data(), rows, rowLength);
    KernelTest::synchronize();
    const auto got = out.download();
    for (int r = 0; r < rows; ++r)
        EXPECT_EQ(got[r], std::accumulate(input.begin() + size_t(r) * rowLength, input.begin() + size_t(r + 1) * rowLength,
                                          0.0f))
            << r;
    EXPECT_TRUE(out.guardsIntact());
}

// Each tile streams three rows, one after another, through one two-stage pipeline in stages of up to
// 1008 bytes, each row's first stage in the first buffer (as the staged reductions do), and writes
// every staged byte back out, each thread the bytes i = rank, rank + TileSize, ..., which other
// threads copied: the rows come back whole only if every share of a stage arrived before it was read
// and no buffer was refilled while a thread still read it. Rows take 0 to 5 stages, odd counts
// included, and end in a part stage, so tiles make different numbers of syncs; Alignment 1 copies a
// byte count.
constexpr unsigned pipelineStageBytes = 1008;  // 63 units of 16 bytes: shares of unequal size

template <unsigned TileSize, unsigned Alignment>
__global__ void pipelineTileCopyKernel(const unsigned char *in, unsigned char *out, const unsigned *rowBytes,
                                       unsigned rows, unsigned rowStride) {
    constexpr unsigned tiles = 256 / TileSize;
    alignas(16) __shared__ unsigned char staging[tiles][2][1024];
    __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> states[tiles];
    const auto tile = cg::tiled_partition<TileSize>(cg::this_thread_block());
    const unsigned t = unsigned(tile.meta_group_rank()), rank = unsigned(tile.thread_rank());
    auto pipeline = cuda::make_pipeline(tile, &states[t]);
    for (unsigned row = blockIdx.x * tiles + t; row < rows; row += gridDim.x * tiles) {
        const unsigned bytes = rowBytes[row];
        const unsigned char *source = in + size_t(row) * rowStride;
        const unsigned stages = (bytes + pipelineStageBytes - 1) / pipelineStageBytes;
        const auto stageBytes = [&](unsigned k) {
            return bytes - k * pipelineStageBytes < pipelineStageBytes ? bytes - k * pipelineStageBytes
                                                                       : pipelineStageBytes;
        };
        const auto issue = [&](unsigned k) {
            pipeline.producer_acquire();
            void *buffer = staging[t][k % 2];
            if constexpr (Alignment == 1)
                cuda::memcpy_async(tile, buffer, source + k * pipelineStageBytes, size_t(stageBytes(k)), pipeline);
            else
                cuda::memcpy_async(tile, buffer, source + k * pipelineStageBytes,
                                   cuda::aligned_size_t<Alignment>(stageBytes(k)), pipeline);
            pipeline.producer_commit();
        };
        if (stages > 0) issue(0);
        for (unsigned k = 0; k < stages; ++k) {
            if (k + 1 < stages) issue(k + 1);
            pipeline.consumer_wait();
            for (unsigned i = rank; i < stageBytes(k); i += TileSize)
                out[size_t(row) * rowStride + k * pipelineStageBytes + i] = staging[t][k % 2][i];
            pipeline.consumer_release();
        }
    }
}

template <unsigned TileSize, unsigned Alignment>
void checkPipelineTileCopy() {
    const unsigned blocks = 2, rows = 3 * blocks * 256 / TileSize, rowStride = 5 * pipelineStageBytes + 128;
    std::vector<unsigned> rowBytes(rows);
    for (unsigned r = 0; r < rows; ++r) rowBytes[r] = (r % 6) * pipelineStageBytes + (r % 3) * 3 * Alignment;
    std::vector<unsigned char> input(size_t(rows) * rowStride);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 131 + 7);
    KernelTest::GuardedBuffer<unsigned char> in(input), out(input.size(), 0xEE);
    KernelTest::GuardedBuffer<unsigned> bytes(rowBytes);
    VexaEmulation::resetKernelPathCounts();
    vexaLaunch((pipelineTileCopyKernel<TileSize, Alignment>), dim3(blocks), dim3(256), 0, nullptr,
               static_cast<const unsigned char *>(in.data()), out.data(), static_cast<const unsigned *>(bytes.data()),
               rows, rowStride);
    KernelTest::synchronize();
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    EXPECT_EQ(VexaEmulation::kernelPathCounts().blockLoop, 1u) << TileSize << " " << Alignment;
#endif
    std::vector<unsigned char> expected(input.size(), 0xEE);
    for (unsigned r = 0; r < rows; ++r)
        std::copy_n(input.begin() + size_t(r) * rowStride, rowBytes[r], expected.begin() + size_t(r) * rowStride);
    EXPECT_EQ(out.download(), expected) << TileSize << " " << Alignment;
    EXPECT_TRUE(out.guardsIntact());
}

TEST(KernelCooperativeGroupsTest, PipelineStagesOfWarpsAndLargerTilesArriveWholeAndInOrder) {
    checkPipelineTileCopy<32, 16>();
    checkPipelineTileCopy<32, 1>();
    checkPipelineTileCopy<64, 16>();
    checkPipelineTileCopy<64, 1>();
    checkPipelineTileCopy<128, 4>();
}

__global__ void groupCopyKernel(const int *in, int *out, int n) {
    __shared__ int staged[1000];
    const auto block = cg::this_thread_block();
    cg::memcpy_async(block, staged, in, sizeof(int) * size_t(n));
    cg::wait(block);
    for (int i = int(block.thread_rank()); i < n; i += int(block.size())) out[i] = staged[n - 1 - i];
}

TEST(KernelCooperativeGroupsTest, GroupMemcpyIsVisibleToTheWholeGroupAfterWait) {
    const int n = 1000;
    std::vector<int> input(n);
    std::iota(input.begin(), input.end(), 3);
    KernelTest::GuardedBuffer<int> in(input), out(n);
    vexaLaunch(groupCopyKernel, dim3(1), dim3(96), 0, nullptr, in.data(), out.data(), n);
    KernelTest::synchronize();
    std::vector<int> expected(input.rbegin(), input.rend());
    EXPECT_EQ(out.download(), expected);
}

}  // namespace
