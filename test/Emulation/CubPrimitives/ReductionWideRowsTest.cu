// The reductions of rows wider than the staged kernels take: the shared-transpose kernel for an
// [inner][outer] output (513 components and more), the block shards for natural rows of a multiple
// of 4096 components above 4096 and the shard ranges for other natural rows above 4096. Each is run through the typed launch against an fp32 host fold in
// row order, bit-exact since one thread folds each component, for inputs 0 to 15 bytes past an
// aligned address; the shard plan reproduces its worked table; no launch reads a byte past the
// end of its input.
#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionBlockShardedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionShardRange.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionInternal;
using namespace RowReductionKernelSupport;

namespace {

constexpr float outputScale = 0.75f;
constexpr uint64_t guardElements = 64;

/// Runs the typed launch with the functors of the operation (the L1 norm's for the sum of magnitudes).
template <typename T>
void launchTyped(const ValueReductionLaunch &l, Operation operation) {
    withOperation(operation, [&](auto op, float initial, auto pre) {
        launchValueReductionTyped<T>(l, op, initial, pre, CubReductionKernels::IdentityFp32{});
    });
}

/// The typed launch of a dense [outer][reduction][inner] walk, natural or [inner][outer] output.
ValueReductionLaunch denseLaunch(const void *input, void *output, uint64_t outer, uint64_t reduction, uint64_t inner,
                                 bool transposed) {
    ValueReductionLaunch l{};
    l.input = input;
    l.output = output;
    l.outputCode = 11;
    l.scale = outputScale;
    l.walk.levels = 2;
    l.walk.reduction = reduction;
    l.walk.reductionStride = inner;
    l.walk.outputs = outer * inner;
    if (transposed) {
        l.walk.extent[0] = inner, l.walk.stride[0] = 1;
        l.walk.extent[1] = outer, l.walk.stride[1] = reduction * inner;
    } else {
        l.walk.extent[0] = outer, l.walk.stride[0] = reduction * inner;
        l.walk.extent[1] = inner, l.walk.stride[1] = 1;
    }
    return l;
}

/// Compares every output with the host fold of `values` (laid out [outer][reduction][inner]).
void expectHostFold(const std::vector<float> &values, const std::vector<float> &got, uint64_t outer,
                    uint64_t reduction, uint64_t inner, bool transposed, Operation operation) {
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float a = identityOf(operation);
            for (uint64_t k = 0; k < reduction; ++k)
                a = hostFold(operation, a, values[(o * reduction + k) * inner + c]);
            const float want = a * outputScale;
            const float v = got[transposed ? c * outer + o : o * inner + c];
            ASSERT_TRUE(std::memcmp(&v, &want, 4) == 0 || (std::isnan(v) && std::isnan(want)))
                << o << "," << c << ": " << v << " vs " << want;
        }
}

template <typename T>
void checkThroughTypedLaunch(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t offsetBytes,
                             bool transposed, Operation operation, RowReductionStrategy expected, std::mt19937 &random) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " +"
                                      << offsetBytes << (transposed ? " transposed" : "") << " op "
                                      << static_cast<int>(operation));
    const uint64_t outputs = outer * inner;
    PlacedInput<T> input(outer * reduction * inner, offsetBytes, random, operation != Operation::SumOfMagnitudes);
    const RowStrategyChoice choice =
        chooseRowReductionStrategy(outer, inner, transposed ? 1 : inner, transposed ? outer : 1,
                                   reinterpret_cast<uintptr_t>(input.data), sizeof(T));
    ASSERT_EQ(choice.strategy, expected);
    float *output = nullptr;
    ASSERT_EQ(cudaMalloc(&output, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(output, 0x5A, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    launchTyped<T>(denseLaunch(input.data, output, outer, reduction, inner, transposed), operation);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outputs + guardElements);
    ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(output);
    expectHostFold(input.values, got, outer, reduction, inner, transposed, operation);
    for (uint64_t i = outputs; i < outputs + guardElements; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &got[i], 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au) << "written past the output at " << i;
    }
}

/// Every input type at every element-aligned offset of 0 to 15 bytes.
void everyTypeAndOffset(uint64_t outer, uint64_t reduction, uint64_t inner, bool transposed,
                        RowReductionStrategy expected, std::mt19937 &random) {
    for (uint64_t offset = 0; offset < 16; offset += 4)
        checkThroughTypedLaunch<float>(outer, reduction, inner, offset, transposed,
                                       offset % 8 == 0 ? Operation::SumOfMagnitudes : Operation::Maximum, expected,
                                       random);
    for (uint64_t offset = 0; offset < 16; offset += 2) {
        checkThroughTypedLaunch<__nv_bfloat16>(outer, reduction, inner, offset, transposed,
                                               Operation::SumOfMagnitudes, expected, random);
        checkThroughTypedLaunch<__half>(outer, reduction, inner, offset, transposed, Operation::Minimum, expected,
                                        random);
    }
    for (uint64_t offset = 0; offset < 16; ++offset) {
        checkThroughTypedLaunch<__nv_fp8_e4m3>(outer, reduction, inner, offset, transposed,
                                               offset % 2 == 0 ? Operation::SumOfMagnitudes : Operation::Maximum,
                                               expected, random);
        checkThroughTypedLaunch<__nv_fp8_e5m2>(outer, reduction, inner, offset, transposed, Operation::SumOfMagnitudes,
                                               expected, random);
    }
}

}  // namespace

TEST(WideRowReduction, ShardPlanReproducesTheWorkedTable) {
    using R = ShardRange;
    struct Row {
        uint64_t inner, outer;
        std::vector<ShardRange> ranges;
    };
    const Row rows[] = {
        {4096, 5, {}},
        {4097, 7, {R{0, 4096, 4096, 1}, R{4096, 1, 0, 1}}},
        {4099, 2, {R{0, 4096, 4096, 1}, R{4096, 3, 0, 1}}},
        // r = 904: t = 2560, v = 2440; 5 x 200 > 511 rebalances, with no full shard left.
        {5000, 200, {R{0, 4096, 4096, 0}, R{0, 2560, 0, 1}, R{2560, 2440, 0, 1}}},
        {5000, 102, {R{0, 4096, 4096, 1}, R{4096, 904, 0, 1}}},
        {5000, 103, {R{0, 4096, 4096, 0}, R{0, 2560, 0, 1}, R{2560, 2440, 0, 1}}},
        // r = 2904 >= 2048: never rebalanced.
        {7000, 1000, {R{0, 4096, 4096, 1}, R{4096, 2904, 0, 1}}},
        // r = 1808: t = 3072, v = 2832; 6 x 85 = 510 keeps two launches, 6 x 86 rebalances.
        {10000, 85, {R{0, 4096, 4096, 2}, R{8192, 1808, 0, 1}}},
        {10000, 86, {R{0, 4096, 4096, 1}, R{4096, 3072, 0, 1}, R{7168, 2832, 0, 1}}},
        // r = 1: t = 2048, v = 2049.
        {8193, 1000, {R{0, 4096, 4096, 1}, R{4096, 2048, 0, 1}, R{6144, 2049, 0, 1}}},
        {12288, 9, {R{0, 4096, 4096, 3}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << "W=" << r.inner << " O=" << r.outer);
        EXPECT_EQ(planShardRanges(r.inner, r.outer), r.ranges);
    }
}

TEST(WideRowReduction, StrategyTableOfTheWideRows) {
    using S = RowReductionStrategy;
    struct Row {
        uint64_t inner;
        bool transposed;
        S strategy;
    };
    const Row rows[] = {
        {511, true, S::AsyncWide},         {512, true, S::VectorizedDirect},
        {513, true, S::WideComponentTranspose}, {4096, true, S::WideComponentTranspose},
        {10000, true, S::WideComponentTranspose}, {4095, false, S::AsyncGrouped},
        {4096, false, S::VectorizedDirectGrouped}, {4097, false, S::ShardRanges},
        {8192, false, S::VectorizedDirectBlockSharded}, {10000, false, S::ShardRanges},
        {12288, false, S::VectorizedDirectBlockSharded}, {12289, false, S::ShardRanges},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.inner << (r.transposed ? " transposed" : ""));
        const RowStrategyChoice c =
            chooseRowReductionStrategy(6, r.inner, r.transposed ? 1 : r.inner, r.transposed ? 6 : 1, 0x1000, 4);
        EXPECT_EQ(c.strategy, r.strategy);
        EXPECT_EQ(c.permutedOutput, r.transposed);
    }
    // A base off its 16-byte line would fault in the block shards' vector loads: the row lanes
    // take it. The shard ranges read aligned lines whatever the base.
    for (const uint64_t address : {0x1001ull, 0x1002ull, 0x1004ull, 0x1008ull}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(chooseRowReductionStrategy(6, 8192, 8192, 1, address, 1).strategy, S::RowLanes);
        EXPECT_EQ(chooseRowReductionStrategy(6, 10000, 10000, 1, address, 1).strategy, S::ShardRanges);
    }
}

TEST(WideRowReduction, SharedTransposeMatchesTheHostFoldAtEveryOffset) {
    std::mt19937 random(4611);
    // 9 outer indices: a tile of 8 and a partial one; 1000 ends in a partial item of 8.
    everyTypeAndOffset(9, 3, 1000, true, RowReductionStrategy::WideComponentTranspose, random);
    for (uint64_t inner : {513, 4097, 5000, 10000})
        checkThroughTypedLaunch<float>(9, 4, inner, 4, true, Operation::SumOfMagnitudes,
                                       RowReductionStrategy::WideComponentTranspose, random);
    checkThroughTypedLaunch<__half>(17, 2, 7000, 6, true, Operation::Maximum,
                                    RowReductionStrategy::WideComponentTranspose, random);
    checkThroughTypedLaunch<float>(3, 0, 600, 0, true, Operation::Minimum, RowReductionStrategy::WideComponentTranspose,
                                   random);
}

TEST(WideRowReduction, ShardRangesMatchTheHostFoldAtEveryOffset) {
    std::mt19937 random(4612);
    everyTypeAndOffset(2, 3, 4099, false, RowReductionStrategy::ShardRanges, random);
    everyTypeAndOffset(3, 2, 7000, false, RowReductionStrategy::ShardRanges, random);
    // Three launches, the first empty (5000 x 200) or not (10000 x 86); an empty reduction.
    checkThroughTypedLaunch<float>(200, 2, 5000, 12, false, Operation::SumOfMagnitudes,
                                   RowReductionStrategy::ShardRanges, random);
    checkThroughTypedLaunch<__nv_fp8_e4m3>(86, 2, 10000, 7, false, Operation::Maximum,
                                           RowReductionStrategy::ShardRanges, random);
    checkThroughTypedLaunch<__half>(3, 3, 4097, 2, false, Operation::Maximum, RowReductionStrategy::ShardRanges, random);
    checkThroughTypedLaunch<float>(2, 0, 4097, 0, false, Operation::Maximum, RowReductionStrategy::ShardRanges, random);
}

TEST(WideRowReduction, BlockShardsMatchTheHostFoldAndMisalignedViewsTakeTheRowLanes) {
    std::mt19937 random(4613);
    using S = RowReductionStrategy;
    // Two shards per row; three (12288) over an odd row count; an empty reduction.
    checkThroughTypedLaunch<float>(3, 3, 8192, 0, false, Operation::SumOfMagnitudes, S::VectorizedDirectBlockSharded,
                                   random);
    checkThroughTypedLaunch<float>(3, 4, 8192, 0, false, Operation::Maximum, S::VectorizedDirectBlockSharded, random);
    checkThroughTypedLaunch<__nv_bfloat16>(5, 3, 12288, 0, false, Operation::Minimum, S::VectorizedDirectBlockSharded,
                                           random);
    checkThroughTypedLaunch<__half>(2, 3, 8192, 0, false, Operation::Maximum, S::VectorizedDirectBlockSharded, random);
    checkThroughTypedLaunch<__nv_fp8_e4m3>(2, 5, 8192, 0, false, Operation::SumOfMagnitudes,
                                           S::VectorizedDirectBlockSharded, random);
    checkThroughTypedLaunch<__nv_fp8_e5m2>(2, 3, 8192, 0, false, Operation::Maximum, S::VectorizedDirectBlockSharded,
                                           random);
    checkThroughTypedLaunch<float>(2, 0, 8192, 0, false, Operation::Maximum, S::VectorizedDirectBlockSharded, random);
    // The same rows from a view one element (or 8 bytes) past the line: same results, no fault.
    // (The row lanes split long reductions between warps, so only the selections stay bit-exact
    // with the host's fold in order.)
    checkThroughTypedLaunch<float>(3, 3, 8192, 4, false, Operation::Maximum, S::RowLanes, random);
    checkThroughTypedLaunch<__nv_bfloat16>(2, 3, 8192, 2, false, Operation::Minimum, S::RowLanes, random);
    checkThroughTypedLaunch<__nv_fp8_e5m2>(2, 3, 8192, 8, false, Operation::Maximum, S::RowLanes, random);
}

TEST(WideRowReduction, BlockShardLauncherHonoursAnyOutputStrides) {
    // Output strides 1 and outer place each value [inner][outer], with no layout flag involved.
    std::mt19937 random(4614);
    const uint64_t outer = 3, reduction = 2, inner = 8192;
    PlacedInput<float> input(outer * reduction * inner, 0, random, true);
    float *output = nullptr;
    ASSERT_EQ(cudaMalloc(&output, outer * inner * sizeof(float)), cudaSuccess);
    launchVectorizedDirectBlockShardedReduction<float, PropagatingMaximumFp32, IdentityFp32, IdentityFp32, 16>(
        input.data, output, 11, RowLaneGeometry{outer, reduction, inner, 1, outer}, PropagatingMaximumFp32{},
        -INFINITY, IdentityFp32{}, IdentityFp32{}, outputScale, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outer * inner);
    ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(output);
    expectHostFold(input.values, got, outer, reduction, inner, true, Operation::Maximum);
}

TEST(WideRowReduction, ShardRangeLauncherRefusesWidthsOutsideOneBlock) {
    const RowLaneGeometry g{2, 3, 8000, 8000, 1};
    for (uint64_t width : {0, 4097}) {
        try {
            launchAlignmentSafeVectorizedShardRange<float, PlusFp32, IdentityFp32, IdentityFp32, 16>(
                nullptr, nullptr, 11, g, ShardRange{0, width, 0, 1}, PlusFp32{}, 0.0f, IdentityFp32{}, IdentityFp32{},
                1.0f, nullptr);
            ADD_FAILURE() << "expected a refusal of width " << width;
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "Alignment-safe vectorized reduction shard width exceeds one block.");
        }
    }
    // An empty range launches nothing, so its null pointers are never touched.
    launchAlignmentSafeVectorizedShardRange<float, PlusFp32, IdentityFp32, IdentityFp32, 16>(
        nullptr, nullptr, 11, g, ShardRange{0, 5000, 0, 0}, PlusFp32{}, 0.0f, IdentityFp32{}, IdentityFp32{}, 1.0f,
        nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    try {
        launchVectorizedDirectBlockShardedReduction<float, PlusFp32, IdentityFp32, IdentityFp32, 16>(
            nullptr, nullptr, 11, RowLaneGeometry{2, 3, 8000, 8000, 1}, PlusFp32{}, 0.0f, IdentityFp32{},
            IdentityFp32{}, 1.0f, nullptr);
        ADD_FAILURE() << "expected a refusal";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Vectorized block-sharded reduction requires an exact 4096-component shard width.");
    }
}

TEST(WideRowReduction, NoKernelReadsPastTheEndOfItsInput) {
    // The input ends exactly where an inaccessible page begins: a read of any byte after it faults.
    // Rows of 4099 (a tail thread of 3 components) and 1000 (a last item of 8) leave the last
    // thread of the input with a window that would reach into that page.
    const long page = sysconf(_SC_PAGESIZE);
    for (const bool transposed : {false, true}) {
        const uint64_t outer = 3, reduction = 2, inner = transposed ? 1000 : 4099;
        const uint64_t n = outer * reduction * inner, bytes = n * sizeof(float);
        const uint64_t mapped = (bytes + page - 1) / page * page + page;
        void *mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        unsigned char *guard = static_cast<unsigned char *>(mapping) + mapped - page;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
        float *input = reinterpret_cast<float *>(guard) - n;
        std::vector<float> values(n);
        for (uint64_t i = 0; i < n; ++i)
            values[i] = input[i] = static_cast<float>(static_cast<int>(i % 23) - 11) / 4.0f;
        float *output = nullptr;
        ASSERT_EQ(cudaMalloc(&output, outer * inner * sizeof(float)), cudaSuccess);
        launchTyped<float>(denseLaunch(input, output, outer, reduction, inner, transposed), Operation::SumOfMagnitudes);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> got(outer * inner);
        ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        cudaFree(output);
        expectHostFold(values, got, outer, reduction, inner, transposed, Operation::SumOfMagnitudes);
        munmap(mapping, mapped);
    }
}
