// The GELU-auxiliary epilogue probe through the process's compile-time cuBLASLt handle.
#include "Utilities/Expression/FusedEquation/GeluAuxEpilogueProbe.h"

#include "Utilities/Common/CublasStatus.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cublasLt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

/// Owns the descriptors of one heuristic query.
struct ProbeDescriptors {
    // Null marks a descriptor not yet created, so when a status check throws midway the destructor
    // releases just what exists.
    cublasLtMatmulDesc_t operation = nullptr;
    cublasLtMatrixLayout_t a = nullptr, b = nullptr, c = nullptr, d = nullptr;
    cublasLtMatmulPreference_t preference = nullptr;
    // Uses the non-throwing status check because it may run while a failed call's exception
    // unwinds, where a second exception would end the process.
    ~ProbeDescriptors() {
        if (preference != nullptr)
            VEXA_CHECK_STATUS_NOTHROW(cublasLtMatmulPreferenceDestroy(preference), "GELU auxiliary probe", "preference");
        for (cublasLtMatrixLayout_t layout : {a, b, c, d})
            if (layout != nullptr)
                VEXA_CHECK_STATUS_NOTHROW(cublasLtMatrixLayoutDestroy(layout), "GELU auxiliary probe", "layout");
        if (operation != nullptr)
            VEXA_CHECK_STATUS_NOTHROW(cublasLtMatmulDescDestroy(operation), "GELU auxiliary probe", "descriptor");
    }
};

// These statuses answer the question with no; other failures are left to the throwing check in the
// caller.
bool isRefusal(cublasStatus_t status) {
    return status == CUBLAS_STATUS_NOT_SUPPORTED || status == CUBLAS_STATUS_INVALID_VALUE ||
           status == CUBLAS_STATUS_ARCH_MISMATCH;
}

}  // namespace

// Builds the operation, epilogue and layouts of the GEMM, then asks the heuristic search for one
// algorithm. No tensors are touched, and an unsupported type set or fp8 is answered before the
// handle is fetched.
bool geluAuxEpilogueSupported(int32_t gpuNum, int32_t m, int32_t n, int32_t k, DataType aType, DataType bType,
                              DataType outputType, bool withBias) {
    if (m <= 0 || n <= 0 || k <= 0)
        return false;
    const CublasMatrixMultiply::MatmulDataTypes types{aType, bType, outputType, outputType, DataType::FP32};
    if (!CublasMatrixMultiply::isSupportedMatmulDataTypes(types))
        return false;
    const OperationType operationType = CublasMatrixMultiply::makeOperationType(types);
    // The row-major layouts of the fp8 path are the exchanged column-major form, which this probe
    // does not describe; fp8 GEMMs never take the GELU-auxiliary route here.
    if (CublasMatrixMultiply::isFp8Operation(operationType))
        return false;
    cublasLtHandle_t handle = CublasMatrixMultiply::getCompileTimeCublasLtHandle(gpuNum);

    ProbeDescriptors probe;
    VEXA_CHECK_STATUS(cublasLtMatmulDescCreate(&probe.operation, operationType.computeDataType,
                                               operationType.scaleDataType));
    // Both transposes are off, matching the plain A[m, k] B[k, n] product the layouts describe.
    CublasMatrixMultiply::configureLtOperationTransposes(probe.operation, operationType, false, false);
    const cublasLtEpilogue_t epilogue = withBias ? CUBLASLT_EPILOGUE_GELU_AUX_BIAS : CUBLASLT_EPILOGUE_GELU_AUX;
    VEXA_CHECK_STATUS(
        cublasLtMatmulDescSetAttribute(probe.operation, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof(epilogue)));
    // A heuristic query reads only the alignment of the epilogue pointers, never their memory: a
    // 256-byte aligned placeholder stands for the buffers a stamped GEMM allocates.
    void *placeholder = reinterpret_cast<void *>(static_cast<uintptr_t>(256));
    VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(probe.operation, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER,
                                                     &placeholder, sizeof(placeholder)));
    const int64_t auxLd = std::max(m, n);
    VEXA_CHECK_STATUS(
        cublasLtMatmulDescSetAttribute(probe.operation, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &auxLd, sizeof(auxLd)));
    // The bias pointer is set just for the bias epilogue, in step with the epilogue chosen above.
    if (withBias)
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(probe.operation, CUBLASLT_MATMUL_DESC_BIAS_POINTER,
                                                         &placeholder, sizeof(placeholder)));
    // The dims pairs are those of A, B, C and D, followed by their row lengths as leading
    // dimensions. For m = 64, k = 32, n = 256, A is 64 x 32 with 32, B is 32 x 256 with 256, and C
    // and D are 64 x 256 with 256.
    CublasMatrixMultiply::createLtMatrixLayoutsForRowMajorGemm(&probe.a, &probe.b, &probe.c, &probe.d, operationType,
                                                               m, k, k, n, m, n, m, n, k, n, n, n, false, false, {});
    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceCreate(&probe.preference));

    cublasLtMatmulHeuristicResult_t result{};
    int returned = 0;
    const cublasStatus_t status = cublasLtMatmulAlgoGetHeuristic(handle, probe.operation, probe.a, probe.b, probe.c,
                                                                 probe.d, probe.preference, 1, &result, &returned);
    // Tested before the status check below, which would turn a refusal into an exception.
    if (isRefusal(status))
        return false;
    VEXA_CHECK_STATUS(status);
    // The query can succeed and propose nothing, so the count decides, not the status alone.
    return returned > 0;
}

}  // namespace VexaImplementation
