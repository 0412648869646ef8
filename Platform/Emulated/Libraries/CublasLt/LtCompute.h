// The arithmetic of the emulated cublasLtMatmul, run in stream order on the stream's worker.
// Products go through OpenBLAS: fp32 operands directly, other types converted to fp32 first (int8
// under integer compute to fp64, where every sum is exact); scales, beta * C, the epilogue, AMAX_D
// and the conversion to D's type follow a row at a time (Note [Row conversions] in LtRows.h).
#pragma once

#include "Libraries/CublasLt/LtDescriptors.h"
#include "Libraries/CublasLt/LtProblem.h"

#include <cuda_runtime.h>

namespace VexaEmulation {

struct LtMatmulCall {
    LtProblem problem;
    LtAlgo algo;  // resolved: its tile is set, its split-K checked against the workspace
    /// Host pointer mode: the values read when the call was made; device mode: read when it runs.
    float alphaValue = 1.0f;
    float betaValue = 0.0f;
    const void *alphaDevice = nullptr;
    const void *betaDevice = nullptr;
    const void *A = nullptr;
    const void *B = nullptr;
    const void *C = nullptr;
    void *D = nullptr;
    void *workspace = nullptr;
    size_t workspaceBytes = 0;
};

/// Computes the whole call (every batch). Returns cudaSuccess; faults only through exceptions.
cudaError_t runLtMatmul(const LtMatmulCall &call);

/// Reads a scalar of the descriptor's scale type (fp32, or int32 under integer scaling).
float readLtScalar(const void *pointer, int32_t scaleType);

}  // namespace VexaEmulation
