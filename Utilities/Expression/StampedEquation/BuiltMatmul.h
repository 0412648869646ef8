// The GPU side of one stamped matrix product: its validated cuBLASLt geometry, element types,
// epilogue choice and the one executor that runs it (a measured kernel, a bucketed GEMM over packed
// rows, or an epilogue plan), built once per stamping by StampedEquation::buildMatmul.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/MatmulAttributes.h"
#include "Utilities/TensorOperations/Matmul/BucketedCublasGemm.h"
#include "Utilities/TensorOperations/Matmul/CublasKernel.h"
#include "Utilities/TensorOperations/Matmul/EpilogueGemm.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace VexaImplementation {

/// Exactly one of `cublas_kernel`, `bucketed_cublas_gemm` and `lt_plan` is set once built. Owned
/// alone by its stage; destroying it releases the executor's cuBLASLt state.
struct BuiltMatmul {
    ExprOp op = ExprOp::MATMUL;
    /// The operands as stored, before any transpose.
    int32_t rows_a = 0, cols_a = 0, rows_b = 0, cols_b = 0;
    int32_t ld_a = 0, ld_b = 0, ld_c = 0, ld_d = 0;
    /// The transposes handed to cuBLASLt (a transposed view may invert the compiled flag).
    bool transpose_a = false, transpose_b = false, transpose_c = false;
    int32_t batch_count = 1;
    /// Batch strides in elements; all 0 for a single product.
    int64_t stride_a = 0, stride_b = 0, stride_c = 0, stride_d = 0;
    /// The GEMM addend is a rank-1 bias applied by the epilogue.
    bool bias_epilogue = false;
    MatmulEpilogue epilogue = MatmulEpilogue::Default;
    MatmulBackwardEpilogue backward_epilogue = MatmulBackwardEpilogue::Default;
    bool forward_epilogue_aux = false;
    bool has_bias_gradient_output = false;
    /// A, B, C and D.
    std::array<DataType, 4> data_types{DataType::FP32, DataType::FP32, DataType::FP32, DataType::FP32};
    DataType compute_type = DataType::FP32;
    int32_t gpu_num = 0;
    /// Device workspace the executor needs at run time.
    uint64_t workspace_bytes = 0;
    /// Which executor path was built ("optimal-gemm-picker", ...).
    std::string path;

    std::optional<CublasKernel> cublas_kernel;
    std::optional<BucketedCublasGemm> bucketed_cublas_gemm;
    std::unique_ptr<LtMatmulPlan> lt_plan;
    /// The epilogue plan's algorithm and its workspace size.
    std::optional<LtMatmulAlgorithmSelection> lt_algorithm;
};

/// `value` as int32; std::runtime_error "Expression matmul <what> exceeds the cuBLASLt int32 limit."
/// above 2147483647.
int32_t checkedMatmulInt32(uint64_t value, const char *what);
/// `value` as int64; std::runtime_error "Expression matmul <what> exceeds the cuBLASLt int64 stride
/// limit." when its top bit is set.
int64_t checkedMatmulInt64(uint64_t value, const char *what);
/// The row pitch of a dense row-major rank-2 tensor (its second dimension); std::runtime_error
/// "GEMM/epilogue workspace planning currently only supports rank-2 tensors." for another rank.
int32_t leadingDimensionForStoredMatrix(const Tensor &tensor);

/// Inserts `key` into the process-wide set of reported builds; true the first time (thread-safe).
bool shouldPrintStampedMatmulDiagnosticOnce(const std::string &key);

}  // namespace VexaImplementation
