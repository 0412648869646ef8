// Strided batched GEMMs with the kernel chooseOptimalStridedBatchedGemmKernel selected, and the
// storage-span rules of strided operands.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Counts the elements from the first to the last one used. The last row contributes only its cols
// and not a full ld: 3 rows of 4 columns with ld 10 span 2 * 10 + 4 = 24. Rows must be positive,
// or rows - 1 would wrap when made unsigned.
uint64_t CublasMatrixMultiply::matrixStorageSpanElements(int64_t rows, int64_t cols, int64_t ld) {
    VEXA_CHECK(rows > 0);
    VEXA_CHECK(cols > 0);
    VEXA_CHECK(ld >= cols);
    return static_cast<uint64_t>(rows - 1) * static_cast<uint64_t>(ld) + static_cast<uint64_t>(cols);
}

// Extends the span of one matrix to the whole batch. A span of 24 with stride 30 and 4 matrices
// needs 3 * 30 + 24 = 114 elements. A stride of 0 reuses one matrix for the whole batch and needs
// just its span.
uint64_t CublasMatrixMultiply::stridedBatchStorageSpanElements(uint64_t matrixSpan, int64_t stride, int32_t batchCount) {
    VEXA_CHECK(stride >= 0);
    if (batchCount <= 1) return matrixSpan;
    const uint64_t steps = static_cast<uint64_t>(batchCount - 1);
    // The bound is tested by division before multiplying, since an unsigned product would wrap
    // silently. The test for stride 0 comes first to avoid dividing by zero.
    VEXA_CHECK(stride == 0 || steps <= std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(stride));
    const uint64_t batchOffset = steps * static_cast<uint64_t>(stride);
    // The same precaution for the sum: the room left above matrixSpan is compared before adding.
    VEXA_CHECK(batchOffset <= std::numeric_limits<uint64_t>::max() - matrixSpan);
    return batchOffset + matrixSpan;
}

// Requires neighbouring matrices of an operand not to overlap. A, B and C may instead have stride
// 0, which shares one matrix across the batch.
void CublasMatrixMultiply::validateStridedBatchLayoutForGemm(int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                             int ldB, int ldC, int ldD, bool transposeA,
                                                             bool transposeB,
                                                             const CublasStridedBatchConfig &batchConfig) {
    // C and D have the shape of the product, so their spans use the sizes after transposition. A
    // and B are measured as they are stored.
    const int finalRowsA = transposeA ? colsA : rowsA;
    const int finalColsB = transposeB ? rowsB : colsB;
    auto checkStride = [](int64_t stride, uint64_t span) { VEXA_CHECK(stride == 0 || static_cast<uint64_t>(stride) >= span); };
    checkStride(batchConfig.strideA, matrixStorageSpanElements(rowsA, colsA, ldA));
    checkStride(batchConfig.strideB, matrixStorageSpanElements(rowsB, colsB, ldB));
    checkStride(batchConfig.strideC, matrixStorageSpanElements(finalRowsA, finalColsB, ldC));
    const uint64_t spanD = matrixStorageSpanElements(finalRowsA, finalColsB, ldD);
    // D gets no exception for stride 0, because all products of the batch would then be written to
    // the same place. A span is at least 1, so 0 fails this comparison.
    VEXA_CHECK(static_cast<uint64_t>(batchConfig.strideD) >= spanD);
}

namespace {

// Compares in bytes: 114 elements of 4 bytes need a tensor of at least 456 bytes. A larger tensor
// is accepted.
void checkTensorHoldsSpan(const Tensor &tensor, uint64_t span, int64_t stride, int32_t batchCount) {
    const uint64_t requiredElements = CublasMatrixMultiply::stridedBatchStorageSpanElements(span, stride, batchCount);
    const uint64_t elementSize = static_cast<uint64_t>(tensor.getDescriptor().getElementSizeInBytes());
    // Keeps the multiplication on the next line from wrapping to a small number that any tensor
    // would satisfy.
    VEXA_CHECK(requiredElements <= std::numeric_limits<uint64_t>::max() / elementSize);
    VEXA_CHECK(tensor.getDescriptor().getArraySizeInBytes() >= requiredElements * elementSize);
}

// Both parts matter, as memory on another GPU passes the first check but not the second.
void checkOnGpu(const Tensor &tensor, int gpuNum) {
    VEXA_CHECK(tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(tensor.getPlacement().getDeviceNum() == gpuNum);
}

}  // namespace

// Validates everything first, then looks up the kernel and runs it on the stream. The order
// matters because the final call is runWithoutChecks, which leaves shapes, types, storage and
// placement to the checks made here. The kernel must already have been chosen by
// chooseOptimalStridedBatchedGemmKernel.
void CublasMatrixMultiply::stridedBatchedGemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace,
                                              int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                              int ldD, bool transposeA, bool transposeB, bool transposeC,
                                              const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
                                              const CublasStridedBatchConfig &batchConfig, Stream stream,
                                              CublasScalarPointerMode pointerMode) {
    batchConfig.validate();
    VEXA_CHECK(batchConfig.isBatched());
    // The lookup key below passes false for transposeC on the strength of this check.
    VEXA_CHECK(transposeC == false);
    const int finalRowsA = transposeA ? colsA : rowsA, finalColsA = transposeA ? rowsA : colsA;
    const int finalRowsB = transposeB ? colsB : rowsB, finalColsB = transposeB ? rowsB : colsB;
    VEXA_CHECK(finalColsA == finalRowsB);
    validateMatmulDataTypesOrThrow(dataTypes, "CublasMatrixMultiply::stridedBatchedGemm");
    // This method has no parameter for FP8 scales, so FP8 products are refused.
    VEXA_CHECK(!isFp8Matmul(dataTypes));
    VEXA_CHECK(A.getDescriptor().getDataType() == dataTypes.A);
    VEXA_CHECK(B.getDescriptor().getDataType() == dataTypes.B);
    VEXA_CHECK(C.getDescriptor().getDataType() == dataTypes.C);
    VEXA_CHECK(D.getDescriptor().getDataType() == dataTypes.D);
    VEXA_CHECK(!(C == D) || dataTypes.C == dataTypes.D);
    // When the product is computed in place, each batch entry must read its addend from where its
    // own result goes. A different stride would make it read another entry's memory.
    if (C == D) VEXA_CHECK(batchConfig.strideC == batchConfig.strideD);

    const uint64_t spanA = matrixStorageSpanElements(rowsA, colsA, ldA);
    const uint64_t spanB = matrixStorageSpanElements(rowsB, colsB, ldB);
    const uint64_t spanC = matrixStorageSpanElements(finalRowsA, finalColsB, ldC);
    const uint64_t spanD = matrixStorageSpanElements(finalRowsA, finalColsB, ldD);
    // Checks strides against single-matrix spans; the four calls that follow check the tensors
    // against the whole batch.
    validateStridedBatchLayoutForGemm(rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB, batchConfig);
    checkTensorHoldsSpan(A, spanA, batchConfig.strideA, batchConfig.batchCount);
    checkTensorHoldsSpan(B, spanB, batchConfig.strideB, batchConfig.batchCount);
    checkTensorHoldsSpan(C, spanC, batchConfig.strideC, batchConfig.batchCount);
    checkTensorHoldsSpan(D, spanD, batchConfig.strideD, batchConfig.batchCount);
    // The stream decides the device, and all operands and the workspace have to live there.
    const int gpuNum = stream.getGpuNum();
    for (const Tensor *tensor : {&A, &B, &C, &D}) checkOnGpu(*tensor, gpuNum);
    if (workspace.has_value()) checkOnGpu(workspace.value(), gpuNum);

    ScopedGpu gpu(gpuNum);
    // Passing a workspace also selects the key: with one, the winner allowed workspace is looked
    // up, without one, the winner that had to do without. The choice must have been made with the
    // matching permission.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(gpuNum), rowsA, colsA, rowsB, colsB, transposeA,
                          transposeB, false, ldA, ldB, ldC, ldD, workspace.has_value(), batchConfig),
        makeOperationType(dataTypes)};
    const std::optional<CublasKernelSelection> selection = optimalKernelSelections.get(requirement);
    if (!selection)
        throw std::runtime_error(
            "CublasMatrixMultiply::stridedBatchedGemm called before chooseOptimalStridedBatchedGemmKernel populated the "
            "selection cache.");
    CublasKernel cublasKernel = materializeCublasKernel(requirement, *selection);
    const uint64_t workspaceSizeInBytes = cublasKernel.getWorkspaceSizeInBytes();
    // A kernel that needs no workspace runs even if one was passed, whatever its size. Otherwise
    // the buffer must be present and may be larger than needed.
    if (workspaceSizeInBytes > 0) {
        VEXA_CHECK(workspace.has_value());
        VEXA_CHECK(workspace.value().getDescriptor().getArraySizeInBytes() >= workspaceSizeInBytes);
    }
    VEXA_CHECK_STATUS(cublasKernel.runWithoutChecks(A, B, C, D, workspace, alpha, beta, stream, pointerMode));
}

}  // namespace VexaImplementation
