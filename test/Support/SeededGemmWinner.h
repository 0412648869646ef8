// Test helper: a chosen winner seeded into the optimal-kernel cache in place of a measured one, so a
// test decides which algorithm a product runs.
#pragma once

#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace VexaTest {

/// The optimal-kernel cache key of the plain fp32 product [m, k] x [k, n] with packed operands on GPU 0.
inline VexaImplementation::CublasKernelRequirement plainFp32ProductKey(int m, int k, int n, bool allowWorkspace) {
    using VexaImplementation::CublasMatrixMultiply;
    return {VexaImplementation::KernelRequirement(VexaImplementation::MachineEvaluator::instance().getGpuType(0), m, k,
                                                  k, n, false, false, false, k, n, n, n, allowWorkspace),
            CublasMatrixMultiply::makeOperationType(VexaImplementation::DataType::FP32)};
}

/// Seeds the plain fp32 product [m, k] x [k, n] with two of the heuristic's candidates as if measured:
/// under the workspace key one that splits k into `splitK` slices, the faster, and under the
/// no-workspace key one that does not split it. Returns the split-K one's workspace bytes (0 and a
/// test failure when the heuristic offers no such pair).
inline uint64_t seedSplitKWinner(int m, int k, int n, int32_t splitK) {
    using namespace VexaImplementation;
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    std::vector<CublasKernel> kernels = matmul.getHeuristicGemmKernels(
        100, 0, m, k, k, n, false, false, false, k, n, n, n, uint64_t{1} << 30, 0.0f,
        CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32), {}, {1, 0, 0, 0, 0});
    auto withSplitK = [&](int32_t slices) {
        return std::find_if(kernels.begin(), kernels.end(),
                            [&](const CublasKernel &kernel) { return kernel.getOptions().splitK == slices; });
    };
    const auto split = withSplitK(splitK), whole = withSplitK(1);
    EXPECT_TRUE(split != kernels.end() && whole != kernels.end());
    if (split == kernels.end() || whole == kernels.end()) return 0;
    split->recordRun(0.001);
    whole->recordRun(1.0);
    matmul.putOptimalKernelSelection(plainFp32ProductKey(m, k, n, true), split->getSelectionRecipe());
    matmul.putOptimalKernelSelection(plainFp32ProductKey(m, k, n, false), whole->getSelectionRecipe());
    return split->getWorkspaceSizeInBytes();
}

}  // namespace VexaTest
