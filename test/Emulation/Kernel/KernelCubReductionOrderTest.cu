// The combining order of the emulated device-wide reductions, bit for bit: sums fold 16 interleaved
// lanes per block of 256 and then the lanes' tree; every other operation folds each block left to
// right; block results meet in a pairwise tree. Maxima and minima must come out exactly as the
// left-to-right fold does, NaN payloads and the sign of zero included, whatever shortcut the
// emulation takes.
#include "KernelTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

#include <cub/device/device_reduce.cuh>
#include <cub/device/device_segmented_reduce.cuh>
#include <thrust/iterator/transform_iterator.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

using VexaImplementation::CubReductionKernels::PropagatingMaximumFp32;
using VexaImplementation::CubReductionKernels::PropagatingMinimumFp32;

uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float fromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

/// A maximum that keeps the later argument of two equal ones, so the sign of a zero it returns
/// depends on the order; the first NaN stays.
struct LaterOfEqualMaximum {
    static constexpr bool selectsGreaterOperand = true;
    __host__ __device__ float operator()(float a, float b) const {
        if (a != a) return a;
        if (b != b) return b;
        return a > b ? a : b;
    }
};

struct Identity {
    __host__ __device__ float operator()(float x) const { return x; }
};

/// Blocks of 256 folded left to right, then the pairwise tree, then init.
template <typename T, typename Op>
T leftToRightReference(const T *x, size_t n, Op op, T init) {
    if (n == 0) return init;
    std::vector<T> partials;
    for (size_t first = 0; first < n; first += 256) {
        T v = x[first];
        for (size_t i = first + 1; i < std::min(n, first + 256); ++i) v = op(v, x[i]);
        partials.push_back(v);
    }
    while (partials.size() > 1) {
        std::vector<T> next;
        for (size_t i = 0; i + 1 < partials.size(); i += 2) next.push_back(op(partials[i], partials[i + 1]));
        if (partials.size() % 2) next.push_back(partials.back());
        partials = next;
    }
    return op(init, partials[0]);
}

/// Blocks of 256, each as 16 interleaved lanes then the lanes' tree, then the pairwise tree, then init.
float laneSumReference(const float *x, size_t n, float init) {
    if (n == 0) return init;
    std::vector<float> partials;
    for (size_t first = 0; first < n; first += 256) {
        float lane[16];
        for (float &l : lane) l = -0.0f;
        for (size_t i = first; i < std::min(n, first + 256); ++i) lane[(i - first) % 16] += x[i];
        for (int width = 8; width >= 1; width /= 2)
            for (int j = 0; j < width; ++j) lane[j] += lane[j + width];
        partials.push_back(lane[0]);
    }
    while (partials.size() > 1) {
        std::vector<float> next;
        for (size_t i = 0; i + 1 < partials.size(); i += 2) next.push_back(partials[i] + partials[i + 1]);
        if (partials.size() % 2) next.push_back(partials.back());
        partials = next;
    }
    return init + partials[0];
}

std::vector<float> randomValues(size_t n, unsigned seed, float low, float high) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> x(n);
    for (float &v : x) v = uniform(generator);
    return x;
}

template <typename Call>
void runTwoPhase(Call call, cudaStream_t stream) {
    size_t bytes = 0;
    ASSERT_EQ(call(nullptr, bytes), cudaSuccess);
    void *storage = nullptr;
    ASSERT_EQ(cudaMalloc(&storage, bytes), cudaSuccess);
    ASSERT_EQ(call(storage, bytes), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    cudaFree(storage);
}

class KernelCubReductionOrderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream); }

    /// Whole-array and segmented (segments of 600 through a transform iterator) results of `op`
    /// against the left-to-right reference, bit for bit.
    template <typename Op>
    void expectLeftToRightBits(const char *opName, const std::vector<float> &x, Op op, float init) {
        SCOPED_TRACE(opName);
        const size_t segment = 600, segments = x.size() / segment;
        KernelTest::GuardedBuffer<float> in(x), whole(1), perSegment(segments);
        const float *d_in = in.data();
        float *d_whole = whole.data(), *d_segments = perSegment.data();
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::Reduce(s, b, d_in, d_whole, static_cast<int64_t>(x.size()), op, init, stream);
        }, stream);
        const auto converted = thrust::make_transform_iterator(d_in, Identity{});
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceSegmentedReduce::Reduce(s, b, converted, d_segments, static_cast<int64_t>(segments),
                                                      static_cast<int>(segment), op, init, stream);
        }, stream);
        EXPECT_EQ(bitsOf(whole.download()[0]), bitsOf(leftToRightReference(x.data(), x.size(), op, init)));
        const std::vector<float> got = perSegment.download();
        for (size_t s = 0; s < segments; ++s)
            EXPECT_EQ(bitsOf(got[s]), bitsOf(leftToRightReference(x.data() + s * segment, segment, op, init)))
                << "segment " << s;
    }

    cudaStream_t stream = nullptr;
};

}  // namespace

TEST_F(KernelCubReductionOrderTest, MaximaAndMinimaKeepTheLeftToRightBits) {
    const float inf = std::numeric_limits<float>::infinity();
    const float quiet1 = fromBits(0x7fc00001u), quiet2 = fromBits(0xffc00002u), signalling = fromBits(0x7f800003u);
    const size_t n = 4 * 600 + 37;  // whole blocks, a tail block, and segments that end mid-block
    struct Case {
        const char *name;
        std::vector<float> values;
    };
    std::vector<Case> cases;
    {
        // Repeated extremes and zeros of both signs at block edges: the extreme is not zero.
        std::vector<float> x = randomValues(n, 1, -1.0f, 1.0f);
        for (size_t i : {10u, 255u, 256u, 599u, 600u, 1800u}) x[i] = 2.0f;
        for (size_t i : {11u, 257u, 511u, 512u, 1199u, 1200u}) x[i] = -2.0f;
        for (size_t i : {254u, 767u, 768u, 1023u}) x[i] = (i % 2) ? 0.0f : -0.0f;
        cases.push_back({"nonzero extremes with ties", x});
    }
    {
        // Only zeros: which sign wins depends on the order alone.
        std::vector<float> x(n);
        for (size_t i = 0; i < n; ++i) x[i] = (i * 7 % 5) < 2 ? -0.0f : 0.0f;
        cases.push_back({"zeros of both signs", x});
    }
    {
        // The maximum is a zero (the rest negative), the minimum a zero in the second half.
        std::vector<float> x = randomValues(n, 2, -1.0f, -0.5f);
        for (size_t i : {0u, 255u, 256u, 300u, 1535u, 1536u, 2436u}) x[i] = (i % 3) ? -0.0f : 0.0f;
        for (size_t i = 1200; i < n; ++i) x[i] = -x[i];
        cases.push_back({"zero extremes among nonzeros", x});
    }
    {
        // Many zeros as every block's extreme, of one sign in each segment (+0 in some, -0 in others).
        std::vector<float> x = randomValues(n, 5, -1.0f, -0.5f);
        for (size_t i = 0; i < n; i += 3) x[i] = (i / 600) % 2 ? -0.0f : 0.0f;
        for (size_t i = 1200; i < n; ++i) x[i] = -x[i];
        cases.push_back({"zeros of one sign in each block", x});
    }
    {
        // NaNs of different payloads in different blocks, one in the tail.
        std::vector<float> x = randomValues(n, 3, -1.0f, 1.0f);
        x[256] = quiet1;
        x[767] = quiet2;
        x[1024] = signalling;
        x[n - 1] = quiet2;
        x[1300] = -0.0f;
        x[1301] = 0.0f;
        cases.push_back({"NaN payloads", x});
    }
    {
        std::vector<float> x = randomValues(n, 4, -1.0f, 1.0f);
        x[300] = inf;
        x[301] = -inf;
        x[900] = inf;
        x[2000] = -inf;
        cases.push_back({"infinities", x});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectLeftToRightBits("cuda::maximum", c.values, ::cuda::maximum<>{}, -inf);
        expectLeftToRightBits("cuda::minimum", c.values, ::cuda::minimum<>{}, inf);
        expectLeftToRightBits("propagating maximum", c.values, PropagatingMaximumFp32{}, -inf);
        expectLeftToRightBits("propagating minimum", c.values, PropagatingMinimumFp32{}, inf);
        expectLeftToRightBits("later of equal maximum", c.values, LaterOfEqualMaximum{}, -inf);
    }
}

TEST_F(KernelCubReductionOrderTest, DoubleMaximaAndMinimaKeepTheLeftToRightBits) {
    // Doubles take their own vector width: whole blocks, a tail block, NaN payloads, zeros.
    const double inf = std::numeric_limits<double>::infinity();
    const size_t n = 3 * 256 + 45;
    std::mt19937 generator(6);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> ties(n), nans(n), zeros(n);
    for (size_t i = 0; i < n; ++i) {
        ties[i] = nans[i] = uniform(generator);
        zeros[i] = (i * 7 % 5) < 2 ? -0.0 : 0.0;
    }
    for (size_t i : {3u, 300u, 800u}) ties[i] = 3.0;
    for (size_t i : {4u, 301u, 810u}) ties[i] = -3.0;
    uint64_t payload = 0x7ff8000000000011ull;
    std::memcpy(&nans[400], &payload, sizeof payload);
    payload = 0xfff8000000000022ull;
    std::memcpy(&nans[n - 2], &payload, sizeof payload);
    for (const std::vector<double> *x : {&ties, &nans, &zeros}) {
        KernelTest::GuardedBuffer<double> in(*x), out(2);
        const double *d_in = in.data();
        double *d_out = out.data();
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::Reduce(s, b, d_in, d_out, static_cast<int64_t>(n), ::cuda::maximum<>{}, -inf,
                                             stream);
        }, stream);
        runTwoPhase([&](void *s, size_t &b) {
            return cub::DeviceReduce::Reduce(s, b, d_in, d_out + 1, static_cast<int64_t>(n), ::cuda::minimum<>{}, inf,
                                             stream);
        }, stream);
        const std::vector<double> got = out.download();
        const double expected[2] = {leftToRightReference(x->data(), n, ::cuda::maximum<>{}, -inf),
                                    leftToRightReference(x->data(), n, ::cuda::minimum<>{}, inf)};
        EXPECT_EQ(std::memcmp(&got[0], &expected[0], sizeof(double)), 0) << "maximum " << got[0];
        EXPECT_EQ(std::memcmp(&got[1], &expected[1], sizeof(double)), 0) << "minimum " << got[1];
    }
}

TEST_F(KernelCubReductionOrderTest, SumsFoldInterleavedLanesWhateverTheAlignment) {
    // Magnitudes spread over many binades, so every change of order shows in the low bits.
    std::vector<float> x = randomValues(70000 + 1, 5, -1.0f, 1.0f);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(x[i], static_cast<int>(i * 13 % 29) - 14);
    KernelTest::GuardedBuffer<float> in(x), out(1);
    for (size_t n : {1u, 15u, 16u, 17u, 255u, 256u, 257u, 1000u, 70000u}) {
        for (size_t offset : {0u, 1u}) {  // offset 1: the data no longer 16-byte aligned
            SCOPED_TRACE(testing::Message() << n << " items from offset " << offset);
            const float *d_in = in.data() + offset;
            float *d_out = out.data();
            runTwoPhase([&](void *s, size_t &b) {
                return cub::DeviceReduce::Sum(s, b, d_in, d_out, static_cast<int64_t>(n), stream);
            }, stream);
            EXPECT_EQ(bitsOf(out.download()[0]), bitsOf(laneSumReference(x.data() + offset, n, 0.0f)));
        }
    }

    // Segments through a transform iterator, each its own lanes and tree; negative zeros stay.
    const size_t segment = 4100, segments = 3;
    std::vector<float> y(x.begin(), x.begin() + segment * segments);
    std::fill(y.begin() + 2 * segment, y.end(), -0.0f);
    KernelTest::GuardedBuffer<float> yIn(y), sums(segments);
    const auto converted = thrust::make_transform_iterator(static_cast<const float *>(yIn.data()), Identity{});
    float *d_sums = sums.data();
    runTwoPhase([&](void *s, size_t &b) {
        return cub::DeviceSegmentedReduce::Reduce(s, b, converted, d_sums, static_cast<int64_t>(segments),
                                                  static_cast<int>(segment), ::cuda::std::plus<>{}, -0.0f, stream);
    }, stream);
    const std::vector<float> got = sums.download();
    for (size_t s = 0; s < segments; ++s)
        EXPECT_EQ(bitsOf(got[s]), bitsOf(laneSumReference(y.data() + s * segment, segment, -0.0f))) << s;
    EXPECT_EQ(bitsOf(got[2]), bitsOf(-0.0f));
}
