// The element, compute and scale types of one GEMM as cuBLASLt sees them, the FP8 scale pointers,
// and the problem description that keys the kernel-selection caches.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cublasLt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace VexaImplementation {

/// Whether cuBLASLt multiplies this combination of compute, scale and matrix types (the
/// combinations the library uses; see the table in isSupportedCublasLtOperationType).
bool isSupportedCublasLtOperationType(cublasComputeType_t compute, cudaDataType_t scale, cudaDataType_t A,
                                      cudaDataType_t B, cudaDataType_t C, cudaDataType_t D);

/// The cuBLASLt types of one GEMM. The scale type is always CUDA_R_32F.
struct OperationType {
    cublasComputeType_t computeDataType;
    cudaDataType_t scaleDataType;
    cudaDataType_t ADataType;
    cudaDataType_t BDataType;
    cudaDataType_t CDataType;
    cudaDataType_t DDataType;

    /// The combination must be supported (an internal check).
    OperationType(cublasComputeType_t computeDataType, cudaDataType_t scaleDataType, cudaDataType_t ADataType,
                  cudaDataType_t BDataType, cudaDataType_t CDataType, cudaDataType_t DDataType);
    bool operator==(const OperationType &other) const = default;
};
static_assert(sizeof(OperationType) == 24, "OperationType is six 32-bit fields");

/// Device pointers of tensor-wide FP8 scaling: one float each for A, B, C and D, and a writable float
/// for the absolute maximum of D. Any may be null.
struct CublasFp8MatmulScales {
    const float *aScale = nullptr;
    const float *bScale = nullptr;
    const float *cScale = nullptr;
    const float *dScale = nullptr;
    float *amaxD = nullptr;

    /// Tensor-wide scales of A and B, optionally of C and D and the AMAX_D output.
    static CublasFp8MatmulScales tensorwide(const float *aScale, const float *bScale, const float *cScale = nullptr,
                                            const float *dScale = nullptr, float *amaxD = nullptr) {
        return CublasFp8MatmulScales{aScale, bScale, cScale, dScale, amaxD};
    }
};

/// A strided batch: `batchCount` GEMMs whose operands lie `stride*` elements apart.
struct CublasStridedBatchConfig {
    int32_t batchCount = 1;
    int64_t strideA = 0;
    int64_t strideB = 0;
    int64_t strideC = 0;
    int64_t strideD = 0;

    bool isBatched() const { return batchCount >= 2; }
    /// Failed checks name the violated rule ("batchCount > 0", "strideD > 0", ...).
    void validate() const;
    bool operator==(const CublasStridedBatchConfig &other) const = default;
};

/// One GEMM problem on one kind of GPU, in the row-major terms of the library.
struct KernelRequirement {
    std::string gpuType;
    int32_t rowsA = 0, colsA = 0, rowsB = 0, colsB = 0;
    bool transposeA = false, transposeB = false, transposeC = false;
    int32_t ldA = 0, ldB = 0, ldC = 0, ldD = 0;
    bool allowWorkspace = false;
    CublasStridedBatchConfig batchConfig;

    KernelRequirement() = default;
    /// Checks the shapes, leading dimensions and batch (failed checks).
    KernelRequirement(std::string gpuType, int32_t rowsA, int32_t colsA, int32_t rowsB, int32_t colsB, bool transposeA,
                      bool transposeB, bool transposeC, int32_t ldA, int32_t ldB, int32_t ldC, int32_t ldD,
                      bool allowWorkspace, CublasStridedBatchConfig batchConfig = {});

    int32_t finalRowsA() const { return transposeA ? colsA : rowsA; }
    int32_t finalColsA() const { return transposeA ? rowsA : colsA; }
    int32_t finalRowsB() const { return transposeB ? colsB : rowsB; }
    int32_t finalColsB() const { return transposeB ? rowsB : colsB; }

    bool operator==(const KernelRequirement &other) const = default;
};

/// The key of the kernel-selection caches: a problem and its cuBLASLt types.
struct CublasKernelRequirement {
    KernelRequirement kernelRequirement;
    OperationType operationType;

    bool operator==(const CublasKernelRequirement &other) const = default;
};

/// The hash of a requirement; the transposes count in equality only.
size_t hashCublasKernelRequirement(const CublasKernelRequirement &requirement);

/// How alpha and beta are passed: 1 device memory (cuBLASLt pointer mode 1), anything else host memory.
enum class CublasScalarPointerMode : int32_t { Host = 0, Device = 1 };

}  // namespace VexaImplementation

template <>
struct std::hash<VexaImplementation::CublasKernelRequirement> {
    size_t operator()(const VexaImplementation::CublasKernelRequirement &requirement) const {
        return VexaImplementation::hashCublasKernelRequirement(requirement);
    }
};
