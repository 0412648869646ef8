// Supported cuBLASLt type combinations, the strided-batch rules and the requirement's checks and hash.
#include "Utilities/TensorOperations/Matmul/MatmulTypes.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

namespace {

// Decides which cuBLASLt type combinations are accepted, checks the geometry of one GEMM problem
// and hashes problem and types into one cache key. The OperationType constructor runs the type
// table, and the KernelRequirement constructor validates the batch and then the shapes, so keys
// built through them have passed both. The hash is only a first sieve: equality compares every
// field, including the ones the hash leaves out.
bool isFloatComputeFamily(cublasComputeType_t compute) {
    return compute == CUBLAS_COMPUTE_32F || compute == CUBLAS_COMPUTE_32F_PEDANTIC ||
           compute == CUBLAS_COMPUTE_32F_FAST_16F || compute == CUBLAS_COMPUTE_32F_FAST_16BF ||
           compute == CUBLAS_COMPUTE_32F_FAST_TF32;
}

bool isFp8(cudaDataType_t type) { return type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2; }

}  // namespace

bool isSupportedCublasLtOperationType(cublasComputeType_t compute, cudaDataType_t scale, cudaDataType_t A,
                                      cudaDataType_t B, cudaDataType_t C, cudaDataType_t D) {
    if (scale != CUDA_R_32F) return false;
    if (compute == CUBLAS_COMPUTE_32I || compute == CUBLAS_COMPUTE_32I_PEDANTIC)
        return A == CUDA_R_8I && B == CUDA_R_8I && C == CUDA_R_8I && D == CUDA_R_8I;
    if (!isFloatComputeFamily(compute)) return false;
    // One FP8 input commits the whole combination to the FP8 rules: the other input must be FP8
    // too and the compute type plain 32F, so the fast and pedantic variants end here.
    if (isFp8(A) || isFp8(B)) {
        if (compute != CUBLAS_COMPUTE_32F || !isFp8(A) || !isFp8(B)) return false;
        if (A == CUDA_R_8F_E5M2 && B == CUDA_R_8F_E5M2) return false;
        if (C == CUDA_R_32F) return D == CUDA_R_32F;
        if (C != CUDA_R_16F && C != CUDA_R_16BF) return false;
        // With a 16F C and inputs E4M3 and E5M2, D may be 16F, E4M3 or E5M2. With two E4M3 inputs
        // the E5M2 output drops out.
        if (D == C || D == CUDA_R_8F_E4M3) return true;
        return D == CUDA_R_8F_E5M2 && !(A == CUDA_R_8F_E4M3 && B == CUDA_R_8F_E4M3);
    }
    // Outside FP8 the inputs share one type and D repeats the type of C, so the switch needs to
    // look only at A and C.
    if (A != B || C != D) return false;
    switch (A) {
    case CUDA_R_32F: return C == CUDA_R_32F;
    case CUDA_R_16F: return C == CUDA_R_16F || C == CUDA_R_32F;
    case CUDA_R_16BF: return C == CUDA_R_16BF || C == CUDA_R_32F;
    case CUDA_R_8I: return C == CUDA_R_32F;
    default: return false;
    }
}

OperationType::OperationType(cublasComputeType_t computeDataType, cudaDataType_t scaleDataType,
                             cudaDataType_t ADataType, cudaDataType_t BDataType, cudaDataType_t CDataType,
                             cudaDataType_t DDataType)
    : computeDataType(computeDataType),
      scaleDataType(scaleDataType),
      ADataType(ADataType),
      BDataType(BDataType),
      CDataType(CDataType),
      DDataType(DDataType) {
    VEXA_CHECK(isSupportedCublasLtOperationType(computeDataType, scaleDataType, ADataType, BDataType, CDataType,
                                                DDataType));
}

void CublasStridedBatchConfig::validate() const {
    VEXA_CHECK(batchCount > 0);
    VEXA_CHECK(strideA >= 0);
    VEXA_CHECK(strideB >= 0);
    VEXA_CHECK(strideC >= 0);
    VEXA_CHECK(strideD >= 0);
    // A single GEMM must carry zero strides. Equality and hash include the strides, so this gives
    // one problem one key.
    if (batchCount == 1) {
        VEXA_CHECK(strideA == 0 && strideB == 0 && strideC == 0 && strideD == 0);
    } else {
        // Strides of 0 stay allowed for A, B and C, which lets a batch reuse one operand, but each
        // GEMM needs its own place for D.
        VEXA_CHECK(strideD > 0);
    }
}

KernelRequirement::KernelRequirement(std::string gpuType, int32_t rowsA, int32_t colsA, int32_t rowsB, int32_t colsB,
                                     bool transposeA, bool transposeB, bool transposeC, int32_t ldA, int32_t ldB,
                                     int32_t ldC, int32_t ldD, bool allowWorkspace, CublasStridedBatchConfig batchConfig)
    : gpuType(std::move(gpuType)),
      rowsA(rowsA),
      colsA(colsA),
      rowsB(rowsB),
      colsB(colsB),
      transposeA(transposeA),
      transposeB(transposeB),
      transposeC(transposeC),
      ldA(ldA),
      ldB(ldB),
      ldC(ldC),
      ldD(ldD),
      allowWorkspace(allowWorkspace),
      batchConfig(batchConfig) {
    VEXA_CHECK(rowsA > 0);
    VEXA_CHECK(colsA > 0);
    VEXA_CHECK(rowsB > 0);
    VEXA_CHECK(colsB > 0);
    // Leading dimensions are row lengths of the matrix as stored, so they are compared with the
    // columns before any transpose.
    VEXA_CHECK(ldA >= colsA);
    VEXA_CHECK(ldB >= colsB);
    batchConfig.validate();
    const int32_t finalRowsA = this->finalRowsA(), finalColsA = this->finalColsA();
    const int32_t finalRowsB = this->finalRowsB(), finalColsB = this->finalColsB();
    VEXA_CHECK(finalColsA == finalRowsB);
    // A 2x3 times a 3x4 matrix gives 2x4, so ldC must be at least 4. A transposed C is stored as
    // 4x2 and needs only 2, while D stays untransposed and needs 4.
    if (transposeC) {
        VEXA_CHECK(ldC >= finalRowsA);
    } else {
        VEXA_CHECK(ldC >= finalColsB);
    }
    VEXA_CHECK(ldD >= finalColsB);
}

size_t hashCublasKernelRequirement(const CublasKernelRequirement &requirement) {
    const KernelRequirement &r = requirement.kernelRequirement;
    uint64_t h = r.allowWorkspace ? 1 : 0;
    // Each step shifts the earlier fields up one bit, so swapping two fields usually changes the
    // result. After the final shift below, strideD starts at bit 1, rowsA at bit 13 and the
    // workspace flag sits at bit 14.
    for (int64_t field : {static_cast<int64_t>(r.rowsA), static_cast<int64_t>(r.colsA), static_cast<int64_t>(r.rowsB),
                          static_cast<int64_t>(r.colsB), static_cast<int64_t>(r.ldA), static_cast<int64_t>(r.ldB),
                          static_cast<int64_t>(r.ldC), static_cast<int64_t>(r.ldD),
                          static_cast<int64_t>(r.batchConfig.batchCount), r.batchConfig.strideA, r.batchConfig.strideB,
                          r.batchConfig.strideC, r.batchConfig.strideD})
        h = (h << 1) ^ static_cast<uint64_t>(field);
    h <<= 1;
    const OperationType &o = requirement.operationType;
    uint64_t s = 0;
    for (uint32_t v : {static_cast<uint32_t>(o.computeDataType), static_cast<uint32_t>(o.scaleDataType),
                       static_cast<uint32_t>(o.ADataType), static_cast<uint32_t>(o.BDataType),
                       static_cast<uint32_t>(o.CDataType), static_cast<uint32_t>(o.DDataType)})
        s ^= static_cast<uint64_t>(v) + 0x9e3779b97f4a7c15ull + (s << 6) + (s >> 2);
    return static_cast<size_t>(s ^ h ^ std::hash<std::string>{}(r.gpuType));
}

}  // namespace VexaImplementation
