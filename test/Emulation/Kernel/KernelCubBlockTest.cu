// The toolkit's CUB block and warp primitives on the emulation's fibers: block reductions (both
// algorithms), block scans, logical-warp reductions and scans, and a block radix sort, each against a
// plain host reference.
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/block/block_radix_sort.cuh>
#include <cub/block/block_reduce.cuh>
#include <cub/block/block_scan.cuh>
#include <cub/warp/warp_reduce.cuh>
#include <cub/warp/warp_scan.cuh>

#include <algorithm>
#include <numeric>

namespace {

template <int Threads, cub::BlockReduceAlgorithm Algorithm>
__global__ void blockReduceKernel(const int *in, int *sums, int *maxima, int validItems) {
    using Reduce = cub::BlockReduce<int, Threads, Algorithm>;
    __shared__ typename Reduce::TempStorage storage;
    const int value = in[blockIdx.x * Threads + threadIdx.x];
    const int sum = Reduce(storage).Sum(value, validItems);
    __syncthreads();
    const int maximum = Reduce(storage).Reduce(value, ::cuda::maximum<>{});
    if (threadIdx.x == 0) {
        sums[blockIdx.x] = sum;
        maxima[blockIdx.x] = maximum;
    }
}

template <int Threads, cub::BlockReduceAlgorithm Algorithm>
void checkBlockReduce(int validItems) {
    const int blocks = 5;
    std::vector<int> input(blocks * Threads);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int((i * 2654435761u) % 1000) - 500;
    KernelTest::GuardedBuffer<int> in(input), sums(blocks), maxima(blocks);
    vexaLaunch((blockReduceKernel<Threads, Algorithm>), dim3(blocks), dim3(Threads), 0, nullptr, in.data(), sums.data(),
               maxima.data(), validItems);
    KernelTest::synchronize();
    const std::vector<int> s = sums.download(), m = maxima.download();
    for (int b = 0; b < blocks; ++b) {
        const auto first = input.begin() + b * Threads;
        EXPECT_EQ(s[b], std::accumulate(first, first + validItems, 0)) << "block " << b << " of " << Threads;
        EXPECT_EQ(m[b], *std::max_element(first, first + Threads)) << "block " << b << " of " << Threads;
    }
}

TEST(KernelCubBlockTest, BlockReduceMatchesHostForEachAlgorithmAndPartialTiles) {
    checkBlockReduce<256, cub::BLOCK_REDUCE_WARP_REDUCTIONS>(256);
    checkBlockReduce<256, cub::BLOCK_REDUCE_WARP_REDUCTIONS>(77);
    checkBlockReduce<128, cub::BLOCK_REDUCE_RAKING>(128);
    checkBlockReduce<96, cub::BLOCK_REDUCE_RAKING>(65);
    checkBlockReduce<1024, cub::BLOCK_REDUCE_RAKING_COMMUTATIVE_ONLY>(1024);
    checkBlockReduce<32, cub::BLOCK_REDUCE_WARP_REDUCTIONS>(7);
}

template <int Threads, cub::BlockScanAlgorithm Algorithm>
__global__ void blockScanKernel(const int *in, int *exclusive, int *inclusive, int *aggregates) {
    using Scan = cub::BlockScan<int, Threads, Algorithm>;
    __shared__ typename Scan::TempStorage storage;
    const int value = in[blockIdx.x * Threads + threadIdx.x];
    int aggregate = 0;
    Scan(storage).ExclusiveSum(value, exclusive[blockIdx.x * Threads + threadIdx.x], aggregate);
    __syncthreads();
    Scan(storage).InclusiveScan(value, inclusive[blockIdx.x * Threads + threadIdx.x], ::cuda::maximum<>{});
    if (threadIdx.x == Threads - 1) aggregates[blockIdx.x] = aggregate;
}

template <int Threads, cub::BlockScanAlgorithm Algorithm>
void checkBlockScan() {
    const int blocks = 3;
    std::vector<int> input(blocks * Threads);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int((i * 40503u) % 201) - 100;
    KernelTest::GuardedBuffer<int> in(input), exclusive(input.size()), inclusive(input.size()), aggregates(blocks);
    vexaLaunch((blockScanKernel<Threads, Algorithm>), dim3(blocks), dim3(Threads), 0, nullptr, in.data(),
               exclusive.data(), inclusive.data(), aggregates.data());
    KernelTest::synchronize();
    const std::vector<int> e = exclusive.download(), m = inclusive.download(), a = aggregates.download();
    for (int b = 0; b < blocks; ++b) {
        int running = 0, maximum = std::numeric_limits<int>::min();
        for (int t = 0; t < Threads; ++t) {
            const int i = b * Threads + t;
            ASSERT_EQ(e[i], running) << "exclusive " << i << " of " << Threads;
            running += input[i];
            maximum = std::max(maximum, input[i]);
            ASSERT_EQ(m[i], maximum) << "inclusive max " << i << " of " << Threads;
        }
        EXPECT_EQ(a[b], running);
    }
}

TEST(KernelCubBlockTest, BlockScanMatchesHostForEachAlgorithm) {
    checkBlockScan<256, cub::BLOCK_SCAN_WARP_SCANS>();
    checkBlockScan<128, cub::BLOCK_SCAN_RAKING>();
    checkBlockScan<64, cub::BLOCK_SCAN_RAKING_MEMOIZE>();
    checkBlockScan<1024, cub::BLOCK_SCAN_WARP_SCANS>();
}

// Logical warps of 2 to 16 lanes reduce and scan floating-point values independently.
template <int Lanes>
__global__ void logicalWarpKernel(const double *in, double *sums, double *scans) {
    using Reduce = cub::WarpReduce<double, Lanes>;
    using Scan = cub::WarpScan<double, Lanes>;
    __shared__ typename Reduce::TempStorage reduceStorage[256 / Lanes];
    __shared__ typename Scan::TempStorage scanStorage[256 / Lanes];
    const int warp = threadIdx.x / Lanes;
    const double value = in[threadIdx.x];
    const double sum = Reduce(reduceStorage[warp]).Sum(value);
    if (threadIdx.x % Lanes == 0) sums[warp] = sum;
    Scan(scanStorage[warp]).InclusiveSum(value, scans[threadIdx.x]);
}

template <int Lanes>
void checkLogicalWarp() {
    std::vector<double> input(256);
    for (int i = 0; i < 256; ++i) input[i] = (i % 13) * 0.5 - 3.0;  // sums are exact in fp64
    KernelTest::GuardedBuffer<double> in(input), sums(256 / Lanes), scans(256);
    vexaLaunch(logicalWarpKernel<Lanes>, dim3(1), dim3(256), 0, nullptr, in.data(), sums.data(), scans.data());
    KernelTest::synchronize();
    const std::vector<double> s = sums.download(), c = scans.download();
    for (int w = 0; w < 256 / Lanes; ++w) {
        double running = 0;
        for (int l = 0; l < Lanes; ++l) {
            running += input[w * Lanes + l];
            ASSERT_EQ(c[w * Lanes + l], running) << "lanes " << Lanes << " thread " << w * Lanes + l;
        }
        ASSERT_EQ(s[w], running) << "lanes " << Lanes << " warp " << w;
    }
}

TEST(KernelCubBlockTest, LogicalWarpReductionsAndScans) {
    checkLogicalWarp<2>();
    checkLogicalWarp<4>();
    checkLogicalWarp<8>();
    checkLogicalWarp<16>();
    checkLogicalWarp<32>();
}

__global__ void blockRadixSortKernel(unsigned *keys, int *values) {
    using Sort = cub::BlockRadixSort<unsigned, 128, 4, int>;
    __shared__ typename Sort::TempStorage storage;
    unsigned k[4];
    int v[4];
    for (int i = 0; i < 4; ++i) {
        k[i] = keys[threadIdx.x * 4 + i];
        v[i] = values[threadIdx.x * 4 + i];
    }
    Sort(storage).Sort(k, v);
    for (int i = 0; i < 4; ++i) {
        keys[threadIdx.x * 4 + i] = k[i];
        values[threadIdx.x * 4 + i] = v[i];
    }
}

TEST(KernelCubBlockTest, BlockRadixSortIsAStableKeyValueSort) {
    const int n = 512;
    std::vector<unsigned> keys(n);
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) {
        keys[i] = (unsigned(i) * 2246822519u) % 97u * 1000003u;
        values[i] = i;
    }
    KernelTest::GuardedBuffer<unsigned> k(keys);
    KernelTest::GuardedBuffer<int> v(values);
    vexaLaunch(blockRadixSortKernel, dim3(1), dim3(128), 0, nullptr, k.data(), v.data());
    KernelTest::synchronize();
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    const std::vector<unsigned> sortedKeys = k.download();
    const std::vector<int> sortedValues = v.download();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(sortedKeys[i], keys[order[i]]) << i;
        ASSERT_EQ(sortedValues[i], order[i]) << i;
    }
}

}  // namespace
