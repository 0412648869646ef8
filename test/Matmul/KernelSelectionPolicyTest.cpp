// The measured contest's decisions as tables: the workspace policy, the initial contest's trimming,
// the rotation pools (bounded by free memory) and the FP8 transpose budget; and the selection cache.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"
#include "Utilities/TensorOperations/Matmul/KernelSelectionPolicy.h"

#include <gtest/gtest.h>

#include <set>

using namespace VexaImplementation;

namespace {

// Kept in 64 bits so that sizes such as 16384 MiB do not overflow.
constexpr uint64_t KernelSelectionPolicyMiB = 1 << 20;

// The threshold does not grow in proportion to the memory: 16 times the memory raises it from 16
// to 64 MiB, a factor of four. Each kernel below is written as workspace bytes, time and failed
// flag.
TEST(KernelSelectionPolicy, WorkspacePolicyTradesTimeForWorkspaceOnlyAboveTheComfortThreshold) {
    EXPECT_EQ(workspaceComfortThresholdBytes(64 * KernelSelectionPolicyMiB), 16 * KernelSelectionPolicyMiB);
    EXPECT_EQ(workspaceComfortThresholdBytes(1024 * KernelSelectionPolicyMiB), 64 * KernelSelectionPolicyMiB);
    const int64_t mem = 1024 * KernelSelectionPolicyMiB;  // comfort threshold 64 MiB
    struct Case {
        const char *what;
        std::vector<MeasuredKernelSummary> kernels;
        // An index into kernels, counted from zero; empty when no kernel succeeded.
        std::optional<size_t> winner;
    };
    // The 6% case fails on both limits: saving 200 MiB of 1 GiB allows 0.25 * 0.195 = 4.9%, and
    // the allowance is capped at 5% anyway. In the last case the kernel at index 1 needs 10 MiB,
    // below the 64 MiB threshold, so the search ends there and index 2 is not taken although it
    // needs less and is only 0.4% slower.
    const Case cases[] = {
        {"fastest within comfort wins", {{1 * KernelSelectionPolicyMiB, 1.0, false}, {0, 1.005, false}}, 0},
        {"1% slower with less workspace replaces",
         {{200 * KernelSelectionPolicyMiB, 1.0, false}, {150 * KernelSelectionPolicyMiB, 1.01, false}},
         1},
        {"2% slower, needs over two thirds: kept",
         {{200 * KernelSelectionPolicyMiB, 1.0, false}, {150 * KernelSelectionPolicyMiB, 1.02, false}},
         0},
        // saves 180 MiB of 1 GiB: allowance min(5%, 0.25 * 0.176) = 4.4%.
        {"2% slower, needs a tenth: replaces",
         {{200 * KernelSelectionPolicyMiB, 1.0, false}, {20 * KernelSelectionPolicyMiB, 1.02, false}},
         1},
        {"6% slower never replaces", {{200 * KernelSelectionPolicyMiB, 1.0, false}, {0, 1.06, false}}, 0},
        {"failed kernels never win", {{0, 0.5, true}, {0, 1.0, false}}, 1},
        {"all failed", {{0, 0.5, true}}, std::nullopt},
        {"stops once the best is comfortable",
         {{200 * KernelSelectionPolicyMiB, 1.0, false},
          {10 * KernelSelectionPolicyMiB, 1.005, false},
          {0, 1.009, false}},
         1},
    };
    for (const Case &c : cases) EXPECT_EQ(selectMeasuredKernelWithWorkspacePolicy(c.kernels, mem), c.winner) << c.what;
}

// The contest ranks candidates by how far their wave count lies from 1, and it runs them through a
// callback whose result says whether the run succeeded. It returns the indices of the successful
// ones.
TEST(KernelSelectionPolicy, InitialContestTriesEveryTieOfTheHundredthDistance) {
    // 150 candidates: distances to a wave count of 1 are 0.01 * (index / 2), so indices 198/199 tie
    // pairwise; the 100th smallest distance is 0.49 (indices 98 and 99).
    std::vector<float> waves;
    // The integer division i / 2 creates the ties: indices 98 and 99 both get 1.49, while 100 and
    // 101 get 1.50 and fall outside the cut.
    for (int i = 0; i < 150; ++i) waves.push_back(1.0f + 0.01f * static_cast<float>(i / 2));
    std::vector<size_t> tried;
    const auto kept = runInitialContest(waves, [&](size_t index) {
        tried.push_back(index);
        return true;
    });
    EXPECT_EQ(kept.size(), 100u);
    // The set drops repeats, so 100 distinct indices, each below 100 by the next check, mean that
    // exactly the indices 0 to 99 were tried, once or more, whatever their order.
    EXPECT_EQ(std::set<size_t>(tried.begin(), tried.end()).size(), 100u);
    for (size_t index : tried) EXPECT_LT(index, 100u);

    // Failures make room beyond the threshold until 100 have run.
    tried.clear();
    // Each index divisible by ten now fails. Taken by distance, indices 0 to 111 contain 12
    // failures (0, 10, up to 110) and so 100 successes, which is why more than 100 tries are
    // expected.
    const auto keptWithFailures = runInitialContest(waves, [&](size_t index) {
        tried.push_back(index);
        return index % 10 != 0;
    });
    EXPECT_EQ(keptWithFailures.size(), 100u);
    EXPECT_GT(tried.size(), 100u);
    // At most 100 candidates: all, in order.
    std::vector<float> few(5, 2.0f);
    // Five equal wave counts leave nothing to rank, and the short list must come back in its given
    // order.
    EXPECT_EQ(runInitialContest(few, [](size_t) { return true; }), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// The pools hold enough copies of the operands and workspaces to rotate through during timing, so
// that repeated runs do not just measure a warm L2. Free memory limits them, but at least one of
// each always remains.
TEST(KernelSelectionPolicy, RotationPoolsExceedL2AndFitTheFreeMemory) {
    struct Case {
        const char *what;
        uint64_t memPerInstance, l2, maxNeed, total, free;
        uint64_t instances, workspaces, workspaceBytes;
    };
    // In the first case 2.5 * 64 MiB / 1 MiB gives 160 copies; no workspace need still yields one
    // buffer of one byte. In the fourth, 90% of 16000 MiB is 14400 MiB: four copies of 3072 MiB
    // and four workspaces of 512 MiB take 14336 MiB, while a fifth copy would not fit.
    const Case cases[] = {
        {"small GEMM: 2.5 x L2", 1 * KernelSelectionPolicyMiB, 64 * KernelSelectionPolicyMiB, 0,
         16384 * KernelSelectionPolicyMiB, 16384 * KernelSelectionPolicyMiB, 160, 1, 1},
        {"at least ten copies", 100 * KernelSelectionPolicyMiB, 64 * KernelSelectionPolicyMiB,
         8 * KernelSelectionPolicyMiB, 16384 * KernelSelectionPolicyMiB, 16384 * KernelSelectionPolicyMiB, 10, 16,
         8 * KernelSelectionPolicyMiB},
        {"capped at 5000", 1024, 64 * KernelSelectionPolicyMiB, 0, 16384 * KernelSelectionPolicyMiB,
         16384 * KernelSelectionPolicyMiB, 5000, 1, 1},
        // Ten copies of 3 GiB do not fit 16 GiB: as many as 90% of the free memory holds.
        {"large GEMM bounded by free memory", 3072 * KernelSelectionPolicyMiB, 64 * KernelSelectionPolicyMiB,
         512 * KernelSelectionPolicyMiB, 16384 * KernelSelectionPolicyMiB, 16000 * KernelSelectionPolicyMiB, 4, 4,
         512 * KernelSelectionPolicyMiB},
        {"never below one", 3072 * KernelSelectionPolicyMiB, 64 * KernelSelectionPolicyMiB,
         1024 * KernelSelectionPolicyMiB, 16384 * KernelSelectionPolicyMiB, 1024 * KernelSelectionPolicyMiB, 1, 1,
         1024 * KernelSelectionPolicyMiB},
    };
    for (const Case &c : cases) {
        const RotationPoolSizes sizes = sizeRotationPools(c.memPerInstance, c.l2, c.maxNeed, c.total, c.free);
        EXPECT_EQ(sizes.numInstances, c.instances) << c.what;
        EXPECT_EQ(sizes.numWorkspaceInstances, c.workspaces) << c.what;
        EXPECT_EQ(sizes.workspaceTensorBytes, c.workspaceBytes) << c.what;
    }
    // The first flag gates the whole budget: with it false, the same sizes cost nothing. Of the
    // two remaining settings, one needs no copies and the other needs both, where 812 = 100 + 200
    // + 2 * 256.
    EXPECT_EQ(fp8TransposeBytes(true, false, true, 100, 200), 0u);
    EXPECT_EQ(fp8TransposeBytes(true, true, false, 100, 200), 812u);
    EXPECT_EQ(fp8TransposeBytes(false, true, false, 100, 200), 0u);
}

// The cache belongs to a process-wide singleton, so the test clears it on entry and again at the
// end; otherwise entries from other tests would shift the counts and the order of eviction.
TEST(OptimalKernelSelectionCache, IsAnLruOf25000RequirementsWithTransposesDistinct) {
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    matmul.clearOptimalKernelSelectionCacheForTests();
    const OperationType fp32 = CublasMatrixMultiply::makeOperationType(DataType::FP32);
    // The argument named rows changes ldA, not a row count. 8 + rows stays at or above the 8
    // columns of A, so the requirement's own checks pass for every key made here.
    auto key = [&](int rows, bool transposeA) {
        return CublasKernelRequirement{KernelRequirement("cache-test", 8, 8, 8, 8, transposeA, false, false, 8 + rows, 8, 8, 8, false), fp32};
    };
    CublasKernelSelection selection;
    selection.measuredRunCount = 1;
    matmul.putOptimalKernelSelection(key(1, false), selection);
    matmul.putOptimalKernelSelection(key(1, true), selection);
    EXPECT_EQ(matmul.cachedOptimalKernelSelectionCountForTests(), 2u);
    // Changing the local selection after the two puts must not alter what is stored: the
    // transposed key is later read back with algoId 0, the other with 7.
    selection.algoId = 7;
    matmul.putOptimalKernelSelection(key(1, false), selection);  // replaces
    EXPECT_EQ(matmul.cachedOptimalKernelSelectionCountForTests(), 2u);
    EXPECT_EQ(matmul.getCachedOptimalKernelSelection(key(1, false))->algoId, 7);
    EXPECT_EQ(matmul.getCachedOptimalKernelSelection(key(1, true))->algoId, 0);
    // key(1, true) is now the least recently used but key(1, false) was read after it... use it again.
    matmul.getCachedOptimalKernelSelection(key(1, false));
    // This adds 24,999 new keys to the two present, 25,001 in all, which is one more than the
    // cache holds. Exactly one entry must go, and the read just before makes it the transposed
    // one.
    for (int rows = 2; rows <= 25000; ++rows) matmul.putOptimalKernelSelection(key(rows, false), selection);
    EXPECT_EQ(matmul.cachedOptimalKernelSelectionCountForTests(), 25000u);
    EXPECT_FALSE(matmul.getCachedOptimalKernelSelection(key(1, true)).has_value());  // evicted
    EXPECT_TRUE(matmul.getCachedOptimalKernelSelection(key(1, false)).has_value());
    matmul.clearOptimalKernelSelectionCacheForTests();
    EXPECT_EQ(matmul.cachedOptimalKernelSelectionCountForTests(), 0u);
    // The key was present before the clear, so an empty result shows that the lookup was emptied
    // along with the count.
    EXPECT_FALSE(matmul.getCachedOptimalKernelSelection(key(2, false)).has_value());
}

}  // namespace
