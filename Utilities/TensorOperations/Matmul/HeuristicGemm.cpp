// GEMMs run at once on the caller's stream with a kernel chosen without timing: the measured
// selection when one exists, else the algorithm remembered from an earlier heuristic run, else the
// cuBLASLt heuristic. Never uses a workspace.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The descriptors of one call, destroyed on every exit.
struct HeuristicGemmDescriptors {
    // A null handle means "not created", which destroy() relies on, so a failure halfway through
    // setup releases just the descriptors that exist.
    cublasLtMatmulDesc_t operationDesc = nullptr;
    cublasLtMatrixLayout_t ADesc = nullptr, BDesc = nullptr, CDesc = nullptr, DDesc = nullptr;
    cublasLtMatmulPreference_t searchPreferences = nullptr;

    /// Destroys everything; throws the first failure unless `quiet`.
    void destroy(bool quiet) {
        // Failures are turned into exceptions only when quiet is false; the destroy call itself is
        // made either way, because the status argument is evaluated before check runs.
        auto check = [&](cublasStatus_t status, const char *callText) {
            if (!quiet && status != CUBLAS_STATUS_SUCCESS) throwFailedStatus(status, __FILE__, __LINE__, callText);
        };
        if (searchPreferences) {
            // The handle is moved to a local and the member nulled before the destroy call. If
            // check then throws, the destructor runs destroy(true) during unwinding, skips this
            // handle and still releases the others; without the nulling it would be destroyed
            // twice. The layouts and the operation descriptor follow the same pattern.
            auto p = searchPreferences;
            searchPreferences = nullptr;
            check(cublasLtMatmulPreferenceDestroy(p), "cublasLtMatmulPreferenceDestroy(searchPreferences)");
        }
        for (auto [layout, text] : {std::pair{&ADesc, "cublasLtMatrixLayoutDestroy(ADesc)"},
                                    std::pair{&BDesc, "cublasLtMatrixLayoutDestroy(BDesc)"},
                                    std::pair{&CDesc, "cublasLtMatrixLayoutDestroy(CDesc)"},
                                    std::pair{&DDesc, "cublasLtMatrixLayoutDestroy(DDesc)"}}) {
            if (*layout == nullptr) continue;
            auto l = *layout;
            *layout = nullptr;
            check(cublasLtMatrixLayoutDestroy(l), text);
        }
        if (operationDesc) {
            auto d = operationDesc;
            operationDesc = nullptr;
            check(cublasLtMatmulDescDestroy(d), "cublasLtMatmulDescDestroy(operationDesc)");
        }
    }
    // Quiet because a destructor that throws would terminate the program. After an explicit
    // destroy(false) every handle is already null and this does nothing.
    ~HeuristicGemmDescriptors() { destroy(true); }
};

}  // namespace

// Computes D = alpha * op(A) * op(B) + beta * C on row-major tensors. Shapes and types are checked
// first, then descriptors are built, then three sources of an algorithm are tried in turn, with a
// return as soon as one launches. alpha and beta must point to host or device memory to match
// pointerMode. The call only enqueues work on the stream, so the operands, and scalars in device
// memory, must stay valid until the stream has run it.
void CublasMatrixMultiply::gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows,
                                                          int A_cols, int B_rows, int B_cols, bool transposeA,
                                                          bool transposeB, bool transposeC, const float *alpha,
                                                          const float *beta, const MatmulDataTypes &dataTypes,
                                                          const CublasFp8MatmulScales &fp8Scales, Stream stream,
                                                          CublasScalarPointerMode pointerMode) {
    VEXA_CHECK(A.getDimensions().size() == 2);
    VEXA_CHECK(B.getDimensions().size() == 2);
    VEXA_CHECK(C.getDimensions().size() == 2);
    VEXA_CHECK(D.getDimensions().size() == 2);
    // The row stride is the tensor's second dimension, not the logical column count, so padded
    // rows are allowed: a 100 x 256 tensor with A_cols = 200 gives ld_A = 256, which passes the
    // ld_A >= A_cols check. The first dimension has no such slack and must equal the row count
    // exactly.
    const int ld_A = static_cast<int>(A.getDimensions()[1]);
    const int ld_B = static_cast<int>(B.getDimensions()[1]);
    const int ld_C = static_cast<int>(C.getDimensions()[1]);
    const int ld_D = static_cast<int>(D.getDimensions()[1]);
    // Row and column counts describe the matrices as stored, before transposition. A stored as 64
    // x 32 with transposeA and B stored as 64 x 16 without transposeB give a 32 x 16 result, and
    // the inner sizes compared below are 64 and 64.
    const int finalRowsA = transposeA ? A_cols : A_rows;
    const int finalColsB = transposeB ? B_rows : B_cols;
    const int C_rows = finalRowsA, C_cols = finalColsB, D_rows = finalRowsA, D_cols = finalColsB;
    VEXA_CHECK(C.getDimensions()[0] == static_cast<uint64_t>(C_rows));
    VEXA_CHECK(D.getDimensions()[0] == static_cast<uint64_t>(D_rows));
    VEXA_CHECK(transposeC == false);
    VEXA_CHECK(A_rows > 0);
    VEXA_CHECK(A_cols > 0);
    VEXA_CHECK(B_rows > 0);
    VEXA_CHECK(B_cols > 0);
    VEXA_CHECK(ld_A >= A_cols);
    VEXA_CHECK(ld_B >= B_cols);
    VEXA_CHECK(ld_C >= C_cols);
    VEXA_CHECK(ld_D >= D_cols);
    VEXA_CHECK((transposeA ? A_rows : A_cols) == (transposeB ? B_cols : B_rows));
    // Input and result may share one tensor only if both are declared with the same data type,
    // since one buffer cannot hold two element formats.
    VEXA_CHECK(!(C == D) || dataTypes.C == dataTypes.D);
    const std::string context = "CublasMatrixMultiply::gemmUsingHeuristicKernelChoice";
    validateMatmulDataTypesOrThrow(dataTypes, context);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, context);
    VEXA_CHECK(A.getDataType() == dataTypes.A);
    VEXA_CHECK(B.getDataType() == dataTypes.B);
    VEXA_CHECK(C.getDataType() == dataTypes.C);
    VEXA_CHECK(D.getDataType() == dataTypes.D);
    VEXA_CHECK(A.getDimensions()[0] == static_cast<uint64_t>(A_rows));
    VEXA_CHECK(B.getDimensions()[0] == static_cast<uint64_t>(B_rows));

    ScopedGpu gpu(stream.getGpuNum());
    const OperationType operationType = makeOperationType(dataTypes);
    validateFp8RowMajorGemmShapeAndLayoutOrThrow(operationType, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D,
                                                 transposeA, transposeB, context);
    const bool fp8 = isFp8Operation(operationType);

    HeuristicGemmDescriptors d;
    VEXA_CHECK_STATUS(cublasLtMatmulDescCreate(&d.operationDesc, operationType.computeDataType, operationType.scaleDataType));
    cublasLtMatmulDesc_t operationDesc = d.operationDesc;
    const cublasLtMatmulDescAttributes_t pointerModeAttribute = CUBLASLT_MATMUL_DESC_POINTER_MODE;
    // cuBLASLt reads alpha and beta through this mode, and it covers both pointers, so one cannot
    // be on the host while the other is on the device.
    const int32_t cublasPointerMode =
        pointerMode == CublasScalarPointerMode::Device ? CUBLASLT_POINTER_MODE_DEVICE : CUBLASLT_POINTER_MODE_HOST;
    VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, pointerModeAttribute, &cublasPointerMode, sizeof(cublasPointerMode)));
    configureTensorwideFp8Scales(operationDesc, operationType, fp8Scales);
    // FP8 runs directly only for A as stored and B transposed. Any other combination needs
    // transposed copies of A or B in scratch memory, and this path has none to offer. The
    // operation descriptor already exists here and is released by d during unwinding.
    if (fp8 && !(transposeA == false && transposeB == true))
        throw std::runtime_error(
            "CublasMatrixMultiply::gemmUsingHeuristicKernelChoice FP8 row-major path requires "
            "chooseOptimalGemmKernel/gemm with workspace when temporary A/B transposes are needed.");
    configureLtOperationTransposes(operationDesc, operationType, transposeA, transposeB);
    // A default batch configuration stands for one plain multiplication; it goes into both the
    // layouts and the cache key.
    const CublasStridedBatchConfig singleBatch{};
    createLtMatrixLayoutsForRowMajorGemm(&d.ADesc, &d.BDesc, &d.CDesc, &d.DDesc, operationType, A_rows, A_cols, B_rows,
                                         B_cols, C_rows, C_cols, D_rows, D_cols, ld_A, ld_B, ld_C, ld_D, transposeA,
                                         transposeB, singleBatch);
    cublasLtMatrixLayout_t ADesc = d.ADesc, BDesc = d.BDesc, CDesc = d.CDesc, DDesc = d.DDesc;
    // FP8 passes B as the left operand and A as the right. This rests on the identity transpose(A
    // * B) = transpose(B) * transpose(A), with row-major data read as column-major. cublasLtMatmul
    // pairs ltA with ADesc and ltB with BDesc, so a change to this swap must be matched in the
    // layouts and in the transpose settings.
    const void *ltA = fp8 ? B.getMemPtr<void>() : A.getMemPtr<void>();
    const void *ltB = fp8 ? A.getMemPtr<void>() : B.getMemPtr<void>();
    // Compares data addresses rather than tensor objects, so two tensors over the same start
    // address count as in place.
    const bool outOfPlace = C.getMemPtr<void>() != D.getMemPtr<void>();

    // This is the key for both lookups below and for the later store. It holds the GPU type,
    // shapes, transposes, strides and data types, but not alpha, beta, the pointer mode, the FP8
    // scales or whether C and D differ. Calls that differ only in those share one remembered
    // algorithm.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(stream.getGpuNum()), A_rows, A_cols, B_rows, B_cols,
                          transposeA, transposeB, false, ld_A, ld_B, ld_C, ld_D, false, singleBatch),
        operationType};
    // Because the key ignores whether the result is out of place, an algorithm remembered from an
    // in-place call may be unable to write to a separate D. Each candidate is therefore tested
    // again for the current call; in-place calls accept every algorithm.
    auto usable = [&](const cublasLtMatmulAlgo_t &algorithm) { return !outOfPlace || supportsOutOfPlaceResult(algorithm); };
    // A failed launch of a cached algorithm throws at once, unlike in the search loop further
    // down, where the next candidate gets its turn.
    auto runCached = [&](const cublasLtMatmulAlgo_t &algorithm) {
        VEXA_CHECK_STATUS(cublasLtMatmul(stream.getCublasLtHandle(), operationDesc, alpha, ltA, ADesc, ltB, BDesc, beta,
                                         C.getMemPtr<void>(), CDesc, D.getMemPtr<void>(), DDesc, &algorithm, nullptr, 0,
                                         stream));
    };

    if (std::optional<CublasKernelSelection> selection = getCachedOptimalKernelSelection(requirement);
        selection && usable(selection->algorithm)) {
        runCached(selection->algorithm);
        // Releasing explicitly before returning lets a failed destroy reach the caller; left to
        // the destructor, it would be swallowed. The multiplication has already been enqueued by
        // then.
        d.destroy(false);
        return;
    }
    // Filled by the search below after a successful launch, so the heuristic query is normally
    // paid once per key. An entry that does not suit this call falls through to a new search.
    if (std::optional<cublasLtMatmulAlgo_t> remembered = heuristicAlgorithms.get(requirement);
        remembered && usable(*remembered)) {
        runCached(*remembered);
        d.destroy(false);
        return;
    }

    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceCreate(&d.searchPreferences));
    cublasLtMatmulPreference_t searchPreferences = d.searchPreferences;
    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceInit(searchPreferences));
    // The limit tells the heuristic to propose only algorithms that need no scratch memory. The
    // loop still checks the reported size, since the launch passes a null workspace of zero bytes.
    const uint64_t maxWorkspaceSizeInBytes = 0;
    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceSetAttribute(searchPreferences, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                           &maxWorkspaceSizeInBytes, sizeof(maxWorkspaceSizeInBytes)));
    // The short request usually suffices and keeps the query cheap. The long one runs only if none
    // of the first results could be launched, and it starts again from the top of the list, so
    // earlier rejects may be tried again.
    for (int requestedAlgorithmCount : {30, 10000}) {
        std::vector<cublasLtMatmulHeuristicResult_t> results(requestedAlgorithmCount);
        int returnedAlgorithmCount = 0;
        const cublasStatus_t heuristicStatus = cublasLtMatmulAlgoGetHeuristic(
            stream.getCublasLtHandle(), operationDesc, ADesc, BDesc, CDesc, DDesc, searchPreferences,
            requestedAlgorithmCount, results.data(), &returnedAlgorithmCount);
        // No match for the problem is not an error yet: the loop moves on, and if the larger
        // request gives the same answer the exception at the end reports it. Any other failure
        // throws here.
        if (heuristicStatus == CUBLAS_STATUS_NOT_SUPPORTED) continue;
        if (heuristicStatus != CUBLAS_STATUS_SUCCESS)
            throwFailedStatus(heuristicStatus, __FILE__, __LINE__,
                              "cublasLtMatmulAlgoGetHeuristic(stream.getCublasLtHandle(), operationDesc, ADesc, BDesc, "
                              "CDesc, DDesc, searchPreferences, requestedAlgorithmCount, results.data(), "
                              "&returnedAlgorithmCount)");
        for (int index = 0; index < returnedAlgorithmCount; ++index) {
            const cublasLtMatmulHeuristicResult_t &result = results[index];
            // Writing the test as !(wavesCount > 0) also rejects NaN, which a plain wavesCount <=
            // 0 would let through.
            if (result.state != CUBLAS_STATUS_SUCCESS || !(result.wavesCount > 0.0f) || result.workspaceSize != 0) continue;
            if (!usable(result.algo)) continue;
            // The algorithm is validated again against these exact descriptors, and the fresh
            // answer must meet the same conditions as the heuristic's own: success, a positive
            // wave count and no workspace.
            cublasLtMatmulHeuristicResult_t checked{};
            if (cublasLtMatmulAlgoCheck(stream.getCublasLtHandle(), operationDesc, ADesc, BDesc, CDesc, DDesc,
                                        &result.algo, &checked) != CUBLAS_STATUS_SUCCESS ||
                checked.state != CUBLAS_STATUS_SUCCESS || !(checked.wavesCount > 0.0f) || checked.workspaceSize != 0)
                continue;
            // A failed run moves on to the next result.
            if (cublasLtMatmul(stream.getCublasLtHandle(), operationDesc, alpha, ltA, ADesc, ltB, BDesc, beta,
                               C.getMemPtr<void>(), CDesc, D.getMemPtr<void>(), DDesc, &result.algo, nullptr, 0,
                               stream) != CUBLAS_STATUS_SUCCESS)
                continue;
            // Stored only after cublasLtMatmul accepted it, so a candidate that failed to launch
            // is never remembered.
            heuristicAlgorithms.put(requirement, result.algo);
            d.destroy(false);
            return;
        }
    }
    throw std::runtime_error(
        "CublasMatrixMultiply::gemmUsingHeuristicKernelChoice could not find a valid zero-workspace cuBLASLt algorithm.");
}

// Supplies empty FP8 scales. The full overload still validates them against the data types, so
// this form skips no check.
void CublasMatrixMultiply::gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows,
                                                          int A_cols, int B_rows, int B_cols, bool transposeA,
                                                          bool transposeB, bool transposeC, const float *alpha,
                                                          const float *beta, const MatmulDataTypes &dataTypes,
                                                          Stream stream, CublasScalarPointerMode pointerMode) {
    gemmUsingHeuristicKernelChoice(A, B, C, D, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, transposeC,
                                   alpha, beta, dataTypes, CublasFp8MatmulScales{}, stream, pointerMode);
}

// Uses one data type for all four matrices and the computation settings derived from it.
void CublasMatrixMultiply::gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows,
                                                          int A_cols, int B_rows, int B_cols, bool transposeA,
                                                          bool transposeB, bool transposeC, const float *alpha,
                                                          const float *beta, DataType dataType, Stream stream,
                                                          CublasScalarPointerMode pointerMode) {
    gemmUsingHeuristicKernelChoice(A, B, C, D, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, transposeC,
                                   alpha, beta, sameTypeMatmulDataTypes(dataType), stream, pointerMode);
}

// Computes C = (+ or -) op(A) * op(B), plus the old C when accumulate is set. With both flags set
// the result is C - op(A) * op(B); with neither, C is overwritten by the product.
void CublasMatrixMultiply::multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols,
                                                              int B_rows, int B_cols, bool transposeA, bool transposeB,
                                                              bool accumulate, bool negate,
                                                              const MatmulDataTypes &dataTypes,
                                                              const CublasFp8MatmulScales &fp8Scales, Stream stream) {
    const float *alpha = negate ? &ALPHA_NEGATE : &ALPHA_NO_SCALE;
    const float *beta = accumulate ? &BETA_ACCUMULATE : &BETA_CLEAR;
    // C is both input and result, so the call is in place and the out-of-place capability is not
    // required. The scalars are the class's own constants, hence the host pointer mode.
    gemmUsingHeuristicKernelChoice(A, B, C, C, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, false, alpha,
                                   beta, dataTypes, fp8Scales, stream, CublasScalarPointerMode::Host);
}

// Same operation with empty FP8 scales.
void CublasMatrixMultiply::multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols,
                                                              int B_rows, int B_cols, bool transposeA, bool transposeB,
                                                              bool accumulate, bool negate,
                                                              const MatmulDataTypes &dataTypes, Stream stream) {
    multiplyUsingHeuristicKernelChoice(A, B, C, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, accumulate,
                                       negate, dataTypes, CublasFp8MatmulScales{}, stream);
}

// Same operation with one data type for A, B and C.
void CublasMatrixMultiply::multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols,
                                                              int B_rows, int B_cols, bool transposeA, bool transposeB,
                                                              bool accumulate, bool negate, DataType dataType,
                                                              Stream stream) {
    multiplyUsingHeuristicKernelChoice(A, B, C, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB, accumulate,
                                       negate, sameTypeMatmulDataTypes(dataType), stream);
}

}  // namespace VexaImplementation
