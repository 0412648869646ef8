// The measured contest on a GPU too small for its usual rotation pools: operand sets are bounded by
// the free memory, so the selection still completes.
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;

TEST(SmallGpuSelection, RotationPoolsFitTheFreeMemory) {
    // 3 MiB of operands per instance: the L2-sized pool would want 53 of them, ten at the least.
    const int m = 512, k = 256, n = 512;
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    const uint64_t freeBefore = MachineEvaluator::instance().getFreeMemBytes(0);
    ASSERT_LT(freeBefore, 10u * 3u * 1024u * 1024u);
    matmul.chooseOptimalGemmKernel(0, m, k, k, n, k, n, n, n, false, false, false, DataType::FP32, false);
    EXPECT_EQ(MachineEvaluator::instance().getFreeMemBytes(0), freeBefore);  // everything was freed
    const double ms = matmul.getOptimalKernelTime(0, m, k, k, n, k, n, n, n, false, false, false, DataType::FP32, true);
    EXPECT_GT(ms, 0.0);
}
