// Epilogue GEMMs: a row-major product D = epilogue(alpha * A * B + beta * C) whose bias, matrix
// addend, ReLU/GELU (with an optional GELU auxiliary output) or backward activation derivative
// (with an optional bias gradient) is fused into one cuBLASLt call. A plan prepares the call once for
// a shape and is run many times; its algorithm comes from a measured contest cached per problem.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Matmul/LtMeasuredContest.h"
#include "Utilities/TensorOperations/Matmul/MatmulTypes.h"

#include <cublasLt.h>

#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

enum class EpilogueFusion : int32_t { None = 0, Relu = 1, Gelu = 2 };
enum class BackwardEpilogueFusion : int32_t { DRelu = 0, DGelu = 1 };

/// The cuBLASLt epilogue of a forward kind; only GELU may write an auxiliary output.
cublasLtEpilogue_t toCublasLtEpilogue(EpilogueFusion fusion, bool biasEpilogue, bool hasAux);
/// The cuBLASLt epilogue of a backward kind, with or without the bias gradient output.
cublasLtEpilogue_t toCublasLtBackwardEpilogue(BackwardEpilogueFusion fusion, bool withBiasGradient);

/// The winners of the two contests of one problem: with the workspace budget and without workspace.
struct LtMatmulAlgorithmSelectionSet {
    std::optional<LtMatmulAlgorithmSelection> with_workspace;
    std::optional<LtMatmulAlgorithmSelection> zero_workspace;
};

/// A prepared epilogue GEMM. Move-only; a moved-from plan owns no handles.
///
/// The bias of a forward plan and the auxiliary input and bias gradient of a backward plan are bound
/// at build time; a forward run refuses a bias other than the bound one. The forward auxiliary
/// output is rebound on every run.
class LtMatmulPlan {
   public:
    LtMatmulPlan() = default;
    ~LtMatmulPlan();
    LtMatmulPlan(LtMatmulPlan &&other) noexcept;
    LtMatmulPlan &operator=(LtMatmulPlan &&other) noexcept;
    LtMatmulPlan(const LtMatmulPlan &) = delete;
    LtMatmulPlan &operator=(const LtMatmulPlan &) = delete;

    cublasLtMatmulDesc_t operationDesc(CublasScalarPointerMode pointerMode) const {
        return pointerMode == CublasScalarPointerMode::Device ? deviceModeDesc : hostModeDesc;
    }

    cublasLtMatmulDesc_t hostModeDesc = nullptr;
    cublasLtMatmulDesc_t deviceModeDesc = nullptr;
    cublasLtMatrixLayout_t a_desc = nullptr;
    cublasLtMatrixLayout_t b_desc = nullptr;
    cublasLtMatrixLayout_t c_desc = nullptr;
    cublasLtMatrixLayout_t d_desc = nullptr;
    LtMatmulAlgorithmSelection algorithm;
    bool hasForwardEpilogueAux = false;
    /// Forward plans: whether the addend is a bias vector, and the bias memory the plan is bound to.
    bool biasEpilogue = false;
    const void *boundBias = nullptr;
    /// Device-resident 0.0f and 1.0f, the beta a device-mode run uses when it substitutes one.
    std::optional<Tensor> deviceScalars;

   private:
    void release() noexcept;
};

}  // namespace VexaImplementation

namespace VexaImplementation {

/// The four cuBLASLt layouts of a row-major epilogue GEMM computed as a column-major one with the
/// operands swapped: cuBLASLt's A is the row-major B and its B the row-major A. `cDescType` is the
/// addend matrix's type, or D's when there is none. Throws the failing call's text.
void createColumnMajorPublicRowMajorEpilogueLayouts(cublasLtMatrixLayout_t *ADesc, cublasLtMatrixLayout_t *BDesc,
                                                    cublasLtMatrixLayout_t *CDesc, cublasLtMatrixLayout_t *DDesc,
                                                    const OperationType &operationType, cudaDataType_t cDescType,
                                                    int A_rows, int A_cols, int B_rows, int B_cols, int ld_A,
                                                    int ld_B, int ld_C, int ld_D);

/// Byte sizes of one contest's operands; non-positive dimensions and 64-bit overflow throw with
/// the label.
uint64_t checkedMatrixBytes(int64_t rows, int64_t cols, cudaDataType_t type, const std::string &label);
uint64_t checkedVectorBytes(int64_t n, cudaDataType_t type, const std::string &label);
uint64_t checkedAddBytes(uint64_t a, uint64_t b, const std::string &label);

}  // namespace VexaImplementation
