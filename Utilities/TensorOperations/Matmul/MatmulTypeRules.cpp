// Which element types a GEMM may use, their cuBLASLt types, and the FP8 scale and shape rules.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"

#include <stdexcept>

namespace VexaImplementation {

// Decides which element type combinations a GEMM may use, translates them into cuBLASLt's types,
// and checks and sets up FP8 scales. A request arrives as MatmulDataTypes; makeOperationType
// validates it and turns it into the OperationType that the FP8 shape check and
// configureTensorwideFp8Scales work on. The storage type mapping has no error result and ends in
// VEXA_UNREACHABLE for types such as INT32 or TF32, so callers have to filter types before using
// it. The yes-or-no checks have throwing counterparts that add the caller's context and the full
// type combination to the message.
cudaDataType_t CublasMatrixMultiply::mapToCublasDataType(DataType type) {
    switch (type) {
    case DataType::FP16: return CUDA_R_16F;
    case DataType::FP32: return CUDA_R_32F;
    case DataType::INT8: return CUDA_R_8I;
    case DataType::FP8_E4M3: return CUDA_R_8F_E4M3;
    case DataType::FP8_E5M2: return CUDA_R_8F_E5M2;
    case DataType::BF16: return CUDA_R_16BF;
    default: VEXA_UNREACHABLE();
    }
}

// Covers types that serve as compute precision, a different set from the storage types: INT32 and
// TF32 are valid only here, while INT8 and FP8 give nothing. Unlike mapToCublasDataType, it
// reports an unknown type to the caller, so it can be called before validation.
std::optional<cublasComputeType_t> CublasMatrixMultiply::mapToCublasComputeType(DataType type) {
    switch (type) {
    case DataType::FP16: return CUBLAS_COMPUTE_32F_FAST_16F;
    case DataType::FP32: return CUBLAS_COMPUTE_32F;
    case DataType::INT32: return CUBLAS_COMPUTE_32I;
    case DataType::BF16: return CUBLAS_COMPUTE_32F_FAST_16BF;
    case DataType::TF32: return CUBLAS_COMPUTE_32F_FAST_TF32;
    default: return std::nullopt;
    }
}

// Knows just the types mapToCublasDataType can return. A new storage type has to be added in both
// places.
size_t CublasMatrixMultiply::cudaDataTypeSizeInBytes(cudaDataType_t type) {
    switch (type) {
    case CUDA_R_32F: return 4;
    case CUDA_R_16F:
    case CUDA_R_16BF: return 2;
    case CUDA_R_8I:
    case CUDA_R_8F_E4M3:
    case CUDA_R_8F_E5M2: return 1;
    default: VEXA_UNREACHABLE();
    }
}

// Has an answer for every type, because the error messages use it to describe combinations that
// were just rejected.
std::string CublasMatrixMultiply::dataTypeToString(DataType type) {
    switch (type) {
    case DataType::FP16: return "FP16";
    case DataType::FP32: return "FP32";
    case DataType::INT8: return "INT8";
    case DataType::INT32: return "INT32";
    case DataType::FP8_E4M3: return "FP8_E4M3";
    case DataType::FP8_E5M2: return "FP8_E5M2";
    case DataType::BF16: return "BF16";
    case DataType::TF32: return "TF32";
    default: return "unsupported";
    }
}

std::string CublasMatrixMultiply::dataTypesToString(const MatmulDataTypes &types) {
    return "{A=" + dataTypeToString(types.A) + ", B=" + dataTypeToString(types.B) + ", C=" + dataTypeToString(types.C) +
           ", D=" + dataTypeToString(types.D) + ", compute=" + dataTypeToString(types.compute) + "}";
}

namespace {

// Has to list exactly the types mapToCublasDataType handles. A type added only here would pass
// this filter and then reach VEXA_UNREACHABLE during validation, where a plain false is expected.
bool isStorableMatmulType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::INT8 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2 || type == DataType::BF16;
}

}  // namespace

bool CublasMatrixMultiply::isSupportedMatmulDataTypes(const MatmulDataTypes &types) {
    // Runs before any mapping, since mapToCublasDataType cannot take other types. TF32 as A is
    // rejected here, while TF32 as the compute type goes on to the next check.
    for (DataType type : {types.A, types.B, types.C, types.D})
        if (!isStorableMatmulType(type)) return false;
    const std::optional<cublasComputeType_t> compute = mapToCublasComputeType(types.compute);
    if (!compute) return false;
    // Storable types alone are not enough: the whole combination, with a 32-bit float scale type,
    // has to be accepted as a cuBLASLt operation.
    return isSupportedCublasLtOperationType(*compute, CUDA_R_32F, mapToCublasDataType(types.A),
                                            mapToCublasDataType(types.B), mapToCublasDataType(types.C),
                                            mapToCublasDataType(types.D));
}

// Asks about one type in all four roles. The compute types have to agree with
// sameTypeMatmulDataTypes, which picks INT32 for INT8 and FP32 otherwise; if they drift apart,
// this answer no longer describes the operation makeOperationType builds. FP16 and BF16 are
// therefore tested with full 32F compute, not the FAST variants.
bool CublasMatrixMultiply::isSupportedSameDataTypeMatmul(DataType type) {
    switch (type) {
    case DataType::INT8:
        return isSupportedCublasLtOperationType(CUBLAS_COMPUTE_32I, CUDA_R_32F, CUDA_R_8I, CUDA_R_8I, CUDA_R_8I,
                                                CUDA_R_8I);
    case DataType::FP16:
    case DataType::FP32:
    case DataType::FP8_E4M3:
    case DataType::FP8_E5M2:
    case DataType::BF16: {
        const cudaDataType_t t = mapToCublasDataType(type);
        return isSupportedCublasLtOperationType(CUBLAS_COMPUTE_32F, CUDA_R_32F, t, t, t, t);
    }
    default: return false;
    }
}

bool CublasMatrixMultiply::isFp8DataType(DataType type) {
    return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2;
}

// One FP8 role is enough, so mixed combinations such as FP8 inputs with FP32 output count as well.
bool CublasMatrixMultiply::isFp8Matmul(const MatmulDataTypes &types) {
    return isFp8DataType(types.A) || isFp8DataType(types.B) || isFp8DataType(types.C) || isFp8DataType(types.D);
}

// One FP8 input is enough, but C and D must both be FP32.
bool CublasMatrixMultiply::isFp8InputsWithFp32Output(const MatmulDataTypes &types) {
    return (isFp8DataType(types.A) || isFp8DataType(types.B)) && types.C == DataType::FP32 && types.D == DataType::FP32;
}

bool CublasMatrixMultiply::hasRequiredExplicitFp8Scales(const MatmulDataTypes &types,
                                                        const CublasFp8MatmulScales &scales) {
    // Combinations outside this case return true without a look at the pointers, so true does not
    // mean that scales were given. Inside it both pointers are needed, even when only one input is
    // FP8.
    if (!isFp8InputsWithFp32Output(types)) return true;
    return scales.aScale != nullptr && scales.bScale != nullptr;
}

// The last field is the compute type: BF16 becomes four BF16 roles with FP32 compute. The type
// itself is not checked, so TF32 gives a combination that validation later rejects.
CublasMatrixMultiply::MatmulDataTypes CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType type) {
    return MatmulDataTypes{type, type, type, type, type == DataType::INT8 ? DataType::INT32 : DataType::FP32};
}

OperationType CublasMatrixMultiply::makeOperationType(const MatmulDataTypes &types) {
    // Must come before the mappings below, which cannot report an unsupported storage type. A bad
    // combination thus leaves as std::invalid_argument.
    validateMatmulDataTypesOrThrow(types, "CublasMatrixMultiply::makeOperationType");
    const cudaDataType_t a = mapToCublasDataType(types.A), b = mapToCublasDataType(types.B);
    const cudaDataType_t c = mapToCublasDataType(types.C), d = mapToCublasDataType(types.D);
    const std::optional<cublasComputeType_t> compute = mapToCublasComputeType(types.compute);
    // Keeps the dereference below guarded in its own right, although validation already requires a
    // mapped compute type.
    if (!compute)
        throw std::invalid_argument("Unsupported Vexa compute dtype for cuBLASLt GEMM: " +
                                    dataTypeToString(types.compute));
    return OperationType(*compute, CUDA_R_32F, a, b, c, d);
}

OperationType CublasMatrixMultiply::makeOperationType(DataType type) {
    return makeOperationType(sameTypeMatmulDataTypes(type));
}

std::string CublasMatrixMultiply::unsupportedMatmulDataTypesMessage(const MatmulDataTypes &types,
                                                                    const std::string &context) {
    return context + ": unsupported cuBLASLt GEMM data type combination " + dataTypesToString(types) +
           ". Supported Vexa cuBLASLt matmul/GEMM dtypes are FP32, TF32 compute for FP32 storage, FP16, BF16, "
           "selected INT8 paths, and selected FP8 paths. FP8 input GEMM with FP32 C/D output additionally requires "
           "explicit tensorwide FP8 scale pointers.";
}

void CublasMatrixMultiply::validateMatmulDataTypesOrThrow(const MatmulDataTypes &types, const std::string &context) {
    if (!isSupportedMatmulDataTypes(types)) throw std::invalid_argument(unsupportedMatmulDataTypesMessage(types, context));
}

std::string CublasMatrixMultiply::unsupportedFp8ScaleConfigurationMessage(const MatmulDataTypes &types,
                                                                          const CublasFp8MatmulScales &scales,
                                                                          const std::string &context) {
    std::string message =
        context + ": FP8 GEMM scale configuration is incomplete for data type combination " + dataTypesToString(types) + ".";
    // Only this case has required pointers, so only here are missing ones named. With just the B
    // scale absent, the text ends in "Missing: B_SCALE_POINTER."
    if (isFp8InputsWithFp32Output(types)) {
        message +=
            " FP8 input GEMM with FP32 C/D output requires explicit tensorwide device scale pointers for A and B. Pass "
            "CublasMatrixMultiply::Fp8MatmulScales::tensorwide(aScaleDevicePtr, bScaleDevicePtr, ...) to the "
            "scale-aware heuristic GEMM/matmul API. Missing:";
        if (scales.aScale == nullptr) message += " A_SCALE_POINTER";
        if (scales.bScale == nullptr) message += " B_SCALE_POINTER";
        message += ".";
    }
    return message;
}

// Checks only that the required pointers are present. They are device addresses, so the values
// behind them are not read here.
void CublasMatrixMultiply::validateFp8MatmulScaleConfigurationOrThrow(const MatmulDataTypes &types,
                                                                      const CublasFp8MatmulScales &scales,
                                                                      const std::string &context) {
    if (!hasRequiredExplicitFp8Scales(types, scales))
        throw std::invalid_argument(unsupportedFp8ScaleConfigurationMessage(types, scales, context));
}

// The counterpart of isFp8Matmul for a combination already translated into cuBLASLt types.
bool CublasMatrixMultiply::isFp8Operation(const OperationType &o) {
    for (cudaDataType_t type : {o.ADataType, o.BDataType, o.CDataType, o.DDataType})
        if (type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2) return true;
    return false;
}

// Applies to FP8 operations only; others return at once with their shapes and strides unchecked.
// The sizes describe A and B as stored, before any transpose. The first rule broken throws, so a
// caller sees one problem at a time.
void CublasMatrixMultiply::validateFp8RowMajorGemmShapeAndLayoutOrThrow(const OperationType &operationType, int rowsA,
                                                                        int colsA, int rowsB, int colsB, int ldA,
                                                                        int ldB, int ldC, int ldD, bool transposeA,
                                                                        bool transposeB, const std::string &context) {
    if (!isFp8Operation(operationType)) return;
    // N is the column count of B after its transpose, K that of A after its own. With A stored as
    // 64 x 128 and not transposed, and B stored as 256 x 128 and transposed, K is 128 and N is
    // 256, so ldA and ldB must be 128 and ldC and ldD 256. K is taken from A alone; whether B
    // agrees is not tested here.
    const int n = transposeB ? rowsB : colsB;
    const int k = transposeA ? rowsA : colsA;
    if (n % 2 != 0) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires even N.");
    if (k % 2 != 0) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires even K.");
    if (ldA != colsA) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires packed A: ldA must equal colsA.");
    if (ldB != colsB) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires packed B: ldB must equal colsB.");
    if (ldC != n) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires packed C: ldC must equal N.");
    if (ldD != n) throw std::runtime_error(context + " FP8 row-major cuBLASLt path requires packed D: ldD must equal N.");
}

// Writes the scale modes and pointers into the descriptor, which stores the addresses and not the
// scale values. The memory behind them must therefore stay valid until the operations using this
// descriptor have finished.
void CublasMatrixMultiply::configureTensorwideFp8Scales(cublasLtMatmulDesc_t operationDesc,
                                                        const OperationType &operationType,
                                                        const CublasFp8MatmulScales &scales) {
    auto isFp8 = [](cudaDataType_t type) { return type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2; };
    // FP8 GEMMs run with the operands exchanged (see createLtMatrixLayoutsForRowMajorGemm).
    const bool swap = isFp8Operation(operationType);
    // Types and scales have to be exchanged together. In an FP8 GEMM the caller's B sits in
    // cuBLASLt's A slot, so bScale belongs to the A attributes; exchanging only one of the two
    // would apply each input's scale to the other matrix. C and D keep their places.
    const cudaDataType_t ltAType = swap ? operationType.BDataType : operationType.ADataType;
    const cudaDataType_t ltBType = swap ? operationType.ADataType : operationType.BDataType;
    const void *ltAScale = swap ? scales.bScale : scales.aScale;
    const void *ltBScale = swap ? scales.aScale : scales.bScale;
    // Declares one 32-bit float for the whole matrix, as opposed to one scale per row or column.
    auto setScaleMode = [&](cublasLtMatmulDescAttributes_t attribute) {
        const int32_t scaleMode = CUBLASLT_MATMUL_MATRIX_SCALE_SCALAR_32F;
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, attribute, &scaleMode, sizeof(scaleMode)));
    };
    auto setScalePointer = [&](cublasLtMatmulDescAttributes_t attribute, const void *scaleDevicePointer) {
        // A null pointer leaves the attribute untouched, so a descriptor that is used again keeps
        // the pointer set earlier.
        if (scaleDevicePointer == nullptr) return;
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, attribute, &scaleDevicePointer,
                                                         sizeof(scaleDevicePointer)));
    };
    if (isFp8(ltAType)) setScaleMode(CUBLASLT_MATMUL_DESC_A_SCALE_MODE);
    if (isFp8(ltBType)) setScaleMode(CUBLASLT_MATMUL_DESC_B_SCALE_MODE);
    // C also gets the mode when it is not FP8 but the caller supplied a scale, so that the pointer
    // set below has a matching mode.
    if (isFp8(operationType.CDataType) || scales.cScale != nullptr) setScaleMode(CUBLASLT_MATMUL_DESC_C_SCALE_MODE);
    if (isFp8(operationType.DDataType)) setScaleMode(CUBLASLT_MATMUL_DESC_D_SCALE_MODE);
    // The input pointers are set whenever they are given, without regard to the type, whereas the
    // modes above depend on an FP8 type.
    setScalePointer(CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, ltAScale);
    setScalePointer(CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, ltBScale);
    setScalePointer(CUBLASLT_MATMUL_DESC_C_SCALE_POINTER, scales.cScale);
    // The output scale and the maximum belong to an FP8 result only. For any other D type dScale
    // and amaxD are ignored without an error.
    if (isFp8(operationType.DDataType)) {
        setScalePointer(CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, scales.dScale);
        // Unlike the scales, this is an output: cuBLASLt writes the largest absolute value of D
        // there, so it must be writable device memory, and its value may be read only after the
        // operation has completed.
        if (scales.amaxD != nullptr) {
            void *amaxDevicePointer = scales.amaxD;
            const cublasLtMatmulDescAttributes_t attribute = CUBLASLT_MATMUL_DESC_AMAX_D_POINTER;
            VEXA_CHECK_STATUS(
                cublasLtMatmulDescSetAttribute(operationDesc, attribute, &amaxDevicePointer, sizeof(amaxDevicePointer)));
        }
    }
}

}  // namespace VexaImplementation
