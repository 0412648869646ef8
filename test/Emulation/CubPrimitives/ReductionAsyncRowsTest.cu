// The staged full-row reductions: the stage plans of the narrow, wide and grouped launchers; the
// trailing rows narrow types read directly, the sum of squares' single rounding, and the geometries
// without a stage plan against the host model (the families' own checks at every offset, width and
// input type are ReductionAsync<Family>RowsTest.cu); the typed launch picks the staged kernels.
#include "AsyncRowReductionCheck.h"

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionStagePlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionKernels;
using namespace VexaImplementation::CubReductionInternal;
using namespace RowReductionKernelSupport;
using namespace AsyncRowReductionCheck;

namespace {

TEST(AsyncRowStagePlan, ReproducesTheWorkedTables) {
    struct Row {
        uint32_t elementBytes;
        uint64_t stageBytes, inner, reduction, rows, alignment;  // rows 0: no plan
    };
    const Row rows[] = {
        // One warp's 2048-byte stage (narrow rows).
        {4, 2048, 2, 10000, 256, 16},
        {4, 2048, 3, 10000, 168, 16},
        {4, 2048, 17, 10000, 28, 16},
        {4, 2048, 31, 10000, 16, 16},
        {2, 2048, 3, 10000, 336, 16},
        {2, 2048, 31, 10000, 32, 16},
        {1, 2048, 3, 10000, 672, 16},
        {1, 2048, 31, 10000, 64, 16},
        {4, 2048, 5, 7, 4, 16},
        {2, 2048, 7, 5, 4, 8},
        {4, 2048, 3, 1, 1, 4},
        {4, 2048, 2, 1, 1, 8},
        {2, 2048, 3, 1, 0, 0},
        {2, 2048, 2, 1, 1, 4},
        {1, 2048, 3, 2, 0, 0},
        {1, 2048, 3, 3, 0, 0},
        {1, 2048, 3, 4, 4, 4},
        // Wide rows.
        {4, 2048, 33, 100000, 12, 16},
        {4, 2048, 33, 7, 4, 16},
        {4, 2048, 63, 100000, 8, 16},
        {4, 2048, 129, 100000, 2, 8},
        {4, 2048, 300, 100000, 1, 16},
        {4, 2048, 511, 5, 1, 4},
        {2, 2048, 33, 100000, 24, 16},
        {2, 2048, 33, 7, 4, 8},
        {2, 2048, 257, 100000, 2, 4},
        {2, 2048, 511, 2, 2, 4},
        {2, 2048, 511, 1, 0, 0},
        {1, 2048, 33, 7, 4, 4},
        {1, 2048, 129, 100000, 8, 8},
        {1, 2048, 300, 100000, 4, 16},
        {1, 2048, 511, 4, 4, 4},
        {1, 2048, 511, 3, 0, 0},
        {1, 2048, 511, 1, 0, 0},
        // Groups of 2, 4 and 8 warps.
        {4, 4096, 513, 9, 1, 4},
        {4, 4096, 600, 9, 1, 16},
        {4, 8192, 1500, 9, 1, 16},
        {4, 16384, 4095, 9, 1, 4},
        {2, 4096, 513, 100000, 2, 4},
        {2, 4096, 600, 100000, 3, 16},
        {2, 16384, 4095, 3, 2, 4},
        // No rows: an empty reduction, or a row longer than the stage.
        {4, 2048, 3, 0, 0, 0},
        {4, 2048, 513, 10, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.elementBytes << "-byte W=" << r.inner << " R=" << r.reduction
                                          << " stage " << r.stageBytes);
        const AsyncStagePlan plan = planAsyncRowStages(r.inner, r.reduction, r.elementBytes, r.stageBytes);
        EXPECT_EQ(plan.rowsPerStage, r.rows);
        EXPECT_EQ(plan.copyAlignment, r.alignment);
        EXPECT_EQ(plan.staged(), r.rows != 0);
    }
}

}  // namespace

// fp16, bf16 and fp8 rows whose copied bytes would not be whole 4-byte words leave up to 3
// trailing rows to direct reads, which the lanes take from the first lane on. That moves rows to
// other lanes than a stage would give them, so 16-bit sums of values spread over many binades
// differ in the last bits (fp8 values add exactly in any order, so for them the check is that the
// trailing rows are read at all).
TEST(AsyncRowReduction, NarrowTypesReadTheirTrailingRowsDirectly) {
    const auto check = [](auto tag, auto lanes, uint64_t reduction, uint64_t inner, uint64_t offsetBytes) {
        using T = decltype(tag);
        constexpr int L = decltype(lanes)::value;
        std::mt19937 random(4606 + reduction + offsetBytes);
        if (sizeof(T) == 2)
            EXPECT_GT((outputsThatDiffer<T, Family::Narrow, L>(random, 13, reduction, inner, offsetBytes,
                                                               Operation::SumOfMagnitudes, HostModel{false, false},
                                                               true)),
                      0u)
                << "the inputs must tell the two orders apart (" << sizeof(T) << "-byte, L=" << L << ")";
        checkAgainstHostFold<T, Family::Narrow, L, Operation::SumOfMagnitudes>(13, reduction, inner, offsetBytes, false,
                                                                              random, true);
    };
    check(__half{}, std::integral_constant<int, 4>{}, 301, 3, 0);
    check(__nv_bfloat16{}, std::integral_constant<int, 8>{}, 299, 3, 2);
    check(__nv_fp8_e4m3{}, std::integral_constant<int, 8>{}, 302, 3, 1);
    check(__nv_fp8_e5m2{}, std::integral_constant<int, 16>{}, 303, 2, 3);
}

// Each square enters the sum with one rounding (a fused multiply-add) in every staged family:
// float inputs, where a separately rounded square changes the last bit of many outputs.
TEST(AsyncRowReduction, SumOfSquaresRoundsEachSquareOnce) {
    std::mt19937 random(4607);
    const auto check = [&](auto family, auto width, uint64_t outer, uint64_t reduction, uint64_t inner) {
        constexpr Family F = decltype(family)::value;
        constexpr int W = decltype(width)::value;
        for (uint64_t offsetBytes : {0u, 4u, 12u}) {
            EXPECT_GT((outputsThatDiffer<float, F, W>(random, outer, reduction, inner, offsetBytes,
                                                      Operation::SumOfSquares, HostModel{true, true}, false)),
                      outer * inner / 10)
                << "the inputs must tell a fused from a separately rounded square";
            const bool transposed = offsetBytes == 4 && F != Family::Grouped;
            checkAgainstHostFold<float, F, W, Operation::SumOfSquares>(outer, reduction, inner, offsetBytes, transposed,
                                                                       random);
        }
    };
    check(std::integral_constant<Family, Family::Narrow>{}, std::integral_constant<int, 1>{}, 9, 200, 20);
    check(std::integral_constant<Family, Family::Narrow>{}, std::integral_constant<int, 4>{}, 9, 200, 7);
    check(std::integral_constant<Family, Family::Wide>{}, std::integral_constant<int, 2>{}, 9, 60, 40);
    check(std::integral_constant<Family, Family::Grouped>{}, std::integral_constant<int, 2>{}, 3, 9, 600);
}

TEST(AsyncRowReduction, GeometriesWithoutAStagePlanFallBackToTheRowLanes) {
    std::mt19937 random(4604);
    // fp8 rows of 3 with 2 or 3 rows, 2-byte rows of 3 with one row, 2-byte rows of 511 with one
    // row, and an empty reduction (every output is the scaled initial value).
    for (uint64_t reduction : {2, 3})
        checkAgainstHostFold<__nv_fp8_e4m3, Family::Narrow, 8, Operation::Maximum>(10, reduction, 3, 1, true, random);
    checkAgainstHostFold<__half, Family::Narrow, 8, Operation::SumOfMagnitudes>(10, 1, 3, 2, false, random);
    checkAgainstHostFold<__nv_bfloat16, Family::Wide, 16, Operation::SumOfMagnitudes>(10, 1, 511, 6, false, random);
    checkAgainstHostFold<float, Family::Narrow, 16, Operation::SumOfMagnitudes>(10, 0, 2, 0, false, random);
    checkAgainstHostFold<float, Family::Wide, 2, Operation::Minimum>(10, 0, 40, 0, true, random);
    checkAgainstHostFold<float, Family::Grouped, 2, Operation::Maximum>(3, 0, 700, 0, false, random);
}

TEST(AsyncRowReduction, GroupedLauncherRefusesRowsWiderThanItsGroup) {
    try {
        launchAsyncGroupedFullRowReduction<float, PlusFp32, IdentityFp32, IdentityFp32, 2>(
            nullptr, nullptr, 11, RowLaneGeometry{1, 1, 1025, 1025, 1}, PlusFp32{}, 0.0f, IdentityFp32{},
            IdentityFp32{}, 1.0f, nullptr);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Grouped async full-row reduction launch exceeds its component or stage capacity.");
    }
}

TEST(AsyncRowReduction, TypedLaunchRunsTheStagedKernels) {
    // Sum of squares, scaled, of [4][50][W] fp16 rows for one width of each family, starting one
    // element past an aligned address, through the strategy choice.
    for (uint64_t inner : {5, 45, 700}) {
        SCOPED_TRACE(inner);
        const uint64_t outer = 4, reduction = 50, n = outer * reduction * inner;
        std::vector<__half> host(n + 1);
        for (uint64_t i = 0; i < host.size(); ++i)
            host[i] = __half(static_cast<float>(static_cast<int>((i * 37) % 17) - 8) / 4.0f);
        __half *input = nullptr;
        float *output = nullptr;
        ASSERT_EQ(cudaMalloc(&input, host.size() * 2), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&output, outer * inner * 4), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(input, host.data(), host.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
        const RowStrategyChoice choice =
            chooseRowReductionStrategy(outer, inner, inner, 1, reinterpret_cast<uintptr_t>(input + 1), 2);
        EXPECT_EQ(choice.strategy, inner == 5    ? RowReductionStrategy::AsyncNarrow
                                   : inner == 45 ? RowReductionStrategy::AsyncWide
                                                 : RowReductionStrategy::AsyncGrouped);
        ValueReductionLaunch l{};
        l.input = input + 1;
        l.output = output;
        l.outputCode = 11;
        l.scale = 0.5f;
        l.walk.levels = 2;
        l.walk.reduction = reduction;
        l.walk.reductionStride = inner;
        l.walk.outputs = outer * inner;
        l.walk.extent[0] = outer, l.walk.stride[0] = reduction * inner;
        l.walk.extent[1] = inner, l.walk.stride[1] = 1;
        launchValueReductionTyped<__half>(l, PlusFp32{}, 0.0f, SquareFp32{}, AdditiveFinalizeFp32{1.0f, false});
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> got(outer * inner);
        ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        for (uint64_t o = 0; o < outer; ++o)
            for (uint64_t c = 0; c < inner; ++c) {
                float want = 0.0f;
                for (uint64_t k = 0; k < reduction; ++k) {
                    const float x = static_cast<float>(host[1 + (o * reduction + k) * inner + c]);
                    want += x * x;
                }
                ASSERT_EQ(got[o * inner + c], want * 0.5f) << o << "," << c;
            }
        cudaFree(input);
        cudaFree(output);
    }
}

TEST(AsyncRowReduction, StrategyTableOfTheStagedWidths) {
    using S = RowReductionStrategy;
    struct Row {
        uint64_t outer, inner;
        bool transposed;
        uint32_t elementBytes;
        S strategy;
        uint32_t width;
    };
    const Row rows[] = {
        {4, 1, false, 4, S::RowLanes, 1},       {4, 2, false, 4, S::AsyncNarrow, 16},
        {4, 3, true, 1, S::AsyncNarrow, 8},     {4, 4, false, 2, S::AsyncNarrow, 8},
        {4, 5, false, 4, S::AsyncNarrow, 4},    {4, 8, true, 4, S::AsyncNarrow, 4},
        {4, 9, false, 4, S::AsyncNarrow, 2},    {4, 16, false, 4, S::AsyncNarrow, 2},
        {4, 17, false, 4, S::AsyncNarrow, 1},   {4, 63, true, 4, S::AsyncWide, 2},
        {4, 65, false, 4, S::AsyncWide, 4},     {4, 127, false, 4, S::AsyncWide, 4},
        {4, 129, false, 4, S::AsyncWide, 8},    {4, 255, true, 4, S::AsyncWide, 8},
        {4, 257, true, 2, S::AsyncWide, 16},    {4, 511, false, 1, S::AsyncWide, 16},
        {4, 1023, false, 4, S::AsyncGrouped, 2}, {4, 1025, false, 4, S::AsyncGrouped, 4},
        {4, 2047, false, 2, S::AsyncGrouped, 4}, {4, 2049, false, 4, S::AsyncGrouped, 8},
        {4, 4095, false, 1, S::AsyncGrouped, 8}, {4, 2048, false, 4, S::RowLanes, 1},
        {4, 4096, false, 4, S::RowLanes, 1},    {4, 5000, false, 4, S::ShardRanges, 16},
        {4, 700, true, 4, S::WideComponentTranspose, 16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.outer << "x" << r.inner << (r.transposed ? " transposed" : ""));
        const RowStrategyChoice c =
            chooseRowReductionStrategy(r.outer, r.inner, r.transposed ? 1 : r.inner, r.transposed ? r.outer : 1,
                                       0x1000 + r.elementBytes, r.elementBytes);
        EXPECT_EQ(c.strategy, r.strategy);
        EXPECT_EQ(c.width, r.width);
        EXPECT_EQ(c.permutedOutput, r.transposed && r.strategy != S::RowLanes);
    }
}
