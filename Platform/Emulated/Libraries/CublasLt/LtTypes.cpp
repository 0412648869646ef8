// Type combinations and epilogues of the emulated cuBLASLt.
#include "Libraries/CublasLt/LtTypes.h"

namespace VexaEmulation {

// Answers questions about enum values with switches and comparisons alone, keeping no state and
// touching no matrix memory. The main decision, ltOperationSupported, splits on the compute type
// first, integer or fp32 family, and hands combinations with an fp8 factor to fp8Supported. A
// value that is not listed falls through to 0 or false, so a new type has to be added in each
// function that should accept it.
size_t ltElementSize(int32_t type) {
    switch (type) {
    case CUDA_R_32F:
    case CUDA_R_32I: return 4;
    case CUDA_R_16F:
    case CUDA_R_16BF: return 2;
    case CUDA_R_8I:
    case CUDA_R_8F_E4M3:
    case CUDA_R_8F_E5M2: return 1;
    default: return 0;
    }
}

bool isLtFp8Type(int32_t type) { return type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2; }

namespace {

bool isFloatComputeFamily(int32_t compute) {
    return compute == CUBLAS_COMPUTE_32F || compute == CUBLAS_COMPUTE_32F_PEDANTIC ||
           compute == CUBLAS_COMPUTE_32F_FAST_16F || compute == CUBLAS_COMPUTE_32F_FAST_16BF ||
           compute == CUBLAS_COMPUTE_32F_FAST_TF32;
}

bool fp8Supported(int32_t a, int32_t b, int32_t c, int32_t d) {
    if (!isLtFp8Type(a) || !isLtFp8Type(b)) return false;
    if (a == CUDA_R_8F_E5M2 && b == CUDA_R_8F_E5M2) return false;
    if (c == CUDA_R_32F) return d == CUDA_R_32F;
    if (c != CUDA_R_16F && c != CUDA_R_16BF) return false;
    if (d == c || d == CUDA_R_8F_E4M3) return true;
    // An E5M2 result needs an E5M2 factor: with an fp16 C, E4M3 x E5M2 may store E5M2, while E4M3
    // x E4M3 may store just fp16 or E4M3.
    return d == CUDA_R_8F_E5M2 && !(a == CUDA_R_8F_E4M3 && b == CUDA_R_8F_E4M3);
}

}  // namespace

bool ltOperationSupported(int32_t compute, int32_t scale, int32_t a, int32_t b, int32_t c, int32_t d) {
    if (compute == CUBLAS_COMPUTE_32I || compute == CUBLAS_COMPUTE_32I_PEDANTIC) {
        if (a != CUDA_R_8I || b != CUDA_R_8I) return false;
        // The scale type picks the integer result: fp32 scaling goes with int8 C and D, int32
        // scaling with int32 C and D.
        if (scale == CUDA_R_32F) return c == CUDA_R_8I && d == CUDA_R_8I;
        if (scale == CUDA_R_32I) return c == CUDA_R_32I && d == CUDA_R_32I;
        return false;
    }
    if (!isFloatComputeFamily(compute) || scale != CUDA_R_32F) return false;
    // One fp8 factor is enough to enter here, so fp8 times fp16 is refused by fp8Supported. This
    // has to precede the a != b test below, which would turn away E4M3 x E5M2.
    if (isLtFp8Type(a) || isLtFp8Type(b)) return compute == CUBLAS_COMPUTE_32F && fp8Supported(a, b, c, d);
    if (a != b || c != d) return false;
    switch (a) {
    case CUDA_R_32F: return c == CUDA_R_32F;
    case CUDA_R_16F: return c == CUDA_R_16F || c == CUDA_R_32F;
    case CUDA_R_16BF: return c == CUDA_R_16BF || c == CUDA_R_32F;
    case CUDA_R_8I: return c == CUDA_R_32F;
    default: return false;
    }
}

bool isKnownLtEpilogue(uint32_t epilogue) {
    switch (epilogue) {
    case CUBLASLT_EPILOGUE_DEFAULT:
    case CUBLASLT_EPILOGUE_RELU:
    case CUBLASLT_EPILOGUE_RELU_AUX:
    case CUBLASLT_EPILOGUE_BIAS:
    case CUBLASLT_EPILOGUE_RELU_BIAS:
    case CUBLASLT_EPILOGUE_RELU_AUX_BIAS:
    case CUBLASLT_EPILOGUE_DRELU:
    case CUBLASLT_EPILOGUE_DRELU_BGRAD:
    case CUBLASLT_EPILOGUE_GELU:
    case CUBLASLT_EPILOGUE_GELU_AUX:
    case CUBLASLT_EPILOGUE_GELU_BIAS:
    case CUBLASLT_EPILOGUE_GELU_AUX_BIAS:
    case CUBLASLT_EPILOGUE_DGELU:
    case CUBLASLT_EPILOGUE_DGELU_BGRAD:
    case CUBLASLT_EPILOGUE_BGRADA:
    case CUBLASLT_EPILOGUE_BGRADB: return true;
    default: return false;
    }
}

}  // namespace VexaEmulation
