// One cuBLASLt algorithm made ready for one GEMM requirement: its matmul descriptors (host and device
// scalar pointer modes), its four matrix layouts, its algorithm configuration and its measured run
// statistics. Kernel selection builds and times many; the selection cache keeps the winner's
// recipe (CublasKernelSelection), from which materializeCublasKernel rebuilds it.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/AcceleratorBackendLocalExecutionStateTag.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Matmul/MatmulTypes.h"

#include <cublasLt.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace VexaImplementation {

struct CublasKernelRunStats {
    bool errorFlag = false;
    int32_t runCount = 0;
    double totalRunTimeMilliseconds = 0.0;
};

/// The algorithm and its configuration as the heuristic returned them.
struct CublasKernelOptions {
    cublasLtMatmulAlgo_t algorithm{};
    int32_t algoId = 0;
    int32_t tileId = 0;
    int32_t splitK = 1;
    int32_t reductionFlag = 0;
    int32_t swizzleType = 0;
    int32_t customOption = 0;
    int32_t stagesId = 0;
    uint16_t innerShapeId = 0;
    uint16_t clusterShapeId = 0;
    uint64_t workspaceSizeInBytes = 0;
    float wavesCount = 0.0f;
    CublasKernelRunStats runStats;
};

/// The recipe of a selected kernel, as the optimal-kernel cache keeps it.
struct CublasKernelSelection {
    cublasLtMatmulAlgo_t algorithm{};
    int32_t algoId = 0;
    int32_t tileId = 0;
    int32_t splitK = 1;
    int32_t reductionFlag = 0;
    int32_t swizzleType = 0;
    int32_t customOption = 0;
    int32_t stagesId = 0;
    uint16_t innerShapeId = 0;
    uint16_t clusterShapeId = 0;
    uint64_t workspaceSizeInBytes = 0;
    float wavesCount = 0.0f;
    int32_t measuredRunCount = 0;
    double totalMeasuredTimeMilliseconds = 0.0;

    double getAverageRunTimeMilliseconds() const;
};

class CublasKernel : public AcceleratorBackendLocalExecutionStateTag {
   public:
    CublasKernel() = default;
    CublasKernel(const CublasKernelRequirement &requirement, const CublasKernelOptions &options,
                 const std::string &gpuType);
    ~CublasKernel() override;
    CublasKernel(CublasKernel &&) noexcept;
    CublasKernel &operator=(CublasKernel &&) noexcept;
    CublasKernel(const CublasKernel &) = delete;
    CublasKernel &operator=(const CublasKernel &) = delete;

    /// Builds a new state (descriptors and layouts), replacing and destroying any previous one.
    void construct(const CublasKernelRequirement &requirement, const CublasKernelOptions &options,
                   const std::string &gpuType);
    bool uninitialized() const { return state == nullptr; }

    /// The cuBLASLt workspace plus, for FP8, the operands transposed before the call (each rounded
    /// up to 256 bytes).
    uint64_t getWorkspaceSizeInBytes() const;
    float getWavesCount() const;
    double getAverageRunTimeMilliseconds() const;
    bool getErrorFlag() const;
    void setErrorFlag();
    cublasLtMatmulDesc_t getOperationDesc(CublasScalarPointerMode pointerMode) const;
    /// Process-wide identity of this kernel's state.
    uint64_t executionStateId() const;
    const CublasKernelRequirement &getCublasKernelRequirement() const;
    const CublasKernelOptions &getOptions() const;
    /// The recipe of this kernel with its current run statistics; the kernel must be error-free.
    CublasKernelSelection getSelectionRecipe() const;

    /// Adds one measured run to the current statistics (under the state's mutex).
    void recordRun(double milliseconds);
    /// Moves the current statistics into the set-aside record, leaving the current one empty.
    void setAsideRunStatistics();
    /// Adds the set-aside statistics back into the current ones.
    void restoreSetAsideRunStatistics();
    /// Replaces the current statistics (materialisation of a measured selection).
    void setRunStatistics(int32_t runCount, double totalMilliseconds);

    /// Enqueues the GEMM on `stream` and returns cuBLASLt's status. Tensors must match the
    /// requirement; a workspace of getWorkspaceSizeInBytes() bytes is required when that is non-zero.
    /// FP8 operands that must be transposed first are transposed into the front of the workspace.
    cublasStatus_t runWithoutChecks(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace,
                                    const float *alpha, const float *beta, Stream stream,
                                    CublasScalarPointerMode pointerMode, CublasFp8MatmulScales fp8Scales = {});
    cublasStatus_t runWithoutChecks(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace,
                                    const float *alpha, const float *beta, Stream stream,
                                    CublasFp8MatmulScales fp8Scales = {}) {
        return runWithoutChecks(A, B, C, D, workspace, alpha, beta, stream, CublasScalarPointerMode::Host, fp8Scales);
    }
    /// The same launch on raw pointers, for stages whose tensors were checked when they were stamped.
    cublasStatus_t launchUncheckedPrevalidated(const void *A, const void *B, const void *C, void *D, void *workspace,
                                               uint64_t workspaceBytes, const float *alpha, const float *beta,
                                               Stream stream, CublasScalarPointerMode pointerMode,
                                               CublasFp8MatmulScales fp8Scales = {});

    /// Sorting order of measured kernels: error-free before flagged, then by average time.
    static bool executionTimeComparison(const CublasKernel &lhs, const CublasKernel &rhs);
    /// One line describing the kernel; the argument does not enter the text.
    std::string toString(int unused = 0) const;

    void validateFp8RowMajorGemmShapeAndLayoutOrThrow(const std::string &context) const;
    void configureTensorwideFp8Scales(cublasLtMatmulDesc_t operationDesc, const CublasFp8MatmulScales &scales) const;

    /// Names of cuBLASLt tile ids 0 to 25.
    static const std::map<int, std::string> &tileEnumToString();
    /// Kernels built in this process.
    static std::atomic<uint64_t> materializationCount;

   private:
    struct State;
    void allocateCublasResources();
    uint64_t fp8TransposeRegionBytes(bool operandA) const;

    std::unique_ptr<State> state;
};

/// A kernel built from a cached selection, carrying the selection's measured statistics.
CublasKernel materializeCublasKernel(const CublasKernelRequirement &requirement, const CublasKernelSelection &selection);

}  // namespace VexaImplementation
