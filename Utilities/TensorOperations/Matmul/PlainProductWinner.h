// An epilogue GEMM takes the algorithms its plain product won (Note [One winner per product]).
#pragma once

#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cublasLt.h>

#include <cstdint>
#include <optional>

namespace VexaImplementation {

// Note [One winner per product]
// A product must give the same bits whether its bias, addend or activation is fused into it or
// applied after it: a placement for inference fuses what a training placement runs as a product and
// a kernel, and a network saved and reloaded for inference must predict what the trained one did.
// Two algorithms of one product may round its sums differently (a split-K one adds its slices apart),
// and two contests timed apart can crown different algorithms on a busy machine. So an epilogue GEMM
// holds no contest of its own while it can help it: it measures the plain product (or finds it
// measured) and takes both of that product's winners, the one allowed workspace and the one without,
// rebuilt for the epilogue's operation. Only when cuBLASLt refuses one of them there (an algorithm
// that cannot run that epilogue) does the epilogue GEMM hold its own contests.

/// The plain product of an epilogue problem: D = A * B (+ C for a matrix addend) with the same
/// shapes, leading dimensions and types, no transposes.
struct PlainProductOfEpilogue {
    int gpuNum;
    int A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D;
    CublasMatrixMultiply::MatmulDataTypes dataTypes;
    bool matrixAddend;  // C is its own matrix; otherwise the plain product's C is D
};

/// Measures `product` when the optimal-kernel cache does not hold it yet (the selection mutex is
/// taken; no other lock may be held), then returns its two winners rebuilt for the epilogue operation
/// `operationDesc` over its layouts (cuBLASLt's A is the row-major B), each with the workspace cuBLASLt
/// reports for it there. Empty when either is refused there, when the no-workspace one would need
/// workspace, or when the other needs more than `workspaceLimit` bytes.
std::optional<LtMatmulAlgorithmSelectionSet> plainProductSelectionsForEpilogue(
    const PlainProductOfEpilogue &product, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t ADesc,
    cublasLtMatrixLayout_t BDesc, cublasLtMatrixLayout_t CDesc, cublasLtMatrixLayout_t DDesc,
    uint64_t workspaceLimit);

}  // namespace VexaImplementation
