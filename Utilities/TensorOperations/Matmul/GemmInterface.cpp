// The checked GEMM entry points: validate the tensors against the shape and types, then run the
// kernel the measured selection chose for exactly this problem. Nothing here measures.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <stdexcept>

namespace VexaImplementation {

// Computes D = alpha op(A) op(B) + beta C on row-major tensors, using a cuBLASLt kernel looked up
// from stored selections. The first overload does the work: it checks shapes and types, builds a
// lookup key from the problem and the stream's GPU, materializes the kernel found and runs it. The
// other overloads only fill in arguments and forward, ending in that one. A selection for the same
// key must already be in optimalKernelSelections, since a miss fails the call.
void CublasMatrixMultiply::gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows,
                                int A_cols, int B_rows, int B_cols, bool transposeA, bool transposeB,
                                bool transposeC, const float *alpha, const float *beta,
                                const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
                                Stream stream, CublasScalarPointerMode pointerMode) {
    // Rank comes first because the leading dimensions below index dimension 1 of each tensor.
    VEXA_CHECK(A.getDimensions().size() == 2);
    VEXA_CHECK(B.getDimensions().size() == 2);
    VEXA_CHECK(C.getDimensions().size() == 2);
    VEXA_CHECK(D.getDimensions().size() == 2);
    VEXA_CHECK(transposeC == false);
    // C and D may be the same tensor for an in-place update, but one buffer cannot hold two
    // element types.
    VEXA_CHECK(!(C == D) || dataTypes.C == dataTypes.D);
    VEXA_CHECK(A_rows > 0);
    VEXA_CHECK(A_cols > 0);
    VEXA_CHECK(B_rows > 0);
    VEXA_CHECK(B_cols > 0);
    const std::vector<uint64_t> ADimensions = A.getDimensions(), BDimensions = B.getDimensions();
    const std::vector<uint64_t> CDimensions = C.getDimensions(), DDimensions = D.getDimensions();
    // Storage is row-major, so dimension 1 is the stride between rows and may include padding: 100
    // used columns in a 100 x 128 tensor give a leading dimension of 128.
    const int ld_A = static_cast<int>(ADimensions[1]), ld_B = static_cast<int>(BDimensions[1]);
    const int ld_C = static_cast<int>(CDimensions[1]), ld_D = static_cast<int>(DDimensions[1]);
    // A of 3 x 5 with transposeA and an untransposed B of 3 x 7 give a D of 5 x 7.
    const int D_rows = transposeA ? A_cols : A_rows, D_cols = transposeB ? B_rows : B_cols;
    const int C_rows = D_rows, C_cols = D_cols;
    VEXA_CHECK(ld_A >= A_cols);
    VEXA_CHECK(ld_B >= B_cols);
    VEXA_CHECK(ld_C >= C_cols);
    VEXA_CHECK(ld_D >= D_cols);

    const std::string context = "CublasMatrixMultiply::gemm";
    validateMatmulDataTypesOrThrow(dataTypes, context);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, context);
    VEXA_CHECK(A.getDescriptor().getDataType() == dataTypes.A);
    VEXA_CHECK(B.getDescriptor().getDataType() == dataTypes.B);
    VEXA_CHECK(C.getDescriptor().getDataType() == dataTypes.C);
    VEXA_CHECK(D.getDescriptor().getDataType() == dataTypes.D);
    VEXA_CHECK(ADimensions[0] == static_cast<uint32_t>(A_rows));
    // The leading dimension was read from this same extent, so the comparison catches one that did
    // not survive narrowing to int: 2^32 + 8 would become 8 and fail here.
    VEXA_CHECK(ADimensions[1] == static_cast<uint32_t>(ld_A));
    VEXA_CHECK(BDimensions[0] == static_cast<uint32_t>(B_rows));
    VEXA_CHECK(BDimensions[1] == static_cast<uint32_t>(ld_B));
    VEXA_CHECK(CDimensions[0] == static_cast<uint32_t>(C_rows));
    VEXA_CHECK(CDimensions[1] == static_cast<uint32_t>(ld_C));
    VEXA_CHECK(DDimensions[0] == static_cast<uint32_t>(D_rows));
    VEXA_CHECK(DDimensions[1] == static_cast<uint32_t>(ld_D));
    if (isFp8Matmul(dataTypes) && !workspace)
        throw std::runtime_error(
            "CublasMatrixMultiply::gemm FP8 row-major path requires a workspace tensor for temporary A/B transposes.");

    // A workspace lets the workspace-using selection run; without one only the selection made
    // without workspace may.
    const int gpuNum = stream.getGpuNum();
    // The key holds the leading dimensions as well as the shape, so padding is part of the problem
    // looked up. Of the workspace it records only the presence, which is why the size is compared
    // separately below.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(gpuNum), A_rows, A_cols, B_rows, B_cols, transposeA,
                          transposeB, transposeC, ld_A, ld_B, ld_C, ld_D, workspace.has_value()),
        makeOperationType(dataTypes)};
    const std::optional<CublasKernelSelection> maybeSelection = optimalKernelSelections.get(requirement);
    VEXA_CHECK(maybeSelection.has_value());
    CublasKernel kernel = materializeCublasKernel(requirement, *maybeSelection);
    // A missing workspace counts as 0 bytes, which still passes for a kernel that needs none.
    const uint64_t workspaceBytes = workspace ? workspace->getArraySizeInBytes() : 0;
    VEXA_CHECK(workspaceBytes >= kernel.getWorkspaceSizeInBytes());
    // The kernel does no validation of its own on this path, so every check has to come before
    // this call.
    const cublasStatus_t status =
        kernel.runWithoutChecks(A, B, C, D, workspace, alpha, beta, stream, pointerMode, fp8Scales);
    if (status != CUBLAS_STATUS_SUCCESS)
        throw std::runtime_error("CublasMatrixMultiply::gemm cuBLASLt matmul failed with status " +
                                 std::to_string(static_cast<int>(status)) + ".");
}

// Passes default-constructed FP8 scales, which still go through the scale validation for the given
// types.
void CublasMatrixMultiply::gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows,
                                int A_cols, int B_rows, int B_cols, bool transposeA, bool transposeB,
                                bool transposeC, const float *alpha, const float *beta,
                                const MatmulDataTypes &dataTypes, Stream stream, CublasScalarPointerMode pointerMode) {
    gemm(A, B, C, D, workspace, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, transposeC, alpha, beta,
         dataTypes, CublasFp8MatmulScales{}, stream, pointerMode);
}

void CublasMatrixMultiply::gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows,
                                int A_cols, int B_rows, int B_cols, bool transposeA, bool transposeB,
                                bool transposeC, const float *alpha, const float *beta, DataType dataType,
                                Stream stream, CublasScalarPointerMode pointerMode) {
    gemm(A, B, C, D, workspace, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, transposeC, alpha, beta,
         sameTypeMatmulDataTypes(dataType), stream, pointerMode);
}

// C fills both the addend and result slots, so dataTypes.C must equal dataTypes.D. Negation
// applies to the product alone: with a product of 6 and an old C of 10, accumulate plus negate
// leaves 4.
void CublasMatrixMultiply::multiply(Tensor A, Tensor B, Tensor C, std::optional<Tensor> workspace, int A_rows,
                                    int A_cols, int B_rows, int B_cols, bool transposeA, bool transposeB,
                                    bool accumulate, bool negate, const MatmulDataTypes &dataTypes, Stream stream) {
    // C is both the addend and the result: C = (+-) op(A) op(B) (+ C when accumulating).
    gemm(A, B, C, C, workspace, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, false,
         negate ? &ALPHA_NEGATE : &ALPHA_NO_SCALE, accumulate ? &BETA_ACCUMULATE : &BETA_CLEAR, dataTypes, stream);
}

void CublasMatrixMultiply::multiply(Tensor A, Tensor B, Tensor C, std::optional<Tensor> workspace, int A_rows,
                                    int A_cols, int B_rows, int B_cols, bool transposeA, bool transposeB,
                                    bool accumulate, bool negate, DataType dataType, Stream stream) {
    multiply(A, B, C, workspace, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, accumulate, negate,
             sameTypeMatmulDataTypes(dataType), stream);
}

}  // namespace VexaImplementation
