// The row-split reduction: its eligibility, the shard count from the multiprocessor count and its
// worked examples, the shard partition, the workspace refusals, both kernels against an fp32 host
// fold (grid values, so sums are exact in any shard order), and a stamped reduction that sizes
// its workspace for the row split and runs it.
#include "ReductionTestSupport.h"
#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.cuh"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionInternal;
using namespace RowReductionKernelSupport;

namespace {

CubReductionGeometry denseRows(uint64_t outer, uint64_t reduction, uint64_t inner) {
    CubReductionGeometry g;
    g.path = CubReductionPath::TiledFixedSegment;
    g.outer_size = outer, g.reduction_size = reduction, g.inner_size = inner;
    g.output_outer_stride = inner, g.output_inner_stride = 1;
    return g;
}

float gridValue(uint64_t i) { return static_cast<float>(static_cast<int64_t>((i * 2654435761ull) % 64) - 32) / 8.0f; }

template <typename T>
void checkBothKernels(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t shards, Operation operation) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " P="
                                      << shards << " op " << static_cast<int>(operation));
    const uint64_t n = outer * reduction * inner, outputs = outer * inner;
    std::vector<T> host(n);
    std::vector<float> values(n);
    for (uint64_t i = 0; i < n; ++i) {
        host[i] = fromFloat<T>(operation != Operation::SumOfMagnitudes && i == n / 3 ? NAN : gridValue(i));
        values[i] = toFloat(host[i]);
    }
    T *input = nullptr;
    float *output = nullptr;
    void *workspace = nullptr;
    const uint64_t workspaceBytes = outer * shards * inner * 4;
    ASSERT_EQ(cudaMalloc(&input, n * sizeof(T)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&output, (outputs + 16) * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&workspace, workspaceBytes), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(input, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(output, 0x5A, (outputs + 16) * 4), cudaSuccess);
    withOperation(operation, [&](auto op, float initial, auto pre) {
        CubReductionKernels::launchRowSplitFullRowReduction<T>(input, output, 11, outer, reduction, inner, workspace,
                                                               workspaceBytes, op, initial, pre,
                                                               CubReductionKernels::IdentityFp32{}, 2.0f, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outputs + 16);
    ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(input);
    cudaFree(output);
    cudaFree(workspace);
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float a = identityOf(operation);
            for (uint64_t k = 0; k < reduction; ++k)
                a = hostFold(operation, a, values[(o * reduction + k) * inner + c]);
            const float want = a * 2.0f, v = got[o * inner + c];
            ASSERT_TRUE(std::memcmp(&v, &want, 4) == 0 || (std::isnan(v) && std::isnan(want)))
                << o << "," << c << ": " << v << " vs " << want;
        }
    for (uint64_t i = outputs; i < got.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &got[i], 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au) << "written past the output at " << i;
    }
}

/// Both kernels over values whose sums round differently in another order, with the input placed
/// `offset` elements past an aligned base: each partial folds its shard's runs in order from the
/// initial value, and the result folds the partials in shard order (bit for bit).
template <typename T>
void checkShardOrder(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t shards, uint64_t offset,
                     Operation operation) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " P="
                                      << shards << " offset " << offset << " op " << static_cast<int>(operation));
    const uint64_t n = outer * reduction * inner, outputs = outer * inner;
    std::mt19937 random(static_cast<uint32_t>(n + offset));
    std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
    std::vector<T> host(n);
    std::vector<float> values(n);
    for (uint64_t i = 0; i < n; ++i) {
        host[i] = fromFloat<T>(uniform(random));
        values[i] = toFloat(host[i]);
    }
    T *block = nullptr;
    float *output = nullptr;
    void *workspace = nullptr;
    const uint64_t workspaceBytes = outer * shards * inner * 4;
    ASSERT_EQ(cudaMalloc(&block, (n + offset) * sizeof(T)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&output, outputs * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&workspace, workspaceBytes), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(block + offset, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    withOperation(operation, [&](auto op, float initial, auto pre) {
        CubReductionKernels::launchRowSplitFullRowReduction<T>(block + offset, output, 11, outer, reduction, inner,
                                                               workspace, workspaceBytes, op, initial, pre,
                                                               CubReductionKernels::IdentityFp32{}, 1.0f, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outputs);
    ASSERT_EQ(cudaMemcpy(got.data(), output, outputs * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(block);
    cudaFree(output);
    cudaFree(workspace);
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float want = identityOf(operation);
            for (uint64_t s = 0; s < shards; ++s) {
                const RowSplitShard shard = rowSplitShard(reduction, shards, s);
                float partial = identityOf(operation);
                for (uint64_t j = shard.first; j < shard.first + shard.count; ++j)
                    partial = hostFold(operation, partial, values[(o * reduction + j) * inner + c]);
                want = operation == Operation::SumOfMagnitudes ? want + partial : hostFold(operation, want, partial);
            }
            const float v = got[o * inner + c];
            ASSERT_EQ(std::memcmp(&v, &want, 4), 0) << o << "," << c << ": " << v << " vs " << want;
        }
}

template <typename Launch>
void expectMessage(const std::string &message, Launch &&launch) {
    try {
        launch();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::exception &e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace

TEST(RowSplitReduction, EligibilityBounds) {
    EXPECT_TRUE(isRowSplitEligible(denseRows(1, 1024, 15), DataType::FP32));
    EXPECT_TRUE(isRowSplitEligible(denseRows(128, 5000, 4096), DataType::BF16));
    EXPECT_TRUE(isRowSplitEligible(denseRows(3, 2000, 100), DataType::FP16));
    EXPECT_FALSE(isRowSplitEligible(denseRows(1, 1023, 15), DataType::FP32));
    EXPECT_FALSE(isRowSplitEligible(denseRows(1, 1024, 14), DataType::FP32));
    EXPECT_FALSE(isRowSplitEligible(denseRows(1, 1024, 4097), DataType::FP32));
    EXPECT_FALSE(isRowSplitEligible(denseRows(129, 1024, 15), DataType::FP32));
    EXPECT_FALSE(isRowSplitEligible(denseRows(1, 1024, 15), DataType::FP8_E4M3));
    EXPECT_FALSE(isRowSplitEligible(denseRows(1, 1024, 15), DataType::FP8_E5M2));
    CubReductionGeometry g = denseRows(4, 2000, 20);
    g.output_outer_stride = 1, g.output_inner_stride = 4;
    EXPECT_FALSE(isRowSplitEligible(g, DataType::FP32));
    g = denseRows(4, 2000, 20);
    g.transposed_output[0] = true;
    EXPECT_FALSE(isRowSplitEligible(g, DataType::FP32));
    g = denseRows(4, 2000, 20);
    g.pitched_tiled = CubReductionPitchedTiledGeometry{4, 2000, 20, 50000, 25};
    EXPECT_FALSE(isRowSplitEligible(g, DataType::FP32));
    g = denseRows(4, 2000, 20);
    g.payload_transpose_tiled = CubReductionPayloadTransposeTiledGeometry{};
    EXPECT_FALSE(isRowSplitEligible(g, DataType::FP32));
    g = denseRows(4, 2000, 20);
    g.path = CubReductionPath::FixedSegment;
    EXPECT_FALSE(isRowSplitEligible(g, DataType::FP32));
}

TEST(RowSplitReduction, ShardCountAndPartition) {
    // 128 multiprocessors: O = 1 gives 256 shards of 4 runs; O = 3 gives 86; 46 multiprocessors
    // and O = 128 give one; the count never exceeds the runs.
    EXPECT_EQ(rowSplitShardCount(1, 1024, 128), 256u);
    EXPECT_EQ(rowSplitShardCount(3, 2000, 128), 86u);
    EXPECT_EQ(rowSplitShardCount(128, 5000, 46), 1u);
    EXPECT_EQ(rowSplitShardCount(1, 1024, 600), 1024u);
    EXPECT_EQ(rowSplitShard(1024, 256, 255).first, 1020u);
    EXPECT_EQ(rowSplitShard(1024, 256, 255).count, 4u);
    // 2000 = 86 x 23 + 22: shards 0 to 21 take 24 runs, 22 to 85 take 23, without gaps.
    uint64_t next = 0;
    for (uint64_t s = 0; s < 86; ++s) {
        const RowSplitShard shard = rowSplitShard(2000, 86, s);
        ASSERT_EQ(shard.first, next) << s;
        ASSERT_EQ(shard.count, s < 22 ? 24u : 23u) << s;
        next += shard.count;
    }
    EXPECT_EQ(next, 2000u);
}

TEST(RowSplitReduction, QuerySizesFromTheDeviceAndReportsItsFailure) {
    int multiprocessors = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    const CubReductionGeometry g = denseRows(3, 2000, 15);
    EXPECT_EQ(queryRowSplitWorkspaceBytes(g, 0), 3 * rowSplitShardCount(3, 2000, multiprocessors) * 15 * 4);
    VexaEmulation::injectFailure("cudaDeviceGetAttribute", cudaErrorInvalidDevice);
    expectMessage(std::string("ROW-SPLIT-FULL-ROW could not query GPU multiprocessor count: ") +
                      cudaGetErrorString(cudaErrorInvalidDevice),
                  [&] { queryRowSplitWorkspaceBytes(g, 0); });
    cudaGetLastError();
    // Geometries outside the eligibility rule are refused rather than sized with a wrapped product.
    expectMessage("ROW-SPLIT-FULL-ROW denominator must be non-zero.",
                  [&] { queryRowSplitWorkspaceBytes(denseRows(0, 2000, 15), 0); });
    expectMessage("ROW-SPLIT-FULL-ROW partial element count overflows uint64_t.",
                  [&] { queryRowSplitWorkspaceBytes(denseRows(1ull << 40, 2000, 1ull << 30), 0); });
    expectMessage("ROW-SPLIT-FULL-ROW workspace size overflows size_t.",
                  [&] { queryRowSplitWorkspaceBytes(denseRows(1ull << 40, 2000, 1ull << 22), 0); });
    EXPECT_EQ(queryRowSplitWorkspaceBytes(denseRows(1ull << 40, 2000, (1ull << 22) - 1), 0),
              (1ull << 40) * ((1ull << 22) - 1) * 4);
}

TEST(RowSplitReduction, WorkspaceRefusals) {
    // O = 2, W = 16, R = 1024: one shard is 128 bytes.
    const auto launch = [](uint64_t bytes) {
        return [bytes] {
            CubReductionKernels::launchRowSplitFullRowReduction<float>(
                nullptr, nullptr, 11, 2, 1024, 16, nullptr, bytes, CubReductionKernels::PlusFp32{}, 0.0f,
                CubReductionKernels::IdentityFp32{}, CubReductionKernels::IdentityFp32{}, 1.0f, nullptr);
        };
    };
    const std::string inconsistent = "ROW-SPLIT-FULL-ROW stamped workspace is inconsistent with reduction geometry.";
    expectMessage(inconsistent, launch(0));
    expectMessage(inconsistent, launch(127));
    expectMessage(inconsistent, launch(128 * 5 + 4));
    expectMessage("ROW-SPLIT-FULL-ROW stamped shard count is invalid.", launch(128 * 1025));
    EXPECT_EQ(rowSplitShardsOfWorkspace(2, 1024, 16, 128 * 1024), 1024u);
}

TEST(RowSplitReduction, BothKernelsMatchTheHostFold) {
    checkBothKernels<float>(3, 2000, 15, 86, Operation::SumOfMagnitudes);
    checkBothKernels<__half>(1, 1024, 40, 256, Operation::Maximum);
    checkBothKernels<__nv_bfloat16>(2, 1100, 300, 7, Operation::Minimum);
    // One shard: the finish takes the initial value once more.
    checkBothKernels<float>(2, 1024, 16, 1, Operation::SumOfMagnitudes);
}

TEST(RowSplitReduction, KernelsFoldEachShardInRunOrderAtAnyAlignment) {
    // Offset 0 reads whole 16-byte lines; one element off, or rows that are not whole lines, read
    // element by element. Widths with a partial last run of 16 components take the short path.
    for (const uint64_t offset : {0, 1}) {
        checkShardOrder<float>(1, 1029, 4096, 32, offset, Operation::SumOfMagnitudes);
        checkShardOrder<float>(2, 1024, 40, 7, offset, Operation::SumOfMagnitudes);
        checkShardOrder<float>(1, 1100, 64, 5, offset, Operation::Maximum);
        checkShardOrder<__half>(1, 1030, 48, 9, offset, Operation::SumOfMagnitudes);
        checkShardOrder<__nv_bfloat16>(2, 1024, 72, 3, offset, Operation::Minimum);
    }
}

TEST(RowSplitReduction, StampedReductionSizesAndRunsTheRowSplit) {
    using namespace ReductionTest;
    Stream stream(0);
    int multiprocessors = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    const uint64_t outer = 2, reduction = 1500, inner = 17;
    std::vector<float> values(outer * reduction * inner);
    for (uint64_t i = 0; i < values.size(); ++i)
        values[i] = gridValue(i);
    const Tensor input = uploadAs(values, DataType::BF16, {outer, reduction, inner}, stream);
    const CubReduction sum(CubReductionOp::Sum, 1, DataType::FP32, 1.0f);
    EXPECT_EQ(sum.queryWorkspaceSizeInBytes(input.getDescriptor(), stream),
              outer * rowSplitShardCount(outer, reduction, multiprocessors) * inner * 4);
    const std::shared_ptr<StampedCubReduction> stamped = sum.stamp(input, stream);
    stamped->run(0.5f);
    const std::vector<float> got = download(stamped->getOutputTensor(), stream);
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float want = 0.0f;
            for (uint64_t k = 0; k < reduction; ++k)
                want += values[(o * reduction + k) * inner + c];
            ASSERT_EQ(got[o * inner + c], want * 0.5f) << o << "," << c;
        }
}

TEST(RowSplitReduction, ComposedStageTakesTheRowSplitWithItsOwnWorkspace) {
    // [1100, 3, 2, 16] over axes 0 and 2: a stage over the 1100 leading runs of 96 components is a
    // row split; its workspace is sized and recovered within the composed stamp.
    using namespace ReductionTest;
    Stream stream(0);
    const uint64_t a = 1100, b = 3, c = 2, d = 16;
    std::vector<float> values(a * b * c * d);
    for (uint64_t i = 0; i < values.size(); ++i)
        values[i] = gridValue(i);
    const Tensor input = uploadAs(values, DataType::FP32, {a, b, c, d}, stream);
    const CubReduction sum(CubReductionOp::Sum, {0, 2}, DataType::FP32, 1.0f);
    const std::shared_ptr<StampedCubReduction> stamped = sum.stamp(input, stream);
    stamped->run();
    const std::vector<float> got = download(stamped->getOutputTensor(), stream);
    ASSERT_EQ(got.size(), b * d);
    for (uint64_t j = 0; j < b; ++j)
        for (uint64_t l = 0; l < d; ++l) {
            float want = 0.0f;  // exact: grid values
            for (uint64_t i = 0; i < a; ++i)
                for (uint64_t k = 0; k < c; ++k)
                    want += values[((i * b + j) * c + k) * d + l];
            ASSERT_EQ(got[j * d + l], want) << j << "," << l;
        }
}
