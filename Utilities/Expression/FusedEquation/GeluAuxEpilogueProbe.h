// Asking cuBLASLt whether a row-major GEMM can write its GELU pre-activation as an auxiliary output.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>

namespace VexaImplementation {

/// Whether cuBLASLt proposes an algorithm for D[M, N] = GELU(A[M, K] B[K, N] (+ bias[N])) that also
/// stores the pre-activation, on `gpuNum`, for those element types (fp32 compute). False for types
/// the library does not multiply and for its refusals (not supported, invalid value, architecture
/// mismatch); other failures throw.
bool geluAuxEpilogueSupported(int32_t gpuNum, int32_t m, int32_t n, int32_t k, DataType aType, DataType bType,
                              DataType outputType, bool withBias);

}  // namespace VexaImplementation
