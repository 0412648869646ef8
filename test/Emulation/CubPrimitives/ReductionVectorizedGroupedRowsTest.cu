// The vectorised direct grouped full-row kernel (rows of 1024, 2048, 4096 components) against the
// row-lane kernel (bit-exact for maximum and minimum, within the fp32 summation bound for sums) over
// every group size, both output layouts and four input types; its width guard; the strategy rows
// around it; the typed launch over aligned and misaligned views of the same rows.
#include "RowReductionKernelSupport.h"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRows.cuh"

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

template <typename T, int W>
void compareWithRowLanes(uint64_t outer, uint64_t reduction, bool innerMajor, Operation operation,
                         std::mt19937 &random) {
    const uint64_t inner = 512 * W, outputs = outer * inner;
    const PlacedInput<T> input(outer * reduction * inner, 0, random, operation != Operation::SumOfMagnitudes);
    const RowLaneGeometry g{outer, reduction, inner, innerMajor ? 1 : inner, innerMajor ? outer : 1};
    DeviceArray<float> grouped(outputs), reference(outputs);
    const float scale = 0.75f;
    withOperation(operation, [&](auto op, float initial, auto pre) {
        launchVectorizedDirectGroupedFullRowReduction<T, decltype(op), decltype(pre), IdentityFp32, W, 16>(
            input.data, grouped.data, 11, g, op, initial, pre, IdentityFp32{}, scale, nullptr);
        launchDirectTiledFixedSegmentReductionForRowLanes<T, decltype(op), decltype(pre), IdentityFp32, 1>(
            input.data, reference.data, 11, g, op, initial, pre, IdentityFp32{}, scale, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> got = grouped.read(), want = reference.read();
    for (uint64_t i = 0; i < outputs; ++i) {
        if (operation != Operation::SumOfMagnitudes) {
            ASSERT_TRUE(std::memcmp(&got[i], &want[i], 4) == 0 || (std::isnan(got[i]) && std::isnan(want[i])))
                << i << ": " << got[i] << " vs " << want[i];
        } else {
            ASSERT_NEAR(got[i], want[i], 2.0 * (reduction + 1) * 0x1p-24 * std::fabs(want[i]) + 1e-30) << i;
        }
    }
}

template <int W>
void everyShape(std::mt19937 &random) {
    SCOPED_TRACE(::testing::Message() << "W=" << W);
    // Outer counts that do and do not fill the last block's groups; an empty reduction.
    const struct {
        uint64_t outer, reduction;
    } shapes[] = {{1, 9}, {5, 3}, {8, 0}};
    for (const auto &s : shapes)
        for (bool innerMajor : {false, true}) {
            SCOPED_TRACE(::testing::Message() << s.outer << "x" << s.reduction << (innerMajor ? " inner-major" : ""));
            compareWithRowLanes<float, W>(s.outer, s.reduction, innerMajor, Operation::Maximum, random);
            compareWithRowLanes<float, W>(s.outer, s.reduction, innerMajor, Operation::SumOfMagnitudes, random);
            compareWithRowLanes<__nv_bfloat16, W>(s.outer, s.reduction, innerMajor, Operation::Minimum, random);
            compareWithRowLanes<__nv_fp8_e4m3, W>(s.outer, s.reduction, innerMajor, Operation::Maximum, random);
            compareWithRowLanes<__half, W>(s.outer, s.reduction, innerMajor, Operation::SumOfMagnitudes, random);
        }
}

}  // namespace

TEST(VectorizedGroupedRowReduction, AgreesWithTheRowLaneKernelForEveryGroupSize) {
    std::mt19937 random(4503);
    everyShape<2>(random);
    everyShape<4>(random);
    everyShape<8>(random);
    compareWithRowLanes<__nv_fp8_e5m2, 8>(3, 2, false, Operation::Maximum, random);
}

TEST(VectorizedGroupedRowReduction, LeavesTheOutputAloneForAWidthItWasNotBuiltFor) {
    DeviceArray<float> input(2 * 2048), output(2 * 2048);
    ASSERT_EQ(cudaMemset(input.data, 0, 2 * 2048 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(output.data, 0x5A, 2 * 2048 * sizeof(float)), cudaSuccess);
    launchVectorizedDirectGroupedFullRowReduction<float, PlusFp32, IdentityFp32, IdentityFp32, 2, 16>(
        input.data, output.data, 11, RowLaneGeometry{2, 1, 2048, 2048, 1}, PlusFp32{}, 0.0f, IdentityFp32{},
        IdentityFp32{}, 1.0f, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (float v : output.read()) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au);
    }
}

TEST(VectorizedGroupedRowReduction, StrategyRowsAroundTheGroupedWidths) {
    using S = RowReductionStrategy;
    struct Row {
        uint64_t inner;
        bool innerMajor;
        uint64_t address;
        S strategy;
        uint32_t width;
    };
    const Row rows[] = {
        {1023, false, 0x1000, S::AsyncGrouped, 2},
        {1024, false, 0x1000, S::VectorizedDirectGrouped, 2},
        {1025, false, 0x1000, S::AsyncGrouped, 4},
        {2048, false, 0x1000, S::VectorizedDirectGrouped, 4},
        {4095, false, 0x1000, S::AsyncGrouped, 8},
        {4096, false, 0x1000, S::VectorizedDirectGrouped, 8},
        {4097, false, 0x1000, S::ShardRanges, 16},
        // 16-byte loads: a base off that boundary stays on the row lanes.
        {1024, false, 0x1008, S::RowLanes, 1},
        {4096, false, 0x1002, S::RowLanes, 1},
        // [inner][outer] output of more than 512 components: the shared transpose.
        {2048, true, 0x1000, S::WideComponentTranspose, 16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.inner << " at 0x" << std::hex << r.address);
        const RowStrategyChoice c =
            chooseRowReductionStrategy(4, r.inner, r.innerMajor ? 1 : r.inner, r.innerMajor ? 4 : 1, r.address, 2);
        EXPECT_EQ(c.strategy, r.strategy);
        EXPECT_EQ(c.width, r.width);
    }
}

TEST(VectorizedGroupedRowReduction, TypedLaunchServesAlignedAndMisalignedViews) {
    // [3][4][1024] fp32 rows read from an aligned base and from one element further on.
    const uint64_t outer = 3, reduction = 4, inner = 1024, n = outer * reduction * inner;
    std::vector<float> host(n + 1);
    for (uint64_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>((i * 37) % 101) - 50.0f;
    DeviceArray<float> input(n + 1), output(outer * inner);
    ASSERT_EQ(cudaMemcpy(input.data, host.data(), host.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    for (uint64_t shift : {0, 1}) {
        ValueReductionLaunch l{};
        l.input = input.data + shift;
        l.output = output.data;
        l.outputCode = 11;
        l.scale = 1.0f;
        l.walk.levels = 2;
        l.walk.reduction = reduction;
        l.walk.reductionStride = inner;
        l.walk.outputs = outer * inner;
        l.walk.extent[0] = outer, l.walk.stride[0] = reduction * inner;
        l.walk.extent[1] = inner, l.walk.stride[1] = 1;
        l.stream = nullptr;
        launchValueReductionTyped<float>(l, PlusFp32{}, 0.0f, IdentityFp32{}, AdditiveFinalizeFp32{1.0f, false});
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> got = output.read();
        // Integers: every summation order gives the exact sum.
        for (uint64_t o = 0; o < outer; ++o)
            for (uint64_t c = 0; c < inner; ++c) {
                float want = 0.0f;
                for (uint64_t k = 0; k < reduction; ++k)
                    want += host[shift + (o * reduction + k) * inner + c];
                ASSERT_EQ(got[o * inner + c], want) << shift << " " << o << "," << c;
            }
    }
}
