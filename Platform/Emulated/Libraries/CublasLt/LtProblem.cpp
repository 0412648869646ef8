// Reading and checking a cuBLASLt matmul problem.
#include "Libraries/CublasLt/LtProblem.h"

#include "Libraries/CublasLt/LtTypes.h"

namespace VexaEmulation {

// Epilogues that add a bias to the product. Whole values are compared, not bits, so a combination
// that is not listed counts as having no bias.
bool epilogueHasBias(uint32_t epilogue) {
    return epilogue == CUBLASLT_EPILOGUE_BIAS || epilogue == CUBLASLT_EPILOGUE_RELU_BIAS ||
           epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS || epilogue == CUBLASLT_EPILOGUE_GELU_BIAS ||
           epilogue == CUBLASLT_EPILOGUE_GELU_AUX_BIAS;
}
bool epilogueWritesAux(uint32_t epilogue) {
    return epilogue == CUBLASLT_EPILOGUE_RELU_AUX || epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS ||
           epilogue == CUBLASLT_EPILOGUE_GELU_AUX || epilogue == CUBLASLT_EPILOGUE_GELU_AUX_BIAS;
}
// The derivative epilogues take the auxiliary buffer as input, so it must have been filled before
// the call.
bool epilogueReadsAux(uint32_t epilogue) {
    return epilogue == CUBLASLT_EPILOGUE_DRELU || epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD ||
           epilogue == CUBLASLT_EPILOGUE_DGELU || epilogue == CUBLASLT_EPILOGUE_DGELU_BGRAD;
}
// The two DRELU and DGELU entries are also in epilogueReadsAux, so such a problem needs both a
// bias and an auxiliary buffer.
bool epilogueWritesBiasGradient(uint32_t epilogue) {
    return epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD || epilogue == CUBLASLT_EPILOGUE_DGELU_BGRAD ||
           epilogue == CUBLASLT_EPILOGUE_BGRADA || epilogue == CUBLASLT_EPILOGUE_BGRADB;
}

uint64_t ltMatrixSpanElements(const LtLayout &layout) {
    // Without this test the unsigned subtraction below would wrap for an empty matrix.
    if (layout.rows == 0 || layout.cols == 0) return 0;
    // The last row or column counts with its used length, not a full ld. A 3 x 2 matrix with ld 4
    // spans 1 * 4 + 3 = 7 elements in column order and 2 * 4 + 2 = 10 in row order.
    return layout.order == CUBLASLT_ORDER_ROW ? (layout.rows - 1) * layout.ld + layout.cols
                                              : (layout.cols - 1) * layout.ld + layout.rows;
}

uint64_t ltBatchSpanElements(const LtLayout &layout) {
    const uint64_t span = ltMatrixSpanElements(layout);
    // For a single batch the stride has no effect, whatever its value.
    if (layout.batchCount <= 1 || span == 0) return span;
    // A stride of 0 yields the span of one matrix, which is right for an input that all batches
    // share.
    return static_cast<uint64_t>(layout.batchCount - 1) * static_cast<uint64_t>(layout.stride) + span;
}

namespace {

// Tests what the emulation can compute at all, and a failure is reported as not supported.
// layoutConsistent tests whether the numbers fit together, and its failure is an invalid value.
bool layoutUsable(const LtLayout &layout) {
    if (layout.order != CUBLASLT_ORDER_COL && layout.order != CUBLASLT_ORDER_ROW) return false;
    if (layout.batchMode != CUBLASLT_BATCH_MODE_STRIDED || layout.planeOffset != 0) return false;
    return ltElementSize(static_cast<int32_t>(layout.type)) != 0;
}

bool layoutConsistent(const LtLayout &layout) {
    if (layout.rows == 0 || layout.cols == 0 || layout.rows > INT32_MAX || layout.cols > INT32_MAX) return false;
    // The leading dimension must cover the side stored contiguously: a 5 x 8 matrix needs ld of at
    // least 8 in row order and at least 5 in column order.
    const uint64_t inner = layout.order == CUBLASLT_ORDER_ROW ? layout.cols : layout.rows;
    // The signed test comes first, since a negative ld cast to unsigned would be huge and pass the
    // comparison.
    if (layout.ld < 1 || static_cast<uint64_t>(layout.ld) < inner) return false;
    // A stride of 0 is allowed here for repeated inputs; readLtProblem refuses it later for D with
    // several batches.
    return layout.batchCount >= 1 && layout.stride >= 0;
}

bool scaleModeScalar(int32_t mode) { return mode == CUBLASLT_MATMUL_MATRIX_SCALE_SCALAR_32F; }

}  // namespace

// Fills the problem step by step while checking it, so after any status but success its contents
// are incomplete and must not be used. Types are tested before shapes: a layout that fails on both
// is reported as not supported.
cublasStatus_t readLtProblem(cublasLtMatmulDesc_t descHandle, cublasLtMatrixLayout_t aHandle,
                             cublasLtMatrixLayout_t bHandle, cublasLtMatrixLayout_t cHandle,
                             cublasLtMatrixLayout_t dHandle, LtProblem &problem) {
    const LtMatmulDesc *desc = ltMatmulDesc(descHandle);
    const LtLayout *a = ltLayout(aHandle), *b = ltLayout(bHandle), *c = ltLayout(cHandle), *d = ltLayout(dHandle);
    if (desc == nullptr || a == nullptr || b == nullptr || c == nullptr || d == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    problem.desc = *desc;
    problem.a = *a;
    problem.b = *b;
    problem.c = *c;
    problem.d = *d;

    if (!layoutUsable(*a) || !layoutUsable(*b) || !layoutUsable(*c) || !layoutUsable(*d))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if (!ltOperationSupported(desc->computeType, desc->scaleType, a->type, b->type, c->type, d->type))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if (!layoutConsistent(*a) || !layoutConsistent(*b) || !layoutConsistent(*c) || !layoutConsistent(*d))
        return CUBLAS_STATUS_INVALID_VALUE;

    // Any operation other than N counts as a transpose here, CUBLAS_OP_C included.
    problem.transA = desc->transA != CUBLAS_OP_N;
    problem.transB = desc->transB != CUBLAS_OP_N;
    // With transA, a 5 x 3 matrix A gives m = 3 and k = 5. An untransposed 5 x 7 matrix B then has
    // kB = 5, which matches, and n = 7, so C and D must be 3 x 7.
    problem.m = static_cast<int64_t>(problem.transA ? a->cols : a->rows);
    problem.k = static_cast<int64_t>(problem.transA ? a->rows : a->cols);
    const int64_t kB = static_cast<int64_t>(problem.transB ? b->cols : b->rows);
    problem.n = static_cast<int64_t>(problem.transB ? b->rows : b->cols);
    if (kB != problem.k) return CUBLAS_STATUS_INVALID_VALUE;
    for (const LtLayout *out : {c, d})
        if (static_cast<int64_t>(out->rows) != problem.m || static_cast<int64_t>(out->cols) != problem.n)
            return CUBLAS_STATUS_INVALID_VALUE;
    // Every operand carries the same batch count; a stride of 0 repeats one matrix.
    problem.batchCount = d->batchCount;
    if (a->batchCount != problem.batchCount || b->batchCount != problem.batchCount ||
        c->batchCount != problem.batchCount)
        return CUBLAS_STATUS_INVALID_VALUE;
    // Inputs may repeat one matrix, but with a stride of 0 the batches of D would all be written
    // to the same place.
    if (problem.batchCount > 1 && d->stride == 0) return CUBLAS_STATUS_INVALID_VALUE;

    if (desc->transC != CUBLAS_OP_N || desc->fillMode != CUBLAS_FILL_MODE_FULL) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (desc->pointerMode != CUBLASLT_POINTER_MODE_HOST && desc->pointerMode != CUBLASLT_POINTER_MODE_DEVICE)
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if (!scaleModeScalar(desc->aScaleMode) || !scaleModeScalar(desc->bScaleMode) ||
        !scaleModeScalar(desc->cScaleMode) || !scaleModeScalar(desc->dScaleMode) ||
        !scaleModeScalar(desc->auxScaleMode) || !scaleModeScalar(desc->dOutScaleMode))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    // Output-scale, auxiliary-scale and emulation settings are not computed by the emulation.
    if (desc->dOutScale != nullptr || desc->auxScale != nullptr || desc->auxAmax != nullptr ||
        desc->emulationDesc != nullptr)
        return CUBLAS_STATUS_NOT_SUPPORTED;

    // Decided by the inputs alone; an FP8 type on C or D does not set it.
    problem.fp8 = isLtFp8Type(a->type) || isLtFp8Type(b->type);
    if (problem.fp8) {
        // FP8 products exist only in the column-major "TN" form.
        if (desc->transA != CUBLAS_OP_T || desc->transB != CUBLAS_OP_N) return CUBLAS_STATUS_NOT_SUPPORTED;
        for (const LtLayout *layout : {a, b, c, d})
            if (layout->order != CUBLASLT_ORDER_COL) return CUBLAS_STATUS_NOT_SUPPORTED;
    }

    const uint32_t epilogue = desc->epilogue;
    if (!isKnownLtEpilogue(epilogue)) return CUBLAS_STATUS_INVALID_VALUE;
    // Integer products take no epilogue other than the default.
    if (epilogue != CUBLASLT_EPILOGUE_DEFAULT && (desc->computeType == CUBLAS_COMPUTE_32I ||
                                                  desc->computeType == CUBLAS_COMPUTE_32I_PEDANTIC))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if ((epilogueHasBias(epilogue) || epilogueWritesBiasGradient(epilogue)) && desc->bias == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (epilogueWritesAux(epilogue) || epilogueReadsAux(epilogue)) {
        // The auxiliary buffer is laid out in columns of m elements, whatever the order of D, so
        // auxLd must be at least m.
        if (desc->aux == nullptr || desc->auxLd < problem.m) return CUBLAS_STATUS_INVALID_VALUE;
        if (problem.batchCount > 1 && desc->auxBatchStride == 0) return CUBLAS_STATUS_INVALID_VALUE;
        // The ReLU epilogues keep a bit mask, whose columns start on 128-bit boundaries.
        const bool reluMask = epilogue == CUBLASLT_EPILOGUE_RELU_AUX || epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS ||
                              epilogue == CUBLASLT_EPILOGUE_DRELU || epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD;
        // For m = 100 the smallest auxLd is 128, and for m = 130 it is 256. The batch stride
        // follows the same rule so that each batch's mask starts on a boundary too.
        if (reluMask && (desc->auxLd % 128 != 0 || desc->auxBatchStride % 128 != 0)) return CUBLAS_STATUS_INVALID_VALUE;
    }
    // A negative type means unset. The bias then takes D's type, except in an FP8 problem whose D
    // is not fp32, where it takes C's: with FP8 D and bf16 C the bias is bf16.
    const int32_t biasType = desc->biasDataType < 0 ? (problem.fp8 && d->type != CUDA_R_32F ? c->type : d->type)
                                                    : desc->biasDataType;
    const int32_t auxType = desc->auxDataType < 0 ? d->type : desc->auxDataType;
    // An element size of 0 stands for an unknown type, so unknown and integer types are both
    // refused.
    auto floatingType = [](int32_t type) { return ltElementSize(type) != 0 && type != CUDA_R_8I && type != CUDA_R_32I; };
    if ((epilogueHasBias(epilogue) || epilogueWritesBiasGradient(epilogue)) && !floatingType(biasType))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    if ((epilogueWritesAux(epilogue) || epilogueReadsAux(epilogue)) && !floatingType(auxType))
        return CUBLAS_STATUS_NOT_SUPPORTED;
    // The resolved types replace the unset ones in the copied descriptor, so epilogueBuffersUsable
    // can compute sizes without knowing these defaults.
    problem.desc.biasDataType = biasType;
    problem.desc.auxDataType = auxType;
    return CUBLAS_STATUS_SUCCESS;
}

}  // namespace VexaEmulation
