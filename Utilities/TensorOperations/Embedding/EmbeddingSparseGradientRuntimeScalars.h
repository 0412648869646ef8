// Runtime scalars of a fused sparse-row update: their write parameters and the capture of the write
// kernel (see EmbeddingSparseGradientRuntimeScalars.cu).
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

namespace VexaImplementation {

/// Up to 16 (target, value) pairs; slots beyond `count` hold null and 0.
struct SparseRowUpdateRuntimeScalarWriteParams {
    float *targets[EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS];
    float values[EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS];
    uint32_t count;
};

/// The pairs of every runtime scalar of the fused update, in input order; a missing value is 0 unless
/// `requireValues` (then std::invalid_argument).
SparseRowUpdateRuntimeScalarWriteParams buildSparseRowUpdateRuntimeScalarWriteParams(
    PreparedEmbeddingSparseGradient &prepared, const std::unordered_map<std::string, float> &values, bool requireValues);
/// Issues the write kernel on the builder's capturing stream (one kernel node).
void captureSparseRowUpdateRuntimeScalarWriteKernel(CudaGraphCaptureBuilder &builder,
                                                    PreparedEmbeddingSparseGradient &prepared,
                                                    const std::unordered_map<std::string, float> &values,
                                                    bool requireValues);
/// The host handle of the write kernel, to find its node in a captured graph.
const void *embeddingSparseRowUpdateRuntimeScalarWriteKernelFunction();

}  // namespace VexaImplementation
