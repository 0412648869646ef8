// The plain product's measured winners carried over to its epilogue GEMM (Note [One winner per
// product]).
#include "Utilities/TensorOperations/Matmul/PlainProductWinner.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

namespace VexaImplementation {

namespace {

/// The configuration that makes an algorithm what it is, apart from its id, with each value's size.
struct CarriedConfiguration {
    // The same attribute is read from the winner and then set on the rebuilt algorithm.
    cublasLtMatmulAlgoConfigAttributes_t attribute;
    // This size is passed to both the get and the set call. It may not exceed four bytes, because
    // each value travels through one uint32_t.
    size_t bytes;
};
// An attribute missing from this table keeps the value that cublasLtMatmulAlgoInit gave it, so the
// rebuilt algorithm could differ from the winner in that respect without any error.
constexpr CarriedConfiguration kCarriedConfiguration[] = {
    {CUBLASLT_ALGO_CONFIG_TILE_ID, sizeof(uint32_t)},          {CUBLASLT_ALGO_CONFIG_SPLITK_NUM, sizeof(int32_t)},
    {CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME, sizeof(uint32_t)}, {CUBLASLT_ALGO_CONFIG_CTA_SWIZZLING, sizeof(uint32_t)},
    {CUBLASLT_ALGO_CONFIG_CUSTOM_OPTION, sizeof(uint32_t)},    {CUBLASLT_ALGO_CONFIG_STAGES_ID, sizeof(uint32_t)},
    {CUBLASLT_ALGO_CONFIG_INNER_SHAPE_ID, sizeof(uint16_t)},   {CUBLASLT_ALGO_CONFIG_CLUSTER_SHAPE_ID, sizeof(uint16_t)},
};

/// `winner`'s algorithm made anew for the epilogue operation, whose types are the plain product's with
/// A and B exchanged, and checked there; empty when cuBLASLt refuses it.
std::optional<LtMatmulAlgorithmSelection> rebuiltForEpilogue(cublasLtHandle_t handle, const OperationType &plainTypes,
                                                            const cublasLtMatmulAlgo_t &winner,
                                                            cublasLtMatmulDesc_t operationDesc,
                                                            cublasLtMatrixLayout_t ADesc, cublasLtMatrixLayout_t BDesc,
                                                            cublasLtMatrixLayout_t CDesc,
                                                            cublasLtMatrixLayout_t DDesc) {
    // The id alone selects the algorithm family. It is read first because cublasLtMatmulAlgoInit
    // needs it to create the object the loop below configures.
    int32_t algoId = 0;
    size_t written = 0;
    VEXA_CHECK_STATUS(
        cublasLtMatmulAlgoConfigGetAttribute(&winner, CUBLASLT_ALGO_CONFIG_ID, &algoId, sizeof(algoId), &written));
    cublasLtMatmulAlgo_t algo{};
    // B's type goes in before A's because the epilogue's layouts hand cuBLASLt the row-major B as
    // its A. A refusal is an expected outcome here, so it gives an empty result, unlike the
    // attribute calls, whose status is checked.
    if (cublasLtMatmulAlgoInit(handle, plainTypes.computeDataType, plainTypes.scaleDataType, plainTypes.BDataType,
                               plainTypes.ADataType, plainTypes.CDataType, plainTypes.DDataType, algoId,
                               &algo) != CUBLAS_STATUS_SUCCESS)
        return std::nullopt;
    // Init leaves default settings behind the id. Without this copy, the same id could run with
    // another tile or split-K count and round its sums differently from the plain product.
    for (const CarriedConfiguration &carried : kCarriedConfiguration) {
        // Zeroed on each pass since the two shape ids fill only two of the four bytes. The set
        // call reads the same leading bytes that the get call wrote, so the unused half does not
        // matter.
        uint32_t value = 0;
        VEXA_CHECK_STATUS(
            cublasLtMatmulAlgoConfigGetAttribute(&winner, carried.attribute, &value, carried.bytes, &written));
        VEXA_CHECK_STATUS(cublasLtMatmulAlgoConfigSetAttribute(&algo, carried.attribute, &value, carried.bytes));
    }
    // The call can succeed while the result still reports a refusal in its state, so both must be
    // successful before the algorithm is accepted.
    cublasLtMatmulHeuristicResult_t checked{};
    if (cublasLtMatmulAlgoCheck(handle, operationDesc, ADesc, BDesc, CDesc, DDesc, &algo, &checked) !=
            CUBLAS_STATUS_SUCCESS ||
        checked.state != CUBLAS_STATUS_SUCCESS)
        return std::nullopt;
    // The workspace size comes from the check against the epilogue operation and not from the
    // plain product's selection, as the two operations may need different amounts.
    return LtMatmulAlgorithmSelection{algo, checked.workspaceSize};
}

}  // namespace

// Works in three steps: have the plain product measured, look up its two winners under the keys
// that measurement fills, and rebuild each for the epilogue. The result holds both winners or is
// empty, never just one.
std::optional<LtMatmulAlgorithmSelectionSet> plainProductSelectionsForEpilogue(
    const PlainProductOfEpilogue &p, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t ADesc,
    cublasLtMatrixLayout_t BDesc, cublasLtMatrixLayout_t CDesc, cublasLtMatrixLayout_t DDesc,
    uint64_t workspaceLimit) {
    CublasMatrixMultiply::MatmulDataTypes types = p.dataTypes;
    // Without a matrix addend, D stands in for C in both type and leading dimension. The
    // measurement and the lookups below must use the same substituted values, or the lookups would
    // miss what was just measured.
    if (!p.matrixAddend) types.C = types.D;
    const int ld_C = p.matrixAddend ? p.ld_C : p.ld_D;
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    // The pair form: a no-workspace winner as well, and the faster of the two under the workspace key.
    matmul.chooseOptimalGemmKernel(p.gpuNum, p.A_rows, p.A_cols, p.B_rows, p.B_cols, p.ld_A, p.ld_B, ld_C, p.ld_D,
                                   false, false, false, types, false);

    // Derived after the substitution of C's type, so that these types match the ones measured.
    const OperationType plainTypes = CublasMatrixMultiply::makeOperationType(types);
    const std::string gpuType = MachineEvaluator::instance().getGpuType(p.gpuNum);
    cublasLtHandle_t handle = CublasMatrixMultiply::getCompileTimeCublasLtHandle(p.gpuNum);
    // The two lookups differ only in allowWorkspace. The other key fields repeat the arguments of
    // the measuring call above, with no transposes, and have to change together with them.
    auto winner = [&](bool allowWorkspace) -> std::optional<LtMatmulAlgorithmSelection> {
        const CublasKernelRequirement requirement{
            KernelRequirement(gpuType, p.A_rows, p.A_cols, p.B_rows, p.B_cols, false, false, false, p.ld_A, p.ld_B,
                              ld_C, p.ld_D, allowWorkspace),
            plainTypes};
        // Evicted (or cleared) since it was measured: the epilogue measures for itself.
        const std::optional<CublasKernelSelection> selection = matmul.getCachedOptimalKernelSelection(requirement);
        if (!selection) return std::nullopt;
        return rebuiltForEpilogue(handle, plainTypes, selection->algorithm, operationDesc, ADesc, BDesc, CDesc, DDesc);
    };
    LtMatmulAlgorithmSelectionSet set;
    set.with_workspace = winner(true);
    set.zero_workspace = winner(false);
    // A workspace equal to the limit is accepted. With a limit of 1000 bytes, a winner needing
    // 1001 empties the whole result even if the no-workspace winner is usable.
    if (!set.with_workspace || set.with_workspace->workspace_size_in_bytes > workspaceLimit || !set.zero_workspace ||
        set.zero_workspace->workspace_size_in_bytes != 0)
        return std::nullopt;
    return set;
}

}  // namespace VexaImplementation
