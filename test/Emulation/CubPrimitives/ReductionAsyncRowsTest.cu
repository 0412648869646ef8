// The staged full-row reductions: the stage plans of the narrow, wide and grouped launchers; the
// kernels against an fp32 host fold in row order (bit-exact wherever one lane folds a column,
// within the fp32 bound where several lanes split it) for inputs starting 0 to 15 bytes past an
// aligned address, every lanes/columns/warps width, both output layouts and every input type;
// outputs past the last element stay untouched; the typed launch picks the staged kernels.
#include "RowReductionKernelSupport.h"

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

enum class Family { Narrow, Wide, Grouped };

constexpr float outputScale = 0.75f;
constexpr uint64_t guardElements = 64;

/// Where the staged kernels split one slab's rows: the leading rows read directly, the rows copied
/// in stages of `rowsPerStage`, and the trailing rows read directly after them.
struct FoldOrder {
    uint64_t leading, copied, rowsPerStage;
};

template <typename T>
FoldOrder stagedOrder(const T *slab, uint64_t reduction, uint64_t inner, const AsyncStagePlan &plan,
                      bool trimTrailingRows) {
    uint64_t leading = reduction;
    for (uint64_t a = plan.copyAlignment; a >= 4 && leading == reduction; a /= 2)
        for (uint64_t k = 0; k < std::min(a, reduction); ++k)
            if (reinterpret_cast<uintptr_t>(slab + k * inner) % a == 0) {
                leading = k;
                break;
            }
    uint64_t copied = reduction - leading;
    if (sizeof(T) < 4 && trimTrailingRows) {
        const uint64_t rest = copied;
        copied = 0;
        for (uint64_t trailing = 0; trailing < 4 && trailing < rest; ++trailing)
            if ((rest - trailing) * inner * sizeof(T) % 4 == 0) {
                copied = rest - trailing;
                break;
            }
    }
    return FoldOrder{leading, copied, plan.rowsPerStage};
}

/// One column folded as `lanes` lanes of the narrow kernel fold it: lane j takes the rows at
/// positions j, j + lanes, ... of the leading rows, of each stage and of the trailing rows, and the
/// lane totals meet by the shuffle tree (offsets 1, 2, ..., lane j adding lane j + offset). With one
/// lane that is the row order. `unfusedSquares` rounds each square on its own, for comparison.
template <typename ValueAt>
float laneOrderFold(Operation operation, const ValueAt &valueAt, uint64_t reduction, uint32_t lanes,
                    const FoldOrder &order, bool unfusedSquares) {
    std::vector<float> lane(lanes, identityOf(operation));
    const auto foldRun = [&](uint64_t first, uint64_t count) {
        for (uint64_t q = 0; q < count; ++q) {
            const float x = valueAt(first + q);
            float &a = lane[q % lanes];
            if (unfusedSquares) {
                volatile float square = x * x;  // rounded on its own, never contracted into the sum
                a = a + square;
            } else {
                a = hostFold(operation, a, x);
            }
        }
    };
    foldRun(0, order.leading);
    for (uint64_t done = 0; done < order.copied; done += order.rowsPerStage)
        foldRun(order.leading + done, std::min(order.rowsPerStage, order.copied - done));
    foldRun(order.leading + order.copied, reduction - order.leading - order.copied);
    for (uint32_t offset = 1; offset < lanes; offset *= 2) {
        const std::vector<float> before = lane;
        for (uint32_t j = 0; j + offset < lanes; ++j)
            lane[j] = isAdditive(operation) ? before[j] + before[j + offset]
                                            : hostFold(operation, before[j], before[j + offset]);
    }
    return lane[0];
}

template <typename T, Family F, int Width>
AsyncStagePlan stagePlan(uint64_t inner, uint64_t reduction) {
    return planAsyncRowStages(inner, reduction, sizeof(T),
                              F == Family::Grouped ? asyncStageBytesPerWarp * Width : asyncStageBytesPerWarp);
}

/// Two switches of the host model, each turning it into an order the kernels must not follow.
struct HostModel {
    bool trimTrailingRows = true;
    bool unfusedSquares = false;
};

/// Output (o, c) at o x inner + c, scaled, as the staged launcher of family F computes it.
template <typename T, Family F, int Width>
std::vector<float> hostResults(const PlacedInput<T> &input, uint64_t outer, uint64_t reduction, uint64_t inner,
                               Operation operation, HostModel model = {}) {
    const uint32_t lanes = F == Family::Narrow ? Width : 1;
    const AsyncStagePlan plan = stagePlan<T, F, Width>(inner, reduction);
    std::vector<float> results(outer * inner);
    for (uint64_t o = 0; o < outer; ++o) {
        const FoldOrder order =
            plan.staged()
                ? stagedOrder<T>(input.data + o * reduction * inner, reduction, inner, plan, model.trimTrailingRows)
                : FoldOrder{reduction, 0, 1};
        for (uint64_t c = 0; c < inner; ++c) {
            const auto valueAt = [&](uint64_t k) { return input.values[(o * reduction + k) * inner + c]; };
            results[o * inner + c] =
                laneOrderFold(operation, valueAt, reduction, lanes, order, model.unfusedSquares) * outputScale;
        }
    }
    return results;
}

/// How many outputs two host models give differently for the values `replay` draws.
template <typename T, Family F, int Width>
uint64_t outputsThatDiffer(std::mt19937 replay, uint64_t outer, uint64_t reduction, uint64_t inner,
                           uint64_t offsetBytes, Operation operation, HostModel other, bool spreadExponents) {
    const PlacedInput<T> input(outer * reduction * inner, offsetBytes, replay, !isAdditive(operation),
                               spreadExponents);
    const std::vector<float> kept = hostResults<T, F, Width>(input, outer, reduction, inner, operation);
    const std::vector<float> changed = hostResults<T, F, Width>(input, outer, reduction, inner, operation, other);
    uint64_t differing = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        differing += std::memcmp(&kept[i], &changed[i], 4) != 0 ? 1 : 0;
    return differing;
}

/// Runs one staged launcher on [outer][reduction][inner] values starting `offsetBytes` past an
/// aligned address and checks every output against the host fold; the guard after the output
/// keeps its bytes.
template <typename T, Family F, int Width>
void checkAgainstHostFold(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t offsetBytes, bool transposed,
                          Operation operation, std::mt19937 &random, bool spreadExponents = false) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " +"
                                      << offsetBytes << (transposed ? " transposed" : "") << " op "
                                      << static_cast<int>(operation));
    const uint64_t outputs = outer * inner;
    PlacedInput<T> input(outer * reduction * inner, offsetBytes, random, !isAdditive(operation), spreadExponents);
    float *output = nullptr;
    ASSERT_EQ(cudaMalloc(&output, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(output, 0x5A, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    const RowLaneGeometry g{outer, reduction, inner, transposed ? 1 : inner, transposed ? outer : 1};
    withOperation(operation, [&](auto op, float initial, auto pre) {
        using Op = decltype(op);
        using Pre = decltype(pre);
        if constexpr (F == Family::Narrow)
            launchAsyncNarrowFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, transposed, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
        else if constexpr (F == Family::Wide)
            launchAsyncWideFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, transposed, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
        else
            launchAsyncGroupedFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outputs + guardElements);
    ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(output);
    const std::vector<float> want = hostResults<T, F, Width>(input, outer, reduction, inner, operation);
    // Without a stage plan the row-lane kernel splits a column its own way.
    const bool exact = stagePlan<T, F, Width>(inner, reduction).staged() || F != Family::Narrow || Width == 1 ||
                       !isAdditive(operation);
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            const float w = want[o * inner + c];
            const float v = got[transposed ? c * outer + o : o * inner + c];
            if (exact)
                ASSERT_TRUE(std::memcmp(&v, &w, 4) == 0 || (std::isnan(v) && std::isnan(w)))
                    << o << "," << c << ": " << v << " vs " << w;
            else
                ASSERT_NEAR(v, w, 2.0 * (reduction + 1) * 0x1p-24 * std::fabs(w)) << o << "," << c;
        }
    for (uint64_t i = outputs; i < outputs + guardElements; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &got[i], 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au) << "written past the output at " << i;
    }
}

/// Every input type at every element-aligned offset of 0 to 15 bytes, both layouts unless grouped.
template <Family F, int Width>
void everyTypeAndOffset(uint64_t outer, uint64_t reduction, uint64_t inner, std::mt19937 &random) {
    const bool layouts[] = {false, true};
    for (bool transposed : layouts) {
        if (F == Family::Grouped && transposed)
            continue;
        for (uint64_t offset = 0; offset < 16; offset += 4)
            checkAgainstHostFold<float, F, Width>(outer, reduction, inner, offset, transposed,
                                                  offset % 8 == 0 ? Operation::SumOfMagnitudes : Operation::Maximum,
                                                  random);
        for (uint64_t offset = 0; offset < 16; offset += 2) {
            checkAgainstHostFold<__nv_bfloat16, F, Width>(outer, reduction, inner, offset, transposed,
                                                          Operation::SumOfMagnitudes, random);
            checkAgainstHostFold<__half, F, Width>(outer, reduction, inner, offset, transposed, Operation::Minimum,
                                                   random);
        }
        for (uint64_t offset = 0; offset < 16; ++offset) {
            checkAgainstHostFold<__nv_fp8_e4m3, F, Width>(outer, reduction, inner, offset, transposed,
                                                          offset % 2 == 0 ? Operation::SumOfMagnitudes
                                                                          : Operation::Maximum,
                                                          random);
            checkAgainstHostFold<__nv_fp8_e5m2, F, Width>(outer, reduction, inner, offset, transposed,
                                                          Operation::SumOfMagnitudes, random);
        }
    }
}

}  // namespace

TEST(AsyncRowReduction, NarrowRowsMatchTheHostFoldAtEveryOffsetAndWidth) {
    std::mt19937 random(4601);
    // 13 outer indices: a block of 8 and a partial one. 300 rows give leading rows, several stages
    // and a short last stage for every type.
    everyTypeAndOffset<Family::Narrow, 16>(13, 300, 2, random);
    everyTypeAndOffset<Family::Narrow, 8>(13, 300, 3, random);
    everyTypeAndOffset<Family::Narrow, 4>(13, 300, 7, random);
    everyTypeAndOffset<Family::Narrow, 2>(13, 300, 16, random);
    everyTypeAndOffset<Family::Narrow, 1>(13, 300, 31, random);
    checkAgainstHostFold<float, Family::Narrow, 1>(9, 40, 17, 4, true, Operation::SumOfMagnitudes, random);
}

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
        checkAgainstHostFold<T, Family::Narrow, L>(13, reduction, inner, offsetBytes, false, Operation::SumOfMagnitudes,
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
            checkAgainstHostFold<float, F, W>(outer, reduction, inner, offsetBytes, transposed, Operation::SumOfSquares,
                                              random);
        }
    };
    check(std::integral_constant<Family, Family::Narrow>{}, std::integral_constant<int, 1>{}, 9, 200, 20);
    check(std::integral_constant<Family, Family::Narrow>{}, std::integral_constant<int, 4>{}, 9, 200, 7);
    check(std::integral_constant<Family, Family::Wide>{}, std::integral_constant<int, 2>{}, 9, 60, 40);
    check(std::integral_constant<Family, Family::Grouped>{}, std::integral_constant<int, 2>{}, 3, 9, 600);
}

TEST(AsyncRowReduction, WideRowsMatchTheHostFoldAtEveryOffsetAndWidth) {
    std::mt19937 random(4602);
    everyTypeAndOffset<Family::Wide, 2>(11, 60, 33, random);
    everyTypeAndOffset<Family::Wide, 4>(11, 30, 100, random);
    everyTypeAndOffset<Family::Wide, 8>(9, 20, 255, random);
    everyTypeAndOffset<Family::Wide, 16>(9, 12, 511, random);
    checkAgainstHostFold<float, Family::Wide, 16>(3, 9, 257, 8, true, Operation::Minimum, random);
}

TEST(AsyncRowReduction, GroupedRowsMatchTheHostFoldAtEveryOffsetAndWidth) {
    std::mt19937 random(4603);
    everyTypeAndOffset<Family::Grouped, 2>(5, 9, 600, random);
    everyTypeAndOffset<Family::Grouped, 4>(3, 7, 2047, random);
    everyTypeAndOffset<Family::Grouped, 8>(2, 5, 4095, random);
    checkAgainstHostFold<__half, Family::Grouped, 2>(5, 9, 513, 2, false, Operation::Maximum, random);
}

TEST(AsyncRowReduction, GeometriesWithoutAStagePlanFallBackToTheRowLanes) {
    std::mt19937 random(4604);
    // fp8 rows of 3 with 2 or 3 rows, 2-byte rows of 3 with one row, 2-byte rows of 511 with one
    // row, and an empty reduction (every output is the scaled initial value).
    for (uint64_t reduction : {2, 3})
        checkAgainstHostFold<__nv_fp8_e4m3, Family::Narrow, 8>(10, reduction, 3, 1, true, Operation::Maximum, random);
    checkAgainstHostFold<__half, Family::Narrow, 8>(10, 1, 3, 2, false, Operation::SumOfMagnitudes, random);
    checkAgainstHostFold<__nv_bfloat16, Family::Wide, 16>(10, 1, 511, 6, false, Operation::SumOfMagnitudes, random);
    checkAgainstHostFold<float, Family::Narrow, 16>(10, 0, 2, 0, false, Operation::SumOfMagnitudes, random);
    checkAgainstHostFold<float, Family::Wide, 2>(10, 0, 40, 0, true, Operation::Minimum, random);
    checkAgainstHostFold<float, Family::Grouped, 2>(3, 0, 700, 0, false, Operation::Maximum, random);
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
