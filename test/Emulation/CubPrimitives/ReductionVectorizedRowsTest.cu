// The vectorised direct full-row kernel against the row-lane kernel (bit-exact for maximum and
// minimum, within the fp32 summation bound for sums) over every vector width, both output layouts
// and three input types; the strategy table at its width and alignment boundaries; the typed launch
// over aligned and misaligned views of the same rows.
#include "RowReductionKernelSupport.h"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedRows.cuh"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionKernels;
using namespace VexaImplementation::CubReductionInternal;

namespace {

using RowReductionKernelSupport::DeviceArray;
using RowReductionKernelSupport::Operation;
using RowReductionKernelSupport::PlacedInput;
using RowReductionKernelSupport::withOperation;

template <typename T, int N>
void compareWithRowLanes(uint64_t outer, uint64_t reduction, bool permuted, Operation operation,
                         std::mt19937 &random) {
    const uint64_t inner = 32 * N, outputs = outer * inner;
    const PlacedInput<T> input(outer * reduction * inner, 0, random, operation != Operation::SumOfMagnitudes);
    const RowLaneGeometry g{outer, reduction, inner, permuted ? 1 : inner, permuted ? outer : 1};
    DeviceArray<float> vectorized(outputs), reference(outputs);
    const float scale = 0.75f;
    withOperation(operation, [&](auto op, float initial, auto pre) {
        launchVectorizedDirectFullRowReduction<T, decltype(op), decltype(pre), IdentityFp32, N>(
            input.data, vectorized.data, 11, g, permuted, op, initial, pre, IdentityFp32{}, scale, nullptr);
        launchDirectTiledFixedSegmentReductionForRowLanes<T, decltype(op), decltype(pre), IdentityFp32, 1>(
            input.data, reference.data, 11, g, op, initial, pre, IdentityFp32{}, scale, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = vectorized.read(), want = reference.read();
    for (uint64_t i = 0; i < outputs; ++i) {
        if (operation != Operation::SumOfMagnitudes) {
            ASSERT_TRUE(std::memcmp(&got[i], &want[i], 4) == 0 || (std::isnan(got[i]) && std::isnan(want[i])))
                << i << ": " << got[i] << " vs " << want[i];
        } else {
            // Both fold at most R values in fp32; the sum of magnitudes is at most about |want|.
            ASSERT_NEAR(got[i], want[i], 2.0 * (reduction + 1) * 0x1p-24 * std::fabs(want[i]) + 1e-30) << i;
        }
    }
}

template <int N>
void everyShape(std::mt19937 &random) {
    SCOPED_TRACE(::testing::Message() << "N=" << N);
    const struct {
        uint64_t outer, reduction;
    } shapes[] = {{1, 37}, {13, 5}, {8, 0}, {17, 64}};
    for (const auto &s : shapes)
        for (bool permuted : {false, true}) {
            SCOPED_TRACE(::testing::Message() << s.outer << "x" << s.reduction << (permuted ? " permuted" : ""));
            compareWithRowLanes<float, N>(s.outer, s.reduction, permuted, Operation::Maximum, random);
            compareWithRowLanes<float, N>(s.outer, s.reduction, permuted, Operation::SumOfMagnitudes, random);
            compareWithRowLanes<__nv_bfloat16, N>(s.outer, s.reduction, permuted, Operation::Minimum, random);
            compareWithRowLanes<__nv_fp8_e4m3, N>(s.outer, s.reduction, permuted, Operation::Maximum, random);
            compareWithRowLanes<__half, N>(s.outer, s.reduction, !permuted, Operation::SumOfMagnitudes, random);
        }
}

}  // namespace

TEST(VectorizedRowReduction, AgreesWithTheRowLaneKernelAtEveryWidth) {
    std::mt19937 random(4501);
    everyShape<1>(random);
    everyShape<2>(random);
    everyShape<4>(random);
    everyShape<8>(random);
    everyShape<16>(random);
    // More outer indices than one pass of the capped grid covers: blocks loop over groups of 8.
    compareWithRowLanes<__nv_fp8_e5m2, 1>(524280 + 21, 1, true, Operation::Maximum, random);
}

TEST(VectorizedRowReduction, LeavesTheOutputAloneForAWidthItWasNotBuiltFor) {
    DeviceArray<float> input(4 * 64), output(4 * 64);
    ASSERT_EQ(cudaMemset(input.data, 0, 4 * 64 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(output.data, 0x5A, 4 * 64 * sizeof(float)), cudaSuccess);
    launchVectorizedDirectFullRowReduction<float, PlusFp32, IdentityFp32, IdentityFp32, 1>(
        input.data, output.data, 11, RowLaneGeometry{4, 1, 64, 64, 1}, false, PlusFp32{}, 0.0f, IdentityFp32{},
        IdentityFp32{}, 1.0f, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (float v : output.read()) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au);
    }
}

TEST(VectorizedRowReduction, StrategyTableAtWidthAndAlignmentBoundaries) {
    using S = RowReductionStrategy;
    struct Row {
        uint64_t outer, inner, outputOuterStride, outputInnerStride, address;
        uint32_t elementBytes;
        S strategy;
        uint32_t width;
        bool permuted;
    };
    const Row rows[] = {
        {4, 31, 31, 1, 0x1000, 4, S::AsyncNarrow, 1, false},
        {4, 32, 32, 1, 0x1000, 4, S::VectorizedDirect, 1, false},
        {4, 33, 33, 1, 0x1000, 4, S::AsyncWide, 2, false},
        {4, 64, 64, 1, 0x1000, 2, S::VectorizedDirect, 2, false},
        {4, 128, 128, 1, 0x1000, 1, S::VectorizedDirect, 4, false},
        {4, 256, 256, 1, 0x1000, 4, S::VectorizedDirect, 8, false},
        {4, 512, 1, 4, 0x1000, 4, S::VectorizedDirect, 16, true},
        {4, 513, 513, 1, 0x1000, 4, S::AsyncGrouped, 2, false},
        {4, 1024, 1024, 1, 0x1000, 4, S::VectorizedDirectGrouped, 2, false},
        {1, 512, 1, 1, 0x1000, 4, S::VectorizedDirect, 16, false},  // one outer index: one layout
        // Alignment: min(16, N x element size) bytes.
        {4, 32, 32, 1, 0x1004, 4, S::VectorizedDirect, 1, false},
        {4, 64, 64, 1, 0x1004, 4, S::RowLanes, 1, false},
        {4, 512, 512, 1, 0x1008, 4, S::RowLanes, 1, false},
        {4, 512, 512, 1, 0x1010, 4, S::VectorizedDirect, 16, false},
        {4, 32, 32, 1, 0x1001, 2, S::RowLanes, 1, false},
        {4, 512, 512, 1, 0x1008, 1, S::RowLanes, 1, false},
        {4, 256, 1, 4, 0x1008, 1, S::VectorizedDirect, 8, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.outer << "x" << r.inner << " at 0x" << std::hex << r.address);
        const RowStrategyChoice c = chooseRowReductionStrategy(r.outer, r.inner, r.outputOuterStride,
                                                               r.outputInnerStride, r.address, r.elementBytes);
        EXPECT_EQ(c.strategy, r.strategy);
        EXPECT_EQ(c.width, r.width);
        EXPECT_EQ(c.permutedOutput, r.permuted);
    }
}

TEST(VectorizedRowReduction, TypedLaunchServesAlignedAndMisalignedViews) {
    // [3][10][128] fp32 rows read from an aligned base and from one element further on.
    const uint64_t outer = 3, reduction = 10, inner = 128, n = outer * reduction * inner;
    std::vector<float> host(n + 1);
    for (uint64_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>((i * 37) % 101) - 50.0f;
    DeviceArray<float> input(n + 1), output(outer * inner);
    ASSERT_EQ(cudaMemcpy(input.data, host.data(), host.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    for (uint64_t shift : {0, 1})
        for (bool permuted : {false, true}) {
            ValueReductionLaunch l{};
            l.input = input.data + shift;
            l.output = output.data;
            l.outputCode = 11;
            l.scale = 1.0f;
            l.walk.levels = 2;
            l.walk.reduction = reduction;
            l.walk.reductionStride = inner;
            l.walk.outputs = outer * inner;
            if (permuted) {
                l.walk.extent[0] = inner, l.walk.stride[0] = 1;
                l.walk.extent[1] = outer, l.walk.stride[1] = reduction * inner;
            } else {
                l.walk.extent[0] = outer, l.walk.stride[0] = reduction * inner;
                l.walk.extent[1] = inner, l.walk.stride[1] = 1;
            }
            l.stream = nullptr;
            launchValueReductionTyped<float>(l, PropagatingMaximumFp32{}, -INFINITY, IdentityFp32{}, IdentityFp32{});
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<float> got = output.read();
            for (uint64_t o = 0; o < outer; ++o)
                for (uint64_t c = 0; c < inner; ++c) {
                    float want = -INFINITY;
                    for (uint64_t k = 0; k < reduction; ++k)
                        want = std::max(want, host[shift + (o * reduction + k) * inner + c]);
                    ASSERT_EQ(got[permuted ? c * outer + o : o * inner + c], want) << shift << " " << o << "," << c;
                }
        }
}
