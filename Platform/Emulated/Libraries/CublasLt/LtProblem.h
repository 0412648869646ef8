// One cuBLASLt matmul problem as the emulation sees it: the descriptor and the four layouts copied
// (so a call may outlive them) and checked once, D = epilogue(alpha * op(A) * op(B) + beta * C).
#pragma once

#include "Libraries/CublasLt/LtDescriptors.h"

#include <cstdint>

namespace VexaEmulation {

struct LtProblem {
    LtMatmulDesc desc;
    LtLayout a, b, c, d;
    bool transA = false;
    bool transB = false;
    /// op(A) is m x k, op(B) k x n, C and D m x n (column-major terms).
    int64_t m = 0, n = 0, k = 0;
    int32_t batchCount = 1;
    bool fp8 = false;
};

/// Reads and checks a problem: CUBLAS_STATUS_INVALID_VALUE for dead descriptors and inconsistent
/// shapes, CUBLAS_STATUS_NOT_SUPPORTED for what the emulated library does not compute (type
/// combinations, orders other than row and column, scale modes other than one fp32 scalar, FP8
/// outside the column-major "TN" form, transposed C, pointer modes other than host and device).
cublasStatus_t readLtProblem(cublasLtMatmulDesc_t desc, cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                             cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d, LtProblem &problem);

/// Elements spanned by one matrix of `layout` (its last element's offset plus one).
uint64_t ltMatrixSpanElements(const LtLayout &layout);
/// Elements spanned by all batches of `layout`.
uint64_t ltBatchSpanElements(const LtLayout &layout);
/// Offset of element (row, col) of `layout`.
inline int64_t ltElementOffset(const LtLayout &layout, int64_t row, int64_t col) {
    return layout.order == CUBLASLT_ORDER_ROW ? row * layout.ld + col : row + col * layout.ld;
}

bool epilogueHasBias(uint32_t epilogue);
bool epilogueWritesAux(uint32_t epilogue);
bool epilogueReadsAux(uint32_t epilogue);
/// Epilogues that write a bias gradient into the bias pointer.
bool epilogueWritesBiasGradient(uint32_t epilogue);

}  // namespace VexaEmulation
