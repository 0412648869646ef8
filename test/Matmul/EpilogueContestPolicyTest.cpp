// The epilogue contest's decisions as tables: the workspace policy over timed contestants, the
// rotation counts, the contestants' ordering, the cuBLASLt epilogue of each fusion kind, the
// selection key text and the checked byte sizes.
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using VexaTest::thrownText;

namespace {

// The 64-bit type matters: 16384 * MiB is 2^34 and would overflow a 32-bit product.
constexpr uint64_t MiB = 1 << 20;

// Builds a contestant as if it had been measured. The id goes into the first word of the otherwise
// untouched algorithm blob, so a test can read back which contestant a selection returned.
LtMeasuredMatmulAlgorithm timed(uint64_t workspace, double averageMs, bool failed = false, int id = 0) {
    LtMeasuredMatmulAlgorithm contestant;
    contestant.algo.data[0] = static_cast<uint64_t>(id);
    contestant.workspaceSizeInBytes = workspace;
    contestant.stats.runCount = 25;
    // The statistics hold a total, not an average, so the total is scaled by the run count: 25
    // runs at 1.01 ms store 25.25 ms and average back to 1.01.
    contestant.stats.totalRunTimeMilliseconds = 25 * averageMs;
    contestant.failed = failed;
    return contestant;
}

// Each case lists its contestants with the id as the last argument, and winner is that id, not an
// index. Where the slower contestant wins, it does so by needing less workspace; the operation's
// byte size decides how much workspace is negligible and how much extra time a saving may cost.
TEST(EpilogueContestPolicy, WorkspacePolicyConcedesTimeOnlyForLargeSavings) {
    struct Case {
        const char *what;
        std::vector<LtMeasuredMatmulAlgorithm> contestants;
        uint64_t operationBytes;
        int winner;
    };
    const uint64_t GiB = 1024 * MiB;
    // In the last case the concessions are measured step by step. Contestant 2 is 0.9% slower than
    // 1, and 3 is about 0.9% slower than 2 but 1.8% slower than 1. In the fourth case 150 of 200
    // MiB is 75%, above the two-thirds limit, so 3% extra time is refused although 1% was accepted
    // for the same sizes.
    const Case cases[] = {
        {"fastest with a small workspace wins", {timed(16 * MiB, 1.0, false, 1), timed(0, 1.001, false, 2)}, 100 * MiB, 1},
        {"the threshold follows the operation: 64 MiB for 1 GiB", {timed(60 * MiB, 1.0, false, 1), timed(0, 1.001, false, 2)}, GiB, 1},
        {"1% slower with less workspace replaces", {timed(200 * MiB, 1.0, false, 1), timed(150 * MiB, 1.01, false, 2)}, GiB, 2},
        {"3% slower, over two thirds of the workspace: kept", {timed(200 * MiB, 1.0, false, 1), timed(150 * MiB, 1.03, false, 2)}, GiB, 1},
        // saves 190 MiB of 1 GiB: allowance min(0.25 * 0.186, 5%) = 4.6%.
        {"3% slower with a twentieth: replaces", {timed(200 * MiB, 1.0, false, 1), timed(10 * MiB, 1.03, false, 2)}, GiB, 2},
        {"no operation bytes: only the 1% rule", {timed(200 * MiB, 1.0, false, 1), timed(10 * MiB, 1.03, false, 2)}, 0, 1},
        {"a failed contestant never wins", {timed(0, 0.5, true, 1), timed(0, 1.0, false, 2)}, GiB, 2},
        {"concessions chain", {timed(300 * MiB, 1.0, false, 1), timed(250 * MiB, 1.009, false, 2), timed(200 * MiB, 1.018, false, 3)}, GiB, 3},
    };
    for (const Case &c : cases) {
        // The label serves the error text; the check after the loop shows it at the start of the
        // message.
        const LtMatmulAlgorithmSelection chosen =
            selectMeasuredLtMatmulAlgorithmWithWorkspacePolicy(c.contestants, c.operationBytes, "label");
        EXPECT_EQ(chosen.algo.data[0], static_cast<uint64_t>(c.winner)) << c.what;
    }
    // A list without a usable contestant throws instead of returning a default algorithm, so
    // callers never receive an empty blob to run.
    EXPECT_EQ(thrownText([] { selectMeasuredLtMatmulAlgorithmWithWorkspacePolicy({timed(0, 1.0, true)}, 0, "Caller"); }),
              "Caller could not select any measured cuBLASLt epilogue GEMM candidate.");
}

// The comparison has two ways to push a contestant back: the failed flag, and the error flag
// inside its statistics. Both must outrank time, so the bad contestants here are given 0.1 ms,
// which would win on speed alone.
TEST(EpilogueContestPolicy, OrderingPutsFailedAndFlaggedLast) {
    LtMeasuredMatmulAlgorithm flagged = timed(0, 0.1);
    flagged.stats.errorFlag = true;
    EXPECT_TRUE(ltMeasuredMatmulExecutionTimeComparison(timed(0, 2.0), timed(0, 0.1, true)));
    // The same pair in reverse must give false; a sort needs an ordering that never claims both
    // directions.
    EXPECT_FALSE(ltMeasuredMatmulExecutionTimeComparison(timed(0, 0.1, true), timed(0, 2.0)));
    EXPECT_TRUE(ltMeasuredMatmulExecutionTimeComparison(timed(0, 2.0), flagged));
    EXPECT_TRUE(ltMeasuredMatmulExecutionTimeComparison(timed(0, 1.0), timed(0, 2.0)));
    // A copy takes the statistics but not the mutex.
    const LtMeasuredMatmulAlgorithm copy = timed(5, 3.0);
    // Copying from a const object forces the copy constructor, and the average of 3.0 shows that
    // both the run count and the total came across (75 ms over 25 runs).
    EXPECT_DOUBLE_EQ(LtMeasuredMatmulAlgorithm(copy).stats.getAverageRunTimeMilliseconds(), 3.0);
}

// The arguments are the bytes of one copy, the L2 size and the device memory. Enough copies are
// wanted that cycling through them does not keep hitting the cache: 3 * 40 MiB / 8 MiB = 15. For
// 16 bytes the same rule would ask for 7,864,320 copies, hence the upper bound.
TEST(EpilogueContestPolicy, RotationCountsStayWithinTheirBounds) {
    const uint64_t memory = 16384 * MiB;
    EXPECT_EQ(contestInstanceCount(0, 40 * MiB, memory), 1u);
    EXPECT_EQ(contestInstanceCount(8 * MiB, 40 * MiB, memory), 15u);     // 3 x L2 beats 10 x bytes
    EXPECT_EQ(contestInstanceCount(4096 * MiB, 40 * MiB, memory), 2u);   // at least two
    EXPECT_EQ(contestInstanceCount(16, 40 * MiB, memory), 5000u);        // at most 5000
    EXPECT_EQ(contestInstanceCount(1 * MiB, -1, memory), 10u);           // negative L2 counts as 0
    // Workspaces differ from operand copies at the low end: zero bytes need no buffer at all,
    // where a zero-sized operand still counts as one instance, and a huge workspace may drop to a
    // single buffer instead of two.
    EXPECT_EQ(contestWorkspaceBufferCount(0, 40 * MiB, memory), 0u);
    EXPECT_EQ(contestWorkspaceBufferCount(8192 * MiB, 40 * MiB, memory), 1u);
    EXPECT_EQ(contestWorkspaceBufferCount(16, 40 * MiB, memory), 5000u);
}

// A bias and an auxiliary output each select a different cuBLASLt enumerator, so the table covers
// the combinations rather than the flags one by one.
TEST(EpilogueContestPolicy, FusionKindsMapToCublasLtEpilogues) {
    struct Case {
        EpilogueFusion fusion;
        bool bias, aux;
        cublasLtEpilogue_t expected;
    };
    const Case cases[] = {{EpilogueFusion::None, false, false, CUBLASLT_EPILOGUE_DEFAULT},
                          {EpilogueFusion::None, true, false, CUBLASLT_EPILOGUE_BIAS},
                          {EpilogueFusion::Relu, false, false, CUBLASLT_EPILOGUE_RELU},
                          {EpilogueFusion::Relu, true, false, CUBLASLT_EPILOGUE_RELU_BIAS},
                          {EpilogueFusion::Gelu, false, false, CUBLASLT_EPILOGUE_GELU},
                          {EpilogueFusion::Gelu, true, false, CUBLASLT_EPILOGUE_GELU_BIAS},
                          {EpilogueFusion::Gelu, false, true, CUBLASLT_EPILOGUE_GELU_AUX},
                          {EpilogueFusion::Gelu, true, true, CUBLASLT_EPILOGUE_GELU_AUX_BIAS}};
    for (const Case &c : cases) EXPECT_EQ(toCublasLtEpilogue(c.fusion, c.bias, c.aux), c.expected);
    // The auxiliary output exists for GELU alone, so asking for it with ReLU must throw rather
    // than silently drop the output.
    EXPECT_EQ(thrownText([] { toCublasLtEpilogue(EpilogueFusion::Relu, false, true); }),
              "cuBLASLt forward epilogue auxiliary output is currently supported only for GELU.");
    // The cast makes a value that matches no fusion kind used here, which reaches the fallback for
    // unknown kinds.
    EXPECT_EQ(thrownText([] { toCublasLtEpilogue(static_cast<EpilogueFusion>(7), false, false); }),
              "Unknown cuBLASLt GEMM epilogue fusion kind.");
    // The flag picks the BGRAD form, which in cuBLASLt also produces the bias gradient.
    EXPECT_EQ(toCublasLtBackwardEpilogue(BackwardEpilogueFusion::DRelu, false), CUBLASLT_EPILOGUE_DRELU);
    EXPECT_EQ(toCublasLtBackwardEpilogue(BackwardEpilogueFusion::DRelu, true), CUBLASLT_EPILOGUE_DRELU_BGRAD);
    EXPECT_EQ(toCublasLtBackwardEpilogue(BackwardEpilogueFusion::DGelu, false), CUBLASLT_EPILOGUE_DGELU);
    EXPECT_EQ(toCublasLtBackwardEpilogue(BackwardEpilogueFusion::DGelu, true), CUBLASLT_EPILOGUE_DGELU_BGRAD);
    EXPECT_EQ(thrownText([] { toCublasLtBackwardEpilogue(static_cast<BackwardEpilogueFusion>(5), false); }),
              "Unknown cuBLASLt GEMM backward epilogue fusion kind.");
}

// The key is compared character by character because two configurations that differ in any listed
// part must not share a selection. Booleans are written as digits, so transposeA = false and
// transposeB = true give trans=01, and the data types are written as numbers, so renumbering them
// changes the key.
TEST(EpilogueContestPolicy, KeyNamesTheGpuModelAndEveryParameter) {
    const auto types = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP16);
    EXPECT_EQ(CublasMatrixMultiply::ltMatmulAlgorithmSelectionKey("forward", "Model X", 5, 7, 7, 16, 7, 16, 16, 16,
                                                                  false, true, types, 2, true, false, 16),
              "forward:gpu=Model X:A=5x7:B=7x16:ld=7,16,16,16:trans=01:types=10,10,10,10,11:epilogue=2:addend=1:"
              "secondary=0:auxld=16");
}

// The sizes are elements times element size: 3 * 5 * 2 = 30 bytes for BF16 and 7 * 4 = 28 for a
// float vector. The last argument names the operand in the error text.
TEST(EpilogueContestPolicy, ByteSizesAreChecked) {
    EXPECT_EQ(checkedMatrixBytes(3, 5, CUDA_R_16BF, "x"), 30u);
    EXPECT_EQ(checkedVectorBytes(7, CUDA_R_32F, "x"), 28u);
    EXPECT_EQ(thrownText([] { checkedMatrixBytes(0, 5, CUDA_R_32F, "forward epilogue A"); }),
              "forward epilogue A has non-positive dimensions.");
    // 2^40 * 2^30 * 4 is 2^72, which does not fit 64 bits. The int64_t braces are needed because
    // shifting a plain int by 40 is undefined.
    EXPECT_EQ(thrownText([] { checkedMatrixBytes(int64_t{1} << 40, int64_t{1} << 30, CUDA_R_32F, "big"); }),
              "big byte size overflows uint64_t.");
    EXPECT_EQ(thrownText([] { checkedAddBytes(~uint64_t{0}, 1, "sum"); }), "sum byte size overflows uint64_t.");
}

}  // namespace

#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

namespace {

// Buckets double from 8 up to 512 and then advance by 256, and the full capacity closes the list
// even when it is not on that grid: 1792 + 256 would pass 2000, so 2000 itself comes last. A
// capacity below 16 gets a single bucket, as 15 shows.
TEST(RaggedCapacityBuckets, BucketsGrowGeometricallyAndEndAtTheCapacity) {
    using List = std::vector<uint64_t>;
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(1), List{1});
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(15), List{15});
    // The outer parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(20), (List{8, 16, 20}));
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(2000),
              (List{8, 16, 32, 64, 128, 256, 512, 768, 1024, 1280, 1536, 1792, 2000}));
    EXPECT_EQ(makeRaggedMatmulCapacityBuckets(4096).back(), 4096u);
    EXPECT_EQ(thrownText([] { makeRaggedMatmulCapacityBuckets(0); }), "Ragged matmul full row capacity must be non-zero.");

    // The choice is the smallest bucket that holds the row count. For the list 8, 16, 20, one row
    // takes 8 and 17 rows take 20.
    const List buckets = makeRaggedMatmulCapacityBuckets(20);
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(1, buckets), 8u);
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(16, buckets), 16u);  // an exact capacity is its own bucket
    EXPECT_EQ(chooseRaggedMatmulCapacityBucket(17, buckets), 20u);
    // A count above the last bucket is refused, not clamped, since a GEMM of 20 rows would leave
    // the 21st uncomputed.
    EXPECT_EQ(thrownText([&] { chooseRaggedMatmulCapacityBucket(21, buckets); }),
              "Ragged matmul active row count exceeds the full cached row capacity.");
    EXPECT_EQ(thrownText([&] { chooseRaggedMatmulCapacityBucket(0, buckets); }),
              "Ragged matmul active row count must be non-zero when selecting a GEMM capacity bucket.");
    // The count of 3 is valid by itself, so the empty list alone causes this error.
    EXPECT_EQ(thrownText([] { chooseRaggedMatmulCapacityBucket(3, {}); }),
              "Ragged matmul capacity bucket list must be non-empty.");
}

}  // namespace
