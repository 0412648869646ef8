// cub::DeviceSegmentedScan in emulated builds: the two-phase temporary-storage protocol (one byte for
// any segment, none for no segment), and inclusive and exclusive results against plain host loops for
// odd sizes, empty segments, gaps between segments, both offset widths, in-place and reversed views.
#include "KernelTestSupport.h"

#include <cub/device/device_segmented_scan.cuh>
#include <cuda/functional>
#include <cuda/std/functional>
#include <cuda/std/iterator>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int untouched = -12345;  // what the output holds where no segment writes

struct Segments {
    const char *name;
    int items;
    std::vector<uint64_t> begins, ends;
};

// Odd sizes around the emulation's and a GPU's tile widths, empty segments first, inside and last,
// and positions that lie in no segment.
const std::vector<Segments> &segmentTable() {
    static const std::vector<Segments> table = {
        {"adjacent", 1000, {0, 0, 1, 8, 8, 263, 264}, {0, 1, 8, 8, 263, 264, 1000}},
        {"gaps", 1001, {3, 20, 20, 500, 1000}, {10, 20, 277, 999, 1000}},
        {"one item", 1, {0}, {1}},
        {"all empty", 5, {0, 2, 5}, {0, 2, 5}},
    };
    return table;
}

template <typename Op>
std::vector<int> hostScan(const std::vector<int> &input, const Segments &segments, bool exclusive, Op op, int init) {
    std::vector<int> out(input.size(), untouched);
    for (size_t s = 0; s < segments.begins.size(); ++s) {
        int running = init;
        for (uint64_t i = segments.begins[s]; i < segments.ends[s]; ++i) {
            const bool first = i == segments.begins[s];
            if (exclusive) {
                out[i] = running;
                running = op(running, input[i]);
            } else {
                running = first ? input[i] : op(running, input[i]);
                out[i] = running;
            }
        }
    }
    return out;
}

class KernelCubSegmentedScanTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream); }

    /// The library's protocol: query with null storage (one byte), reserve it, run, wait.
    template <typename Call>
    void runTwoPhase(Call call) {
        size_t bytes = 0;
        ASSERT_EQ(call(nullptr, bytes), cudaSuccess);
        ASSERT_EQ(bytes, 1u);
        void *storage = nullptr;
        ASSERT_EQ(cudaMalloc(&storage, bytes), cudaSuccess);
        ASSERT_EQ(call(storage, bytes), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        cudaFree(storage);
    }

    /// Every mode and operator over every table entry with offsets of type `Offset`, each checked
    /// against the host loops, with the output's guard bands intact.
    template <typename Offset>
    void checkTable() {
        for (const Segments &segments : segmentTable()) {
            std::vector<int> input(segments.items);
            for (int i = 0; i < segments.items; ++i) input[i] = (i * 37) % 23 - 11;
            std::vector<Offset> begins(segments.begins.begin(), segments.begins.end());
            std::vector<Offset> ends(segments.ends.begin(), segments.ends.end());
            KernelTest::GuardedBuffer<int> in(input);
            KernelTest::GuardedBuffer<Offset> dBegins(begins), dEnds(ends);
            const int64_t count = static_cast<int64_t>(begins.size());
            const int *d_in = in.data();
            const Offset *d_begins = dBegins.data(), *d_ends = dEnds.data();
            for (const bool exclusive : {false, true}) {
                const auto check = [&](auto op, int init, const char *opName) {
                    KernelTest::GuardedBuffer<int> out(input.size(), untouched);
                    int *d_out = out.data();
                    runTwoPhase([&](void *s, size_t &b) {
                        return exclusive ? cub::DeviceSegmentedScan::ExclusiveSegmentedScan(
                                               s, b, d_in, d_out, d_begins, d_ends, count, op, init, stream)
                                         : cub::DeviceSegmentedScan::InclusiveSegmentedScan(
                                               s, b, d_in, d_out, d_begins, d_ends, count, op, stream);
                    });
                    EXPECT_EQ(out.download(), hostScan(input, segments, exclusive, op, init))
                        << segments.name << (exclusive ? " exclusive " : " inclusive ") << opName << " offsets of "
                        << sizeof(Offset) << " bytes";
                    EXPECT_TRUE(out.guardsIntact()) << segments.name;
                };
                check(::cuda::std::plus<>{}, exclusive ? 100 : 0, "sum");
                check(::cuda::maximum<>{}, -1000, "max");
            }
        }
    }

    cudaStream_t stream = nullptr;
};

TEST_F(KernelCubSegmentedScanTest, MatchesTheHostWithBothOffsetWidths) {
    checkTable<unsigned int>();
    checkTable<unsigned long>();
}

// Reversed views and computed offsets over fixed-length segments, as the library hands them: the
// scan runs from each segment's end towards its begin, in place.
struct FixedOffset {
    long length;
    __host__ __device__ long operator()(long segment) const { return segment * length; }
};

TEST_F(KernelCubSegmentedScanTest, ReversedInPlaceOverComputedOffsets) {
    const long segments = 5, length = 7;
    std::vector<float> values(segments * length);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 5) - 2);
    KernelTest::GuardedBuffer<float> data(values);
    float *d = data.data();
    const auto offsets = thrust::make_transform_iterator(thrust::counting_iterator<long>(0), FixedOffset{length});
    const ::cuda::std::reverse_iterator<const float *> in(d + values.size());
    const ::cuda::std::reverse_iterator<float *> out(d + values.size());
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceSegmentedScan::ExclusiveSegmentedScan(s, b, in, out, offsets, offsets + 1, segments,
                                                                ::cuda::std::plus<>{}, 0.5f, stream);
    });
    std::vector<float> expected(values.size());
    for (long s = 0; s < segments; ++s) {
        float running = 0.5f;
        for (long k = 0; k < length; ++k) {
            const size_t position = values.size() - 1 - size_t(s * length + k);
            expected[position] = running;
            running += values[position];
        }
    }
    EXPECT_EQ(data.download(), expected);
    EXPECT_TRUE(data.guardsIntact());
}

TEST_F(KernelCubSegmentedScanTest, StorageProtocolAndNoSegments) {
    KernelTest::GuardedBuffer<int> in(std::vector<int>{1, 2, 3}), out(3, untouched);
    KernelTest::GuardedBuffer<unsigned> offsets(std::vector<unsigned>{0, 3});
    const int *d_in = in.data();
    int *d_out = out.data();
    const unsigned *o = offsets.data();
    const auto inclusive = [&](void *s, size_t &b, int64_t count) {
        return cub::DeviceSegmentedScan::InclusiveSegmentedScan(s, b, d_in, d_out, o, o + 1, count,
                                                                ::cuda::std::plus<>{}, stream);
    };
    // No segment: no storage needed and nothing runs, whatever the storage arguments.
    for (const int64_t count : {int64_t(0), int64_t(-3)}) {
        size_t bytes = 99;
        EXPECT_EQ(inclusive(nullptr, bytes, count), cudaSuccess);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(inclusive(reinterpret_cast<void *>(0x10), bytes, count), cudaSuccess);
    }
    // Too little storage is refused before anything is enqueued.
    void *storage = nullptr;
    ASSERT_EQ(cudaMalloc(&storage, 1), cudaSuccess);
    size_t none = 0;
    EXPECT_EQ(inclusive(storage, none, 1), cudaErrorInvalidValue);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<int>{untouched, untouched, untouched}));
    // The work runs in stream order, after what the stream already holds.
    const std::vector<int> late = {10, 20, 30};
    ASSERT_EQ(cudaMemcpyAsync(in.data(), late.data(), sizeof(int) * 3, cudaMemcpyHostToDevice, stream), cudaSuccess);
    size_t one = 1;
    ASSERT_EQ(inclusive(storage, one, 1), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(out.download(), (std::vector<int>{10, 30, 60}));
    cudaFree(storage);
    cudaGetLastError();
}

}  // namespace
