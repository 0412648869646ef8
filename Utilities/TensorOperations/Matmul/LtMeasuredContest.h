// The measured contest of one prepared cuBLASLt operation (an epilogue GEMM's descriptor and four
// layouts): the heuristic's verified candidates are each run on rotating device operands, timed
// with events, and the workspace policy picks the winner from the timed ranking.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Matmul/KernelSelectionPolicy.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cublasLt.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The algorithm an epilogue GEMM runs with and the workspace it needs.
struct LtMatmulAlgorithmSelection {
    cublasLtMatmulAlgo_t algo{};
    uint64_t workspace_size_in_bytes = 0;
};

/// One set of operand pointers of a contest, not owned: A, B, C, D, bias and auxiliary output.
/// Unused roles hold null.
struct LtMatmulContestInstance {
    const void *A = nullptr;
    const void *B = nullptr;
    const void *C = nullptr;
    void *D = nullptr;
    const void *bias = nullptr;
    void *aux = nullptr;
};

struct LtContestRunStats {
    bool errorFlag = false;
    int32_t runCount = 0;
    double totalRunTimeMilliseconds = 0.0;
    /// total / runCount; runCount must be positive.
    double getAverageRunTimeMilliseconds() const;
};

/// One contestant. Copies copy everything but the statistics mutex, which starts fresh.
struct LtMeasuredMatmulAlgorithm {
    cublasLtMatmulAlgo_t algo{};
    uint64_t workspaceSizeInBytes = 0;
    LtContestRunStats stats;
    bool failed = false;
    mutable std::mutex statsMutex;

    LtMeasuredMatmulAlgorithm() = default;
    LtMeasuredMatmulAlgorithm(const LtMeasuredMatmulAlgorithm &other);
    LtMeasuredMatmulAlgorithm &operator=(const LtMeasuredMatmulAlgorithm &other);
    void recordRun(double milliseconds);
};

/// The heuristic's results that succeed, have positive waves, may write D apart from C, pass
/// cublasLtMatmulAlgoCheck and need at most `workspaceLimitBytes`, in the heuristic's order.
std::vector<LtMeasuredMatmulAlgorithm> cublasLtGetVerifiedHeuristicContestants(
    int gpuNum, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t aDesc, cublasLtMatrixLayout_t bDesc,
    cublasLtMatrixLayout_t cDesc, cublasLtMatrixLayout_t dDesc, uint64_t workspaceLimitBytes,
    int requestedAlgorithmCount);

/// How many operand sets a contest rotates through so that no timed run finds its operands in L2:
/// 1 for 0 bytes, else between 2 and 5000, within a third of the GPU's memory.
uint64_t cublasLtContestInstanceCount(int gpuNum, uint64_t bytesPerInstance);
/// The same rule on given device figures (negative L2 sizes count as 0).
uint64_t contestInstanceCount(uint64_t bytesPerInstance, int64_t l2CacheBytes, uint64_t totalGlobalMemBytes);
/// How many workspace buffers of `workspaceBytes` a contest rotates through (1 to 5000, within a
/// fifth of the GPU's memory).
uint64_t contestWorkspaceBufferCount(uint64_t workspaceBytes, int64_t l2CacheBytes, uint64_t totalGlobalMemBytes);

/// Zero-fills every tensor on `stream` so that its pages are resident before any timing.
void touchContestTensors(std::vector<Tensor> &tensors, Stream stream);

/// Runs one contestant once on `stream`, first pointing the shared descriptor's bias and auxiliary
/// attributes at this instance when asked; returns cuBLASLt's status.
cublasStatus_t runLtMatmulContestant(int gpuNum, cublasLtMatmulDesc_t operationDesc, const float *alpha,
                                     const LtMatmulContestInstance &instance, cublasLtMatrixLayout_t aDesc,
                                     cublasLtMatrixLayout_t bDesc, const float *beta, cublasLtMatrixLayout_t cDesc,
                                     cublasLtMatrixLayout_t dDesc, const LtMeasuredMatmulAlgorithm &contestant,
                                     void *workspace, Stream stream, bool setBiasPointer, bool setAuxPointer);

/// Failed contestants rank last, then flagged ones, then by average time.
bool ltMeasuredMatmulExecutionTimeComparison(const LtMeasuredMatmulAlgorithm &a, const LtMeasuredMatmulAlgorithm &b);

/// The winner among timed contestants under the workspace policy; throws with `label` when every
/// contestant failed.
LtMatmulAlgorithmSelection selectMeasuredLtMatmulAlgorithmWithWorkspacePolicy(
    const std::vector<LtMeasuredMatmulAlgorithm> &contestants, uint64_t operationBytes, const std::string &label);

/// Holds the contest; empty when no candidate survives. alpha and beta are host scalars.
std::optional<LtMatmulAlgorithmSelection> cublasLtSelectMeasuredContestAlgorithm(
    int gpuNum, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t aDesc, cublasLtMatrixLayout_t bDesc,
    cublasLtMatrixLayout_t cDesc, cublasLtMatrixLayout_t dDesc, const float *alpha, const float *beta,
    const std::vector<LtMatmulContestInstance> &contestInstances, bool setBiasPointer, bool setAuxPointer,
    uint64_t maxWorkspaceBytes, uint64_t operationBytes, const std::string &label);

}  // namespace VexaImplementation
