// The per-element steps of the value-reduction kernels (exhaustive widening of every 8- and 16-bit
// pattern, the typed stores at their rounding and overflow edges, NaN propagation of maximum and
// minimum) and the row-lane kernel against a double-precision reference over random shapes.
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace VexaImplementation::CubReductionKernels;
using VexaImplementation::CubReductionInternal::planRowLanes;
using VexaImplementation::CubReductionInternal::RowLanePlan;

namespace {

template <typename T>
struct DeviceArray {
    T *data = nullptr;
    explicit DeviceArray(size_t n) { EXPECT_EQ(cudaMalloc(&data, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess); }
    DeviceArray(const std::vector<T> &host) : DeviceArray(host.size()) {
        EXPECT_EQ(cudaMemcpy(data, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceArray() { cudaFree(data); }
    std::vector<T> read(size_t n) const {
        std::vector<T> host(n);
        EXPECT_EQ(cudaMemcpy(host.data(), data, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

template <typename T>
__global__ void widenKernel(const T *input, float *output, uint32_t n) {
    for (uint32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
        output[i] = loadInputAsFp32(input[i]);
}

__global__ void storeKernel(const float *values, void *output, int32_t code, uint32_t n) {
    for (uint32_t i = threadIdx.x; i < n; i += blockDim.x)
        storeFp32AsOutputType(output, code, i, values[i]);
}

template <typename Op>
__global__ void combineKernel(const float *a, const float *b, float *out, uint32_t n, Op op) {
    for (uint32_t i = threadIdx.x; i < n; i += blockDim.x)
        out[i] = op(a[i], b[i]);
}

/// The exact value of a small float format's bit pattern (no NaN here).
double decode(uint32_t bits, int exponentBits, int mantissaBits, int bias) {
    const uint32_t mantissa = bits & ((1u << mantissaBits) - 1);
    const uint32_t exponent = (bits >> mantissaBits) & ((1u << exponentBits) - 1);
    const double sign = (bits >> (exponentBits + mantissaBits)) & 1u ? -1.0 : 1.0;
    if (exponent == 0)
        return sign * std::ldexp(static_cast<double>(mantissa), 1 - bias - mantissaBits);
    return sign * std::ldexp(static_cast<double>(mantissa + (1u << mantissaBits)), static_cast<int>(exponent) - bias -
                                                                                      mantissaBits);
}

template <typename T>
std::vector<float> widenAll(uint32_t count) {
    std::vector<T> patterns(count);
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(&patterns[i], &i, sizeof(T));
    DeviceArray<T> in(patterns);
    DeviceArray<float> out(count);
    vexaLaunch(widenKernel<T>, dim3(64), dim3(256), 0, nullptr, in.data, out.data, count);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.read(count);
}

struct FormatCase {
    const char *name;
    std::vector<float> (*widen)(uint32_t);
    uint32_t patterns;
    int exponentBits, mantissaBits, bias;
    bool hasInfinity;  // an all-ones exponent means infinity/NaN (IEEE) rather than e4m3's NaN-only 0x7F
};

}  // namespace

TEST(ReductionOperations, WideningIsExactForEveryPattern) {
    const FormatCase cases[] = {
        {"fp16", widenAll<__half>, 1u << 16, 5, 10, 15, true},
        {"bf16", widenAll<__nv_bfloat16>, 1u << 16, 8, 7, 127, true},
        {"e5m2", widenAll<__nv_fp8_e5m2>, 256, 5, 2, 15, true},
        {"e4m3", widenAll<__nv_fp8_e4m3>, 256, 4, 3, 7, false},
    };
    for (const FormatCase &f : cases) {
        SCOPED_TRACE(f.name);
        const std::vector<float> widened = f.widen(f.patterns);
        const uint32_t magnitudeMask = (1u << (f.exponentBits + f.mantissaBits)) - 1;
        const uint32_t allOnesExponent = ((1u << f.exponentBits) - 1) << f.mantissaBits;
        for (uint32_t bits = 0; bits < f.patterns; ++bits) {
            const uint32_t magnitude = bits & magnitudeMask;
            const bool negative = (bits >> (f.exponentBits + f.mantissaBits)) & 1u;
            if (f.hasInfinity && (magnitude & allOnesExponent) == allOnesExponent) {
                if (magnitude == allOnesExponent)
                    ASSERT_EQ(widened[bits], negative ? -INFINITY : INFINITY) << bits;
                else
                    ASSERT_TRUE(std::isnan(widened[bits])) << bits;
            } else if (!f.hasInfinity && magnitude == magnitudeMask) {
                ASSERT_TRUE(std::isnan(widened[bits])) << bits;
            } else {
                const double expected = decode(bits, f.exponentBits, f.mantissaBits, f.bias);
                ASSERT_EQ(static_cast<double>(widened[bits]), expected) << bits;
                ASSERT_EQ(std::signbit(widened[bits]), negative) << bits;  // -0 stays -0
            }
        }
    }
}

TEST(ReductionOperations, TypedStoresRoundAndOverflowByType) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
    struct Row {
        float value;
        uint16_t fp16, bf16;
        uint8_t e4m3, e5m2;
    };
    const Row rows[] = {
        {0.0f, 0x0000, 0x0000, 0x00, 0x00},
        {-0.0f, 0x8000, 0x8000, 0x80, 0x80},
        {1.0f, 0x3C00, 0x3F80, 0x38, 0x3C},
        {500.0f, 0x5FD0, 0x43FA, 0x7E, 0x60},  // e5m2 rounds up into the next binade,
        {-1000.0f, 0xE3D0, 0xC47A, 0xFE, 0xE4},
        {inf, 0x7C00, 0x7F80, 0x7E, 0x7C},
        {-inf, 0xFC00, 0xFF80, 0xFE, 0xFC},
        {60000.0f, 0x7B53, 0x476A, 0x7E, 0x7B},
        {61440.0f, 0x7B80, 0x4770, 0x7E, 0x7C},
        {-70000.0f, 0xFC00, 0xC789, 0xFE, 0xFC},
        {65519.0f, 0x7BFF, 0x4780, 0x7E, 0x7C},
        {65520.0f, 0x7C00, 0x4780, 0x7E, 0x7C},
        {0x1p-17f, 0x0080, 0x3700, 0x00, 0x00},
        {-0x1p-17f, 0x8080, 0xB700, 0x80, 0x80},
        {0x1.8p-17f, 0x00C0, 0x3740, 0x00, 0x01},
        {0x1.4p-16f, 0x0140, 0x37A0, 0x00, 0x01},  // 1.25 units of 2^-16 rounds down
        {0x1.8p-15f, 0x0300, 0x3840, 0x00, 0x03},  // 3 units: subnormal, exact
        {0x1.ep-15f, 0x03C0, 0x3870, 0x00, 0x04},  // 3.75 units reach the smallest normal
        {1.125f, 0x3C80, 0x3F90, 0x39, 0x3C},      // e5m2 tie to even, down
        {1.375f, 0x3D80, 0x3FB0, 0x3B, 0x3E},      // e5m2 tie to even, up
    };
    const size_t n = std::size(rows);
    std::vector<float> values;
    for (const Row &r : rows)
        values.push_back(r.value);
    values.push_back(nan);
    values.push_back(-nan);
    DeviceArray<float> in(values);
    const auto stored = [&](int32_t code, size_t bytes) {
        DeviceArray<uint8_t> out(values.size() * 4);
        EXPECT_EQ(cudaMemset(out.data, 0xA5, values.size() * 4), cudaSuccess);
        vexaLaunch(storeKernel, dim3(1), dim3(64), 0, nullptr, in.data, static_cast<void *>(out.data), code,
                   static_cast<uint32_t>(values.size()));
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<uint8_t> raw = out.read(values.size() * 4);
        std::vector<uint32_t> elements(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            uint32_t e = 0;
            std::memcpy(&e, raw.data() + i * bytes, bytes);
            elements[i] = e;
        }
        return std::make_pair(elements, raw);
    };
    const auto fp16 = stored(10, 2).first, bf16 = stored(24, 2).first, e4m3 = stored(22, 1).first,
               e5m2 = stored(23, 1).first;
    const auto fp32 = stored(11, 4).first;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].value);
        EXPECT_EQ(fp16[i], rows[i].fp16);
        EXPECT_EQ(bf16[i], rows[i].bf16);
        EXPECT_EQ(e4m3[i], rows[i].e4m3);
        EXPECT_EQ(e5m2[i], rows[i].e5m2);
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        EXPECT_EQ(fp32[i], bits);
    }
    for (size_t i = n; i < values.size(); ++i) {
        EXPECT_EQ(e4m3[i], 0x7Fu);
        EXPECT_EQ(e5m2[i], 0x7Fu);
        EXPECT_EQ(fp16[i] & 0x7C00u, 0x7C00u);
        EXPECT_NE(fp16[i] & 0x03FFu, 0u);
        EXPECT_EQ(bf16[i] & 0x7F80u, 0x7F80u);
        EXPECT_NE(bf16[i] & 0x007Fu, 0u);
    }
    // A code that is not a floating storage type leaves the buffer as it was.
    for (int32_t code : {0, 12, 19, 25}) {
        const std::vector<uint8_t> raw = stored(code, 4).second;
        for (uint8_t byte : raw)
            ASSERT_EQ(byte, 0xA5) << code;
    }
}

TEST(ReductionOperations, MaximumAndMinimumPropagateTheFirstNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
    // NaN payloads tell which operand survived.
    float nanA, nanB;
    const uint32_t payloadA = 0x7FC00001u, payloadB = 0x7FC00002u;
    std::memcpy(&nanA, &payloadA, 4);
    std::memcpy(&nanB, &payloadB, 4);
    struct Row {
        float a, b, maximum, minimum;
    };
    const Row rows[] = {
        {nanA, 1.0f, nanA, nanA}, {1.0f, nanB, nanB, nanB}, {nanA, nanB, nanA, nanA}, {-inf, -inf, -inf, -inf},
        {1.0f, 2.0f, 2.0f, 1.0f}, {-inf, inf, inf, -inf},  {nanA, -inf, nanA, nanA},  {3.0f, -5.0f, 3.0f, -5.0f},
    };
    std::vector<float> a, b;
    for (const Row &r : rows) {
        a.push_back(r.a);
        b.push_back(r.b);
    }
    DeviceArray<float> da(a), db(b), out(a.size());
    const auto run = [&](auto op) {
        vexaLaunch((combineKernel<decltype(op)>), dim3(1), dim3(32), 0, nullptr, da.data, db.data, out.data,
                   static_cast<uint32_t>(a.size()), op);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return out.read(a.size());
    };
    const std::vector<float> maximum = run(PropagatingMaximumFp32{}), minimum = run(PropagatingMinimumFp32{});
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(std::memcmp(&maximum[i], &rows[i].maximum, 4), 0) << i;
        EXPECT_EQ(std::memcmp(&minimum[i], &rows[i].minimum, 4), 0) << i;
    }
    // Zeros of opposite sign compare equal: the device's own maximum and minimum choose the zero.
    const std::vector<float> zerosA{0.0f, -0.0f, -0.0f}, zerosB{-0.0f, 0.0f, -0.0f};
    DeviceArray<float> za(zerosA), zb(zerosB), zout(zerosA.size());
    const auto runZeros = [&](auto op) {
        vexaLaunch((combineKernel<decltype(op)>), dim3(1), dim3(32), 0, nullptr, za.data, zb.data, zout.data,
                   static_cast<uint32_t>(zerosA.size()), op);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return zout.read(zerosA.size());
    };
    const std::vector<float> zeroMaximum = runZeros(PropagatingMaximumFp32{}),
                             zeroMinimum = runZeros(PropagatingMinimumFp32{});
    for (size_t i = 0; i < zerosA.size(); ++i) {
        EXPECT_EQ(std::signbit(zeroMaximum[i]), std::signbit(fmaxf(zerosA[i], zerosB[i]))) << i;
        EXPECT_EQ(std::signbit(zeroMinimum[i]), std::signbit(fminf(zerosA[i], zerosB[i]))) << i;
    }
    (void)nan;
}

TEST(ReductionRowLanes, PlanSplitsWarpsTowardsAThousandPerGrid) {
    struct Row {
        uint64_t outer, reduction, inner;
        uint32_t g;
        uint64_t lanes;
        int32_t split;
        uint32_t blocks;
    };
    const Row rows[] = {
        {4, 1000, 8, 1, 4, 8, 4},           // few lanes, long rows: eight warps each
        {64, 3, 100, 1, 256, 2, 64},        // m = 3 with only 3 index groups: 4 halves to 2
        {1000, 16, 2048, 1, 64000, 1, 8000},  // 64000 lanes, 8 per block
        {1, 0, 5, 1, 1, 1, 1},              // nothing to reduce: one warp per lane
        {1, 3, 2, 16, 1, 1, 1},             // G = 16 with R = 3: one index group
        {1, 6, 1, 1, 1, 4, 1},              // m = 6 = S: 8 halves to 4
        {1, 100, 40, 2, 3, 8, 3},           // 16 components per span: 3 lanes
        {700000, 1, 1, 1, 700000, 1, 65535},  // the grid cap
        {0, 5, 5, 1, 0, 4, 0},              // empty: zero blocks
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.outer << "x" << r.reduction << "x" << r.inner << " G" << r.g);
        const RowLanePlan plan = planRowLanes(r.outer, r.reduction, r.inner, r.g);
        EXPECT_EQ(plan.lanes, r.lanes);
        EXPECT_EQ(plan.warpSplit, r.split);
        EXPECT_EQ(plan.blocks, r.blocks);
    }
}

namespace {

struct Shape {
    uint64_t outer, reduction, inner;
};

/// Reduces [outer][reduction][inner] fp32 (or bf16-stored) values with G lanes per component into
/// fp32 outputs laid out naturally or [inner][outer], against a double reference.
template <int G>
void checkRowLanes(const Shape &s, bool innerBeforeOuter, bool maximum, std::mt19937 &random) {
    const uint64_t n = s.outer * s.reduction * s.inner, outputs = s.outer * s.inner;
    std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
    std::vector<float> x(n);
    for (float &v : x)
        v = uniform(random);
    DeviceArray<float> in(x);
    DeviceArray<float> out(outputs);
    const RowLaneGeometry geometry{s.outer, s.reduction, s.inner, innerBeforeOuter ? 1 : s.inner,
                                   innerBeforeOuter ? s.outer : 1};
    const float scale = 0.5f;
    if (maximum)
        launchDirectTiledFixedSegmentReductionForRowLanes<float, PropagatingMaximumFp32, IdentityFp32, IdentityFp32, G>(
            in.data, out.data, 11, geometry, PropagatingMaximumFp32{}, -INFINITY, IdentityFp32{}, IdentityFp32{},
            scale, nullptr);
    else
        launchDirectTiledFixedSegmentReductionForRowLanes<float, PlusFp32, AbsoluteValueFp32, IdentityFp32, G>(
            in.data, out.data, 11, geometry, PlusFp32{}, 0.0f, AbsoluteValueFp32{}, IdentityFp32{}, scale, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> result = out.read(outputs);
    for (uint64_t o = 0; o < s.outer; ++o)
        for (uint64_t c = 0; c < s.inner; ++c) {
            double expected = maximum ? -INFINITY : 0.0, bound = 0.0;
            for (uint64_t k = 0; k < s.reduction; ++k) {
                const double v = x[(o * s.reduction + k) * s.inner + c];
                expected = maximum ? std::max(expected, v) : expected + std::fabs(v);
                bound += std::fabs(v);
            }
            expected *= scale;
            const float got = result[innerBeforeOuter ? c * s.outer + o : o * s.inner + c];
            if (maximum)
                ASSERT_EQ(static_cast<double>(got), static_cast<float>(expected)) << o << "," << c;
            else  // fp32 summation bound: (R + 1) units of 2^-24 over the sum of magnitudes
                ASSERT_NEAR(got, expected, (s.reduction + 2) * 0x1p-24 * bound * scale + 1e-30) << o << "," << c;
        }
}

}  // namespace

TEST(ReductionRowLanes, MatchesADoubleReferenceOverRandomShapes) {
    std::mt19937 random(45);
    std::uniform_int_distribution<uint64_t> outerSize(1, 40), reductionSize(0, 300), innerSize(1, 70);
    for (int trial = 0; trial < 12; ++trial) {
        Shape shape{outerSize(random), reductionSize(random), innerSize(random)};
        if (trial == 0)
            shape.reduction = 0;
        SCOPED_TRACE(::testing::Message() << shape.outer << "x" << shape.reduction << "x" << shape.inner);
        const bool innerBeforeOuter = trial % 2 == 1, maximum = trial % 3 == 0;
        checkRowLanes<1>(shape, innerBeforeOuter, maximum, random);
        checkRowLanes<2>(shape, innerBeforeOuter, !maximum, random);
        checkRowLanes<4>(shape, innerBeforeOuter, maximum, random);
        checkRowLanes<8>(shape, !innerBeforeOuter, maximum, random);
        checkRowLanes<16>(shape, innerBeforeOuter, !maximum, random);
    }
    // More row lanes than one pass of the capped grid holds: blocks loop, each output written once.
    checkRowLanes<1>(Shape{600000, 2, 1}, false, true, random);
    checkRowLanes<16>(Shape{300000, 3, 3}, true, false, random);
}

TEST(ReductionRowLanes, NaNAndEmptyReductionsReachEveryOutputType) {
    // A NaN in one column of a [2][40][3] input, read by different split lanes per G.
    std::vector<float> x(2 * 40 * 3, 1.0f);
    x[(1 * 40 + 37) * 3 + 2] = std::numeric_limits<float>::quiet_NaN();
    DeviceArray<float> in(x);
    DeviceArray<float> out(6);
    const RowLaneGeometry g{2, 40, 3, 3, 1};
    launchDirectTiledFixedSegmentReductionForRowLanes<float, PropagatingMaximumFp32, IdentityFp32, IdentityFp32, 4>(
        in.data, out.data, 11, g, PropagatingMaximumFp32{}, -INFINITY, IdentityFp32{}, IdentityFp32{}, 1.0f, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> r = out.read(6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r[i], 1.0f);
    EXPECT_TRUE(std::isnan(r[5]));

    // An empty reduction stores initial x scale: -inf x 2 as e4m3 saturates, e5m2 is infinity.
    const RowLaneGeometry empty{2, 0, 3, 3, 1};
    for (const auto &[code, expected] : {std::pair<int32_t, uint8_t>{22, 0xFE}, {23, 0xFC}}) {
        DeviceArray<uint8_t> bytes(6);
        launchDirectTiledFixedSegmentReductionForRowLanes<float, PropagatingMaximumFp32, IdentityFp32, IdentityFp32,
                                                          1>(in.data, bytes.data, code, empty,
                                                             PropagatingMaximumFp32{}, -INFINITY, IdentityFp32{},
                                                             IdentityFp32{}, 2.0f, nullptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (uint8_t b : bytes.read(6))
            EXPECT_EQ(b, expected) << code;
    }
    // An empty geometry is a failed launch, reported as an exception.
    EXPECT_ANY_THROW((launchDirectTiledFixedSegmentReductionForRowLanes<float, PlusFp32, IdentityFp32, IdentityFp32, 1>(
        in.data, out.data, 11, RowLaneGeometry{0, 4, 3, 3, 1}, PlusFp32{}, 0.0f, IdentityFp32{}, IdentityFp32{}, 1.0f,
        nullptr)));
    cudaGetLastError();
}
