// CUB's device-wide calls in emulated builds: the two-phase temporary-storage protocol, stream
// order, and results against plain host references (reductions through Thrust and libcu++
// iterators, segmented reductions of both forms, scans, radix sorts, reduce-by-key, run-length encode).
#include "KernelTestSupport.h"

#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>
#include <cub/device/device_run_length_encode.cuh>
#include <cub/device/device_scan.cuh>
#include <cub/device/device_segmented_reduce.cuh>
#include <cuda/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

/// Runs a CUB call twice as the library does: a size query with null storage, then the work.
template <typename Call>
void runTwoPhase(Call call, cudaStream_t stream) {
    size_t bytes = 0;
    ASSERT_EQ(call(nullptr, bytes), cudaSuccess);
    ASSERT_GT(bytes, 0u);
    void *storage = nullptr;
    ASSERT_EQ(cudaMalloc(&storage, bytes), cudaSuccess);
    size_t tooFew = bytes - 1;
    EXPECT_EQ(call(storage, tooFew), cudaErrorInvalidValue) << "insufficient temporary storage";
    cudaGetLastError();
    ASSERT_EQ(call(storage, bytes), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaFree(storage);
}

struct StoreScaled {
    float *out;
    float scale;
    __host__ __device__ void operator()(long index, float value) const { out[index] = value * scale; }
};

struct Square {
    __host__ __device__ float operator()(float x) const { return x * x; }
};

struct Strided {
    const float *data;
    long stride;
    __host__ __device__ float operator()(long i) const { return data[i * stride]; }
};

class KernelCubDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream); }
    cudaStream_t stream = nullptr;
};

TEST_F(KernelCubDeviceTest, ReductionsMatchTheHostThroughIterators) {
    for (int n : {0, 1, 7, 255, 256, 257, 65537}) {
        std::vector<float> input(n);
        for (int i = 0; i < n; ++i) input[i] = float((i * 37) % 11) - 5.0f;  // integers: every sum is exact
        KernelTest::GuardedBuffer<float> in(std::max(n, 1)), out(3, -1.0f);
        if (n) in.upload(input);
        const float *d_in = in.data();
        float *d_out = out.data();
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::Reduce(s, b, d_in, d_out, n, ::cuda::std::plus<>{}, 0.5f, stream);
        }, stream);
        auto scaled = cuda::make_tabulate_output_iterator(StoreScaled{d_out, 2.0f}, long(1));
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::TransformReduce(s, b, d_in, scaled, static_cast<int64_t>(n),
                                                      ::cuda::std::plus<>{}, Square{}, 0.0f, stream);
        }, stream);
        // Every other element through a transform iterator over a counting iterator.
        auto strided = thrust::make_transform_iterator(thrust::counting_iterator<long>(0), Strided{d_in, 2});
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::Reduce(s, b, strided, d_out + 2, n / 2, ::cuda::maximum<>{}, -100.0f, stream);
        }, stream);
        double sum = 0.5, squares = 0;
        float maximum = -100.0f;
        for (int i = 0; i < n; ++i) {
            sum += input[i];
            squares += double(input[i]) * input[i];
        }
        for (int i = 0; i < n / 2; ++i) maximum = std::max(maximum, input[2 * i]);
        const std::vector<float> got = out.download();
        EXPECT_EQ(got[0], float(sum)) << n;
        EXPECT_EQ(got[1], float(2 * squares)) << n;
        EXPECT_EQ(got[2], maximum) << n;
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST_F(KernelCubDeviceTest, SegmentedReductionsOfBothForms) {
    const int segments = 9, size = 300;
    std::vector<int> input(segments * size);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int(i % 23) - 11;
    std::vector<int> offsets = {0, 0, 5, 300, 301, 900, 1500, 2000, 2699, 2700};  // includes empty segments
    KernelTest::GuardedBuffer<int> in(input), begin(offsets), fixed(segments, -7), ranged(segments, -7);
    const int *d_in = in.data();
    int *d_fixed = fixed.data(), *d_ranged = ranged.data(), *d_offsets = begin.data();
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceSegmentedReduce::Reduce(s, b, d_in, d_fixed, static_cast<int64_t>(segments), size,
                                                  ::cuda::std::plus<>{}, 1000, stream);
    }, stream);
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceSegmentedReduce::Reduce(s, b, d_in, d_ranged, segments, d_offsets, d_offsets + 1,
                                                  ::cuda::minimum<>{}, 1 << 20, stream);
    }, stream);
    const std::vector<int> f = fixed.download(), r = ranged.download();
    for (int s = 0; s < segments; ++s) {
        EXPECT_EQ(f[s], std::accumulate(input.begin() + s * size, input.begin() + (s + 1) * size, 1000)) << s;
        int minimum = 1 << 20;
        for (int i = offsets[s]; i < offsets[s + 1]; ++i) minimum = std::min(minimum, input[i]);
        EXPECT_EQ(r[s], minimum) << s;
    }
}

TEST_F(KernelCubDeviceTest, ScansIncludingInPlace) {
    const int n = 1000;
    std::vector<long long> input(n);
    for (int i = 0; i < n; ++i) input[i] = (i * 7) % 13 - 6;
    KernelTest::GuardedBuffer<long long> in(input), exclusive(n), inclusive(n), inPlace(input);
    const long long *d_in = in.data();
    long long *d_ex = exclusive.data(), *d_inc = inclusive.data(), *d_place = inPlace.data();
    runTwoPhase([&](void *s, size_t &b) { return cub::DeviceScan::ExclusiveSum(s, b, d_in, d_ex, n, stream); }, stream);
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceScan::InclusiveScan(s, b, d_in, d_inc, ::cuda::maximum<>{}, n, stream);
    }, stream);
    runTwoPhase([&](void *s, size_t &b) { return cub::DeviceScan::InclusiveSum(s, b, d_place, d_place, n, stream); },
                stream);
    const std::vector<long long> e = exclusive.download(), m = inclusive.download(), p = inPlace.download();
    long long running = 0, maximum = std::numeric_limits<long long>::min();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(e[i], running) << i;
        running += input[i];
        maximum = std::max(maximum, input[i]);
        ASSERT_EQ(m[i], maximum) << i;
        ASSERT_EQ(p[i], running) << i;
    }
    EXPECT_TRUE(exclusive.guardsIntact() && inclusive.guardsIntact() && inPlace.guardsIntact());
}

TEST_F(KernelCubDeviceTest, RadixSortPairsIsStableAndOrdersSignedAndFloatingKeys) {
    const int n = 5000;
    std::vector<float> keys(n);
    std::vector<unsigned> bitsKeys(n);
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) {
        keys[i] = float(int((i * 2654435761u) % 199) - 99) * 0.25f;
        bitsKeys[i] = (i * 2246822519u) ^ 0x5bd1e995u;
        values[i] = i;
    }
    keys[10] = -0.0f;
    keys[11] = 0.0f;
    keys[12] = -INFINITY;
    keys[13] = INFINITY;
    KernelTest::GuardedBuffer<float> keysIn(keys), keysOut(n);
    KernelTest::GuardedBuffer<unsigned> bitsIn(bitsKeys), bitsOut(n);
    KernelTest::GuardedBuffer<int> valuesIn(values), valuesOut(n), valuesOut2(n);
    const float *ki = keysIn.data();
    float *ko = keysOut.data();
    const int *vi = valuesIn.data();
    int *vo = valuesOut.data(), *vo2 = valuesOut2.data();
    const unsigned *bi = bitsIn.data();
    unsigned *bo = bitsOut.data();
    runTwoPhase([&](void *s, size_t &b) { return cub::DeviceRadixSort::SortPairs(s, b, ki, ko, vi, vo, n, 0, 32, stream); },
                stream);
    // Only bits [8, 20) are sorted on: a stable sort on that field.
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceRadixSort::SortPairsDescending(s, b, bi, bo, vi, vo2, n, 8, 20, stream);
    }, stream);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto byValue = [&](int a, int b) {
        const float x = keys[a] == 0.0f ? 0.0f : keys[a], y = keys[b] == 0.0f ? 0.0f : keys[b];
        return x < y;
    };
    std::stable_sort(order.begin(), order.end(), byValue);
    const std::vector<float> sorted = keysOut.download();
    const std::vector<int> permutation = valuesOut.download();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(permutation[i], order[i]) << i;
        ASSERT_EQ(std::signbit(sorted[i]), std::signbit(keys[order[i]])) << "keys move bit for bit " << i;
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return ((bitsKeys[a] >> 8) & 0xfff) > ((bitsKeys[b] >> 8) & 0xfff); });
    EXPECT_EQ(valuesOut2.download(), order);
    EXPECT_TRUE(keysOut.guardsIntact() && valuesOut.guardsIntact());
}

TEST_F(KernelCubDeviceTest, ReduceByKeyAndRunLengthEncodeFindTheRuns) {
    const std::vector<unsigned> keys = {3, 3, 3, 1, 1, 7, 3, 3, 9};
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const int n = int(keys.size());
    KernelTest::GuardedBuffer<unsigned> keysIn(keys), unique(n), uniqueRle(n), runs(2);
    KernelTest::GuardedBuffer<float> valuesIn(values), sums(n);
    KernelTest::GuardedBuffer<int> counts(n);
    const unsigned *k = keysIn.data();
    unsigned *u = unique.data(), *u2 = uniqueRle.data(), *r = runs.data();
    const float *v = valuesIn.data();
    float *s = sums.data();
    int *c = counts.data();
    runTwoPhase([&](void *t, size_t &b) {
        return cub::DeviceReduce::ReduceByKey(t, b, k, u, v, s, r, ::cuda::std::plus<>{}, n, stream);
    }, stream);
    runTwoPhase([&](void *t, size_t &b) { return cub::DeviceRunLengthEncode::Encode(t, b, k, u2, c, r + 1, n, stream); },
                stream);
    const std::vector<unsigned> runCounts = runs.download();
    EXPECT_EQ(runCounts, (std::vector<unsigned>{5, 5}));
    const std::vector<unsigned> expectedKeys = {3, 1, 7, 3, 9};
    const std::vector<unsigned> reducedKeys = unique.download(), encodedKeys = uniqueRle.download();
    EXPECT_EQ(std::vector<unsigned>(reducedKeys.begin(), reducedKeys.begin() + 5), expectedKeys);
    EXPECT_EQ(std::vector<unsigned>(encodedKeys.begin(), encodedKeys.begin() + 5), expectedKeys);
    const std::vector<float> aggregate = sums.download();
    EXPECT_EQ(std::vector<float>(aggregate.begin(), aggregate.begin() + 5), (std::vector<float>{6, 9, 6, 15, 9}));
    const std::vector<int> lengths = counts.download();
    EXPECT_EQ(std::vector<int>(lengths.begin(), lengths.begin() + 5), (std::vector<int>{3, 2, 1, 2, 1}));
}

}  // namespace
