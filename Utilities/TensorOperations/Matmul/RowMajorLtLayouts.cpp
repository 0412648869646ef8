// Row-major GEMMs as cuBLASLt layouts: row-major order as given, or for FP8 the column-major "TN"
// form with the operands exchanged.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "Utilities/Common/CublasStatus.h"

namespace VexaImplementation {

namespace {

// Marks a layout as one of several matrices lying `stride` elements apart. The three attributes
// belong together, and the count must be the same for all four operands, which is why it comes
// from the shared configuration and only the stride is passed separately.
void setBatch(cublasLtMatrixLayout_t layout, const CublasStridedBatchConfig &batchConfig, int64_t stride) {
    // A single matrix keeps the layout's unbatched defaults, and its stride is ignored.
    if (batchConfig.batchCount <= 1) return;
    const int32_t batchMode = CUBLASLT_BATCH_MODE_STRIDED;
    const int32_t batchCount = batchConfig.batchCount;
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_BATCH_MODE, &batchMode, sizeof(batchMode)));
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batchCount, sizeof(batchCount)));
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride, sizeof(stride)));
}

}  // namespace

// Creates four layout handles through the output pointers; the caller owns them and has to destroy
// them. The transpose flags shape only the FP8 layouts, while other types describe the matrices as
// stored and leave transposition to configureLtOperationTransposes. Both methods must therefore
// get the same operation type and flags.
void CublasMatrixMultiply::createLtMatrixLayoutsForRowMajorGemm(
    cublasLtMatrixLayout_t *ADesc, cublasLtMatrixLayout_t *BDesc, cublasLtMatrixLayout_t *CDesc,
    cublasLtMatrixLayout_t *DDesc, const OperationType &operationType, int rowsA, int colsA, int rowsB, int colsB,
    int rowsC, int colsC, int rowsD, int colsD, int ldA, int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
    const CublasStridedBatchConfig &batchConfig) {
    batchConfig.validate();
    if (!isFp8Operation(operationType)) {
        const int32_t rowMajorOrder = CUBLASLT_ORDER_ROW;
        // cublasLtMatrixLayoutCreate produces a column-major layout, so the order is switched
        // afterwards. The leading dimension then counts elements from one row to the next.
        auto rowMajorLayout = [&](cublasLtMatrixLayout_t *desc, cudaDataType_t type, int rows, int cols, int64_t ld) {
            VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(desc, type, rows, cols, ld));
            VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(*desc, CUBLASLT_MATRIX_LAYOUT_ORDER, &rowMajorOrder, sizeof(rowMajorOrder)));
            VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(*desc, CUBLASLT_MATRIX_LAYOUT_LD, &ld, sizeof(ld)));
        };
        rowMajorLayout(ADesc, operationType.ADataType, rowsA, colsA, ldA);
        rowMajorLayout(BDesc, operationType.BDataType, rowsB, colsB, ldB);
        rowMajorLayout(CDesc, operationType.CDataType, rowsC, colsC, ldC);
        rowMajorLayout(DDesc, operationType.DDataType, rowsD, colsD, ldD);
        setBatch(*ADesc, batchConfig, batchConfig.strideA);
        setBatch(*BDesc, batchConfig, batchConfig.strideB);
    } else {
        // Column-major D^T = op(B)^T op(A)^T: cuBLASLt's A is the caller's B and its B the caller's A.
        const int32_t columnMajorOrder = CUBLASLT_ORDER_COL;
        // No order change of the data is involved: a row-major matrix and its transpose in
        // column-major order occupy the same memory with the same leading dimension.
        auto columnMajorLayout = [&](cublasLtMatrixLayout_t *desc, cudaDataType_t type, int rows, int cols, int64_t ld) {
            VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(desc, type, rows, cols, ld));
            VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(*desc, CUBLASLT_MATRIX_LAYOUT_ORDER, &columnMajorOrder, sizeof(columnMajorOrder)));
        };
        // For a transposed B, a stored 32 x 64 matrix with ldB 64 is described as column-major 64
        // x 32 with leading dimension 64. The transpose that configureLtOperationTransposes sets
        // on cuBLASLt's A then yields the 32 x 64 op(B)^T.
        if (transposeB)
            columnMajorLayout(ADesc, operationType.BDataType, colsB, rowsB, ldB);
        else
            columnMajorLayout(ADesc, operationType.BDataType, rowsB, colsB, rowsB);
        // An untransposed A of 16 x 64 with ldA 64 becomes a column-major 64 x 16 matrix, which
        // already is A^T and needs no transpose in the descriptor.
        if (transposeA)
            columnMajorLayout(BDesc, operationType.ADataType, rowsA, colsA, rowsA);
        else
            columnMajorLayout(BDesc, operationType.ADataType, colsA, rowsA, ldA);
        // C and D exchange rows and columns but keep their leading dimensions, since the product
        // computed is D^T.
        columnMajorLayout(CDesc, operationType.CDataType, colsC, rowsC, ldC);
        columnMajorLayout(DDesc, operationType.DDataType, colsD, rowsD, ldD);
        // The strides follow the exchanged operands, so cuBLASLt's A steps by the caller's
        // strideB.
        setBatch(*ADesc, batchConfig, batchConfig.strideB);
        setBatch(*BDesc, batchConfig, batchConfig.strideA);
    }
    // C and D keep their places in both forms, so their strides are set once for both branches.
    setBatch(*CDesc, batchConfig, batchConfig.strideC);
    setBatch(*DDesc, batchConfig, batchConfig.strideD);
}

// Expects a freshly created descriptor: it only ever sets a transpose and never resets one,
// relying on cuBLASLt's default of no transpose for the rest.
void CublasMatrixMultiply::configureLtOperationTransposes(cublasLtMatmulDesc_t descriptor,
                                                          const OperationType &operationType, bool transposeA,
                                                          bool transposeB) {
    const int32_t transposed = CUBLAS_OP_T;
    // FP8 runs in the "TN" form whatever the flags say, because
    // createLtMatrixLayoutsForRowMajorGemm has already taken them into account. Applying them here
    // too would transpose twice.
    if (isFp8Operation(operationType)) {
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(descriptor, CUBLASLT_MATMUL_DESC_TRANSA, &transposed, sizeof(transposed)));
        return;
    }
    if (transposeA)
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(descriptor, CUBLASLT_MATMUL_DESC_TRANSA, &transposed, sizeof(transposed)));
    if (transposeB)
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(descriptor, CUBLASLT_MATMUL_DESC_TRANSB, &transposed, sizeof(transposed)));
}

}  // namespace VexaImplementation
